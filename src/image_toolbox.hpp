// Rendering of a segmentation: the input image with the boundaries of the
// label regions painted in the colour of the algorithm.
#pragma once

#include <cstdio>

#include "imagelib/image.hpp"

// Writes to the file name a raw colour image of the 2-D input (the planes
// image_r, image_v, image_b when color is true, else the grey image_r in all
// three planes) with the boundaries of the label image output painted in
// (255, 0, 200) for algo 1, (255, 0, 0) for algo 2, (255, 150, 60) for algo 3.
// Any other algo writes nothing. The inputs are not changed.
void overlay(int algo, xvimage *image_r, xvimage *image_v, xvimage *image_b, xvimage *output,
             bool color, char *name);
// The same overlay written to a stream open for writing, which is flushed and
// left open; name is the name that the writer's messages give.
void foverlay(int algo, xvimage *image_r, xvimage *image_v, xvimage *image_b, xvimage *output,
              bool color, FILE *fd, const char *name);
