// Talks to the encoder's register service (TCP 8068): reads and writes the
// video receiver's registers, the capture window and the custom timing.
//   qel-regclient [-h HOST] [-p PORT] i2c-get CHIP REG...|all
//   qel-regclient [-h HOST] [-p PORT] i2c-set CHIP REG=VAL...
//   qel-regclient [-h HOST] [-p PORT] spi-get REG...
//   qel-regclient [-h HOST] [-p PORT] spi-set REG=VAL...
//   qel-regclient [-h HOST] [-p PORT] win-get
//   qel-regclient [-h HOST] [-p PORT] win-set TOP LEFT WIDTH HEIGHT
//   qel-regclient [-h HOST] [-p PORT] custom-get
//   qel-regclient [-h HOST] [-p PORT] custom-set KEY=VAL...
// CHIP is the 7-bit I2C address (0x21); numbers may be decimal or 0x hex.
// Gets print one "REG=VAL" line per register read and "status=N", or the
// record's fields as "key=value"; sets wait until the service has handled
// the request (it closes the connection). Exit status 0, 1 when the service
// sent no reply, 2 on a usage error.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/msghead.h"
#include "common/unique_fd.h"
#include "common/regsvc_records.h"
#include "msg_client.h"
#include "cli_args.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: qel-regclient [-h HOST] [-p PORT] COMMAND ...\n"
          "  i2c-get CHIP REG...|all     read 8-bit registers of the I2C chip (7-bit address)\n"
          "  i2c-set CHIP REG=VAL...     write them\n"
          "  spi-get REG...              read 16-bit SPI registers\n"
          "  spi-set REG=VAL...          write them\n"
          "  win-get                     read the capture window\n"
          "  win-set TOP LEFT WIDTH HEIGHT\n"
          "                              set and save it (-1 for TOP or LEFT removes the saved one)\n"
          "  custom-get                  read the custom timing\n"
          "  custom-set KEY=VAL...       save a custom timing (the encoder restarts); keys: width height\n"
          "                              framerate pixelClock lineClock lineCounter offset_horizontal\n"
          "                              offset_vertical type blocklength lines_vs lines_field fieldlength\n");
  return 2;
}

// The reason for refusing the arguments, then the usage.
int refuse(const char* fmt, const char* what) {
  fprintf(stderr, "qel-regclient: ");
  fprintf(stderr, fmt, what);
  fprintf(stderr, "\n");
  return usage();
}

bool pair(const char* s, long max, long* a, long* b) {
  const char* eq = strchr(s, '=');
  if (!eq) return false;
  std::string k(s, static_cast<size_t>(eq - s));
  return cli_number(k.c_str(), 0, max, a) && cli_number(eq + 1, 0, max, b);
}

// Writing 256 I2C registers takes the service about 1.3 s.
int transact(const char* host, const char* port, const std::vector<uint8_t>& req, std::vector<uint8_t>* reply) {
  return msg_transact("qel-regclient", host, port, req, reply, 10);
}

std::vector<uint8_t> request(uint8_t code, const void* body, size_t n) { return msg_request(code, body, n); }

// The body of a reply with the given code, or false.
bool reply_body(const std::vector<uint8_t>& rep, uint8_t code, void* body, size_t n) {
  if (rep.size() < sizeof(msghead) + n || memcmp(rep.data(), "qel", 3) != 0 || rep[3] != code) {
    fprintf(stderr, "qel-regclient: no reply\n");
    return false;
  }
  memcpy(body, rep.data() + sizeof(msghead), n);
  return true;
}

struct Field {
  const char* name;
  size_t off;
  int size;  // bytes; negative: signed
};
const Field kCustomFields[] = {
    {"width", offsetof(capture_customer_param, width), 4},
    {"height", offsetof(capture_customer_param, height), 4},
    {"framerate", offsetof(capture_customer_param, framerate), -4},
    {"pixelClock", offsetof(capture_customer_param, pixelClock), 4},
    {"lineClock", offsetof(capture_customer_param, lineClock), 2},
    {"lineCounter", offsetof(capture_customer_param, lineCounter), 2},
    {"offset_horizontal", offsetof(capture_customer_param, offset_horizontal), -2},
    {"offset_vertical", offsetof(capture_customer_param, offset_vertical), -2},
    {"type", offsetof(capture_customer_param, type), -4},
    {"blocklength", offsetof(capture_customer_param, blocklength), 2},
    {"lines_vs", offsetof(capture_customer_param, lines_vs), 2},
    {"lines_field", offsetof(capture_customer_param, lines_field), 2},
    {"fieldlength", offsetof(capture_customer_param, fieldlength), 2},
};

long field_get(const capture_customer_param& c, const Field& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(&c) + f.off;
  switch (f.size) {
    case 4: { uint32_t v; memcpy(&v, p, 4); return static_cast<long>(v); }
    case -4: { int32_t v; memcpy(&v, p, 4); return v; }
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    default: { int16_t v; memcpy(&v, p, 2); return v; }
  }
}

void field_set(capture_customer_param* c, const Field& f, long v) {
  auto* p = reinterpret_cast<uint8_t*>(c) + f.off;
  if (f.size == 4 || f.size == -4) {
    uint32_t u = static_cast<uint32_t>(v);
    memcpy(p, &u, 4);
  } else {
    uint16_t u = static_cast<uint16_t>(v);
    memcpy(p, &u, 2);
  }
}

int reg_command(const char* host, const char* port, const std::string& cmd, int argc, char** argv) {
  bool spi = cmd.compare(0, 3, "spi") == 0, get = cmd.find("-get") != std::string::npos;
  int max = spi ? CAPREG_SPI_MAX : CAPREG_I2C_MAX;
  capture_reg_param p;
  memset(&p, 0, sizeof p);
  p.len = sizeof p;
  int i = 0;
  if (!spi) {
    long chip;
    if (argc < 1) return refuse("%s needs the chip's I2C address", cmd.c_str());
    if (!cli_number(argv[0], 1, 0x7F, &chip)) return refuse("CHIP %s is not a 7-bit I2C address (0x01..0x7f)", argv[0]);
    p.addr = static_cast<int16_t>(chip << 1);
    i = 1;
  }
  // Registers and values are 8 bits on the I2C bus, 16 bits on SPI.
  const long top = spi ? 0xFFFF : 0xFF;
  const char* form = spi ? "%s: registers and values are 16-bit numbers (0..0xffff)"
                         : "%s: registers and values are 8-bit numbers (0..0xff)";
  int n = 0;
  for (; i < argc; i++) {
    long r = 0, v = 0;
    if (get && !spi && strcmp(argv[i], "all") == 0) {
      n = CAPREG_I2C_MAX;
      continue;
    }
    if (n >= max) return refuse("at most %s registers a request", std::to_string(max).c_str());
    if (get ? !cli_number(argv[i], 0, top, &r) : !pair(argv[i], top, &r, &v)) {
      if (!get && !strchr(argv[i], '=')) return refuse("%s is not REG=VAL", argv[i]);
      return refuse(form, argv[i]);
    }
    if (spi) {
      spi_set_reg(&p, n, static_cast<uint16_t>(r));
      spi_set_val(&p, n, static_cast<uint16_t>(v));
    } else {
      p.reg[n] = static_cast<uint8_t>(r);
      p.val[n] = static_cast<uint8_t>(v);
    }
    n++;
  }
  if (n == 0) return refuse("%s needs at least one register", cmd.c_str());
  p.count = static_cast<int16_t>(n);
  uint8_t code = spi ? (get ? QEL_RQ_GETSPIREG : QEL_RQ_SETSPIREG) : (get ? QEL_RQ_GETI2CREG : QEL_RQ_SETI2CREG);
  std::vector<uint8_t> rep;
  if (transact(host, port, request(code, &p, sizeof p), &rep) != 0) return 1;
  if (!get) return 0;
  capture_reg_param r;
  if (!reply_body(rep, qel_reply_code(code), &r, sizeof r)) return 1;
  int count = std::min<int>(std::max<int>(r.count, 0), max);
  // The service stops at the first register it cannot read; status tells
  // whether all were read.
  for (int k = 0; k < count; k++) {
    if (spi) printf("0x%04x=0x%04x\n", spi_reg(&r, k), spi_val(&r, k));
    else printf("0x%02x=0x%02x\n", r.reg[k], r.val[k]);
  }
  printf("status=%d\n", r.status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  std::string port = std::to_string(DYNAMIC_PORT);
  int opt;
  while ((opt = getopt(argc, argv, "+h:p:")) != -1) {
    long v;
    if (opt == 'h') host = optarg;
    else if (opt == 'p' && cli_number(optarg, 1, 65535, &v)) port = optarg;
    else if (opt == 'p') return refuse("-p %s is not a port number (1..65535)", optarg);
    else return usage();
  }
  if (optind >= argc) return refuse("%s", "no command given");
  std::string cmd = argv[optind];
  int nargs = argc - optind - 1;
  char** args = argv + optind + 1;
  std::vector<uint8_t> rep;

  if (cmd == "i2c-get" || cmd == "i2c-set" || cmd == "spi-get" || cmd == "spi-set")
    return reg_command(host, port.c_str(), cmd, nargs, args);

  if (cmd == "win-get" || cmd == "custom-get") {
    if (nargs) return refuse("%s takes no arguments", cmd.c_str());
    bool win = cmd == "win-get";
    if (transact(host, port.c_str(), request(win ? QEL_RQ_GETVIDEODIM : QEL_RQ_GETCUSTOMSTD, nullptr, 0), &rep))
      return 1;
    if (win) {
      capture_video_windows w;
      if (!reply_body(rep, QEL_RS_GETVIDEODIM, &w, sizeof w)) return 1;
      printf("top=%d left=%d width=%d height=%d\n", w.top, w.left, w.width, w.height);
    } else {
      capture_customer_param c;
      if (!reply_body(rep, QEL_RS_GETCUSTOMSTD, &c, sizeof c)) return 1;
      for (const Field& f : kCustomFields) printf("%s=%ld\n", f.name, field_get(c, f));
    }
    return 0;
  }

  if (cmd == "win-set") {
    long v[4];
    if (nargs != 4) return refuse("%s takes TOP LEFT WIDTH HEIGHT", cmd.c_str());
    for (int i = 0; i < 4; i++)
      if (!cli_number(args[i], INT32_MIN, INT32_MAX, &v[i])) return refuse("%s is not a 32-bit number", args[i]);
    capture_video_windows w = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                               static_cast<int32_t>(v[3])};
    return transact(host, port.c_str(), request(QEL_RQ_SETVIDEODIM, &w, sizeof w), &rep) ? 1 : 0;
  }

  if (cmd == "custom-set") {
    capture_customer_param c;
    memset(&c, 0, sizeof c);
    if (nargs == 0) return refuse("%s needs KEY=VAL", cmd.c_str());
    for (int i = 0; i < nargs; i++) {
      const char* eq = strchr(args[i], '=');
      if (!eq) return refuse("%s is not KEY=VAL", args[i]);
      std::string key(args[i], static_cast<size_t>(eq - args[i]));
      const Field* f = nullptr;
      for (const Field& k : kCustomFields)
        if (key == k.name) f = &k;
      if (!f) return refuse("custom-set has no key %s", key.c_str());
      // The field's own width and sign.
      long lo = f->size < 0 ? -(1L << (8 * -f->size - 1)) : 0;
      long hi = f->size < 0 ? (1L << (8 * -f->size - 1)) - 1 : (1L << (8 * f->size)) - 1;
      long v;
      if (!cli_number(eq + 1, lo, hi, &v)) {
        fprintf(stderr, "qel-regclient: %s: %s takes %ld..%ld\n", args[i], key.c_str(), lo, hi);
        return usage();
      }
      field_set(&c, *f, v);
    }
    return transact(host, port.c_str(), request(QEL_RQ_SETCUSTOMSTD, &c, sizeof c), &rep) ? 1 : 0;
  }
  return refuse("no command %s", cmd.c_str());
}
