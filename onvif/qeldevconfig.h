// Device state of onvif_server and its client of the supervisor's control
// protocol: identity, own address, stream sizes, audio and stream URIs,
// learnt from QEL_RQ_GETSTATUS and QEL_RQ_GETSLAVESTATUS on 127.0.0.1:4010
// (each answer cached for 6 seconds on the monotonic clock), the address from
// the network interfaces, the time from the board's clock.
#pragma once
#include <cstdint>
#include <ctime>
#include <mutex>

#include "common/status_records.h"

// Port of the HTTP service, written into every service address.
extern int soap_port;
extern char FirmVersion[256];
extern char SerialNumber[64];
extern char HardwareId[64];
extern char IPPORT[256];     // "address:port" of the service
extern char STREAMURI[256];  // RTSP URI of the main stream
extern unsigned char mymacaddr[6];
extern char localipaddr[32];
extern int32_t vwidth, vheight;
extern int32_t haveaudio;
extern int32_t audioBitrate;     // kbit/s
extern int32_t audioSampleRate;  // Hz

// The sub-stream record.
struct DeviceInfo {
  int32_t size;  // 0 until set up, then 1160
  int32_t valid;
  int32_t substream;  // 1 when the sub-stream profile is offered
  int32_t subwidth;
  int32_t subheight;
  char suburl[992];
};
extern DeviceInfo deviceinfo;

// One lock over all of the above, the caches and the client: the HTTP and
// the discovery thread both refresh and read them. Handlers hold it while
// they build an answer.
extern std::mutex devstate_mutex;

// Get-types of qeldev_getconfig.
inline constexpr int DEVCONFIG_PARAM_GET_STATUS = 256;
inline constexpr int DEVCONFIG_PARAM_GET_SLAVESTATUS = 267;

// Client results.
inline constexpr int DEVCONFIG_OK = 0;
inline constexpr int DEVCONFIG_EPARAM = 1;
inline constexpr int DEVCONFIG_EADDR = 8;
inline constexpr int DEVCONFIG_ESOCKET = 9;
inline constexpr int DEVCONFIG_ESOCKOPT = 10;
inline constexpr int DEVCONFIG_ECONNECT = 12;
inline constexpr int DEVCONFIG_ESHORT = 13;
inline constexpr int DEVCONFIG_EMAGIC = 14;
inline constexpr int DEVCONFIG_EIO = 15;

// The supervisor's control port (4010; tests point it elsewhere) and the
// clock of the caches in milliseconds (monotonic; tests may replace it).
extern int devconfig_port;
extern int64_t (*devconfig_now_ms)();

void soap_set_port(int port);
int soap_set_videoparam(int width, int height);
// Identity from the status; returns 0 once it was set, else -1. Until it
// succeeds once, soap_refresh_identity asks again on each call.
int soap_refresh_device();
void soap_refresh_identity();
int soap_refresh_enc();
int soap_refresh_uri();
int soap_set_uri(const char* ipport, const char* uri);
const qelstatus* _get_board_status();
// out must hold 256 bytes.
int _get_board_rtspurl(char* out);
// The board's clock now as local time, and (when utc is given) the same
// instant in UTC; a conversion that fails leaves its record unchanged.
int getlocaltime(struct tm* t, struct tm* utc = nullptr);
// The zone a local time from getlocaltime is in, as a POSIX TZ text (the
// form ONVIF gives it): its abbreviation and its offset west of UTC, e.g.
// "UTC0", "CST-8", "<+0530>-5:30".
void posix_time_zone(const struct tm& local, char* out, size_t n);

int _qelSendMessage(int sock, int code, const void* body, size_t bodylen, const char* addr, int port);
int qeldev_getconfig(const char* addr, int type, void* record);

// Forgets both caches and sets every global back to its start value.
void devstate_reset();
