// The status, time, file and maintenance requests of the control protocol as
// a client sends them, through the code that serves a connection: the first
// byte picks the request, the rest is its body (any length). The files they
// write and the board's clocks live under a board root. The same bytes are
// also read as the text of save.config.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/msghead.h"
#include "common/qel_path.h"
#include "fuzz_dialog.h"
#include "fuzz_root.h"
#include "master/dialog.h"
#include "master/dialog_maint.h"

namespace {
const std::uint8_t kCodes[] = {
    QEL_RQ_SETBOARDTIME, QEL_RQ_GETBOARDTIME, QEL_RQ_SETOSD,      QEL_RQ_GETOSD,         QEL_RQ_SETSAVESET,
    QEL_RQ_GETSAVESET,   QEL_RQ_SETSERIAL,    QEL_RQ_GETSERIAL,   QEL_RQ_GETRECORDTIME,  QEL_RQ_GETIFSTATUS,
    QEL_RQ_GETPOWERONTIME, QEL_RQ_GETEVENTS,  QEL_RQ_GETDEVSTATUS, QEL_RQ_GETSLAVESTATUS, QEL_RQ_GETUPTIME,
    QEL_RQ_GETSTATUS,    QEL_RQ_RESTARTCMD,   QEL_RQ_SETDEFAULT,  QEL_RQ_GETVIDEODIM,    QEL_RQ_SETVIDEODIM,
    QEL_RQ_SETUSERDATA,  QEL_RQ_GETUSERDATA,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fifo_rd = [] {
    fuzz_root();
    qel_mkdirs(qel_path("/dev/shm"));
    mkfifo(qel_path("/dev/shm/fifo_m2s_capture").c_str(), 0666);
    return open(qel_path("/dev/shm/fifo_m2s_capture").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }();
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  saveset s;
  int lines = saveconfig_parse(text.c_str(), &s);
  if (lines < -1 || lines > 5) abort();

  qel_mkdirs(qel_path("/mnt/apps/configFile"));  // a factory reset empties it
  unlink(qel_path("/sim/actions.log").c_str());
  std::string m = "qel";
  m += static_cast<char>(kCodes[data[0] % sizeof kCodes]);
  m.append(reinterpret_cast<const char*>(data + 1), size - 1);

  fuzz_dialog_serve(m);
  char buf[64];
  while (fifo_rd >= 0 && read(fifo_rd, buf, sizeof buf) > 0) {
  }
  return 0;
}
