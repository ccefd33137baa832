// WS-Discovery 2005/04 on UDP 3702 (multicast group 239.255.255.250): the
// discovery thread and the handlers of the discovery messages. A Probe of any
// type or scope is answered with one ProbeMatches; Hello, Bye, ProbeMatches
// and Resolve are ignored. The service sends no Hello or Bye of its own.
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

namespace {
constexpr int kDiscoveryPort = 3702;
constexpr const char* kGroup = "239.255.255.250";
constexpr const char* kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char* kProbeMatchesAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
// No datagram for this long: the receive ends and the thread waits again.
constexpr int kRecvTimeoutS = 10;

// One message is one datagram: after the first read of a message the input
// ends, so a truncated or broken datagram fails alone and never takes the
// next datagram as its continuation.
struct DatagramInput {
  size_t (*frecv)(struct soap*, char*, size_t);
  bool read;
};

size_t one_datagram(struct soap* soap, char* buf, size_t len) {
  auto* in = static_cast<DatagramInput*>(soap->user);
  if (in->read) return 0;
  size_t n = in->frecv(soap, buf, len);
  if (n > 0) in->read = true;
  return n;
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
    if (!soap_valid_socket(soap_bind(soap, nullptr, kDiscoveryPort, 100))) {
      soap_print_fault(soap, stderr);
      soap_free(soap);
      // A bind that fails now (the port still held) may succeed later.
      fprintf(stderr, "discover_probe: bind of UDP %d failed, trying again in 2 s\n", kDiscoveryPort);
      sleep(2);
      continue;
    }
    udp_add_multicast(soap);
    DatagramInput in = {soap->frecv, false};
    soap->user = &in;
    soap->frecv = one_datagram;
    fprintf(stderr, "soap_serve starting..\n");
    for (;;) {
      in.read = false;
      int r = soap_serve(soap);
      bool got = in.read;
      soap_destroy(soap);
      soap_end(soap);
      if (got) {
        // A datagram that did not parse was answered with a fault and ends
        // there: the socket (and the datagrams queued on it) stays.
        fprintf(stderr, "retval=%d\n", r);
        continue;
      }
      int err = soap->errnum;
      if (r == SOAP_OK || err == 0 || err == EINTR || err == EAGAIN) continue;  // receive time-out
      fprintf(stderr, "retval=%d\n", r);
      break;  // the socket failed: a new one is bound
    }
    fprintf(stderr, "soap_serve exit....\n");
    soap->user = nullptr;
    soap_free(soap);
  }
  return nullptr;
}

int __wsdd__Hello(struct soap*, struct wsdd__HelloType*) { return SOAP_OK; }
int __wsdd__Bye(struct soap*, struct wsdd__ByeType*) { return SOAP_OK; }
int __wsdd__ProbeMatches(struct soap*, struct wsdd__ProbeMatchesType*) { return SOAP_OK; }
int __wsdd__Resolve(struct soap*, struct wsdd__ResolveType*) { return SOAP_OK; }
int __wsdd__ResolveMatches(struct soap*, struct wsdd__ResolveMatchesType*) { return SOAP_OK; }

int __wsdd__Probe(struct soap* soap, struct wsdd__ProbeType*) {
  char identity[64], xaddr[300], scopes[512];
  {
    std::lock_guard<std::mutex> lk(devstate_mutex);
    soap_refresh_identity();
    soap_refresh_uri();
    snprintf(identity, sizeof identity, "uuid:2419d68a-2dd2-21b2-a206-%02X%02X%02X%02X%02X%02X", mymacaddr[0],
             mymacaddr[1], mymacaddr[2], mymacaddr[3], mymacaddr[4], mymacaddr[5]);
    snprintf(xaddr, sizeof xaddr, "http://%s/onvif/device_service", IPPORT);
    onvif_scopes(scopes, sizeof scopes);
  }
  auto* match = onvif_new<struct wsdd__ProbeMatchType>(soap);
  match->wsa__EndpointReference.Address = onvif_strdup(soap, identity);
  match->wsa__EndpointReference.ReferenceProperties = onvif_new<struct wsa__ReferencePropertiesType>(soap);
  match->wsa__EndpointReference.ReferenceParameters = onvif_new<struct wsa__ReferenceParametersType>(soap);
  match->wsa__EndpointReference.ServiceName = onvif_new<struct wsa__ServiceNameType>(soap);
  match->Types = onvif_strdup(soap, "tdn:NetworkVideoTransmitter");
  match->Scopes = onvif_new<struct wsdd__ScopesType>(soap);
  match->Scopes->__item = onvif_strdup(soap, scopes);
  match->XAddrs = onvif_strdup(soap, xaddr);
  match->MetadataVersion = 1;
  auto* pm = onvif_new<struct wsdd__ProbeMatchesType>(soap);
  pm->__sizeProbeMatch = 1;
  pm->ProbeMatch = match;

  // A header of its own: related to the probe's message id (when it had
  // one), never a copy of what the probe carried.
  const struct SOAP_ENV__Header* rq = onvif_request_header();
  const char* probe_id = rq ? rq->wsa__MessageID : nullptr;
  printf("debug MessageID=%s \n", probe_id ? probe_id : "");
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
  soap_send___wsdd__ProbeMatches(soap, "http://", nullptr, pm);
  return SOAP_OK;
}
