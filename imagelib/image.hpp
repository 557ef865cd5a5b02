// Image record of the program and its files: a 2-D or 3-D grid of pixels of one
// data type with the pixel buffer it owns, its allocation, copy and release, and
// the readers and writers of the PGM/PPM family extended with int32, float and
// double pixels, 3-D sizes, bands and voxel-size comment lines.
#pragma once

#include <cstdint>
#include <cstdio>

// Data type codes (data_storage_type) with their element sizes in bytes.
enum {
  DT_CODE0 = 0,   // 1 byte; accepted by the allocators only
  DT_BYTE = 1,    // 1 byte, unsigned
  DT_UINT16 = 2,  // 2 bytes, unsigned; allocated and written raw only
  DT_INT32 = 4,   // 4 bytes, signed
  DT_FLOAT = 5,   // 4 bytes, single precision
  DT_DOUBLE = 9   // 8 bytes, double precision
};

struct xvimage {
  char *name;                 // owned copy of a name, or null
  int32_t row_size;           // columns, x extent (rs)
  int32_t col_size;           // rows, y extent (cs)
  int32_t depth_size;         // planes, z extent (ds); 1 in 2-D
  int32_t time_size;          // time steps (ts)
  int32_t num_data_bands;     // data bands (nb)
  int32_t data_storage_type;  // one of the DT_* codes
  double xdim;                // pixel size along x; 0.0 when not set
  double ydim;                // pixel size along y; 0.0 when not set
  double zdim;                // pixel size along z; 0.0 when not set
  int32_t xmin, xmax;         // bounding box along x; never set by the library
  int32_t ymin, ymax;         // bounding box along y; never set by the library
  int32_t zmin, zmax;         // bounding box along z; never set by the library
  void *image_data;           // owned pixels: rs*cs*ds*ts*nb elements, x fastest
};

// A zero-filled image of rs x cs x ds (one time step, one band), or null after
// a message. name may be null; the record keeps its own copy.
xvimage *allocimage(const char *name, int32_t rs, int32_t cs, int32_t ds, int32_t dt);
// As allocimage with ts time steps and nb bands.
xvimage *allocmultimage(const char *name, int32_t rs, int32_t cs, int32_t ds, int32_t ts,
                        int32_t nb, int32_t dt);
// A new image with the sizes, type, pixels and name of f (voxel sizes 0.0),
// or null after a message.
xvimage *copyimage(xvimage *f);
// Releases the name, the pixels and the record; image must not be null.
void freeimage(xvimage *image);

// Reads a single-channel file of any grey type; null after a message.
xvimage *readimage(const char *filename);
// Reads a colour file (P3 or P6) into three new byte images; 1 on success,
// 0 after a message (then nothing is handed to the caller).
int32_t readrgbimage(const char *filename, xvimage **r, xvimage **g, xvimage **b);

// The writers end the process with status 1 after a message on any failure.
// writeimage writes small single-band images as ASCII, all others raw.
void writeimage(xvimage *image, const char *filename);
void writerawimage(xvimage *image, const char *filename);
void writeascimage(xvimage *image, const char *filename);
// Writes the first rs*cs bytes of the three images as one raw colour file.
void writergbimage(xvimage *redimage, xvimage *greenimage, xvimage *blueimage,
                   const char *filename);

// The same writers on a stream open for writing, which they flush and leave
// open; filename is the name their messages give. A writer by name is its
// stream writer on the file it opens, closed afterwards.
void fwriteimage(xvimage *image, FILE *fd, const char *filename);
void fwriterawimage(xvimage *image, FILE *fd, const char *filename);
void fwriteascimage(xvimage *image, FILE *fd, const char *filename);
void fwritergbimage(xvimage *redimage, xvimage *greenimage, xvimage *blueimage, FILE *fd,
                    const char *filename);
