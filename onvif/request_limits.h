// Bounds on one received SOAP message, so that a request no ONVIF client
// would send is refused after a few kilobytes instead of costing seconds of
// parsing: the body size, the attributes of one element, the namespace
// declarations of a message and the element nesting, and (over HTTP) a
// total deadline for the request beside gSOAP's per-read time-out.
//
// gSOAP bounds nesting (maxlevel), array sizes (maxoccurs) and the whole
// message (recv_maxlength) itself, but its parser counts attributes and
// namespace declarations only while it parses them, at a cost that grows
// with the square of their number, and it skips unknown content without
// counting its levels. So the received bytes are also read by xml_shape,
// which sees each piece before the parser does.
#pragma once
#include <cstdint>

#include "onvif/xml_shape.h"
#include "stdsoap2.h"

// What the HTTP header of a request may add to the body.
inline constexpr size_t kOnvifMaxHeader = 16 * 1024;
// Items of one list in a request (gSOAP's maxoccurs).
inline constexpr int kOnvifMaxOccurs = 256;

// Installs the bounds on a context (a gSOAP plugin, so that soap_copy
// carries them to its copies): gSOAP's own limits, the scanner over every
// received message body, the refusal of an HTTP Content-Length above the
// body limit, and the request deadline below.
int onvif_limit_requests(struct soap* soap);

// The monotonic time in milliseconds (qel_mono_ms) by which the request now
// being received must be complete, 0 for none; each read waits at most
// until then, and none starts after it. Reset for every connection.
void onvif_request_deadline(struct soap* soap, int64_t deadline_ms);
// True when the last request was cut off by its deadline.
bool onvif_request_expired(struct soap* soap);
// The clock of the deadline (tests replace it).
extern int64_t (*onvif_limits_now_ms)();
