// libFuzzer target: readrgbimage on arbitrary file contents. On success the
// three planes must be byte images of the same positive rs x cs x 1 with
// buffers that large, and written back by writergbimage and read again they
// must come back unchanged; on failure nothing may be handed over or left
// allocated.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratch_file.hpp"
#include "imagelib/image.hpp"

namespace {

// Reads a colour file; aborts unless the planes are well-formed byte images
// of one size. Returns false when the reader refused the file.
bool read_planes(const char *name, xvimage *planes[3]) {
  planes[0] = planes[1] = planes[2] = NULL;
  if (readrgbimage(name, &planes[0], &planes[1], &planes[2]) == 0) return false;
  const int32_t rs = planes[0]->row_size, cs = planes[0]->col_size;
  if (rs <= 0 || cs <= 0 || int64_t(rs) * cs > INT32_MAX) abort();
  for (int c = 0; c < 3; c++) {
    const xvimage *p = planes[c];
    if (p->row_size != rs || p->col_size != cs || p->depth_size != 1 ||
        p->data_storage_type != DT_BYTE)
      abort();
    fuzzsupport::touch(p->image_data, size_t(rs) * cs);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xvimage *planes[3], *back[3];
  if (!read_planes(fuzzsupport::scratch_file(data, size), planes)) return 0;
  const std::string out = fuzzsupport::out_name();
  writergbimage(planes[0], planes[1], planes[2], out.c_str());
  if (!read_planes(out.c_str(), back)) abort();
  const int32_t rs = planes[0]->row_size, cs = planes[0]->col_size;
  for (int c = 0; c < 3; c++) {
    if (back[c]->row_size != rs || back[c]->col_size != cs ||
        memcmp(back[c]->image_data, planes[c]->image_data, size_t(rs) * cs) != 0)
      abort();
    freeimage(back[c]);
    freeimage(planes[c]);
  }
  return 0;
}
