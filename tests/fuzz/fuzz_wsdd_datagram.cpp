// fuzz-options: -max_len=8192
// onvif_server's discovery side over one datagram: gSOAP's XML parser with
// the request bounds, the dispatcher and the handler it picks, as the
// discovery thread serves it. Whatever the datagram, the only thing that may
// leave is a ProbeMatches. The supervisor is not reachable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"
#include "onvif/request_limits.h"

namespace {
struct Datagram {
  const uint8_t* data;
  size_t size;
  bool read;
  std::string out;
};
Datagram* current;

size_t from_datagram(struct soap*, char* buf, size_t len) {
  if (current->read) return 0;
  current->read = true;
  size_t n = current->size < len ? current->size : len;
  memcpy(buf, current->data, n);
  return n;
}
int to_buffer(struct soap*, const char* s, size_t n) {
  current->out.append(s, n);
  return SOAP_OK;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  devconfig_port = 1;  // refused at once on loopback
  Datagram d = {data, size, false, {}};
  current = &d;
  struct soap* soap = soap_new1(SOAP_IO_UDP);
  soap_set_namespaces(soap, namespaces);
  soap->frecv = from_datagram;
  soap->fsend = to_buffer;
  onvif_limit_requests(soap);
  wsdd_prepare(soap);
  bool got = false;
  wsdd_serve_datagram(soap, &got);
  if (!d.out.empty() && d.out.find("ProbeMatches>") == std::string::npos) abort();
  soap_free(soap);
  current = nullptr;
  return 0;
}
