// Bounds on one received SOAP message; see request_limits.h.
#include "onvif/request_limits.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/mono_clock.h"

static int64_t limits_mono_ms() { return qel_mono_ms(); }
int64_t (*onvif_limits_now_ms)() = limits_mono_ms;

namespace {
const char kPluginId[] = "qel-request-limits";

struct Limits {
  XmlShape shape;
  bool in_header;  // gSOAP parses an HTTP header
  bool expired;
  int64_t deadline_ms;
  int read_timeout;  // the context's own recv_timeout (gSOAP's units)
  size_t (*frecv)(struct soap*, char*, size_t);
  int (*fparse)(struct soap*);
  int (*fparsehdr)(struct soap*, const char*, const char*);
  int (*fprepareinitrecv)(struct soap*);
  int (*fpreparerecv)(struct soap*, const char*, size_t);
};

Limits* limits_of(struct soap* soap) { return static_cast<Limits*>(soap_lookup_plugin(soap, kPluginId)); }

int64_t timeout_us(int t) { return t > 0 ? static_cast<int64_t>(t) * 1000000 : -static_cast<int64_t>(t); }

// Each read waits at most until the deadline, and none starts after it.
size_t limited_recv(struct soap* soap, char* buf, size_t len) {
  Limits* l = limits_of(soap);
  if (l->deadline_ms > 0) {
    int64_t left_us = (l->deadline_ms - onvif_limits_now_ms()) * 1000;
    if (left_us <= 0) {
      l->expired = true;
      soap->errnum = 0;
      return 0;  // gSOAP's end of input: the request fails
    }
    int64_t per_read = timeout_us(l->read_timeout);
    int64_t wait = per_read > 0 && per_read < left_us ? per_read : left_us;
    soap->recv_timeout = -static_cast<int>(wait);
    size_t n = l->frecv(soap, buf, len);
    // A read that waited until the deadline in vain ends the request too.
    if (n == 0 && onvif_limits_now_ms() >= l->deadline_ms) l->expired = true;
    return n;
  }
  return l->frecv(soap, buf, len);
}

int begin_message(struct soap* soap) {
  Limits* l = limits_of(soap);
  xml_shape_reset(&l->shape);
  l->in_header = false;
  return l->fprepareinitrecv ? l->fprepareinitrecv(soap) : SOAP_OK;
}

// gSOAP passes every piece it reads here before it parses it. Of an HTTP
// request it passes the first pieces (header and the start of the body)
// before it knows that they are HTTP, then those it reads while it parses
// the header, then the start of the body once more and the rest of it. So
// the scanner starts again when the header parse begins, skips what it
// reads, and sees the body from its first byte; a message without an HTTP
// header (a datagram) it sees whole.
int scan_piece(struct soap* soap, const char* p, size_t n) {
  Limits* l = limits_of(soap);
  if (!l->in_header) {
    int r = xml_shape_feed(&l->shape, p, n);
    if (r) return r;
  }
  return l->fpreparerecv ? l->fpreparerecv(soap, p, n) : SOAP_OK;
}

int parse_http(struct soap* soap) {
  Limits* l = limits_of(soap);
  xml_shape_reset(&l->shape);
  l->in_header = true;
  int r = l->fparse(soap);
  l->in_header = false;
  return r;
}

// A body announced larger than the limit is refused before it is read.
int parse_header_line(struct soap* soap, const char* key, const char* val) {
  Limits* l = limits_of(soap);
  if (key && val && !strcasecmp(key, "Content-Length")) {
    char* end = nullptr;
    unsigned long long n = strtoull(val, &end, 10);
    if (end != val && n > kOnvifMaxBody) return 413;
  }
  return l->fparsehdr(soap, key, val);
}

int copy_limits(struct soap*, struct soap_plugin* dst, struct soap_plugin* src) {
  dst->data = new (std::nothrow) Limits(*static_cast<Limits*>(src->data));
  return dst->data ? SOAP_OK : SOAP_EOM;
}

void delete_limits(struct soap*, struct soap_plugin* p) { delete static_cast<Limits*>(p->data); }

int create_limits(struct soap* soap, struct soap_plugin* p, void*) {
  auto* l = new (std::nothrow) Limits();
  if (!l) return SOAP_EOM;
  xml_shape_reset(&l->shape);
  l->read_timeout = soap->recv_timeout;
  l->frecv = soap->frecv;
  l->fparse = soap->fparse;
  l->fparsehdr = soap->fparsehdr;
  l->fprepareinitrecv = soap->fprepareinitrecv;
  l->fpreparerecv = soap->fpreparerecv;
  p->id = kPluginId;
  p->data = l;
  p->fcopy = copy_limits;
  p->fdelete = delete_limits;
  soap->frecv = limited_recv;
  soap->fparse = parse_http;
  soap->fparsehdr = parse_header_line;
  soap->fprepareinitrecv = begin_message;
  soap->fpreparerecv = scan_piece;
  return SOAP_OK;
}
}  // namespace

int onvif_limit_requests(struct soap* soap) {
  soap->maxlevel = kOnvifMaxDepth;
  soap->maxoccurs = kOnvifMaxOccurs;
  soap->recv_maxlength = kOnvifMaxHeader + kOnvifMaxBody;
  return soap_register_plugin(soap, create_limits);
}

void onvif_request_deadline(struct soap* soap, int64_t deadline_ms) {
  Limits* l = limits_of(soap);
  if (!l) return;
  l->deadline_ms = deadline_ms;
  l->expired = false;
  soap->recv_timeout = l->read_timeout;
}

bool onvif_request_expired(struct soap* soap) {
  Limits* l = limits_of(soap);
  return l && l->expired;
}
