// Image records and the PGM/PPM family of files.
//
// A file is a header of text lines (magic "P" and a type letter, comment lines,
// a size line of two to four numbers, a max-value line, or the one-line form
// "P5 rs cs max") followed by a body of rs*cs*ds*nb values, raw in host byte
// order or ASCII. Raw bodies move in one block read or write; ASCII bodies go
// through a hand-written scanner that refuses non-numbers and short bodies.
// Sizes are checked before anything is allocated, so that no element or byte
// count overflows a signed 32-bit int. Every failure of a reader closes the
// file and releases what it built; every failure of a writer ends the process
// with status 1. Each writer writes to a stream (fwrite...), and the writer by
// name opens the file, hands it to the stream writer and closes it.

#include "imagelib/image.hpp"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

const int kLineSize = 10000;  // header lines are read in pieces of at most 9999 characters

// Element size of a data type code, or 0 for a bad code.
int element_size(int32_t dt) {
  switch (dt) {
    case DT_CODE0:
    case DT_BYTE:
      return 1;
    case DT_UINT16:
      return 2;
    case DT_INT32:
    case DT_FLOAT:
      return 4;
    case DT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

size_t element_count(const xvimage *im) {
  return (size_t)im->row_size * im->col_size * im->depth_size * im->time_size * im->num_data_bands;
}

// True when every size is at least `least` and sizes[0]*...*sizes[n-1]*elsize
// fits a signed 32-bit int; no product overflows on the way.
bool sizes_fit(const int64_t *sizes, int n, int64_t least, int64_t elsize) {
  int64_t product = elsize;
  for (int i = 0; i < n; i++) {
    if (sizes[i] < least || sizes[i] > INT32_MAX) return false;
    product *= sizes[i];  // both factors are at most INT32_MAX: no overflow
    if (product > INT32_MAX) return false;
  }
  return true;
}

// Releases an image at the end of a scope unless it was handed over.
struct ImageGuard {
  xvimage *im = NULL;
  ~ImageGuard() {
    if (im) freeimage(im);
  }
  xvimage *release() {
    xvimage *p = im;
    im = NULL;
    return p;
  }
};

// Closes a file at the end of a scope.
struct FileGuard {
  FILE *fd;
  ~FileGuard() {
    if (fd) fclose(fd);
  }
};

// Gives im its own copy of name (none for a null name); false after a message.
bool copy_name(const char *who, const char *name, xvimage *im) {
  if (name == NULL) return true;
  im->name = (char *)calloc(strlen(name) + 1, 1);
  if (im->name == NULL) {
    fprintf(stderr, "%s : malloc failed for name\n", who);
    return false;
  }
  strcpy(im->name, name);
  return true;
}

xvimage *alloc_image(const char *who, const char *name, int32_t rs, int32_t cs, int32_t ds,
                     int32_t ts, int32_t nb, int32_t dt) {
  int elsize = element_size(dt);
  if (elsize == 0) {
    fprintf(stderr, "%s : bad data type %d\n", who, dt);
    return NULL;
  }
  const int64_t sizes[5] = {rs, cs, ds, ts, nb};
  if (!sizes_fit(sizes, 5, 0, elsize)) {
    fprintf(stderr, "%s : bad image size %d %d %d %d %d\n", who, rs, cs, ds, ts, nb);
    return NULL;
  }
  ImageGuard guard;
  // calloc also clears the bounding box, which nothing sets.
  guard.im = (xvimage *)calloc(1, sizeof(xvimage));
  xvimage *im = guard.im;
  if (im == NULL) {
    fprintf(stderr, "%s : malloc failed (%d bytes)\n", who, (int)sizeof(xvimage));
    return NULL;
  }
  int32_t bytes = rs * cs * ds * ts * nb * elsize;
  im->image_data = calloc(bytes > 0 ? bytes : 1, 1);  // an empty image still owns a block
  if (im->image_data == NULL) {
    fprintf(stderr, "%s : malloc failed (%d bytes)\n", who, bytes);
    return NULL;
  }
  if (!copy_name(who, name, im)) return NULL;
  im->row_size = rs;
  im->col_size = cs;
  im->depth_size = ds;
  im->time_size = ts;
  im->num_data_bands = nb;
  im->data_storage_type = dt;
  return guard.release();
}

// ---------------------------------------------------------------- header

// Reads decimal integers from s the way "%d %d ..." does: leading white space,
// an optional sign, digits; stops at the first text that is not a number.
// Values are clamped to +-2^62. Returns how many converted (at most max).
int parse_ints(const char *s, int64_t *values, int max) {
  const int64_t kClamp = (int64_t)1 << 62;
  int count = 0;
  while (count < max) {
    while (isspace((unsigned char)*s)) s++;
    bool negative = (*s == '-');
    if (*s == '-' || *s == '+') s++;
    if (!isdigit((unsigned char)*s)) break;
    int64_t v = 0;
    for (; isdigit((unsigned char)*s); s++)
      v = v <= (kClamp - 9) / 10 ? v * 10 + (*s - '0') : kClamp;
    values[count++] = negative ? -v : v;
  }
  return count;
}

int32_t clamp_int32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

struct Header {
  char letter = 0;                   // type letter after "P"
  int64_t sizes[4] = {1, 1, 1, 1};   // rs, cs, ds, nb
  int32_t ndgmax = 0;                // value of the max-value line
  double dims[3] = {1.0, 1.0, 1.0};  // xdim, ydim, zdim
};

bool read_line(FILE *fd, const char *who, char *line) {
  if (fgets(line, kLineSize, fd) == NULL) {
    fprintf(stderr, "%s: fgets returned without reading\n", who);
    return false;
  }
  return true;
}

// Reads the magic line into line and h->letter; false after a message when
// the file is empty or does not begin with "P".
bool read_magic(FILE *fd, const char *who, char *line, Header *h) {
  if (!read_line(fd, who, line)) return false;
  if (line[0] != 'P') {
    fprintf(stderr, "%s : invalid image format\n", who);
    return false;
  }
  h->letter = line[1];
  return true;
}

// Takes a voxel size from a "#xdim", "#ydim" or "#zdim" line; a number that
// does not convert changes nothing.
void read_voxel_size(const char *line, Header *h) {
  static const char *const keys[3] = {"#xdim", "#ydim", "#zdim"};
  for (int k = 0; k < 3; k++) {
    if (strncmp(line, keys[k], 5) != 0) continue;
    char *end;
    double v = strtod(line + 5, &end);
    if (end != line + 5) h->dims[k] = v;
  }
}

// Reads the rest of the header after the magic line in `line`: the one-line
// form, or the comment lines, the size line and the max-value line. A grey
// header takes voxel sizes and two to four sizes; a colour one rs and cs only.
bool read_sizes(FILE *fd, const char *who, bool colour, char *line, Header *h) {
  int64_t v[4];
  if (parse_ints(line + 2, v, 3) == 3) {
    h->sizes[0] = v[0];
    h->sizes[1] = v[1];
    h->ndgmax = clamp_int32(v[2]);
    return true;
  }
  do {
    if (!read_line(fd, who, line)) return false;
    if (!colour) read_voxel_size(line, h);
  } while (!isdigit((unsigned char)line[0]));
  int count = parse_ints(line, v, colour ? 2 : 4);
  if (count < 2) {
    fprintf(stderr, "%s : invalid image format\n", who);
    return false;
  }
  for (int i = 0; i < count; i++) h->sizes[i] = v[i];
  if (!read_line(fd, who, line)) return false;
  if (parse_ints(line, v, 1) == 1) h->ndgmax = clamp_int32(v[0]);
  return true;
}

// False after a message unless every size is positive and the body's element
// and byte counts (elsize bytes per element) fit a signed 32-bit int.
bool check_sizes(const char *who, const Header &h, int n, int64_t elsize) {
  if (sizes_fit(h.sizes, n, 1, elsize)) return true;
  const int64_t *s = h.sizes;
  bool positive = s[0] > 0 && s[1] > 0 && s[2] > 0 && s[3] > 0;
  fprintf(stderr, "%s : %s: %lld %lld %lld %lld\n", who,
          positive ? "image too large" : "image size not positive", (long long)s[0],
          (long long)s[1], (long long)s[2], (long long)s[3]);
  return false;
}

// ---------------------------------------------------------------- bodies

enum Scan { SCAN_OK, SCAN_END, SCAN_BAD };

// Skips white space; returns the first other character, or EOF.
int skip_space(FILE *fd) {
  int c;
  do c = getc_unlocked(fd);
  while (c != EOF && isspace(c));
  return c;
}

// One decimal integer (optional sign, digits) ending at white space or at the
// end of the file; SCAN_BAD for other text and for values beyond 64 bits.
Scan scan_value(FILE *fd, int64_t *value) {
  int c = skip_space(fd);
  if (c == EOF) return SCAN_END;
  bool negative = (c == '-');
  if (c == '-' || c == '+') c = getc_unlocked(fd);
  if (!isdigit(c)) return SCAN_BAD;
  uint64_t v = 0;
  for (; isdigit(c); c = getc_unlocked(fd)) {
    if (v > (UINT64_MAX - 9) / 10) return SCAN_BAD;
    v = v * 10 + (c - '0');
  }
  if (c != EOF && !isspace(c)) return SCAN_BAD;
  if (v > (uint64_t)INT64_MAX + negative) return SCAN_BAD;
  *value = negative ? (int64_t)(0 - v) : (int64_t)v;
  return SCAN_OK;
}

// The next white-space separated word, at most 511 characters, into word.
Scan scan_word(FILE *fd, char *word) {
  const int kWordSize = 512;
  int c = skip_space(fd);
  if (c == EOF) return SCAN_END;
  int n = 0;
  for (; c != EOF && !isspace(c); c = getc_unlocked(fd)) {
    if (n == kWordSize - 1) return SCAN_BAD;
    word[n++] = (char)c;
  }
  word[n] = '\0';
  return SCAN_OK;
}

void convert(const char *word, char **end, float *value) { *value = strtof(word, end); }
void convert(const char *word, char **end, double *value) { *value = strtod(word, end); }

// A floating number as "%f" / "%lf" reads it, taking the whole word.
template <typename T>
Scan scan_value(FILE *fd, T *value) {
  char word[512], *end;
  Scan s = scan_word(fd, word);
  if (s != SCAN_OK) return s;
  convert(word, &end, value);
  return *end == '\0' ? SCAN_OK : SCAN_BAD;
}

// Reports why an ASCII body stopped after `got` of its n values.
bool body_complete(const char *who, Scan last, int32_t got, int32_t n) {
  if (got == n) return true;
  if (last == SCAN_END)
    fprintf(stderr, "%s : body too short : %d values asked ; %d read\n", who, n, got);
  else
    fprintf(stderr, "%s : not a number in body at value %d\n", who, got + 1);
  return false;
}

// n ASCII values stored as they are read (int32 from the low 32 bits).
template <typename Read, typename Store>
bool read_ascii(FILE *fd, const char *who, Store *out, int32_t n) {
  Read v;
  Scan s = SCAN_OK;
  int32_t i = 0;
  while (i < n && (s = scan_value(fd, &v)) == SCAN_OK) out[i++] = (Store)v;
  return body_complete(who, s, i, n);
}

// n ASCII byte values: the low 8 bits of v / divisor.
bool read_ascii_bytes(FILE *fd, const char *who, uint8_t *out, int32_t n, int divisor) {
  int64_t v;
  Scan s = SCAN_OK;
  int32_t i = 0;
  while (i < n && (s = scan_value(fd, &v)) == SCAN_OK) out[i++] = (uint8_t)(v / divisor);
  return body_complete(who, s, i, n);
}

bool read_raw(FILE *fd, const char *who, void *out, int elsize, int32_t n) {
  size_t got = fread(out, elsize, n, fd);
  if (got == (size_t)n) return true;
  fprintf(stderr, "%s : fread failed : %d asked ; %d read\n", who, n, (int)got);
  return false;
}

// Interleaved red, green, blue samples of n pixels into the three planes.
void split_rgb(const uint8_t *rgb, int32_t n, uint8_t *planes[3]) {
  for (int32_t i = 0; i < n; i++) {
    planes[0][i] = rgb[3 * (size_t)i];
    planes[1][i] = rgb[3 * (size_t)i + 1];
    planes[2][i] = rgb[3 * (size_t)i + 2];
  }
}

// A raw colour body of n pixels, read into the planes through a small buffer
// of whole pixels: the samples pass through memory once, no block of the whole
// body is taken, and a short body stops the reading where it ends. The message
// of a short body is read_raw's for the whole body: the bytes asked and the
// bytes read, which are the same whether read in one piece or several.
bool read_raw_rgb(FILE *fd, const char *who, uint8_t *planes[3], int32_t n) {
  const int32_t chunk = n < (1 << 16) ? n : (1 << 16);  // pixels per read
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[3 * (size_t)chunk]);
  if (!rgb) {
    fprintf(stderr, "%s : alloc failed\n", who);
    return false;
  }
  size_t total = 0;
  for (int32_t at = 0; at < n; at += chunk) {
    const int32_t k = n - at < chunk ? n - at : chunk;
    const size_t got = fread(rgb.get(), 1, 3 * (size_t)k, fd);
    total += got;
    if (got != 3 * (size_t)k) {
      fprintf(stderr, "%s : fread failed : %d asked ; %d read\n", who, 3 * n, (int)total);
      return false;
    }
    uint8_t *at_planes[3] = {planes[0] + at, planes[1] + at, planes[2] + at};
    split_rgb(rgb.get(), k, at_planes);
  }
  return true;
}

// Data type and body kind of a grey type letter; false for any other letter.
bool grey_type(char letter, int32_t *dt, bool *ascii) {
  static const struct {
    char letter;
    int32_t dt;
    bool ascii;
  } types[] = {{'2', DT_BYTE, true},   {'5', DT_BYTE, false},   {'7', DT_BYTE, false},
               {'8', DT_INT32, false}, {'9', DT_FLOAT, false},  {'A', DT_FLOAT, true},
               {'B', DT_INT32, true},  {'C', DT_DOUBLE, false}, {'D', DT_DOUBLE, true}};
  for (const auto &t : types) {
    if (t.letter != letter) continue;
    *dt = t.dt;
    *ascii = t.ascii;
    return true;
  }
  return false;
}

bool read_grey_body(FILE *fd, const char *who, const Header &h, xvimage *im, bool ascii) {
  int32_t n = (int32_t)element_count(im);
  if (!ascii) return read_raw(fd, who, im->image_data, element_size(im->data_storage_type), n);
  switch (im->data_storage_type) {
    case DT_BYTE:
      return read_ascii_bytes(fd, who, (uint8_t *)im->image_data, n, h.ndgmax == 255 ? 1 : 256);
    case DT_INT32:
      return read_ascii<int64_t>(fd, who, (int32_t *)im->image_data, n);
    case DT_FLOAT:
      return read_ascii<float>(fd, who, (float *)im->image_data, n);
    default:
      return read_ascii<double>(fd, who, (double *)im->image_data, n);
  }
}

// ---------------------------------------------------------------- writers

// Magic and max-value lines of each type a writer handles.
struct FileType {
  int32_t dt;
  const char *magic;
  const char *maxval;
};
const FileType kRawTypes[] = {{DT_BYTE, "P5", "255"},
                              {DT_UINT16, "P5", "65535"},
                              {DT_INT32, "P8", "4294967295"},
                              {DT_FLOAT, "P9", "0"},
                              {DT_DOUBLE, "PC", "0"}};
const FileType kAsciiTypes[] = {{DT_BYTE, "P2", "255"},
                                {DT_INT32, "PB", "4294967295"},
                                {DT_FLOAT, "PA", "1"},
                                {DT_DOUBLE, "PD", "1"}};

template <size_t K>
const FileType *find_type(const FileType (&table)[K], int32_t dt) {
  for (const FileType &t : table)
    if (t.dt == dt) return &t;
  return NULL;
}

FILE *open_for_writing(const char *who, const char *filename, const char *mode) {
  FILE *fd = fopen(filename, mode);
  if (fd == NULL) {
    fprintf(stderr, "%s: cannot open file: %s\n", who, filename);
    exit(1);
  }
  return fd;
}

[[noreturn]] void cannot_write(const char *who, const char *filename) {
  fprintf(stderr, "%s: cannot write file: %s\n", who, filename);
  exit(1);
}

// Writes n elements in one block and flushes the stream; a short write or a
// failed flush ends the process. The stream stays open.
void write_body_and_flush(const char *who, const char *filename, FILE *fd, const void *data,
                          int elsize, size_t n) {
  size_t put = n ? fwrite(data, elsize, n, fd) : 0;
  if (put < n) {
    fprintf(stderr, "%s: only %d items written\n", who, (int)put);
    exit(1);
  }
  if (fflush(fd) != 0 || ferror(fd) != 0) cannot_write(who, filename);
}

// The writer by name: opens the file, has the stream writer write it whole
// and closes it; a failed close ends the process as a failed flush does.
template <class Write>
void write_named(const char *who, const char *filename, const char *mode, Write write) {
  FILE *fd = open_for_writing(who, filename, mode);
  write(fd);
  if (fclose(fd) != 0) cannot_write(who, filename);
}

// Whether writeimage gives image the ASCII form: a single band of at most
// 25 x 25 x 25 pixels of a type that has one.
bool ascii_form(const xvimage *image) {
  int32_t dt = image->data_storage_type;
  bool small = image->row_size <= 25 && image->col_size <= 25 && image->depth_size <= 25 &&
               image->num_data_bands == 1;
  return small && (dt == DT_BYTE || dt == DT_INT32 || dt == DT_FLOAT || dt == DT_DOUBLE);
}

// Raw byte bodies (letters 5, 7 and 6) and ASCII colour bodies (letter 3) hold
// one byte per sample: a larger max value announces 16-bit samples, which
// would otherwise be read as garbled bytes. Such files are refused.
bool byte_samples(const char *who, const Header &h) {
  bool bytes = h.letter == '5' || h.letter == '7' || h.letter == '6' || h.letter == '3';
  if (bytes && h.ndgmax > 255) {
    fprintf(stderr, "%s : wrong ndgmax = %d : samples of more than one byte are not read\n", who,
            h.ndgmax);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- records

xvimage *allocimage(const char *name, int32_t rs, int32_t cs, int32_t ds, int32_t dt) {
  return alloc_image("allocimage", name, rs, cs, ds, 1, 1, dt);
}

xvimage *allocmultimage(const char *name, int32_t rs, int32_t cs, int32_t ds, int32_t ts,
                        int32_t nb, int32_t dt) {
  return alloc_image("allocmultimage", name, rs, cs, ds, ts, nb, dt);
}

xvimage *copyimage(xvimage *f) {
  ImageGuard guard;
  guard.im = alloc_image("allocmultimage", NULL, f->row_size, f->col_size, f->depth_size,
                         f->time_size, f->num_data_bands, f->data_storage_type);
  xvimage *im = guard.im;
  if (im == NULL) {
    fprintf(stderr, "%s : allocimage failed\n", "copyimage");
    return NULL;
  }
  int32_t dt = f->data_storage_type;
  if (dt != DT_BYTE && dt != DT_INT32 && dt != DT_FLOAT && dt != DT_DOUBLE) {
    fprintf(stderr, "%s : bad data type %d\n", "copyimage", dt);
    return NULL;
  }
  memcpy(im->image_data, f->image_data, element_count(f) * element_size(dt));
  if (!copy_name("copyimage", f->name, im)) return NULL;
  return guard.release();
}

void freeimage(xvimage *image) {
  free(image->name);
  free(image->image_data);
  free(image);
}

// ---------------------------------------------------------------- readers

xvimage *readimage(const char *filename) {
  const char *who = "readimage";
  FileGuard file{fopen(filename, "rb")};
  if (file.fd == NULL) {
    fprintf(stderr, "%s: file not found: %s\n", who, filename);
    return NULL;
  }
  std::unique_ptr<char[]> line(new (std::nothrow) char[kLineSize]);
  if (!line) {
    fprintf(stderr, "%s : alloc failed\n", who);
    return NULL;
  }
  Header h;
  int32_t dt;
  bool ascii;
  if (!read_magic(file.fd, who, line.get(), &h)) return NULL;
  if (!grey_type(h.letter, &dt, &ascii)) {
    fprintf(stderr, "%s : invalid image format : P%c\n", who, h.letter);
    return NULL;
  }
  if (!read_sizes(file.fd, who, false, line.get(), &h)) return NULL;
  if (!check_sizes(who, h, 4, element_size(dt))) return NULL;
  if (h.letter == '2' && h.ndgmax != 255 && h.ndgmax != 65535) {
    fprintf(stderr, "%s : wrong ndgmax = %d\n", who, h.ndgmax);
    return NULL;
  }
  if (!byte_samples(who, h)) return NULL;
  ImageGuard guard;
  guard.im = allocmultimage(NULL, h.sizes[0], h.sizes[1], h.sizes[2], 1, h.sizes[3], dt);
  if (guard.im == NULL) {
    fprintf(stderr, "%s : alloc failed\n", who);
    return NULL;
  }
  guard.im->xdim = h.dims[0];
  guard.im->ydim = h.dims[1];
  guard.im->zdim = h.dims[2];
  if (!read_grey_body(file.fd, who, h, guard.im, ascii)) return NULL;
  return guard.release();
}

int32_t readrgbimage(const char *filename, xvimage **r, xvimage **g, xvimage **b) {
  const char *who = "readrgbimage";
  *r = *g = *b = NULL;
  FileGuard file{fopen(filename, "rb")};
  if (file.fd == NULL) {
    fprintf(stderr, "%s: file not found: %s\n", who, filename);
    return 0;
  }
  std::unique_ptr<char[]> line(new (std::nothrow) char[kLineSize]);
  if (!line) {
    fprintf(stderr, "%s : alloc failed\n", who);
    return 0;
  }
  Header h;
  if (!read_magic(file.fd, who, line.get(), &h)) return 0;
  if (h.letter != '3' && h.letter != '6') {
    fprintf(stderr, "%s : invalid image format\n", who);
    return 0;
  }
  if (!read_sizes(file.fd, who, true, line.get(), &h)) return 0;
  if (!check_sizes(who, h, 2, 3)) return 0;
  if (!byte_samples(who, h)) return 0;
  int32_t rs = h.sizes[0], cs = h.sizes[1], n = rs * cs;
  ImageGuard planes[3];
  for (ImageGuard &p : planes) {
    p.im = allocimage(NULL, rs, cs, 1, DT_BYTE);
    if (p.im == NULL) {
      fprintf(stderr, "%s : allocimage failed\n", who);
      return 0;
    }
  }
  uint8_t *dst[3];
  for (int c = 0; c < 3; c++) dst[c] = (uint8_t *)planes[c].im->image_data;
  if (h.letter == '6') {
    if (!read_raw_rgb(file.fd, who, dst, n)) return 0;
  } else {
    // The samples as they come, in a block that is not zero-filled: a header
    // may claim far more pixels than the body holds, and only what is read is
    // touched.
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[3 * (size_t)n]);
    if (!rgb) {
      fprintf(stderr, "%s : allocimage failed\n", who);
      return 0;
    }
    if (!read_ascii_bytes(file.fd, who, rgb.get(), 3 * n, 1)) return 0;
    split_rgb(rgb.get(), n, dst);
  }
  *r = planes[0].release();
  *g = planes[1].release();
  *b = planes[2].release();
  return 1;
}

// ---------------------------------------------------------------- writers

void writeimage(xvimage *image, const char *filename) {
  if (ascii_form(image))
    writeascimage(image, filename);
  else
    writerawimage(image, filename);
}

void writerawimage(xvimage *image, const char *filename) {
  write_named("writerawimage", filename, "wb",
              [&](FILE *fd) { fwriterawimage(image, fd, filename); });
}

void writeascimage(xvimage *image, const char *filename) {
  write_named("writeascimage", filename, "w",
              [&](FILE *fd) { fwriteascimage(image, fd, filename); });
}

void writergbimage(xvimage *redimage, xvimage *greenimage, xvimage *blueimage,
                   const char *filename) {
  write_named("writergbimage", filename, "wb",
              [&](FILE *fd) { fwritergbimage(redimage, greenimage, blueimage, fd, filename); });
}

void fwriteimage(xvimage *image, FILE *fd, const char *filename) {
  if (ascii_form(image))
    fwriteascimage(image, fd, filename);
  else
    fwriterawimage(image, fd, filename);
}

void fwriterawimage(xvimage *image, FILE *fd, const char *filename) {
  const char *who = "writerawimage";
  int32_t dt = image->data_storage_type;
  const FileType *type = find_type(kRawTypes, dt);
  if (type == NULL) {
    fprintf(stderr, "%s : bad datatype : %d\n", who, dt);
    exit(1);
  }
  int32_t rs = image->row_size, cs = image->col_size, ds = image->depth_size;
  int32_t nb = image->num_data_bands;
  fprintf(fd, "%s\n", type->magic);
  if (image->xdim != 0.0) {
    fprintf(fd, "#xdim %g\n#ydim %g\n", image->xdim, image->ydim);
    if (ds > 1) fprintf(fd, "#zdim %g\n", image->zdim);
  }
  if (nb > 1)
    fprintf(fd, "%d %d %d %d\n", rs, cs, ds, nb);
  else if (ds > 1)
    fprintf(fd, "%d %d %d\n", rs, cs, ds);
  else
    fprintf(fd, "%d %d\n", rs, cs);
  fprintf(fd, "%s\n", type->maxval);
  size_t n = (size_t)rs * cs * ds * nb;
  write_body_and_flush(who, filename, fd, image->image_data, element_size(dt), n);
}

void fwriteascimage(xvimage *image, FILE *fd, const char *filename) {
  const char *who = "writeascimage";
  int32_t dt = image->data_storage_type;
  const FileType *type = find_type(kAsciiTypes, dt);
  if (type == NULL) {  // a type without an ASCII form leaves the file empty
    write_body_and_flush(who, filename, fd, NULL, 1, 0);
    return;
  }
  int32_t rs = image->row_size, cs = image->col_size, ds = image->depth_size;
  fprintf(fd, "%s\n", type->magic);
  if (image->xdim != 0.0 && ds > 1)
    fprintf(fd, "#xdim %g\n#ydim %g\n#zdim %g\n", image->xdim, image->ydim, image->zdim);
  if (ds > 1)
    fprintf(fd, "%d %d %d\n", rs, cs, ds);
  else
    fprintf(fd, "%d %d\n", rs, cs);
  fprintf(fd, "%s\n", type->maxval);
  size_t plane = (size_t)rs * cs, n = plane * ds;
  const char *byte_format = n <= 8000 ? "%3d " : "%d ";
  for (size_t i = 0; i < n; i++) {
    if (i % rs == 0) fputc('\n', fd);
    if (i % plane == 0) fputc('\n', fd);
    switch (dt) {
      case DT_BYTE:
        fprintf(fd, byte_format, ((uint8_t *)image->image_data)[i]);
        break;
      case DT_INT32:
        fprintf(fd, "%ld ", (long)((int32_t *)image->image_data)[i]);
        break;
      case DT_FLOAT:
        fprintf(fd, "%8g ", (double)((float *)image->image_data)[i]);
        break;
      default:
        fprintf(fd, "%8g ", ((double *)image->image_data)[i]);
    }
  }
  fputc('\n', fd);
  write_body_and_flush(who, filename, fd, NULL, 1, 0);
}

void fwritergbimage(xvimage *redimage, xvimage *greenimage, xvimage *blueimage, FILE *fd,
                    const char *filename) {
  const char *who = "writergbimage";
  int32_t rs = redimage->row_size, cs = redimage->col_size;
  if (greenimage->row_size != rs || blueimage->row_size != rs || greenimage->col_size != cs ||
      blueimage->col_size != cs) {
    fprintf(stderr, "%s: incompatible image sizes\n", who);
    exit(1);
  }
  fprintf(fd, "P6\n##rgb\n%d %d\n%d\n", rs, cs, 255);
  // The pixels are interleaved through a small buffer of whole pixels, so
  // that writing takes no memory beyond it; a short write reports the
  // samples written in all, as one block write of the body would.
  const uint8_t *planes[3] = {(uint8_t *)redimage->image_data, (uint8_t *)greenimage->image_data,
                              (uint8_t *)blueimage->image_data};
  const size_t n = (size_t)rs * cs, chunk = 4096;  // pixels per write
  uint8_t rgb[3 * chunk];
  size_t put = 0;
  for (size_t at = 0; at < n; at += chunk) {
    const size_t k = n - at < chunk ? n - at : chunk;
    for (size_t i = 0; i < k; i++)
      for (int c = 0; c < 3; c++) rgb[3 * i + c] = planes[c][at + i];
    const size_t got = fwrite(rgb, 1, 3 * k, fd);
    put += got;
    if (got < 3 * k) {
      fprintf(stderr, "%s: only %d items written\n", who, (int)put);
      exit(1);
    }
  }
  write_body_and_flush(who, filename, fd, NULL, 1, 0);
}
