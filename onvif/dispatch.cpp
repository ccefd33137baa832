// The request dispatcher of both transports: the first element inside the
// SOAP body picks the operation from a fixed list, in a fixed order; the
// generated skeleton of that operation parses the request, calls its handler
// and sends the answer. Every other element is refused with SOAP_NO_METHOD.
#include <stdarg.h>
#include <stdio.h>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"

namespace {
// One per thread, so that requests served in parallel do not see each other's header. It is set
// anew for each request and points into memory of that request's soap context, so it must not be
// used after the context has been cleaned up.
thread_local struct SOAP_ENV__Header* request_header = nullptr;

// One-way messages: parsed like any request; over HTTP the sender gets an
// empty 202 answer, over UDP nothing.
int one_way_done(struct soap* soap) {
  // An error left by the handler goes back to the caller before any empty success answer could be
  // sent.
  if (soap->error) return soap->error;
  if (!onvif_is_udp(soap)) return soap_send_empty_response(soap, SOAP_OK);
  return soap_closesock(soap);
}

// Consumes the closing tags from the inside out and then ends the receive, stopping at the first
// failure. The || chain yields only 0 or 1, so callers use it as a test and return soap->error for
// the actual code. It runs before the handler, so a request with a broken tail is never acted on.
int end_of_request(struct soap* soap) {
  return soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap);
}

// Handles a fault sent to this device as a message: it is parsed in full, given to
// SOAP_ENV__Fault, which only logs, and then finished like a one-way message.
int serve_fault(struct soap* soap) {
  struct SOAP_ENV__Fault f;
  soap_default_SOAP_ENV__Fault(soap, &f);
  // A null result means that the element could not be parsed, and the reason is already in
  // soap->error.
  if (!soap_get_SOAP_ENV__Fault(soap, &f, "SOAP-ENV:Fault", nullptr)) return soap->error;
  if (end_of_request(soap)) return soap->error;
  soap->error = SOAP_ENV__Fault(soap, f.faultcode, f.faultstring, f.faultactor, f.detail, f.SOAP_ENV__Code,
                                f.SOAP_ENV__Reason, f.SOAP_ENV__Node, f.SOAP_ENV__Role, f.SOAP_ENV__Detail);
  return one_way_done(soap);
}

// Generates one serve function per message name. For Hello, ## forms serve_Hello and
// __wsdd__Hello, while #NAME makes the tag "-wsdd:Hello" by joining adjacent literals. The order
// is fixed: defaults, parse, end of request, handler, one-way finish.
#define QEL_ONE_WAY(NAME)                                                     \
  int serve_##NAME(struct soap* soap) {                                       \
    struct __wsdd__##NAME m;                                                  \
    soap_default___wsdd__##NAME(soap, &m);                                    \
    if (!soap_get___wsdd__##NAME(soap, &m, "-wsdd:" #NAME, nullptr)) return soap->error; \
    if (end_of_request(soap)) return soap->error;                             \
    soap->error = __wsdd__##NAME(soap, m.wsdd__##NAME);                       \
    return one_way_done(soap);                                                \
  }
// The handlers behind these four return SOAP_OK without using the message, so it is still checked
// as XML but has no further effect.
QEL_ONE_WAY(Hello)
QEL_ONE_WAY(Bye)
QEL_ONE_WAY(ProbeMatches)
QEL_ONE_WAY(Resolve)
#undef QEL_ONE_WAY

// The Probe's answer is sent by its handler (a datagram back to the prober,
// or the HTTP answer).
int serve_Probe(struct soap* soap) {
  struct __wsdd__Probe m;
  soap_default___wsdd__Probe(soap, &m);
  if (!soap_get___wsdd__Probe(soap, &m, "-wsdd:Probe", nullptr)) return soap->error;
  // The input must be finished first, because the handler itself sends the answer on this same
  // context.
  if (end_of_request(soap)) return soap->error;
  soap->error = __wsdd__Probe(soap, m.wsdd__Probe);
  if (soap->error) return soap->error;
  return soap_closesock(soap);
}

// GetDeviceInformation in any namespace: parsed with namespaces ignored.
int serve_any_GetDeviceInformation(struct soap* soap) {
  // The flag belongs to the context, which can serve further requests. The old mode is put back
  // whether or not the call succeeded; otherwise later messages would also be parsed without
  // regard to namespaces.
  soap_mode mode = soap->mode;
  soap->mode |= SOAP_XML_IGNORENS;
  int r = soap_serve___tds__GetDeviceInformation(soap);
  soap->mode = mode;
  return r;
}

// True when tag's local name (after any prefix) is name.
bool local_name_is(const char* tag, const char* name) {
  // With "x:GetDeviceInformation" the comparison starts after the colon; a tag without a prefix is
  // compared whole.
  const char* c = strchr(tag, ':');
  return strcmp(c ? c + 1 : tag, name) == 0;
}

// A table entry: an element name with its serve function. A name without a colon is matched by
// local name alone, and a null function means log and keep searching.
struct Row {
  const char* element;
  int (*serve)(struct soap*);
};

// Searched from the top, and the first match with a function wins. The prefixed
// GetDeviceInformation must stay ahead of the bare one, so that a request in the right namespace
// gets strict parsing and only the others reach the lenient version.
const Row rows[] = {
    {"SOAP-ENV:Fault", serve_fault},
    {"wsdd:Hello", serve_Hello},
    {"wsdd:Bye", serve_Bye},
    {"wsdd:Probe", serve_Probe},
    {"wsdd:ProbeMatches", serve_ProbeMatches},
    {"wsdd:Resolve", serve_Resolve},
    {"tds:GetServices", soap_serve___tds__GetServices},
    {"tev:GetServiceCapabilities", soap_serve___tev__GetServiceCapabilities},
    {"tds:GetServiceCapabilities", soap_serve___tds__GetServiceCapabilities},
    {"tds:GetDeviceInformation", soap_serve___tds__GetDeviceInformation},
    {"GetDeviceInformation", serve_any_GetDeviceInformation},
    {"tds:GetCapabilities", soap_serve___tds__GetCapabilities},
    {"trt:GetServiceCapabilities", soap_serve___trt__GetServiceCapabilities},
    {"trt:GetVideoSources", soap_serve___trt__GetVideoSources},
    {"trt:GetProfile", soap_serve___trt__GetProfile},
    {"trt:GetProfiles", soap_serve___trt__GetProfiles},
    {"trt:GetVideoSourceConfigurations", soap_serve___trt__GetVideoSourceConfigurations},
    {"trt:GetVideoSourceConfiguration", soap_serve___trt__GetVideoSourceConfiguration},
    {"trt:GetVideoEncoderConfigurations", soap_serve___trt__GetVideoEncoderConfigurations},
    {"trt:GetVideoEncoderConfiguration", soap_serve___trt__GetVideoEncoderConfiguration},
    {"trt:GetVideoEncoderConfigurationOptions", soap_serve___trt__GetVideoEncoderConfigurationOptions},
    {"trt:GetStreamUri", soap_serve___trt__GetStreamUri},
    {"tds:GetScopes", soap_serve___tds__GetScopes},
    {"tds:GetSystemDateAndTime", soap_serve___tds__GetSystemDateAndTime},
    {"tds:GetUsers", soap_serve___tds__GetUsers},
    {"tds:GetCertificates", soap_serve___tds__GetCertificates},
    {"tds:GetCertificatesStatus", soap_serve___tds__GetCertificatesStatus},
    {"tds:GetNetworkInterfaces", soap_serve___tds__GetNetworkInterfaces},
    {"tds:GetNTP", soap_serve___tds__GetNTP},
    {"tds:GetHostname", soap_serve___tds__GetHostname},
    {"tds:GetNetworkDefaultGateway", soap_serve___tds__GetNetworkDefaultGateway},
    {"tds:GetDNS", soap_serve___tds__GetDNS},
    {"tds:GetNetworkProtocols", soap_serve___tds__GetNetworkProtocols},
    {"tds:GetDiscoveryMode", soap_serve___tds__GetDiscoveryMode},
    {"tds:GetRelayOutputs", soap_serve___tds__GetRelayOutputs},
    {"trt:SetVideoEncoderConfiguration", soap_serve___trt__SetVideoEncoderConfiguration},
    {"tds:SetSystemDateAndTime", soap_serve___tds__SetSystemDateAndTime},
    {"timg:GetOptions", soap_serve___timg__GetOptions},
    {"timg:GetMoveOptions", soap_serve___timg__GetMoveOptions},
    {"timg:GetImagingSettings", soap_serve___timg__GetImagingSettings},
    {"SOAP-ENV:Envelope", nullptr},  // logged; the matching goes on
    {"trt:GetAudioSources", soap_serve___trt__GetAudioSources},
    {"trt:GetAudioSourceConfiguration", soap_serve___trt__GetAudioSourceConfiguration},
    {"trt:GetAudioEncoderConfiguration", soap_serve___trt__GetAudioEncoderConfiguration},
    {"trt:GetAudioEncoderConfigurations", soap_serve___trt__GetAudioEncoderConfigurations},
    {"trt:GetAudioEncoderConfigurationOptions", soap_serve___trt__GetAudioEncoderConfigurationOptions},
    {"trt:SetAudioEncoderConfiguration", soap_serve___trt__SetAudioEncoderConfiguration},
};
// Adding or removing a row requires changing this number too, which catches an accidental edit of
// the list at compile time.
static_assert(sizeof rows / sizeof rows[0] == 47);
}  // namespace

// Null when the current request carried no SOAP header, so callers test it before reading a field,
// as the Probe handler does.
struct SOAP_ENV__Header* onvif_request_header() { return request_header; }

int soap_serve___SOAP_ENV__Envelope(struct soap* soap) {
  printf("soap_serve___SOAP_ENV__Envelope: SOAP-ENV:Envelope\n");
  return SOAP_OK;
}

// Peeking reads the element's tag without consuming it, so the chosen serve function can still
// parse the element from its start. The result is that function's return value, or SOAP_NO_METHOD
// when no row fits.
int soap_serve_request(struct soap* soap) {
  (void)soap_peek_element(soap);
  printf("soap->tag=%s \n", soap->tag);
  // The received header stays readable for the handlers but is never sent
  // back: answers are built with a header of their own or none.
  request_header = soap->header;
  soap->header = nullptr;
  for (const Row& row : rows) {
    // soap_match_tag compares namespaces and not prefix spelling: a client may bind any prefix to
    // the device service URI and still match a "tds:" row.
    bool match = strchr(row.element, ':') ? soap_match_tag(soap, soap->tag, row.element) == SOAP_OK
                                          : local_name_is(soap->tag, row.element);
    if (!match) continue;
    if (!row.serve) {
      soap_serve___SOAP_ENV__Envelope(soap);
      continue;
    }
    return row.serve(soap);
  }
  printf("[Warning]no method tag=[%s]...... \n", soap->tag);
  // Stored in the context as well as returned, since gSOAP builds the fault for the client from
  // soap->error.
  return soap->error = SOAP_NO_METHOD;
}

// Called by serve_fault for a received fault. Returning success keeps the device from answering a
// fault with another fault.
int SOAP_ENV__Fault(struct soap* soap, char* faultcode, char* faultstring, char* faultactor,
                    struct SOAP_ENV__Detail* detail, struct SOAP_ENV__Code* SOAP_ENV__Code,
                    struct SOAP_ENV__Reason* SOAP_ENV__Reason, char* SOAP_ENV__Node, char* SOAP_ENV__Role,
                    struct SOAP_ENV__Detail* SOAP_ENV__Detail) {
  printf("SOAP_ENV__Fault\n");
  return SOAP_OK;
}

// A null string becomes an empty one. The copy is owned by the soap context and released with it,
// so callers never free it.
char* onvif_strdup(struct soap* soap, const char* s) { return soap_strdup(soap, s ? s : ""); }

char* onvif_printf(struct soap* soap, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 1023 characters and still terminated; the copy returned below then
  // outlives this stack buffer.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return soap_strdup(soap, buf);
}

// This and the two helpers below put a value into context memory, for optional response fields
// that are pointers.
bool* onvif_bool(struct soap* soap, bool v) {
  auto* p = onvif_new<bool>(soap);
  *p = v ? true : false;
  return p;
}
int* onvif_int(struct soap* soap, int v) {
  int* p = onvif_new<int>(soap);
  *p = v;
  return p;
}
float* onvif_float(struct soap* soap, float v) {
  float* p = onvif_new<float>(soap);
  *p = v;
  return p;
}

int onvif_action_not_supported(struct soap* soap) {
  return soap_receiver_fault_subcode(soap, "ter:ActionNotSupported",
                                     "The device does not change this setting through ONVIF", nullptr);
}

// The entries must contain no spaces, because the finished list is separated by spaces and split
// on them again by GetScopes. The third ends in a dash since HardwareId is appended to it: with
// the id "01" it becomes "hardware/QEL-01".
const char* const onvif_scope_paths[6] = {"location/country/china", "name/Qelvanta", "hardware/QEL-",
                                          "Profile/Streaming", "type/", "extension/unique_identifier"};

// The caller holds devstate_mutex and has refreshed the identity, as HardwareId is read here. Both
// GetScopes and the Probe answer use this text, so the two always announce the same scopes. Output
// that does not fit in n bytes is cut off but stays terminated.
void onvif_scopes(char* out, size_t n) {
  snprintf(out, n,
           "onvif://www.onvif.org/%s onvif://www.onvif.org/%s onvif://www.onvif.org/%s%s "
           "onvif://www.onvif.org/%s onvif://www.onvif.org/%s onvif://www.onvif.org/%s",
           onvif_scope_paths[0], onvif_scope_paths[1], onvif_scope_paths[2], HardwareId, onvif_scope_paths[3],
           onvif_scope_paths[4], onvif_scope_paths[5]);
}
