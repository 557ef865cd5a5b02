// libFuzzer target: readrgbimage on arbitrary file contents. On success the
// three planes must be byte images of the same positive rs x cs x 1 with
// buffers that large; on failure nothing may be handed over or left allocated.

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_file.hpp"
#include "imagelib/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xvimage *planes[3] = {NULL, NULL, NULL};
  if (readrgbimage(fuzzsupport::scratch_file(data, size), &planes[0], &planes[1], &planes[2]) == 0)
    return 0;
  const int32_t rs = planes[0]->row_size, cs = planes[0]->col_size;
  if (rs <= 0 || cs <= 0 || int64_t(rs) * cs > INT32_MAX) abort();
  for (xvimage *p : planes) {
    if (p->row_size != rs || p->col_size != cs || p->depth_size != 1 ||
        p->data_storage_type != DT_BYTE)
      abort();
    fuzzsupport::touch(p->image_data, size_t(rs) * cs);
    freeimage(p);
  }
  return 0;
}
