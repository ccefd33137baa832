#include "encode_vga_h264/capture_window.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/atomic_file.h"
#include "common/err_line.h"
#include "common/qel_path.h"
#include "encode_vga_h264/config_file.h"

// The vector is sized to the maximum before the read and then cut to whole records: 30 bytes give
// 2 records and the last 6 are ignored. A negative result leaves it empty but is still returned,
// so callers can tell a missing file from an empty one.
long capdim_read(std::vector<capture_dim_record>* recs) {
  recs->assign(CAPDIM_MAX_RECORDS, capture_dim_record{});
  ssize_t n = config_file_read(qel_path(CAPTUREDIM_CFG_PATH), recs->data(), recs->size() * sizeof(capture_dim_record));
  recs->resize(n > 0 ? static_cast<size_t>(n) / sizeof(capture_dim_record) : 0);
  return n;
}

int set_capdim(Capture_Handle h) {
  if (!h) {
    QEL_ERR("<w>set_capdim params invalid");
    return -1;
  }
  int ret = 0;
  const int cur = Capture_getVideoStd(h);
  std::vector<capture_dim_record> recs;
  if (capdim_read(&recs) == -1) {
    QEL_ERR("<w>set_capdim open capturedim.cfg failed");
    ret = -1;
  }
  for (const capture_dim_record& r : recs) {
    if (r.videoStd != cur) continue;
    // The fields are taken as unsigned 16-bit values.
    const uint16_t v[4] = {static_cast<uint16_t>(r.top), static_cast<uint16_t>(r.left),
                           static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height)};
    printf("top=%d, left=%d, width=%d, height=%d\n", v[0], v[1], v[2], v[3]);
    capture_video_windows win{v[0], v[1], v[2], v[3]};
    if (Capture_setVideoWindows(h, &win) == -1) {
      QEL_ERR("<w>set_capdim Capture_setVideoWindows() failed");
      ret = -1;
    }
    break;
  }
  printf("set_capdim return %d\n", ret);
  return ret;
}

int save_capdim(int videoStd, const capture_video_windows* win) {
  std::string path = qel_path(CAPTUREDIM_CFG_PATH);
  std::vector<capture_dim_record> recs;
  const long n = capdim_read(&recs);
  if (n == -1 && errno != ENOENT) {
    QEL_ERR("<w>save_capdim open capturedim.cfg failed");
    QEL_ERR("<w>save_capdim return -1");
    return -1;
  }
  if (n == -2) {
    QEL_ERR("<w>save_capdim read capturedim.cfg error");
    QEL_ERR("<w>save_capdim return -1");
    return -1;
  }
  if (n == -1) {
    // No file yet: only a whole window makes one.
    if (win->top == -1 || win->left == -1 || win->width == -1 || win->height == -1) return 0;
    printf("save_capdim create new capturedim.cfg file");
  }
  auto it = std::find_if(recs.begin(), recs.end(), [&](const capture_dim_record& r) { return r.videoStd == videoStd; });
  if (it == recs.end()) {
    // A table written by this service holds one record per standard; a full
    // one without this standard was made elsewhere and is left as it is.
    if (recs.size() >= CAPDIM_MAX_RECORDS) {
      QEL_ERR("<w>save_capdim capturedim.cfg is full, no room for standard %d", videoStd);
      QEL_ERR("<w>save_capdim return -1");
      return -1;
    }
    recs.push_back(capture_dim_record{videoStd, 0, 0, 0, 0});
    it = recs.end() - 1;
  }
  it->top = static_cast<int16_t>(win->top);
  it->left = static_cast<int16_t>(win->left);
  it->width = static_cast<int16_t>(win->width);
  it->height = static_cast<int16_t>(win->height);
  std::vector<capture_dim_record> out;
  for (const capture_dim_record& r : recs)
    if (r.top != -1 && r.left != -1) out.push_back(r);
  int w = atomic_file_replace(path, out.data(), out.size() * sizeof(capture_dim_record), 0644);
  if (w != 0) {
    if (w == -1) QEL_ERR("<w>save_capdim open capturedim.cfg failed");
    else QEL_ERR("<w>save_capdim write params to file error");
    QEL_ERR("<w>save_capdim return -1");
    return -1;
  }
  printf("save_capdim success, count=%d\n", static_cast<int>(out.size()));
  return 0;
}
