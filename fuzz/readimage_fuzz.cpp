// libFuzzer target: readimage on arbitrary file contents. A result must be a
// well-formed record: positive sizes whose element count fits an int32, a
// single-channel type, and a pixel buffer as large as the sizes say (every
// byte is read, so AddressSanitizer reports a short buffer). Written back by
// writerawimage and read again, it must come back with the same sizes, type
// and pixels, bit for bit. A failure must release everything it took
// (LeakSanitizer checks each input).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
  const size_t bytes = size_t(n) * element_size(im->data_storage_type);
  fuzzsupport::touch(im->image_data, bytes);

  const std::string out = fuzzsupport::out_name();
  writerawimage(im, out.c_str());
  xvimage *back = readimage(out.c_str());
  if (back == NULL || back->row_size != im->row_size || back->col_size != im->col_size ||
      back->depth_size != im->depth_size || back->num_data_bands != im->num_data_bands ||
      back->data_storage_type != im->data_storage_type ||
      memcmp(back->image_data, im->image_data, bytes) != 0)
    abort();
  freeimage(back);
  freeimage(im);
  return 0;
}
