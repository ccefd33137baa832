/*
 * Makes test streams: H.264 from synthetic pictures through x264 in this process, and AAC by
 * running ffmpeg and cutting its ADTS file into frames. Both encoders return one byte vector per
 * unit and report failure as an empty list. run_command is the shell step under the AAC path and
 * can also hand a command's output to its caller.
 */
#include "test_media.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdint.h>

extern "C" {
#include <x264.h>
}

namespace {

void append_nal(std::vector<unsigned char>* out, const x264_nal_t& nal) {
  const unsigned char* p = nal.p_payload;
  int n = nal.i_payload;
  // x264 uses both three-byte and four-byte start codes; the payload is copied without its own, so
  // 00 00 01 65 comes out as 00 00 00 01 65.
  int sc = (n > 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ? 3 : 4;
  static const unsigned char start[4] = {0, 0, 0, 1};
  out->insert(out->end(), start, start + 4);
  out->insert(out->end(), p + sc, p + n);
}

}  // namespace

std::vector<TestAu> encode_h264(const X264Options& opt) {
  const int w = opt.width, h = opt.height;
  x264_param_t p;
  x264_param_default_preset(&p, opt.preset, nullptr);
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(opt.fps);
  p.i_fps_den = 1;
  p.i_bframe = 0;
  p.i_frame_reference = 1;
  p.i_keyint_max = opt.keyint;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  // Puts SPS and PPS before each keyframe; the key flag below is set from the SPS, so without this
  // no unit would be marked as key.
  p.b_repeat_headers = 1;
  // append_nal expects start codes here, not length prefixes.
  p.b_annexb = 1;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.rc.b_mb_tree = 0;
  if (opt.crf > 0) {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = static_cast<float>(opt.crf);
  }
  x264_param_apply_profile(&p, "high");
  // Set after the profile is applied, so the option has the last word.
  p.b_cabac = opt.cabac;
  x264_t* enc = x264_encoder_open(&p);
  std::vector<TestAu> aus;
  if (!enc) return aus;
  x264_nal_t* nals;
  int nnal;
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, w, h);
  // Past the last picture the loop passes a null picture until the encoder has no delayed frames
  // left.
  for (int f = 0; f < opt.frames || x264_encoder_delayed_frames(enc) > 0; f++) {
    const bool flush = f >= opt.frames;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        pic.img.plane[0][y * pic.img.i_stride[0] + x] =
            opt.detailed ? static_cast<uint8_t>(((x + 4 * f) / 8 + (y / 8) * 3) ^ ((x * y) >> 9))
                         : static_cast<uint8_t>(x + y + 3 * f);
    for (int c = 1; c < 3; c++)
      for (int y = 0; y < h / 2; y++) {
        uint8_t* row = pic.img.plane[c] + y * pic.img.i_stride[c];
        if (!opt.detailed) {
          memset(row, 128 + (c == 1 ? f : -f), w / 2);
          continue;
        }
        for (int x = 0; x < w / 2; x++) row[x] = static_cast<uint8_t>(x + y * c + f);
      }
    pic.i_pts = f;
    pic.i_type = X264_TYPE_AUTO;
    int bytes = x264_encoder_encode(enc, &nals, &nnal, flush ? nullptr : &pic, &out);
    if (bytes <= 0) continue;
    TestAu au;
    for (int i = 0; i < nnal; i++) {
      if (nals[i].i_type == NAL_SPS) au.key = true;
      append_nal(&au.bytes, nals[i]);
    }
    aus.push_back(std::move(au));
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return aus;
}

int run_command(const std::string& cmd, std::string* out) {
  FILE* fp = popen(cmd.c_str(), "r");
  if (!fp) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even when out is null, so the command cannot block on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(fp);
  // A command ended by a signal has no exit code and gives -1, as a failed popen does.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::vector<unsigned char>> encode_aac(const std::string& dir, double seconds) {
  std::vector<std::vector<unsigned char>> frames;
  const std::string file = dir + "/tone.aac";
  char cmd[1024];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t %.2f "
           "-c:a aac -f adts '%s' 2>&1",
           seconds, file.c_str());
  if (run_command(cmd, nullptr) != 0) return frames;
  FILE* fp = fopen(file.c_str(), "rb");
  if (!fp) return frames;
  std::vector<unsigned char> all;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) all.insert(all.end(), buf, buf + n);
  fclose(fp);
  size_t pos = 0;
  // Goes on only while a whole seven-byte header is left and the twelve sync bits are set.
  while (pos + 7 <= all.size() && all[pos] == 0xFF && (all[pos + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length, header included, spans three bytes: 80 2E 7F gives 0 + 368 + 3 =
    // 371.
    size_t len = ((all[pos + 3] & 3u) << 11) | (all[pos + 4] << 3) | (all[pos + 5] >> 5);
    // A length below the header size could stall the loop at zero, and a frame cut off by the end
    // of the file is dropped.
    if (len < 7 || pos + len > all.size()) break;
    frames.emplace_back(all.begin() + pos, all.begin() + pos + len);
    pos += len;
  }
  return frames;
}

