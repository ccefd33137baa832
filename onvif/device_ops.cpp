// The device service (tds) operations: identity, time, network interface,
// capabilities and service addresses from the device state; the rest are
// constants. None changes anything on the device.
#include <stdio.h>
#include <string.h>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"

namespace {
using Lock = std::lock_guard<std::mutex>;
// These namespace URIs identify the entries of the GetServices answer. A client recognises a
// service by this string, not by its position in the list, so each has to stay exactly as the
// standard spells it.
const char* const kNsEvents = "http://www.onvif.org/ver10/events/wsdl";
const char* const kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
const char* const kNsImaging = "http://www.onvif.org/ver20/imaging/wsdl";

// The service's own "address:port", refreshed first.
void refreshed_ipport(char (&ipport)[256]) {
  // Refresh and copy happen under one lock, so another thread cannot change the shared text
  // between them. The caller then formats its URLs from its own copy without holding the mutex.
  // Because the parameter is a reference to an array, sizeof gives the full 256 bytes and not the
  // size of a pointer.
  Lock lk(devstate_mutex);
  soap_refresh_uri();
  memcpy(ipport, IPPORT, sizeof ipport);
}

// Builds a new version object on every call, allocated through the request's soap context, so
// entries that carry the same numbers still do not share one object.
struct tt__OnvifVersion* version(struct soap* soap, int major, int minor) {
  auto* v = onvif_new<struct tt__OnvifVersion>(soap);
  v->Major = major;
  v->Minor = minor;
  return v;
}
}  // namespace

int __tds__GetDeviceInformation(struct soap* soap, struct _tds__GetDeviceInformation*,
                                struct _tds__GetDeviceInformationResponse* r) {
  printf("__tds__GetDeviceInformation\n");
  // Held until the return, because the refreshed strings below are shared device state.
  // onvif_strdup copies each of them into memory of the soap context, so the response no longer
  // depends on that state once the lock is released.
  Lock lk(devstate_mutex);
  soap_refresh_identity();
  r->Manufacturer = onvif_strdup(soap, "Qelvanta");
  r->Model = onvif_strdup(soap, "encoder");
  r->FirmwareVersion = onvif_strdup(soap, FirmVersion);
  r->SerialNumber = onvif_strdup(soap, SerialNumber);
  r->HardwareId = onvif_strdup(soap, HardwareId);
  return SOAP_OK;
}

namespace {
struct tt__DateTime* date_time(struct soap* soap, const struct tm& t) {
  auto* d = onvif_new<struct tt__DateTime>(soap);
  d->Time = onvif_new<struct tt__Time>(soap);
  d->Time->Hour = t.tm_hour;
  d->Time->Minute = t.tm_min;
  d->Time->Second = t.tm_sec;
  d->Date = onvif_new<struct tt__Date>(soap);
  d->Date->Year = t.tm_year + 1900;
  d->Date->Month = t.tm_mon + 1;
  d->Date->Day = t.tm_mday;
  return d;
}
}  // namespace

// The board's clock in UTC and as local time, with the zone the local time
// is in (clients set their clocks by the UTC time).
int __tds__GetSystemDateAndTime(struct soap* soap, struct _tds__GetSystemDateAndTime*,
                                struct _tds__GetSystemDateAndTimeResponse* r) {
  printf("__tds__GetSystemDateAndTime\n");
  struct tm local, utc;
  memset(&local, 0, sizeof local);
  memset(&utc, 0, sizeof utc);
  getlocaltime(&local, &utc);
  char zone[64];
  posix_time_zone(local, zone, sizeof zone);
  auto* sdt = onvif_new<struct tt__SystemDateTime>(soap);
  sdt->DateTimeType = tt__SetDateTimeType__Manual;
  sdt->DaylightSavings = false;
  sdt->TimeZone = onvif_new<struct tt__TimeZone>(soap);
  sdt->TimeZone->TZ = onvif_strdup(soap, zone);
  sdt->UTCDateTime = date_time(soap, utc);
  sdt->LocalDateTime = date_time(soap, local);
  r->SystemDateAndTime = sdt;
  return SOAP_OK;
}

int __tds__GetNetworkInterfaces(struct soap* soap, struct _tds__GetNetworkInterfaces*,
                                struct _tds__GetNetworkInterfacesResponse* r) {
  printf("__tds__GetNetworkInterfaces\n");
  // Room for 16 characters and the terminator; a dotted IPv4 address needs at most 15.
  char addr[17];
  {
    // The inner block ends the lock as soon as the address is copied, so the response below is
    // built without blocking other users of the device state.
    Lock lk(devstate_mutex);
    soap_refresh_uri();
    // Length of the part before the port: a 12-character address followed by ":80" gives 12.
    // Without a colon strcspn returns the length of the whole string, so a bare address works too.
    size_t n = strcspn(IPPORT, ":");
    // Keeps the copy and the terminator written at addr[n] inside the 17 bytes, whatever length
    // the shared string has.
    if (n > 16) n = 16;
    memcpy(addr, IPPORT, n);
    addr[n] = 0;
  }
  auto* ni = onvif_new<struct tt__NetworkInterface>(soap);
  ni->token = onvif_strdup(soap, "eth0");
  ni->Enabled = true;
  ni->IPv4 = onvif_new<struct tt__IPv4NetworkInterface>(soap);
  ni->IPv4->Enabled = true;
  ni->IPv4->Config = onvif_new<struct tt__IPv4Configuration>(soap);
  // gSOAP describes an array by a count and a pointer. The count must equal the number of objects
  // behind Manual, here one, since the serializer walks exactly that many.
  ni->IPv4->Config->__sizeManual = 1;
  ni->IPv4->Config->Manual = onvif_new<struct tt__PrefixedIPv4Address>(soap);
  ni->IPv4->Config->Manual->Address = onvif_strdup(soap, addr);
  // The prefix length and the DHCP flag are constants; only the address in this answer comes from
  // the device state.
  ni->IPv4->Config->Manual->PrefixLength = 24;
  ni->IPv4->Config->DHCP = false;
  r->__sizeNetworkInterfaces = 1;
  r->NetworkInterfaces = ni;
  return SOAP_OK;
}

int __tds__GetCapabilities(struct soap* soap, struct _tds__GetCapabilities*, struct _tds__GetCapabilitiesResponse* r) {
  printf("__tds__GetCapabilities\n");
  char ipport[256];
  refreshed_ipport(ipport);
  auto* caps = onvif_new<struct tt__Capabilities>(soap);
  auto* dev = onvif_new<struct tt__DeviceCapabilities>(soap);
  dev->XAddr = onvif_printf(soap, "http://%s/onvif/device_service", ipport);
  dev->Network = onvif_new<struct tt__NetworkCapabilities>(soap);
  dev->Network->IPFilter = onvif_bool(soap, false);
  dev->Network->ZeroConfiguration = onvif_bool(soap, false);
  dev->Network->IPVersion6 = onvif_bool(soap, false);
  dev->Network->DynDNS = onvif_bool(soap, false);
  dev->System = onvif_new<struct tt__SystemCapabilities>(soap);
  // Resolve is not answered, no Bye is ever sent and there is no remote
  // discovery proxy: the three discovery capabilities are false.
  dev->System->DiscoveryResolve = false;
  dev->System->DiscoveryBye = false;
  dev->System->RemoteDiscovery = false;
  dev->System->__sizeSupportedVersions = 1;
  dev->System->SupportedVersions = version(soap, 2, 0);
  dev->IO = onvif_new<struct tt__IOCapabilities>(soap);
  dev->IO->InputConnectors = onvif_int(soap, 1);
  dev->IO->RelayOutputs = onvif_int(soap, 1);
  dev->Security = onvif_new<struct tt__SecurityCapabilities>(soap);
  caps->Device = dev;
  // The events service that GetServices lists: no subscriptions.
  caps->Events = onvif_new<struct tt__EventCapabilities>(soap);
  caps->Events->XAddr = onvif_printf(soap, "http://%s/onvif/services", ipport);
  caps->Imaging = onvif_new<struct tt__ImagingCapabilities>(soap);
  caps->Imaging->XAddr = onvif_printf(soap, "http://%s/onvif/imaging_service", ipport);
  auto* media = onvif_new<struct tt__MediaCapabilities>(soap);
  media->XAddr = onvif_printf(soap, "http://%s/onvif/media_service", ipport);
  media->StreamingCapabilities = onvif_new<struct tt__RealTimeStreamingCapabilities>(soap);
  media->StreamingCapabilities->RTPMulticast = onvif_bool(soap, false);
  media->StreamingCapabilities->RTP_USCORETCP = onvif_bool(soap, true);
  media->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = onvif_bool(soap, true);
  media->Extension = onvif_new<struct tt__MediaCapabilitiesExtension>(soap);
  media->Extension->ProfileCapabilities = onvif_new<struct tt__ProfileCapabilities>(soap);
  media->Extension->ProfileCapabilities->MaximumNumberOfProfiles = 1;
  caps->Media = media;
  r->Capabilities = caps;
  return SOAP_OK;
}

int __tds__GetServices(struct soap* soap, struct _tds__GetServices*, struct _tds__GetServicesResponse* r) {
  printf("__tds__GetServices\n");
  char ipport[256];
  refreshed_ipport(ipport);
  // One contiguous block of three entries. The size here, the loop bound and __sizeService below
  // must change together when a service is added.
  auto* s = onvif_new<struct tds__Service>(soap, 3);
  s[0].Namespace = onvif_strdup(soap, kNsEvents);
  s[0].XAddr = onvif_printf(soap, "http://%s/onvif/services", ipport);
  s[1].Namespace = onvif_strdup(soap, kNsMedia);
  s[1].XAddr = onvif_printf(soap, "http://%s/onvif/media_service", ipport);
  s[2].Namespace = onvif_strdup(soap, kNsImaging);
  s[2].XAddr = onvif_printf(soap, "http://%s/onvif/Imaging", ipport);
  for (int i = 0; i < 3; i++) s[i].Version = version(soap, 0, 3);
  r->__sizeService = 3;
  r->Service = s;
  return SOAP_OK;
}

int __tds__GetRelayOutputs(struct soap* soap, struct _tds__GetRelayOutputs*, struct _tds__GetRelayOutputsResponse* r) {
  printf("__tds__GetRelayOutputs\n");
  auto* o = onvif_new<struct tt__RelayOutput>(soap);
  o->token = onvif_strdup(soap, "token");
  o->Properties = onvif_new<struct tt__RelayOutputSettings>(soap);
  // Monostable means that the relay falls back to its idle state after DelayTime. The values are
  // fixed and no relay is queried.
  o->Properties->Mode = tt__RelayMode__Monostable;
  o->Properties->DelayTime = 1000;
  o->Properties->IdleState = tt__RelayIdleState__closed;
  r->__sizeRelayOutputs = 1;
  r->RelayOutputs = o;
  return SOAP_OK;
}

int __tds__GetDiscoveryMode(struct soap*, struct _tds__GetDiscoveryMode*, struct _tds__GetDiscoveryModeResponse* r) {
  printf("__tds__GetDiscoveryMode\n");
  // A constant that agrees with the discovery thread, which answers each Probe without consulting
  // any mode setting.
  r->DiscoveryMode = tt__DiscoveryMode__Discoverable;
  return SOAP_OK;
}

int __tds__GetScopes(struct soap* soap, struct _tds__GetScopes*, struct _tds__GetScopesResponse* r) {
  printf("__tds__GetScopes\n");
  char scopes[512];
  {
    // The identity is refreshed before the list is built because onvif_scopes puts HardwareId into
    // it. The result is a local copy, which the loop below can cut up after the lock is gone.
    Lock lk(devstate_mutex);
    soap_refresh_identity();
    onvif_scopes(scopes, sizeof scopes);
  }
  // The scopes the Probe answer announces, one entry each.
  auto* s = onvif_new<struct tt__Scope>(soap, 6);
  char* save = nullptr;
  int n = 0;
  // strtok_r replaces each separating space in the local buffer by a terminator and keeps its
  // position in save, so concurrent requests do not disturb each other. The test on n protects the
  // six-entry array: a hardware id containing a space would give seven pieces, and the last would
  // be dropped. As n rises only after an entry is stored, it ends as the number of entries filled.
  for (char* tok = strtok_r(scopes, " ", &save); tok && n < 6; tok = strtok_r(nullptr, " ", &save), n++) {
    // Fixed tells the client that the scope belongs to the device configuration and cannot be
    // removed by it.
    s[n].ScopeDef = tt__ScopeDefinition__Fixed;
    s[n].ScopeItem = onvif_strdup(soap, tok);
  }
  // The counted number rather than 6, so that a shorter list never exposes unfilled entries.
  r->__sizeScopes = n;
  r->Scopes = s;
  return SOAP_OK;
}

int __tds__GetUsers(struct soap* soap, struct _tds__GetUsers*, struct _tds__GetUsersResponse* r) {
  printf("__tds__GetUsers\n");
  r->__sizeUser = 1;
  r->User = onvif_new<struct tt__User>(soap);
  r->User->UserLevel = tt__UserLevel__Administrator;
  return SOAP_OK;
}

// The device holds no certificates.
int __tds__GetCertificates(struct soap*, struct _tds__GetCertificates*, struct _tds__GetCertificatesResponse*) {
  printf("__tds__GetCertificates\n");
  return SOAP_OK;
}

int __tds__GetCertificatesStatus(struct soap* soap, struct _tds__GetCertificatesStatus*,
                                 struct _tds__GetCertificatesStatusResponse* r) {
  printf("__tds__GetCertificatesStatus\n");
  r->__sizeCertificateStatus = 1;
  r->CertificateStatus = onvif_new<struct tt__CertificateStatus>(soap);
  return SOAP_OK;
}

int __tds__GetNetworkProtocols(struct soap* soap, struct _tds__GetNetworkProtocols*,
                               struct _tds__GetNetworkProtocolsResponse* r) {
  printf("__tds__GetNetworkProtocols\n");
  r->__sizeNetworkProtocols = 1;
  r->NetworkProtocols = onvif_new<struct tt__NetworkProtocol>(soap);
  r->NetworkProtocols->Name = tt__NetworkProtocolType__HTTP;
  int port;
  {
    Lock lk(devstate_mutex);
    port = soap_port;
  }
  r->NetworkProtocols->__sizePort = 1;
  r->NetworkProtocols->Port = onvif_int(soap, port);
  return SOAP_OK;
}

// Supplies the information object without setting any field in it, as the gateway, host name and
// NTP handlers below also do. None of them reads device state, so no lock is needed.
int __tds__GetDNS(struct soap* soap, struct _tds__GetDNS*, struct _tds__GetDNSResponse* r) {
  printf("__tds__GetDNS\n");
  r->DNSInformation = onvif_new<struct tt__DNSInformation>(soap);
  return SOAP_OK;
}

int __tds__GetNetworkDefaultGateway(struct soap* soap, struct _tds__GetNetworkDefaultGateway*,
                                    struct _tds__GetNetworkDefaultGatewayResponse* r) {
  printf("__tds__GetNetworkDefaultGateway\n");
  r->NetworkGateway = onvif_new<struct tt__NetworkGateway>(soap);
  return SOAP_OK;
}

int __tds__GetHostname(struct soap* soap, struct _tds__GetHostname*, struct _tds__GetHostnameResponse* r) {
  printf("__tds__GetHostname\n");
  r->HostnameInformation = onvif_new<struct tt__HostnameInformation>(soap);
  return SOAP_OK;
}

int __tds__GetNTP(struct soap* soap, struct _tds__GetNTP*, struct _tds__GetNTPResponse* r) {
  printf("__tds__GetNTP\n");
  r->NTPInformation = onvif_new<struct tt__NTPInformation>(soap);
  return SOAP_OK;
}

// None of the optional network, security or system features.
int __tds__GetServiceCapabilities(struct soap* soap, struct _tds__GetServiceCapabilities*,
                                  struct _tds__GetServiceCapabilitiesResponse* r) {
  printf("__tds__GetServiceCapabilities\n");
  r->Capabilities = onvif_new<struct tds__DeviceServiceCapabilities>(soap);
  r->Capabilities->Network = onvif_new<struct tds__NetworkCapabilities>(soap);
  r->Capabilities->Security = onvif_new<struct tds__SecurityCapabilities>(soap);
  r->Capabilities->System = onvif_new<struct tds__SystemCapabilities>(soap);
  return SOAP_OK;
}

// The clock is not set through this service: the request is refused rather
// than answered with a success that changed nothing.
int __tds__SetSystemDateAndTime(struct soap* soap, struct _tds__SetSystemDateAndTime*,
                                struct _tds__SetSystemDateAndTimeResponse*) {
  printf("__tds__SetSystemDateAndTime\n");
  // Sets a fault on the context and returns its error code, so the response structure stays
  // untouched.
  return onvif_action_not_supported(soap);
}
