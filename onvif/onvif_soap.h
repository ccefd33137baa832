// What the dispatcher, the discovery side and the operation handlers of
// onvif_server share: arena allocation of answer records, the received
// request header, the scope text and the service addresses.
#pragma once
#include <cstring>

#include "soapH.h"

// A zeroed record in the request arena (released after the answer went out).
template <typename T>
T* onvif_new(struct soap* soap, int n = 1) {
  void* p = soap_malloc(soap, sizeof(T) * static_cast<size_t>(n));
  if (p) memset(p, 0, sizeof(T) * static_cast<size_t>(n));
  return static_cast<T*>(p);
}
char* onvif_strdup(struct soap* soap, const char* s);
char* onvif_printf(struct soap* soap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool* onvif_bool(struct soap* soap, bool v);
int* onvif_int(struct soap* soap, int v);
float* onvif_float(struct soap* soap, float v);

// The header of the request being served: the dispatcher takes it from the
// context so that no answer echoes it (answers carry no header unless a
// handler builds one). nullptr when the request had none.
struct SOAP_ENV__Header* onvif_request_header();

// The six scopes of the device (a blank between two); HardwareId filled in.
void onvif_scopes(char* out, size_t n);
extern const char* const onvif_scope_paths[6];

// True when the context serves datagrams (the discovery side).
inline bool onvif_is_udp(struct soap* soap) { return (soap->omode & SOAP_IO_UDP) != 0; }

// The ONVIF fault for an operation that changes nothing here.
int onvif_action_not_supported(struct soap* soap);

// The discovery thread; see discovery.cpp.
void* discover_probe(void*);
int udp_add_multicast(struct soap* soap);
// True when a Probe's Types (as gSOAP read the QName list; none: nullptr)
// name no type or only types this device is.
bool probe_types_match(struct soap* soap, const char* types);
// Makes a UDP context of this thread serve one datagram per call and send
// nothing but the Probe answers: wsdd_prepare once, then each call serves one
// datagram (*got: one was read) and releases the request's memory.
void wsdd_prepare(struct soap* soap);
int wsdd_serve_datagram(struct soap* soap, bool* got);
