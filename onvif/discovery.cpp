// WS-Discovery 2005/04 on UDP 3702 (multicast group 239.255.255.250): the
// discovery thread and the handlers of the discovery messages. A Probe that
// names no types, or only types this device is (dn:NetworkVideoTransmitter,
// tds:Device), is answered with one ProbeMatches; Hello, Bye, ProbeMatches
// and Resolve are ignored. Over UDP nothing else is ever sent: a datagram
// that does not parse, a message that is no Probe and a Probe for other
// types get no answer, so that a forged sender cannot turn the port against
// a third party. The service sends no Hello or Bye of its own.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"
#include "onvif/request_limits.h"

namespace {
constexpr int kDiscoveryPort = 3702;
constexpr const char* kGroup = "239.255.255.250";
constexpr const char* kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char* kProbeMatchesAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
// No datagram for this long: the receive ends and the thread waits again.
constexpr int kRecvTimeoutS = 10;

// The discovery context of this thread. One message is one datagram: after
// the first read of a message the input ends, so a truncated or broken
// datagram fails alone and never takes the next datagram as its
// continuation. Only an answer that the Probe handler opened the way for
// leaves: every other output (gSOAP's faults, the answers of the other
// operations) is dropped.
struct Datagram {
  size_t (*frecv)(struct soap*, char*, size_t);
  int (*fsend)(struct soap*, const char*, size_t);
  bool read;
  bool answer;
};
thread_local Datagram datagram;

size_t one_datagram(struct soap* soap, char* buf, size_t len) {
  if (datagram.read) return 0;
  size_t n = datagram.frecv(soap, buf, len);
  if (n > 0) datagram.read = true;
  return n;
}

int answer_only(struct soap* soap, const char* s, size_t n) {
  return datagram.answer ? datagram.fsend(soap, s, n) : SOAP_OK;
}

const char* const kDeviceTypes[][2] = {{"http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter"},
                                       {"http://www.onvif.org/ver10/device/wsdl", "Device"}};

// The namespace of a prefix of the context's table ("" when unknown).
const char* prefix_namespace(struct soap* soap, const char* prefix, size_t n) {
  const struct Namespace* t = soap->local_namespaces ? soap->local_namespaces : soap->namespaces;
  for (; t && t->id; t++)
    if (strlen(t->id) == n && strncmp(t->id, prefix, n) == 0) return t->ns ? t->ns : "";
  return "";
}

// A fresh message id per answer.
char* new_message_id(struct soap* soap) {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) {
    for (size_t i = 0; i < sizeof b; i++) b[i] = static_cast<unsigned char>(soap_random >> (i % 4));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return onvif_printf(soap, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                      b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The ProbeMatches answer over HTTP: an HTTP response carrying it.
int send_http_answer(struct soap* soap, struct wsdd__ProbeMatchesType* pm) {
  struct __wsdd__ProbeMatches m;
  m.wsdd__ProbeMatches = pm;
  soap->encodingStyle = nullptr;
  soap_serializeheader(soap);
  soap_serialize___wsdd__ProbeMatches(soap, &m);
  if (soap_begin_count(soap)) return soap->error;
  if (soap->mode & SOAP_IO_LENGTH) {
    if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
        soap_put___wsdd__ProbeMatches(soap, &m, "-wsdd:ProbeMatches", "") || soap_body_end_out(soap) ||
        soap_envelope_end_out(soap))
      return soap->error;
  }
  if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) ||
      soap_putheader(soap) || soap_body_begin_out(soap) ||
      soap_put___wsdd__ProbeMatches(soap, &m, "-wsdd:ProbeMatches", "") || soap_body_end_out(soap) ||
      soap_envelope_end_out(soap) || soap_end_send(soap))
    return soap->error;
  return SOAP_OK;
}
}  // namespace

bool probe_types_match(struct soap* soap, const char* types) {
  if (!types) return true;
  const char* p = types;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (!*p) return true;
    // gSOAP hands a QName over as prefix:local with a prefix of the table,
    // or as "namespace":local (an undeclared prefix gives "").
    const char *ns, *local;
    size_t ns_len;
    if (*p == '"') {
      ns = ++p;
      while (*p && *p != '"') p++;
      ns_len = static_cast<size_t>(p - ns);
      if (*p) p++;
      if (*p != ':') return false;
      local = ++p;
    } else {
      const char* q = p;
      while (*q && *q != ':' && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n') q++;
      if (*q != ':') {
        ns = "";  // no prefix: no namespace known here
        local = p;
      } else {
        ns = prefix_namespace(soap, p, static_cast<size_t>(q - p));
        local = q + 1;
      }
      ns_len = strlen(ns);
    }
    p = local;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    size_t local_len = static_cast<size_t>(p - local);
    bool known = false;
    for (const auto& t : kDeviceTypes)
      known = known || (strlen(t[0]) == ns_len && strncmp(t[0], ns, ns_len) == 0 && strlen(t[1]) == local_len &&
                        strncmp(t[1], local, local_len) == 0);
    if (!known) return false;
  }
}

void wsdd_prepare(struct soap* soap) {
  datagram = {soap->frecv, soap->fsend, false, false};
  soap->frecv = one_datagram;
  soap->fsend = answer_only;
}

int wsdd_serve_datagram(struct soap* soap, bool* got) {
  datagram.read = false;
  datagram.answer = false;
  int r = soap_serve(soap);
  *got = datagram.read;
  soap_destroy(soap);
  soap_end(soap);
  return r;
}

int udp_add_multicast(struct soap* soap) {
  unsigned char loop = 1;
  if (setsockopt(soap->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
    printf("setsockopt: IP_MULTICAST_LOOP failed! %s\n ", strerror(errno));
    return -1;
  }
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof mreq);
  if (inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr) != 1) {
    printf("%s not a legal multicast address! %s\n", kGroup, strerror(errno));
    return -1;
  }
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(soap->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
    printf("setsockopt: IP_ADD_MEMBERSHIP failed! %s\n ", strerror(errno));
    return -1;
  }
  return 0;
}

void* discover_probe(void*) {
  pthread_detach(pthread_self());
  for (;;) {
    struct soap* soap = soap_new1(SOAP_IO_UDP);
    soap_set_namespaces(soap, namespaces);
    soap->master = SOAP_INVALID_SOCKET;
    soap->socket = SOAP_INVALID_SOCKET;
    soap->errmode = 0;
    soap->bind_flags = SO_REUSEADDR;
    soap->socket_flags = MSG_NOSIGNAL;
    soap->recv_timeout = kRecvTimeoutS;
    onvif_limit_requests(soap);
    if (!soap_valid_socket(soap_bind(soap, nullptr, kDiscoveryPort, 100))) {
      soap_print_fault(soap, stderr);
      soap_free(soap);
      // A bind that fails now (the port still held) may succeed later.
      fprintf(stderr, "discover_probe: bind of UDP %d failed, trying again in 2 s\n", kDiscoveryPort);
      sleep(2);
      continue;
    }
    udp_add_multicast(soap);
    wsdd_prepare(soap);
    fprintf(stderr, "soap_serve starting..\n");
    for (;;) {
      bool got = false;
      int r = wsdd_serve_datagram(soap, &got);
      if (got) {
        // A datagram that did not parse ends there, unanswered: the socket
        // (and the datagrams queued on it) stays.
        fprintf(stderr, "retval=%d\n", r);
        continue;
      }
      int err = soap->errnum;
      if (r == SOAP_OK || err == 0 || err == EINTR || err == EAGAIN) continue;  // receive time-out
      fprintf(stderr, "retval=%d\n", r);
      break;  // the socket failed: a new one is bound
    }
    fprintf(stderr, "soap_serve exit....\n");
    soap_free(soap);
  }
  return nullptr;
}

int __wsdd__Hello(struct soap*, struct wsdd__HelloType*) { return SOAP_OK; }
int __wsdd__Bye(struct soap*, struct wsdd__ByeType*) { return SOAP_OK; }
int __wsdd__ProbeMatches(struct soap*, struct wsdd__ProbeMatchesType*) { return SOAP_OK; }
int __wsdd__Resolve(struct soap*, struct wsdd__ResolveType*) { return SOAP_OK; }
int __wsdd__ResolveMatches(struct soap*, struct wsdd__ResolveMatchesType*) { return SOAP_OK; }

int __wsdd__Probe(struct soap* soap, struct wsdd__ProbeType* probe) {
  const struct SOAP_ENV__Header* rq = onvif_request_header();
  const char* probe_id = rq ? rq->wsa__MessageID : nullptr;
  printf("debug MessageID=%s \n", probe_id ? probe_id : "");
  bool match = probe_types_match(soap, probe ? probe->Types : nullptr);
  if (!match) {
    printf("__wsdd__Probe: types [%s] are not this device's\n", probe->Types);
    // Over HTTP the prober learns that nothing matched; over UDP it hears
    // nothing.
    if (onvif_is_udp(soap)) return SOAP_OK;
  }
  char identity[64], xaddr[300], scopes[512];
  if (match) {
    std::lock_guard<std::mutex> lk(devstate_mutex);
    soap_refresh_identity();
    soap_refresh_uri();
    snprintf(identity, sizeof identity, "uuid:2419d68a-2dd2-21b2-a206-%02X%02X%02X%02X%02X%02X", mymacaddr[0],
             mymacaddr[1], mymacaddr[2], mymacaddr[3], mymacaddr[4], mymacaddr[5]);
    snprintf(xaddr, sizeof xaddr, "http://%s/onvif/device_service", IPPORT);
    onvif_scopes(scopes, sizeof scopes);
  }
  auto* pm = onvif_new<struct wsdd__ProbeMatchesType>(soap);
  if (match) {
    auto* m = onvif_new<struct wsdd__ProbeMatchType>(soap);
    m->wsa__EndpointReference.Address = onvif_strdup(soap, identity);
    m->wsa__EndpointReference.ReferenceProperties = onvif_new<struct wsa__ReferencePropertiesType>(soap);
    m->wsa__EndpointReference.ReferenceParameters = onvif_new<struct wsa__ReferenceParametersType>(soap);
    m->wsa__EndpointReference.ServiceName = onvif_new<struct wsa__ServiceNameType>(soap);
    m->Types = onvif_strdup(soap, "tdn:NetworkVideoTransmitter");
    m->Scopes = onvif_new<struct wsdd__ScopesType>(soap);
    m->Scopes->__item = onvif_strdup(soap, scopes);
    m->XAddrs = onvif_strdup(soap, xaddr);
    m->MetadataVersion = 1;
    pm->__sizeProbeMatch = 1;
    pm->ProbeMatch = m;
  }

  // A header of its own: related to the probe's message id (when it had
  // one), never a copy of what the probe carried.
  auto* h = onvif_new<struct SOAP_ENV__Header>(soap);
  if (probe_id) {
    h->wsa__RelatesTo = onvif_new<struct wsa__Relationship>(soap);
    h->wsa__RelatesTo->__item = onvif_strdup(soap, probe_id);
  }
  h->wsa__MessageID = new_message_id(soap);
  h->wsa__To = onvif_strdup(soap, kAnonymous);
  h->wsa__Action = onvif_strdup(soap, kProbeMatchesAction);
  soap->header = h;
  if (!onvif_is_udp(soap)) return send_http_answer(soap, pm);
  datagram.answer = true;
  soap_send___wsdd__ProbeMatches(soap, "http://", nullptr, pm);
  datagram.answer = false;
  return SOAP_OK;
}
