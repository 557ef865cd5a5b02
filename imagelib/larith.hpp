// In-place pixelwise operations on the first rs*cs*ds elements of byte, int32
// and float images. Each returns 1, or 0 after a message for a type it does not
// handle (the image unchanged).
#pragma once

#include <cstdint>

#include "imagelib/image.hpp"

// Each pixel v becomes vmax - v, vmax the largest of 0 and every pixel (255 for bytes).
int32_t linverse(xvimage *image);
// image1[i] = max(image1[i], image2[i]); sizes that differ end the process (status 1).
int32_t lmax(xvimage *image1, xvimage *image2);
// image1[i] = min(image1[i], image2[i]); sizes that differ end the process (status 1).
int32_t lmin(xvimage *image1, xvimage *image2);
