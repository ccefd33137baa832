// fuzz-options: -max_len=8192
// onvif_server's request path over one HTTP request's bytes: gSOAP's HTTP
// and XML parser with the request bounds, the dispatcher and the skeleton
// and handler it picks, with the answer written nowhere. The supervisor is not reachable (every status
// fetch fails at once).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"
#include "onvif/request_limits.h"

namespace {
struct Input {
  const uint8_t* data;
  size_t size, pos;
};

size_t from_input(struct soap* soap, char* buf, size_t len) {
  auto* in = static_cast<Input*>(soap->user);
  size_t n = in->size - in->pos < len ? in->size - in->pos : len;
  memcpy(buf, in->data + in->pos, n);
  in->pos += n;
  return n;
}
int to_nowhere(struct soap*, const char*, size_t) { return SOAP_OK; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  devconfig_port = 1;  // refused at once on loopback
  Input in = {data, size, 0};
  struct soap* soap = soap_new();
  soap_set_namespaces(soap, namespaces);
  soap->user = &in;
  soap->frecv = from_input;
  soap->fsend = to_nowhere;
  onvif_limit_requests(soap);
  soap_serve(soap);
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return 0;
}
