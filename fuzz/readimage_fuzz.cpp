// libFuzzer target: readimage on arbitrary file contents. A result must be a
// well-formed record: positive sizes whose element count fits an int32, a
// single-channel type, and a pixel buffer as large as the sizes say (every
// byte is read, so AddressSanitizer reports a short buffer). A failure must
// release everything it took (LeakSanitizer checks each input).

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_file.hpp"
#include "imagelib/image.hpp"

namespace {

size_t element_size(int32_t type) {
  switch (type) {
    case DT_BYTE:
      return 1;
    case DT_INT32:
    case DT_FLOAT:
      return 4;
    case DT_DOUBLE:
      return 8;
  }
  abort();  // readimage never makes another type
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xvimage *im = readimage(fuzzsupport::scratch_file(data, size));
  if (im == NULL) return 0;
  if (im->row_size <= 0 || im->col_size <= 0 || im->depth_size <= 0 || im->time_size != 1 ||
      im->num_data_bands <= 0)
    abort();
  int64_t n = int64_t(im->row_size) * im->col_size * im->depth_size * im->num_data_bands;
  if (n > INT32_MAX) abort();
  fuzzsupport::touch(im->image_data, size_t(n) * element_size(im->data_storage_type));
  freeimage(im);
  return 0;
}
