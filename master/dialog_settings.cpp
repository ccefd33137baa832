#include "master/dialog_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/err_line.h"
#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/qel_path.h"
#include "common/scoped_lock.h"
#include "common/status_records.h"
#include "common/unique_fd.h"
#include "common/url_mask.h"
#include "master/board_files.h"
#include "master/dialog.h"
#include "master/edid.h"
#include "master/lifecycle.h"
#include "master/net_apply.h"
#include "master/net_cfg.h"
#include "master/settings.h"
#include "master/status.h"

namespace {

constexpr const char* kVideoFifo = "/dev/shm/fifo_m2s_video";
constexpr const char* kDynamicFifo = "/dev/shm/fifo_m2s_dynamicset";
constexpr const char* kVolumeFifo = "/dev/shm/fifo_volume";

// The body of a request as its record (the dispatcher has checked that the
// message holds it).
template <typename T>
T body(const DialogRequest* rq) {
  // Copied rather than cast, since the bytes after the head need not be aligned for T. T must be
  // trivially copyable, and the minimum length in the request's kRows entry must cover sizeof(T),
  // because nothing is checked here.
  T v;
  memcpy(&v, rq->msg + sizeof(msghead), sizeof v);
  return v;
}

// The board type of the status record, read under the status mutex (taken
// before the settings lock, never inside it).
int status_boardtype() {
  ScopedLock lock(&mutex);
  return qelstatus.bdinfo.boardtype;
}

// Without blocking, without following a link, and only a FIFO.
UniqueFd open_fifo(const char* path, int mode) { return UniqueFd(board_fifo_open(path, mode)); }

// Returns what board_fifo_write returns. Callers that care compare it with the full record length,
// so a partial write counts as a failure.
ssize_t write_record(int fd, const void* rec, size_t len) { return board_fifo_write(fd, rec, len); }

void log_flag() {
  printf("global_flag_e:%d\n", global_flag_e.load());
}

// A text field as it travels in a fixed-size field: cut so that it ends
// inside the field.
void terminate(char* field, size_t size) { field[size - 1] = 0; }

// A URL is passed to the encoder as one token and written to a line of the
// settings file: no blank and no control character may be in it.
bool url_acceptable(const char* url) {
  // Read as unsigned bytes so that those from 0x80 up, as in UTF-8 text, pass; as signed chars
  // they would be negative and fail the 0x20 test. The text must already be terminated, and an
  // empty one is accepted.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; p++)
    if (*p <= 0x20 || *p == 0x7F) return false;
  return true;
}

// Like the other three enable and disable handlers, this changes the value in memory and does not
// set rq->save.
void rq_videoenable(DialogRequest*) {
  ScopedLock lock(&g_settings_lock);
  g_video = 1;
}

void rq_videodisable(DialogRequest*) {
  ScopedLock lock(&g_settings_lock);
  g_video = 0;
}

void rq_audioenable(DialogRequest*) {
  // Fetched before g_settings_lock is taken, which keeps the lock order that status_boardtype
  // requires.
  int board = status_boardtype();
  ScopedLock lock(&g_settings_lock);
  g_audio = board == 9 ? 0 : 1;  // the DVI board has no audio input
}

void rq_audiodisable(DialogRequest*) {
  ScopedLock lock(&g_settings_lock);
  g_audio = 0;
}

}  // namespace

// Packs the parameters into one record and writes it to an open video FIFO. Returns true only when
// exactly FIFO_M2S_VIDEO_LEN bytes went out; rq_videosetting takes false as a reason to give up
// the live road.
bool dialog_write_live_video(int fd, const DynamicParam& dp) {
  unsigned char msg[FIFO_M2S_VIDEO_LEN];
  size_t len = fifo_m2s_encode(msg, sizeof msg, FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, &dp);
  ssize_t n = write_record(fd, msg, len);
  QEL_INFO("writelen=%d\n", static_cast<int>(n));
  if (n == static_cast<ssize_t>(FIFO_M2S_VIDEO_LEN)) {
    printf("write to slave thread video success, sizeof(Fifo_M2S_Msg)=%d, sizeof(DynamicParam)=%d, writelen=%d\n",
           static_cast<int>(sizeof(Fifo_M2S_Msg)), static_cast<int>(sizeof(DynamicParam)), static_cast<int>(n));
    return true;
  }
  QEL_ERR("write to slave thread video failed, sizeof(Fifo_M2S_Msg)=%d, sizeof(DynamicParam)=%d, writelen=%d",
          static_cast<int>(sizeof(Fifo_M2S_Msg)), static_cast<int>(sizeof(DynamicParam)), static_cast<int>(n));
  return false;
}

namespace {

void rq_videosetting(DialogRequest* rq) {
  UniqueFd fifo = open_fifo(kVideoFifo, O_WRONLY);
  if (!fifo) QEL_ERR("open fifofd_m2s_video failed");
  videosetting vs = body<videosetting>(rq);
  bool live = fifo.valid();
  DynamicParam dp;
  {
    ScopedLock lock(&g_settings_lock);
    // The CBR flag and the video enable reach the encoder only through its
    // settings file: a change of either needs the restart.
    if (vs.cbr != g_cbr) live = false;
    g_cbr = vs.cbr;
    int kbps = static_cast<std::int16_t>(vs.kbps);
    if (kbps > 10000) kbps = 5000;
    else if (kbps <= 0) kbps = 500;
    g_kbps = static_cast<std::uint16_t>(kbps);
    int fps = vs.framerate;
    if (!((fps >= 1 && fps <= 90) || (fps >= 101 && fps <= 199))) fps = 30;
    g_framerate = static_cast<std::uint16_t>(fps);
    std::uint16_t video = static_cast<std::uint16_t>(vs.video & 0xFFFF);
    if (video != g_video) live = false;
    g_video = video;
    g_iinterval = static_cast<std::uint16_t>(vs.iinterval & 0xFFFF);
    // The size is compared as it will be stored (rounded up to 16), so a
    // repeated request keeps the live road; 0x0 is the input's own size; a
    // size the encoder cannot take keeps the old one.
    int w = vs.videowidth, h = vs.videoheight;
    if ((w == 0 && h == 0) ||
        (w > 0 && h > 0 && w <= DIALOG_ENCODE_MAX_WIDTH && h <= DIALOG_ENCODE_MAX_HEIGHT)) {
      std::uint16_t rw = static_cast<std::uint16_t>((w + 15) & ~15), rh = static_cast<std::uint16_t>((h + 15) & ~15);
      if (rw != g_videowidth || rh != g_videoheight) {
        g_videowidth = rw;
        g_videoheight = rh;
        live = false;
      }
    }
    printf("master: videowidth = %d, videoheight = %d, fps=%hu, bps=%hu, internal=%hu, cbr=%hu\n", w, h, g_framerate,
           g_kbps, g_iinterval, g_cbr);
    dp = dynamicparam_make(g_kbps, g_framerate, g_iinterval);
  }
  if (live && !dialog_write_live_video(fifo.get(), dp)) live = false;
  rq->save = true;
  rq->live = live;
  if (live) printf("set dynamic_flg = 1 @videosetting\n");
}

// Passes a parameter record straight to the encoder. The stored settings are not touched and
// rq->save is not set, so the change reaches only the running encoder.
void rq_setdynamicparam(DialogRequest* rq) {
  UniqueFd fifo = open_fifo(kVideoFifo, O_WRONLY);
  if (!fifo) {
    QEL_ERR("open fifo_m2s_video failed\n");
    return;
  }
  DynamicParam dp = body<DynamicParam>(rq);
  // The sender states the structure's size in its first field; a record with another size is
  // dropped without a reply from here.
  if (dp.size != static_cast<std::int32_t>(sizeof(DynamicParam))) return;
  printf("get video dynamic setting: bitrate=%d,fps=%d idr=%d! \n", dp.videobitrate, dp.videofps, dp.videoidrinterval);
  // The body goes on as sent; the encoder judges its fields.
  unsigned char msg[FIFO_M2S_VIDEO_LEN];
  Fifo_M2S_Msg head;
  // The record is put together by hand with the QELH mark, where dialog_write_live_video uses
  // QELF. Head and body together must fill FIFO_M2S_VIDEO_LEN, as the whole buffer is written.
  memcpy(head.magic, FIFO_M2S_MAGIC_QELH, sizeof head.magic);
  head.type = FIFO_M2S_DYNAMIC_PARAMS;
  memcpy(msg, &head, sizeof head);
  memcpy(msg + sizeof head, &dp, sizeof dp);
  if (write_record(fifo.get(), msg, sizeof msg) != static_cast<ssize_t>(sizeof msg))
    QEL_ERR("write fifomsg to videoThr error\n");
}

void rq_audiosetting(DialogRequest* rq) {
  audiosetting as = body<audiosetting>(rq);
  int board = status_boardtype();
  ScopedLock lock(&g_settings_lock);
  int kbps = as.kbps;
  // 8 to 288 are kept; a value outside becomes 128, not the nearer limit.
  g_audio_kbps = static_cast<std::int16_t>(kbps >= 8 && kbps <= 288 ? kbps : 128);
  // Only a rate in the list replaces the default, so 22050 is stored as 44100.
  int hz = 44100;
  for (int r : {8000, 12000, 16000, 24000, 32000, 44100, 48000})
    if (as.samplerate == r) hz = r;
  g_audio_hz = static_cast<std::uint16_t>(hz);
  g_audio = static_cast<std::uint16_t>(as.mode & 0xFFFF);
  log_flag();
  if (board == 9) {
    // No audio input: the values stay in memory, nothing is saved.
    g_audio = 0;
    return;
  }
  rq->save = true;
}

// Prints the body length that remains after the head beside the size an advconfig needs. It stands
// in the last column of the QEL_RQ_SETADVCONFIG row.
void short_advconfig(int len) {
  printf("<w>master:recv_len error, len=%d, %d\n", len - static_cast<int>(sizeof(msghead)),
         static_cast<int>(sizeof(advconfig)));
}

void rq_setadvconfig(DialogRequest* rq) {
  advconfig ac = body<advconfig>(rq);
  {
    ScopedLock lock(&g_settings_lock);
    // On a size mismatch both stored values stay as they were and a warning is printed.
    if (ac.size == static_cast<std::int32_t>(sizeof(advconfig))) {
      g_ethernet = static_cast<std::int32_t>(ac.ethernetEnable);
      g_bluescreen = static_cast<std::int32_t>(ac.bluescreenMode);
    } else {
      printf("<w>master: error, advconfig.size(%d)!=%d \n", ac.size, static_cast<int>(sizeof(advconfig)));
    }
  }
  printf("master: Set advanced config success, advconfig.ethernetEnable=%u, advconfig.bluescreenMode=%u\n",
         ac.ethernetEnable, ac.bluescreenMode);
  rq->save = true;
}

void rq_getadvconfig(DialogRequest* rq) {
  // Cleared first, so fields not filled in below travel as zeros and not as leftover stack
  // contents.
  advconfig ac{};
  ac.size = sizeof ac;
  {
    // The lock covers only the copy; the reply goes out afterwards, so a slow receiver cannot
    // block the settings.
    ScopedLock lock(&g_settings_lock);
    ac.ethernetEnable = static_cast<std::uint32_t>(g_ethernet);
    ac.bluescreenMode = static_cast<std::uint32_t>(g_bluescreen);
  }
  int n = dialog_reply(rq->fd, QEL_RQ_GETADVCONFIG, &ac, sizeof ac);
  if (n >= 0)
    printf("master: send advanced config success, ret=%d, size=%d,ethernetEnable=%d\n", n, static_cast<int>(sizeof ac),
           static_cast<int>(ac.ethernetEnable));
}

void rq_setbdinfo(DialogRequest* rq) {
  bdinfo b = body<bdinfo>(rq);
  printf("Mac from Dialog: %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx\n", b.mac[0], b.mac[1], b.mac[2], b.mac[3],
         b.mac[4], b.mac[5]);
  ScopedLock lock(&g_settings_lock);
  // net_cfg is handed over under the settings lock. Only a result of 0 sets rq->network.
  if (net_apply_bdinfo(&b, &net_cfg, g_boardtype) == 0) rq->network = true;
}

// Stores the destination and the send type, and for send types above 2 also the extended record
// with URL and account. When the type is unchanged and at most 2, the new address and port also go
// to the running encoder through the dynamic FIFO.
void rq_setnetwork(DialogRequest* rq) {
  networking nw = body<networking>(rq);
  printf("message_len = %d\n", rq->len);
  char ip[INET_ADDRSTRLEN] = "";
  // The address is taken in network byte order, as inet_ntop expects, and is not swapped.
  in_addr a{nw.ipaddr};
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  printf("receive ip = %s, ipaddr = 0x%x\n", ip, nw.ipaddr);
  printf("sendType = %d\n", nw.sendtype);
  ScopedLock lock(&g_settings_lock);
  memset(g_ip, 0, sizeof g_ip);
  snprintf(g_ip, sizeof g_ip, "%s", ip);
  printf("g_netsendtype=%d, networking.sendtype=%d\n", g_netsendtype, nw.sendtype);
  bool restart = false;
  // Compared before it is overwritten: a new send type rules out the live record further down.
  if (nw.sendtype != g_netsendtype) {
    restart = true;
    g_netsendtype = nw.sendtype;
  }
  g_port = nw.port;
  // A port of 0 becomes 1234 when an address is given or the type is NETSEND_TCP. With neither,
  // the 0 is kept.
  if (g_port == 0 && (nw.ipaddr != 0 || nw.sendtype == NETSEND_TCP)) g_port = 1234;
  if (nw.sendtype > 2) {
    constexpr int kWithNetext = sizeof(msghead) + sizeof(networking) + sizeof(netext);
    // The row in kRows guarantees only the networking part, so the length is tested again before
    // the extension is read. A shorter message leaves g_netext unchanged.
    if (rq->len >= kWithNetext) {
      netext ne;
      memcpy(&ne, rq->msg + sizeof(msghead) + sizeof(networking), sizeof ne);
      // All three texts are ended before use, since the sender may fill a field to its last byte;
      // url_acceptable and the printing below rely on this.
      terminate(ne.url, sizeof ne.url);
      terminate(ne.account, sizeof ne.account);
      terminate(ne.password, sizeof ne.password);
      if (!url_acceptable(ne.url)) {
        printf("<w>master: url with a blank or a control character refused, kept %s\n",
               qel_mask_url(g_netext.url).c_str());
        // Only the URL falls back to the stored one; the other fields of the request are still
        // taken over.
        memcpy(ne.url, g_netext.url, sizeof ne.url);
      }
      g_netext = ne;
      printf("new network config: type=%d\n", g_netext.type);
      printf("\tURL: %s\n", qel_mask_url(g_netext.url).c_str());
      printf("\tACCOUNT: %s\n", g_netext.account);
    }
    restart = true;
    log_flag();
  }
  if (!restart) {
    // The running encoder moves to the new destination at once; the saved
    // settings and the restart below make it last.
    UniqueFd fifo = open_fifo(kDynamicFifo, O_RDWR);
    if (!fifo) {
      QEL_ERR("open fifo");
    } else {
      // Uses the stored port and address, so a port of 0 has already been replaced by its default
      // where that applies.
      dynamic_params d = dynamic_params_make(g_port, g_ip, 0);
      write_record(fifo.get(), &d, sizeof d);
      printf("dynamic_params.ip = %s\n", d.ip);
      printf("dynamic_params.port = %d\n", d.port);
    }
  }
  // Saved and restarted on every road: a change is never left unsaved,
  // also when the live record could not be written.
  rq->save = true;
}

void rq_setperipheral(DialogRequest* rq) {
  peripheral p = body<peripheral>(rq);
  // Read as signed 16 bits, so 0xFFFF becomes -1, which peripheral_derive handles like a missing
  // size.
  int width = static_cast<std::int16_t>(p.width), height = static_cast<std::int16_t>(p.height);
  int iface = p.interface;
  printf("video_type = %d, vga_custom = %d, hdmi_custom = %d\n", p.type, 33, 34);
  printf("video_width = %d\n", width);
  printf("video_height = %d\n", height);
  PeripheralChoice c;
  bool edid;
  char name[sizeof g_resolution];
  {
    ScopedLock lock(&g_settings_lock);
    peripheral_type = p.type;
    // Works on a copy that starts with the current name, because peripheral_derive leaves the name
    // alone for some types. It writes up to 64 bytes, so g_resolution must be at least that large.
    memcpy(name, g_resolution, sizeof name);
    name[sizeof name - 1] = 0;
    c = peripheral_derive(p.type, width, height, iface, name);
    memcpy(g_resolution, name, sizeof g_resolution);
    // Decided under the lock and kept in a local, since the EEPROM write happens after the lock is
    // released.
    edid = g_board_v2 == 1 && g_edidlock == 0;
  }
  // The EEPROM write takes half a second: outside the settings lock.
  if (edid) {
    const char* image = peripheral_edid_image(c, g_boardtype, width, height, iface);
    // The mode is read from the image's name, so the names returned by peripheral_edid_image must
    // keep their _vga_ and _dvi_ parts. The next print skips the edid_ prefix: edid_vga_1024x768
    // shows as vga_1024x768.
    const char* mode = strstr(image, "_vga_") ? "VGA" : strstr(image, "_dvi_") ? "DVI" : "HDMI";
    printf("[master]: edid mode is %s.\n", mode);
    printf("[master]: set edid info %s.\n", image + strlen("edid_"));
    if (setEdid(g_boardtype, 0, edid_image(image), nullptr, 0) == 0) printf("[master]: set edid info success.\n");
    else printf("[master]: set edid info failed.\n");
  }
  printf("[qel_daemon] get resolution %s\n", name);
  rq->save = true;
  log_flag();
}

void rq_setvideoquality(DialogRequest* rq) {
  videoquality vq = body<videoquality>(rq);
  {
    ScopedLock lock(&g_settings_lock);
    // Above 100 the value becomes 80, not 100.
    g_lum = vq.lum > 100 ? 80 : vq.lum;
  }
  rq->save = true;
  log_flag();
}

void rq_setaudiovolume(DialogRequest* rq) {
  std::uint16_t vol;
  // The volume is the 16-bit value at offset 6 of the body, and the row's minimum of H + 8 just
  // covers it.
  memcpy(&vol, rq->msg + sizeof(msghead) + 6, sizeof vol);
  if (vol > 200) vol = 160;
  {
    ScopedLock lock(&g_settings_lock);
    // Stored before the FIFO is opened, so the new value is kept in memory even if the FIFO is
    // missing or the write fails. This handler does not set rq->save.
    g_volume = vol;
  }
  UniqueFd fifo = open_fifo(kVolumeFifo, O_WRONLY);
  if (!fifo) {
    QEL_ERR("master open volume fifo error");
    return;
  }
  printf("apps.main:write fifo volume = %d\n", vol);
  if (write_record(fifo.get(), &vol, sizeof vol) != static_cast<ssize_t>(sizeof vol)) {
    QEL_ERR("write volume to fifo error");
    return;
  }
  printf("master volume has been set to %d\n", vol);
  log_flag();
}

void rq_setuserparams(DialogRequest* rq) {
  // On Linux, opening a FIFO for reading and writing succeeds without a reader, so a valid
  // descriptor does not prove that the encoder is listening.
  UniqueFd fifo = open_fifo(kDynamicFifo, O_RDWR);
  if (!fifo) {
    QEL_ERR("open fifo");
    return;
  }
  std::int32_t iframe;
  memcpy(&iframe, rq->msg + sizeof(msghead) + 4, sizeof iframe);
  // Only the I-frame value comes from the request; DYNAMIC_PARAMS_NO_PORT stands where a port
  // would go.
  dynamic_params d = dynamic_params_make(DYNAMIC_PARAMS_NO_PORT, "", iframe);
  write_record(fifo.get(), &d, sizeof d);
  printf("dynamic_params.iframe = %d\n", iframe);
  rq->save = true;
  rq->live = true;
}

void rq_getnetext(DialogRequest* rq) {
  netext ne;
  {
    ScopedLock lock(&g_settings_lock);
    ne = g_netext;
  }
  // The password is never sent back: the tool that set it has it.
  memset(ne.password, 0, sizeof ne.password);
  dialog_reply(rq->fd, QEL_RQ_GETNETEXT, &ne, sizeof ne);
}

constexpr int H = sizeof(msghead);

// Code, printed name, minimum message length, handler, and an optional function for short
// messages. The minimum must cover what the handler reads without a check of its own.
// QEL_RQ_SETNETWORK asks only for H + 28 because its extension is tested in the handler.
const DialogEntry kRows[] = {
    {QEL_RQ_CH0_VIDEOENABLE, "QEL_RQ_CH0_VIDEOENABLE", H, rq_videoenable, nullptr},
    {QEL_RQ_CH0_VIDEODISABLE, "QEL_RQ_CH0_VIDEODISABLE", H, rq_videodisable, nullptr},
    {QEL_RQ_CH0_VIDEOSETTING, "QEL_RQ_CH0_VIDEOSETTING", H + 28, rq_videosetting, nullptr},
    {QEL_RQ_SETDYNAMICPARAM, "QEL_RQ_SETDYNAMICPARAM", H + 36, rq_setdynamicparam, nullptr},
    {QEL_RQ_CH0_AUDIOENABLE, "QEL_RQ_CH0_AUDIOENABLE", H, rq_audioenable, nullptr},
    {QEL_RQ_CH0_AUDIODISABLE, "QEL_RQ_CH0_AUDIODISABLE", H, rq_audiodisable, nullptr},
    {QEL_RQ_CH0_AUDIOSETTING, "QEL_RQ_CH0_AUDIOSETTING", H + 16, rq_audiosetting, nullptr},
    {QEL_RQ_SETADVCONFIG, "QEL_RQ_SETADVCONFIG", H + 76, rq_setadvconfig, short_advconfig},
    {QEL_RQ_GETADVCONFIG, "QEL_RQ_GETADVCONFIG", H, rq_getadvconfig, nullptr},
    {QEL_RQ_SETBDINFO, "QEL_RQ_SETBDINFO", H + 88, rq_setbdinfo, nullptr},
    {QEL_RQ_SETNETWORK, "QEL_RQ_SETNETWORK", H + 28, rq_setnetwork, nullptr},
    {QEL_RQ_SETPERIPHERAL, "QEL_RQ_SETPERIPHERAL", H + 16, rq_setperipheral, nullptr},
    {QEL_RQ_SETVIDEOQUALITY, "QEL_RQ_SETVIDEOQUALITY", H + 12, rq_setvideoquality, nullptr},
    {QEL_RQ_SETAUDIOVOLUME, "QEL_RQ_SETAUDIOVOLUME", H + 8, rq_setaudiovolume, nullptr},
    {QEL_RQ_SETUSERPARAMS, "QEL_RQ_SETUSERPARAMS", H + 16, rq_setuserparams, nullptr},
    {QEL_RQ_GETNETEXT, "QEL_RQ_GETNETEXT", H, rq_getnetext, nullptr},
};

// Composed standard names.
void compose(char name[64], const char* prefix, const char* form, int w, int h, int hz) {
  // The name is made in two steps: the first puts the form letter into a format, the second fills
  // that in. With "p" the format is %s%dx%dp_%dHz, and SDIA_, 1920, 1080 and 60 give
  // SDIA_1920x1080p_60Hz. The form must stay short and free of percent signs.
  char fmt[24];
  snprintf(fmt, sizeof fmt, "%%s%%dx%%d%s_%%dHz", form);
  snprintf(name, 64, fmt, prefix, w, h, hz);
}

struct Named {
  int w, h;
  const char* name;
};
// Short names for exact sizes of type 3. Each size appears once; the search runs to the end, so a
// later duplicate would win.
const Named kVgaNames[] = {
    {800, 600, "SVGA"},       {1024, 768, "XGA"},        {1280, 1024, "SXGA"},    {1280, 768, "WXGAI"},
    {1280, 800, "WXGAIII"},   {1280, 960, "XVGA"},       {1280, 720, "WXGAIV"},   {1440, 900, "WXGAII"},
    {1360, 768, "WXGAV"},     {1400, 1050, "SXGAPLUS"},  {1680, 1050, "WSXGAPLUS"}, {1600, 1200, "UXGA"},
    {1600, 900, "WXGAVII"},   {1920, 1200, "WUXGA"},     {1920, 1080, "WXGAVI"},  {720, 576, "576P"},
    {720, 480, "480P"},
};

// Prefix, form ("", "p" or "i") and rate of the composed name of a type.
struct Composed {
  int type;
  const char* prefix;
  const char* form;
  int hz;
};
// Each type appears once. The first four letters of a prefix matter, because peripheral_derive
// tests them for HDMI and SDIA.
const Composed kComposed[] = {
    {3, "VGA_", "", 60},     {12, "HDMI_", "", 60},   {13, "VGA_", "", 55},    {14, "VGA_", "", 70},
    {15, "VGA_", "", 72},    {16, "VGA_", "", 75},    {17, "VGA_", "", 85},    {18, "HDMI_", "", 55},
    {19, "HDMI_", "", 70},   {20, "HDMI_", "", 72},   {21, "HDMI_", "", 75},   {22, "HDMI_", "", 85},
    {23, "HDMI_", "i", 50},  {24, "HDMI_", "p", 50},  {25, "HDMI_", "i", 60},  {26, "SDIA_", "p", 60},
    {27, "SDIA_", "p", 50},  {28, "SDIA_", "p", 30},  {29, "SDIA_", "p", 25},  {30, "SDIA_", "p", 24},
    {31, "SDIA_", "i", 60},  {32, "SDIA_", "i", 50},
};

// Leaves the name untouched and returns false for a type without a row. peripheral_derive ignores
// the result, so each type it passes needs a row in kComposed.
bool composed(int type, int w, int h, char name[64]) {
  for (const Composed& c : kComposed)
    if (c.type == type) {
      compose(name, c.prefix, c.form, w, h, c.hz);
      return true;
    }
  return false;
}

}  // namespace

const DialogRows dialog_settings_rows = {kRows, sizeof kRows / sizeof kRows[0]};

// Name is both input and output: it holds the current name, and types or sizes without a name of
// their own keep it. The result tells peripheral_edid_image which image family to take and whether
// the 720p one is wanted.
PeripheralChoice peripheral_derive(int type, int w, int h, int iface, char name[64]) {
  PeripheralChoice c{EDID_FAMILY_VGA, false};
  // Composed and kept names follow the interface: HDMI and SDI names
  // without embedded audio are the HDVI and SDIV names.
  bool follow = false;
  if (type == 3) {
    const Named* hit = nullptr;
    for (const Named& n : kVgaNames)
      if (n.w == w && n.h == h) hit = &n;
    // 1024x768 gives XGA; 1366x768 is not in the table and gives VGA_1366x768_60Hz; without a
    // usable size the name is AUTO.
    if (hit) snprintf(name, 64, "%s", hit->name);
    else if (w > 0 && h > 0) composed(3, w, h, name);
    else snprintf(name, 64, "AUTO");
  } else if (type >= 5 && type <= 10) {
    // Indexed by type - 5, so the order must follow types 5 to 10: type 7 gives 1080P50. At
    // 1280x720 only types 7 and 8 have a name; otherwise the current one is kept.
    static const char* const k1080[] = {"1080I50", "1080I60", "1080P50", "1080P60", "1080P25", "1080P30"};
    if (w == 1920 && h == 1080) snprintf(name, 64, "%s", k1080[type - 5]);
    else if (w == 1280 && h == 720 && type == 7) snprintf(name, 64, "720P50");
    else if (w == 1280 && h == 720 && type == 8) snprintf(name, 64, "720P60");
    else follow = true;
  } else if (type == 12 || (type >= 18 && type <= 25)) {
    c.family = EDID_FAMILY_HDMI;
    // Automatic only when both sizes are zero or negative. This is the one case that sets hd720.
    if (w <= 0 && h <= 0) {
      snprintf(name, 64, "%s", iface == 256 ? "HDMI_AUTO" : "HDVI_AUTO");
      c.hd720 = true;
    } else {
      composed(type, w, h, name);
      follow = true;
    }
  } else if ((type >= 13 && type <= 17) || (type >= 26 && type <= 32)) {
    // These types keep the VGA image family set at the top, the SDI ones included.
    composed(type, w, h, name);
    follow = true;
  } else if (type == 33) {
    snprintf(name, 64, "VGA_CUSTOM");
  } else if (type == 34) {
    snprintf(name, 64, "%s", iface == 256 ? "HDMI_CUSTOM" : "HDVI_CUSTOM");
    c.family = EDID_FAMILY_HDMI;
  } else {
    follow = true;
  }
  if (follow) {
    // One letter is replaced in place: HDMI becomes HDVI, SDIA becomes SDIV. So type 26 at
    // 1920x1080 ends as SDIV_1920x1080p_60Hz unless iface is 512.
    if (strncmp(name, "HDMI", 4) == 0 && iface != 256) name[2] = 'V';
    if (strncmp(name, "SDIA", 4) == 0 && iface != 512) name[3] = 'V';
  }
  return c;
}

const char* peripheral_edid_image(const PeripheralChoice& c, int boardtype, int w, int h, int iface) {
  // Only 1600x1200 and 1920x1200 take the large image; 1920x1080 gets the 1024x768 one.
  bool big = (w == 1600 || w == 1920) && h == 1200;
  if (c.family == EDID_FAMILY_VGA) return big ? "edid_vga_1920x1200" : "edid_vga_1024x768";
  // Board type 9 gets a DVI image whatever the interface says. Other boards need interface 256 for
  // an HDMI one.
  bool hdmi = boardtype != 9 && iface == 256;
  if (c.hd720) return hdmi ? "edid_hdmi_720p" : "edid_dvi_720p";
  if (hdmi) return big ? "edid_hdmi_1920x1200" : "edid_hdmi_1024x768";
  return big ? "edid_dvi_1920x1200" : "edid_dvi_1024x768";
}
