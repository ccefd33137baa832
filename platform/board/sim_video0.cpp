// Simulated capture driver /dev/video0 with the video receiver behind it.
// Device-wide settings (input, standard, format, capture window, custom
// standard) are shared by every descriptor and mirrored under <root>/sim/;
// buffers and streaming belong to the descriptor that requested the buffers.
// Pictures come at the input's rate on the monotonic clock: DQBUF waits for
// the next frame boundary (a caller that is late gets the latest frame, the
// missed ones are gone, as on the board) and fills the oldest queued user
// buffer, stamped with the frame's ideal completion time on that clock, as
// a driver stamps at the frame interrupt. The input's frames are timed so
// that the first request after STREAMON (or after a rate change) comes half
// a frame after one was complete, and gets it at once: a reader paced at a
// whole fraction of the input's rate then keeps half a frame of leeway on
// either side, and takes every n-th frame. The frame number drawn in the
// picture is the buffer's sequence number: the count of pictures handed out
// since streaming began.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <vector>

#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "platform/board/capture_if.h"
#include "platform/board/sim_chain.h"
#include "platform/board/sim_picture.h"
#include "platform/board/sim_receiver.h"
#include "platform/sys/sim_device.h"

namespace {
constexpr uint32_t kMaxWidth = 1920, kMaxHeight = 1200, kMaxBuffers = 16, kInputs = 5;
const char* const kInputNames[kInputs] = {"COMPOSITE", "SVIDEO", "COMPONENT", "VGA", "HDMI"};

// Settings of the device, shared by all its descriptors in this process.
struct DeviceSettings {
  std::mutex m;
  bool loaded = false;
  uint32_t input = 2;
  uint32_t width = 1280, height = 720, pixelformat = V4L2_PIX_FMT_NV12;
  uint64_t std = 0;
  v4l2_fract timeperframe = {0, 0};  // 0: the input's own rate
  // The scenario the settings were loaded for: a new root starts afresh.
  std::string root;
};
// Guarded by its mutex and private to the process. Standard, size and format also go to the state
// file; input and time per frame live only here and return to their defaults when the root
// changes.
DeviceSettings g_dev;


// Rounds a line up to a multiple of 32 bytes. NV12 at width 720 takes 736 bytes, at 1280 exactly
// 1280; UYVY at 720 takes 1440, already a multiple.
uint32_t bytes_per_line(uint32_t width, uint32_t fourcc) {
  uint32_t b = fourcc == V4L2_PIX_FMT_UYVY ? width * 2 : width;
  return (b + 31) & ~31u;
}
// NV12 adds half a plane of chroma: 720x480 needs 736 * 480 * 3 / 2 = 529920 bytes.
uint32_t image_size(uint32_t width, uint32_t height, uint32_t fourcc) {
  uint32_t bpl = bytes_per_line(width, fourcc);
  return fourcc == V4L2_PIX_FMT_UYVY ? bpl * height : bpl * height * 3 / 2;
}

// Adjusts a requested format to one the driver can deliver.
void adjust_format(v4l2_pix_format* p) {
  if (p->pixelformat != V4L2_PIX_FMT_NV12 && p->pixelformat != V4L2_PIX_FMT_UYVY) p->pixelformat = V4L2_PIX_FMT_NV12;
  // Limits first, then drops the lowest bit, because the chroma is halved both ways: 1921 becomes
  // 1920, 721 becomes 720 and 0 becomes 16. Requests are bent to fit, not refused.
  p->width = std::clamp<uint32_t>(p->width, 16, kMaxWidth) & ~1u;
  p->height = std::clamp<uint32_t>(p->height, 16, kMaxHeight) & ~1u;
  p->field = V4L2_FIELD_NONE;
  p->bytesperline = bytes_per_line(p->width, p->pixelformat);
  p->sizeimage = image_size(p->width, p->height, p->pixelformat);
  p->colorspace = 1;
}

struct QueuedBuf {
  uint32_t index;
};

// One open descriptor. qbuf puts buffer indexes into queue_, dqbuf takes them out on the frame
// clock, and streamoff and on_close end a wait. m_ guards the descriptor's state and g_dev.m the
// shared settings; code that holds both takes m_ first.
class SimVideo0 : public SimDevice {
 public:
  SimVideo0() {
    std::lock_guard<std::mutex> lock(g_dev.m);
    // Only the first open under a root reads the state file. Later descriptors join the settings
    // already in memory, so opening the device again does not reset them.
    if (!g_dev.loaded || g_dev.root != qel_root()) {
      g_dev.loaded = true;
      g_dev.root = qel_root();
      g_dev.input = 2;
      g_dev.timeperframe = {0, 0};
      SimDriverState st = sim_driver_state_load();
      g_dev.std = st.std;
      g_dev.width = st.width > 0 ? static_cast<uint32_t>(st.width) : 1280;
      g_dev.height = st.height > 0 ? static_cast<uint32_t>(st.height) : 720;
      g_dev.pixelformat = st.pixelformat ? st.pixelformat : V4L2_PIX_FMT_NV12;
    }
  }

  // Wakes a dqbuf waiting in another thread, which then sees closed_ and returns EBADF.
  void on_close() override {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    streaming_ = false;
    cv_.notify_all();
  }

  int ioctl(unsigned long request, void* arg) override;

 private:
  // One request the driver answers: its code, whether it takes a record,
  // and its handler (given the code, for handlers that serve several).
  struct Request {
    unsigned long code;
    bool takes_record;
    int (SimVideo0::*handle)(unsigned long request, void* arg);
  };
  static const Request kRequests[];

  // A handler that takes the request's record as its type.
  template <typename T, int (SimVideo0::*F)(T*)>
  int with(unsigned long, void* arg) {
    return (this->*F)(static_cast<T*>(arg));
  }
  template <typename T, int (SimVideo0::*F)(unsigned long, T*)>
  int with_code(unsigned long request, void* arg) {
    return (this->*F)(request, static_cast<T*>(arg));
  }

  int querycap(v4l2_capability* c) {
    memset(c, 0, sizeof *c);
    strcpy(reinterpret_cast<char*>(c->driver), "vpfe-capture");
    strcpy(reinterpret_cast<char*>(c->card), "DM365 simulated capture");
    strcpy(reinterpret_cast<char*>(c->bus_info), "platform:vpfe");
    c->version = 0x020620;
    c->capabilities = c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    return 0;
  }

  // The bounds follow the signal at the input, not the negotiated picture size.
  int cropcap(v4l2_cropcap* c) {
    if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    SimSignal s = sim_signal_current();
    c->bounds = c->defrect = {0, 0, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height)};
    c->pixelaspect = {1, 1};
    return 0;
  }

  int s_crop(v4l2_crop* c) {
    if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || c->c.left < 0 || c->c.top < 0) return fail(EINVAL);
    return 0;
  }

  int enuminput(v4l2_input* in) {
    if (in->index >= kInputs) return fail(EINVAL);
    // The index is both input and output, so it is saved before the record is cleared.
    uint32_t idx = in->index;
    memset(in, 0, sizeof *in);
    in->index = idx;
    strcpy(reinterpret_cast<char*>(in->name), kInputNames[idx]);
    in->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
  }

  int s_input(uint32_t* idx) {
    if (*idx >= kInputs) return fail(EINVAL);
    std::lock_guard<std::mutex> lock(g_dev.m);
    g_dev.input = *idx;
    return 0;
  }

  int g_input(uint32_t* idx) {
    std::lock_guard<std::mutex> lock(g_dev.m);
    *idx = g_dev.input;
    return 0;
  }

  // Zero is refused because it stands for "none yet" in the state file. Any other number is kept,
  // even one without a row in the tables. A time per frame requested earlier is dropped, and
  // pictures run at the new input's rate again.
  int s_std(v4l2_std_id* id) {
    uint64_t std = *id;
    if (std == 0) return fail(EINVAL);
    std::lock_guard<std::mutex> lock(g_dev.m);
    g_dev.std = std;
    g_dev.timeperframe = {0, 0};
    store_locked();
    return 0;
  }

  int g_std(v4l2_std_id* id) {
    std::lock_guard<std::mutex> lock(g_dev.m);
    *id = g_dev.std;
    return 0;
  }

  int parm(unsigned long request, v4l2_streamparm* p) {
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    std::lock_guard<std::mutex> lock(g_dev.m);
    if (request == VIDIOC_S_PARM) {
      // Copied out before the memset below wipes it. A fraction with a zero in either part means
      // the input's own rate, and this also keeps a zero denominator out of later divisions.
      v4l2_fract f = p->parm.capture.timeperframe;
      g_dev.timeperframe = (f.numerator && f.denominator) ? f : v4l2_fract{0, 0};
    }
    memset(&p->parm, 0, sizeof p->parm);
    p->parm.capture.capability = 0x1000;  // time per frame can be set
    p->parm.capture.timeperframe = g_dev.timeperframe;
    // With no rate requested the answer is the signal's refresh, for example 1/60, instead of the
    // stored 0/0.
    if (!g_dev.timeperframe.denominator) {
      SimSignal s = sim_signal_current();
      p->parm.capture.timeperframe = {1, static_cast<uint32_t>(s.refresh > 0 ? s.refresh : 60)};
    }
    return 0;
  }

  int querybuf(v4l2_buffer* b) {
    std::lock_guard<std::mutex> lock(m_);
    if (b->index >= bufs_.size()) return fail(EINVAL);
    *b = bufs_[b->index];
    return 0;
  }

  // Needs buffers from reqbufs. Setting period_us_ to 0 makes the next dqbuf see a changed rate
  // and start the frame clock there. last_stamp_ is left alone, so that timestamps do not go back
  // when streaming restarts on the same descriptor.
  int streamon(void*) {
    if (!sim_chain_ready()) return fail(EINVAL);
    std::lock_guard<std::mutex> lock(m_);
    if (bufs_.empty()) return fail(EINVAL);
    streaming_ = true;
    sequence_ = 0;
    start_us_ = qel_mono_us();
    period_us_ = 0;
    last_k_ = -1;
    return 0;
  }

  // Returns the buffers to the caller by emptying the queue, and a waiting dqbuf ends with EINVAL.
  // The buffers themselves remain, so they can be queued again without another REQBUFS.
  int streamoff(void*) {
    std::lock_guard<std::mutex> lock(m_);
    streaming_ = false;
    queue_.clear();
    for (auto& b : bufs_) b.flags &= ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE);
    cv_.notify_all();
    return 0;
  }

  int fionbio(int* on) {
    std::lock_guard<std::mutex> lock(m_);
    nonblock_ = *on != 0;
    // Lets a dqbuf already waiting notice the new mode and return EAGAIN.
    cv_.notify_all();
    return 0;
  }

  int g_capwin(capture_window_rec* w) {
    *w = sim_capwin_load();
    // All zero means that no window was set; the whole negotiated picture is reported instead.
    if (!w->width && !w->height && !w->left && !w->top) {
      std::lock_guard<std::mutex> lock(g_dev.m);
      w->width = static_cast<int32_t>(g_dev.width);
      w->height = static_cast<int32_t>(g_dev.height);
    }
    w->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return 0;
  }

  int s_capwin(capture_window_rec* w) {
    if (w->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || w->left < 0 || w->top < 0 || w->width < 0 || w->height < 0)
      return fail(EINVAL);
    return sim_capwin_store(*w) == 0 ? 0 : fail(EIO);
  }

  int g_customstd(adv7441_params* p) {
    if (!sim_customstd_load(p)) {
      memset(p, 0, sizeof *p);
      p->size = sizeof *p;
      p->std = ADV7441_NONSTD_VGA_CUSTOMER;
      p->format.size = sizeof p->format;
      p->format.stdid = p->std;
    }
    return 0;
  }

  // Stores the timing but does not select it: it takes effect in sim_signal_current once S_STD has
  // been given a custom number. Sizes are held to the largest picture the driver can deliver.
  int s_customstd(adv7441_params* p) {
    bool known = p->std == ADV7441_NONSTD_VGA_CUSTOMER || p->std == ADV7441_NONSTD_HDMI_CUSTOMER ||
                 p->std == GV7601_NONSTD_CUSTOMER;
    if (!known || p->format.width <= 0 || p->format.height <= 0 ||
        static_cast<uint32_t>(p->format.width) > kMaxWidth || static_cast<uint32_t>(p->format.height) > kMaxHeight)
      return fail(EINVAL);
    return sim_customstd_store(*p) == 0 ? 0 : fail(EIO);
  }

  // Goes through the ordinary register write, so it is logged and an injected fault on that
  // register reaches the caller as its errno.
  int s_lum(int* lum) {
    if (*lum < 0 || *lum > 100) return fail(EINVAL);
    return sim_rx_write("video0", 0x5C, 0x0B, static_cast<uint8_t>(*lum)) == 0 ? 0 : fail(errno);
  }


  // The caller must hold g_dev.m, since the settings are read without locking here.
  static void store_locked() {
    SimDriverState st;
    st.std = g_dev.std;
    st.width = static_cast<int>(g_dev.width);
    st.height = static_cast<int>(g_dev.height);
    st.pixelformat = g_dev.pixelformat;
    sim_driver_state_store(st);
  }

  int format(unsigned long request, v4l2_format* f) {
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    // A setting takes the descriptor's lock before the device's, in the
    // order dqbuf takes them.
    std::unique_lock<std::mutex> own(m_, std::defer_lock);
    if (request == VIDIOC_S_FMT) own.lock();
    std::lock_guard<std::mutex> lock(g_dev.m);
    if (request == VIDIOC_G_FMT) {
      memset(&f->fmt, 0, sizeof f->fmt);
      f->fmt.pix.width = g_dev.width;
      f->fmt.pix.height = g_dev.height;
      f->fmt.pix.pixelformat = g_dev.pixelformat;
      adjust_format(&f->fmt.pix);
      return 0;
    }
    adjust_format(&f->fmt.pix);
    if (request == VIDIOC_S_FMT) {
      // qbuf checked the buffers' lengths against the present format; a larger one would let
      // fill() write past their ends. The buffers must first be released with a REQBUFS of count
      // 0.
      if (streaming_ || !bufs_.empty()) return fail(EBUSY);
      g_dev.width = f->fmt.pix.width;
      g_dev.height = f->fmt.pix.height;
      g_dev.pixelformat = f->fmt.pix.pixelformat;
      store_locked();
    }
    return 0;
  }

  // The index counts distinct numbers, not table rows. On the ADV7441, index 1 is 0x2A as
  // 1280x720p60; its 50 Hz row is skipped as a repeat, so index 2 is 0x2C.
  int enumstd(v4l2_standard* s) {
    uint32_t want = s->index, n = 0;
    const SimStdRow* rows = sim_std_rows(sim_receiver_kind());
    for (const SimStdRow* r = rows; r->family; r++) {
      bool dup = false;
      for (const SimStdRow* q = rows; q != r; q++) dup = dup || q->number == r->number;
      if (dup) continue;
      if (n++ != want) continue;
      memset(s, 0, sizeof *s);
      s->index = want;
      s->id = r->number;
      snprintf(reinterpret_cast<char*>(s->name), sizeof s->name, "%dx%d%s%d", r->width, r->height,
               r->interlaced ? "i" : "p", r->refresh);
      // Describes whole frames: 1080 interlaced at 60 fields gives 2/60 of a second and 565 * 2 =
      // 1130 lines.
      s->frameperiod = {static_cast<uint32_t>(r->interlaced ? 2 : 1), static_cast<uint32_t>(r->refresh)};
      s->framelines = static_cast<uint32_t>(sim_lines_per_field(r->height, r->interlaced) * (r->interlaced ? 2 : 1));
      return 0;
    }
    return fail(EINVAL);
  }

  // The knobs act in turn, counted per descriptor. With querystd_eagain 2 and still_auto 3, calls
  // 1 and 2 fail with EAGAIN, calls 3 to 5 report that the receiver is still searching, and call 6
  // gives the number. Without a signal the searching stage is skipped.
  int querystd(v4l2_std_id* id) {
    SimSignal s = sim_signal_current();
    std::lock_guard<std::mutex> lock(m_);
    if (s.stamp != knob_stamp_) {  // a changed scenario starts its knobs afresh
      knob_stamp_ = s.stamp;
      eagain_done_ = still_done_ = 0;
    }
    if (eagain_done_ < s.querystd_eagain) {
      eagain_done_++;
      return fail(EAGAIN);
    }
    if (s.present && still_done_ < s.still_auto) {
      still_done_++;
      SimReceiverKind k = sim_receiver_kind();
      *id = k == SIM_RX_GV7601 ? GV7601_NONSTD_AUTO : k == SIM_RX_ADV7441 ? ADV7441_NONSTD_HDMI_AUTO : 0;
      return 0;
    }
    *id = sim_querystd_number(s);
    return 0;
  }

  // The argument's layout depends on the request. G_REG takes an int with the register and returns
  // the value in it; S_REG takes register and value as two bytes. The I2CREG pair takes address,
  // register and value as bytes, or on the SDI board register and value as 16-bit words. Reads
  // answer in the first element, which stays as it was on failure.
  int registers(unsigned long request, void* arg) {
    auto* b = static_cast<uint8_t*>(arg);
    auto* w = static_cast<uint16_t*>(arg);
    bool spi = sim_receiver_kind() == SIM_RX_GV7601;
    int r = 0;
    switch (request) {
      case VIDIOC_G_REG: {
        int* v = static_cast<int*>(arg);
        uint8_t val = 0;
        r = sim_rx_read("video0", 0x5C, *v, &val);
        if (r == 0) *v = val;
        break;
      }
      case VIDIOC_S_REG: r = sim_rx_write("video0", 0x5C, b[0], b[1]); break;
      case VIDIOC_G_I2CREG:
        if (spi) {
          uint16_t val = 0;
          r = sim_spi_read(w[0], &val);
          if (r == 0) w[0] = val;
        } else {
          uint8_t val = 0;
          r = sim_rx_read("video0", b[0], b[1], &val);
          if (r == 0) b[0] = val;
        }
        break;
      case VIDIOC_S_I2CREG:
        r = spi ? sim_spi_write(w[0], w[1]) : sim_rx_write("video0", b[0], b[1], b[2]);
        break;
    }
    return r == 0 ? 0 : fail(errno ? errno : EIO);
  }

  // The count is cut to 16 and the real number reported back. Earlier buffers are forgotten along
  // with their flags and queue places, and a count of 0 leaves none, which allows S_FMT again.
  int reqbufs(v4l2_requestbuffers* rb) {
    if (rb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || rb->memory != V4L2_MEMORY_USERPTR) return fail(EINVAL);
    std::lock_guard<std::mutex> lock(m_);
    if (streaming_) return fail(EBUSY);
    uint32_t n = std::min(rb->count, kMaxBuffers);
    bufs_.assign(n, v4l2_buffer{});
    for (uint32_t i = 0; i < n; i++) {
      bufs_[i].index = i;
      bufs_[i].type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      bufs_[i].memory = V4L2_MEMORY_USERPTR;
      bufs_[i].field = V4L2_FIELD_NONE;
    }
    queue_.clear();
    rb->count = n;
    return 0;
  }

  int qbuf(v4l2_buffer* b) {
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_USERPTR) return fail(EINVAL);
    uint32_t need;
    {
      // This lock is released before m_ is taken. Holding it across would reverse the order used
      // by dqbuf and format, and two threads could then block each other.
      std::lock_guard<std::mutex> lock(g_dev.m);
      need = image_size(g_dev.width, g_dev.height, g_dev.pixelformat);
    }
    std::lock_guard<std::mutex> lock(m_);
    if (b->index >= bufs_.size()) return fail(EINVAL);
    v4l2_buffer& mine = bufs_[b->index];
    // A second entry for the same index would hand one buffer out twice.
    if (mine.flags & V4L2_BUF_FLAG_QUEUED) return fail(EINVAL);
    if (!b->m.userptr || b->length < need) return fail(EINVAL);
    mine.m.userptr = b->m.userptr;
    mine.length = b->length;
    mine.flags = (mine.flags & ~V4L2_BUF_FLAG_DONE) | V4L2_BUF_FLAG_QUEUED;
    queue_.push_back(b->index);
    cv_.notify_all();
    return 0;
  }

  // Waits for a queued buffer and the next frame; fills the picture.
  int dqbuf(v4l2_buffer* out) {
    if (out->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (closed_) return fail(EBADF);
      if (!streaming_) return fail(EINVAL);
      // Reading the signal opens several files, so the lock is let go meanwhile and other requests
      // can proceed. Closing or STREAMOFF may have happened in between, hence the repeated checks.
      lock.unlock();
      SimSignal s = sim_signal_current();
      lock.lock();
      if (closed_) return fail(EBADF);
      if (!streaming_) return fail(EINVAL);
      // Without a signal, free_run decides: when set, blue pictures keep coming at the usual pace;
      // when clear, no picture is due until the signal returns.
      bool waiting_signal = !s.present && !s.free_run;
      int64_t now = qel_mono_us();
      int64_t period = frame_period_us(s);
      if (period != period_us_) {  // the rate changed: the frame clock starts again
        period_us_ = period;
        // At 60 Hz the period is 16666 us, so frame 0 is placed 8333 us in the past and k comes
        // out as 0. With last_k_ at -1 it is due at once, and frame 1 follows 8333 us later.
        start_us_ = now - period / 2;
        // Its first frame at once, unless that would not be later than the
        // last one handed out: stamps never go back.
        last_k_ = start_us_ > last_stamp_ ? -1 : 0;
      }
      // The index of the latest complete frame. If 55000 us have passed at 60 Hz, k is 3; when
      // last_k_ was 0, frames 1 and 2 are skipped, yet the sequence number still rises by one.
      int64_t k = (now - start_us_) / period_us_;
      bool due = !waiting_signal && k > last_k_ && !queue_.empty();
      if (due) {
        last_k_ = k;
        uint32_t idx = queue_.front();
        queue_.pop_front();
        v4l2_buffer& b = bufs_[idx];
        b.flags = (b.flags & ~V4L2_BUF_FLAG_QUEUED) | V4L2_BUF_FLAG_DONE;
        b.sequence = sequence_++;
        int64_t t = start_us_ + k * period_us_;
        last_stamp_ = t;
        b.timestamp.tv_sec = t / 1000000;
        b.timestamp.tv_usec = t % 1000000;
        uint8_t* mem = reinterpret_cast<uint8_t*>(b.m.userptr);
        uint32_t w, h, fourcc;
        {
          std::lock_guard<std::mutex> l2(g_dev.m);
          w = g_dev.width;
          h = g_dev.height;
          fourcc = g_dev.pixelformat;
        }
        b.bytesused = image_size(w, h, fourcc);
        // b refers into bufs_, which a STREAMOFF and REQBUFS could replace once the lock is
        // released, so the answer is copied while it is still held.
        v4l2_buffer copy = b;
        // The buffer is the caller's and out of the queue now: fill it
        // without holding the lock, so that STREAMOFF is never held up.
        lock.unlock();
        fill(mem, w, h, fourcc, s, copy.sequence);
        *out = copy;
        return 0;
      }
      if (nonblock_ || (flags & O_NONBLOCK)) return fail(EAGAIN);
      if (waiting_signal || queue_.empty()) {
        // Nothing signals a change of the scenario file, hence the short timeout; qbuf, streamoff
        // and on_close end the wait early.
        cv_.wait_for(lock, std::chrono::milliseconds(20));  // the scenario is polled while no signal
      } else {
        // Time left until the frame after the last one handed out. Any wake-up goes round the loop
        // and checks everything again, so waking too early does no harm.
        int64_t wait = start_us_ + (last_k_ + 1) * period_us_ - now;
        cv_.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(wait, 1)));
      }
    }
  }

  // Called with m_ held. A requested time per frame can only slow the pictures down: at 60 Hz the
  // period is 16666 us, so 1/10 gives 100000 and 1/120 has no effect. Interlaced at 60 fields
  // gives 33332.
  int64_t frame_period_us(const SimSignal& s) {
    int refresh = s.refresh > 0 ? s.refresh : 60;
    int64_t p = 1000000 / refresh;
    if (s.interlaced) p *= 2;  // a picture is two fields
    std::lock_guard<std::mutex> l2(g_dev.m);
    if (g_dev.timeperframe.denominator) {
      int64_t tpf = static_cast<int64_t>(g_dev.timeperframe.numerator) * 1000000 / g_dev.timeperframe.denominator;
      p = std::max(p, tpf);
    }
    // The lower limit keeps the period above zero for the division in dqbuf, even with an absurd
    // refresh.
    return std::max<int64_t>(p, 1000);
  }

  // Pictures are drawn as NV12, directly in the caller's buffer or, for UYVY, in scratch_ and then
  // converted. A file source that cannot be opened or read falls back to the test pattern, so a
  // picture is delivered either way.
  void fill(uint8_t* mem, uint32_t w, uint32_t h, uint32_t fourcc, const SimSignal& s, uint32_t seq) {
    int W = static_cast<int>(w), H = static_cast<int>(h);
    int pitch = static_cast<int>(bytes_per_line(w, V4L2_PIX_FMT_NV12));
    bool nv12 = fourcc == V4L2_PIX_FMT_NV12;
    if (!nv12) scratch_.resize(static_cast<size_t>(pitch) * H * 3 / 2);
    uint8_t* y = nv12 ? mem : scratch_.data();
    uint8_t* uv = y + static_cast<size_t>(pitch) * H;
    if (!s.present) {
      sim_picture_blue(y, uv, W, H, pitch);
    } else if (s.source.compare(0, 5, "file:") == 0 && file_.open(s.source.substr(5), s.width, s.height) &&
               file_.next(y, uv, W, H, pitch)) {
    } else {
      sim_picture_pattern(y, uv, W, H, pitch, seq);
    }
    if (!nv12) sim_picture_nv12_to_uyvy(y, uv, W, H, pitch, mem, static_cast<int>(bytes_per_line(w, fourcc)));
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false, streaming_ = false, nonblock_ = false;
  std::vector<v4l2_buffer> bufs_;
  std::deque<uint32_t> queue_;
  uint32_t sequence_ = 0;
  // start_us_ is the time of frame 0 and last_k_ the index of the last frame handed out, -1 before
  // the first; frame k completes at start_us_ + k * period_us_.
  int64_t start_us_ = 0, period_us_ = 0, last_k_ = -1, last_stamp_ = 0;
  long long knob_stamp_ = -1;
  int eagain_done_ = 0, still_done_ = 0;
  std::vector<uint8_t> scratch_;
  SimFileSource file_;
};

// Adding a request takes a row here and a handler; with_code is for handlers that must know which
// request called them. The flag must be true for a handler that uses its argument, as ioctl()
// checks for null on that basis alone.
const SimVideo0::Request SimVideo0::kRequests[] = {
    {VIDIOC_QUERYCAP, true, &SimVideo0::with<v4l2_capability, &SimVideo0::querycap>},
    {VIDIOC_CROPCAP, true, &SimVideo0::with<v4l2_cropcap, &SimVideo0::cropcap>},
    {VIDIOC_G_FMT, true, &SimVideo0::with_code<v4l2_format, &SimVideo0::format>},
    {VIDIOC_S_FMT, true, &SimVideo0::with_code<v4l2_format, &SimVideo0::format>},
    {VIDIOC_TRY_FMT, true, &SimVideo0::with_code<v4l2_format, &SimVideo0::format>},
    {VIDIOC_S_CROP, true, &SimVideo0::with<v4l2_crop, &SimVideo0::s_crop>},
    {VIDIOC_ENUMINPUT, true, &SimVideo0::with<v4l2_input, &SimVideo0::enuminput>},
    {VIDIOC_S_INPUT, true, &SimVideo0::with<uint32_t, &SimVideo0::s_input>},
    {VIDIOC_G_INPUT, true, &SimVideo0::with<uint32_t, &SimVideo0::g_input>},
    {VIDIOC_ENUMSTD, true, &SimVideo0::with<v4l2_standard, &SimVideo0::enumstd>},
    {VIDIOC_QUERYSTD, true, &SimVideo0::with<v4l2_std_id, &SimVideo0::querystd>},
    {VIDIOC_S_STD, true, &SimVideo0::with<v4l2_std_id, &SimVideo0::s_std>},
    {VIDIOC_G_STD, true, &SimVideo0::with<v4l2_std_id, &SimVideo0::g_std>},
    {VIDIOC_S_PARM, true, &SimVideo0::with_code<v4l2_streamparm, &SimVideo0::parm>},
    {VIDIOC_G_PARM, true, &SimVideo0::with_code<v4l2_streamparm, &SimVideo0::parm>},
    {VIDIOC_REQBUFS, true, &SimVideo0::with<v4l2_requestbuffers, &SimVideo0::reqbufs>},
    {VIDIOC_QUERYBUF, true, &SimVideo0::with<v4l2_buffer, &SimVideo0::querybuf>},
    {VIDIOC_QBUF, true, &SimVideo0::with<v4l2_buffer, &SimVideo0::qbuf>},
    {VIDIOC_DQBUF, true, &SimVideo0::with<v4l2_buffer, &SimVideo0::dqbuf>},
    {VIDIOC_STREAMON, false, &SimVideo0::with<void, &SimVideo0::streamon>},
    {VIDIOC_STREAMOFF, false, &SimVideo0::with<void, &SimVideo0::streamoff>},
    {CAP_FIONBIO, true, &SimVideo0::with<int, &SimVideo0::fionbio>},
    {VIDIOC_G_REG, true, &SimVideo0::with_code<void, &SimVideo0::registers>},
    {VIDIOC_S_REG, true, &SimVideo0::with_code<void, &SimVideo0::registers>},
    {VIDIOC_G_I2CREG, true, &SimVideo0::with_code<void, &SimVideo0::registers>},
    {VIDIOC_S_I2CREG, true, &SimVideo0::with_code<void, &SimVideo0::registers>},
    {VIDIOC_G_CAPWIN, true, &SimVideo0::with<capture_window_rec, &SimVideo0::g_capwin>},
    {VIDIOC_S_CAPWIN, true, &SimVideo0::with<capture_window_rec, &SimVideo0::s_capwin>},
    {VIDIOC_G_CUSTOMSTD, true, &SimVideo0::with<adv7441_params, &SimVideo0::g_customstd>},
    {VIDIOC_S_CUSTOMSTD, true, &SimVideo0::with<adv7441_params, &SimVideo0::s_customstd>},
    {VIDIOC_S_LUM, true, &SimVideo0::with<int, &SimVideo0::s_lum>},
};

int SimVideo0::ioctl(unsigned long request, void* arg) {
  const Request* r = nullptr;
  for (const Request& q : kRequests) {
    if (q.code == request) {
      r = &q;
      break;
    }
  }
  // Every request takes a record but STREAMON and STREAMOFF, whose
  // argument is not looked at; so does one the driver does not know.
  if (!arg && (!r || r->takes_record)) return fail(EFAULT);
  if (!r) return fail(ENOTTY);
  return (this->*r->handle)(request, arg);
}
}  // namespace

std::unique_ptr<SimDevice> sim_video0_open(const char*, int, int*) { return std::make_unique<SimVideo0>(); }
