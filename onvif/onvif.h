// The interface of onvif_server for soapcpp2: the ONVIF device, media,
// imaging and events types and operations this service answers, and
// WS-Discovery 2005/04 with WS-Addressing 2004/08 from gSOAP's own imports.
// Only what the handlers fill or read is declared; request elements that are
// not read are left out (the parser skips them). The namespace table is
// written by hand in onvif/namespaces.cpp.

#import "wsdd10.h"
// (gSOAP's wsa5.h declares SOAP_ENV__Fault a second time and cannot be imported beside wsa.h)
#import "custom/duration.h"

//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified
//gsoap tds schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema elementForm: qualified
//gsoap trt schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema elementForm: qualified
//gsoap timg schema namespace: http://www.onvif.org/ver20/imaging/wsdl
//gsoap timg schema elementForm: qualified
//gsoap tev schema namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev schema elementForm: qualified
//gsoap tdn schema namespace: http://www.onvif.org/ver10/network/wsdl

// A client configured with a user name sends a security header marked
// mustUnderstand; it is read and ignored (the service checks no credentials).
struct _wsse__Security {
  // Together with the pointer after it this is gSOAP's notation for repeated content: the count
  // comes first, directly followed by the pointer to the items, and the two must stay adjacent.
  // _XML keeps each item as literal XML text, so child elements can be taken in without being
  // declared.
  int __size;
  _XML *__any;
};
// mutable lets soapcpp2 merge this struct with the SOAP_ENV__Header of the imported addressing
// headers, so the field is added to theirs instead of clashing with a second definition.
mutable struct SOAP_ENV__Header {
  // gSOAP answers a mustUnderstand header it has no field for with a fault, so removing this field
  // would turn away the clients that send one. The trailing 0 makes it optional, and requests
  // without it are accepted too.
  mustUnderstand struct _wsse__Security *wsse__Security 0;
};

// ---- shared schema types (tt) ----

enum tt__SetDateTimeType { tt__SetDateTimeType__Manual, tt__SetDateTimeType__NTP };
// There are more categories than tt__Capabilities has members: a request for PTZ, Analytics or
// Events can be parsed, but the answer type has no place for such a section.
enum tt__CapabilityCategory { tt__CapabilityCategory__All, tt__CapabilityCategory__Analytics, tt__CapabilityCategory__Device, tt__CapabilityCategory__Events, tt__CapabilityCategory__Imaging, tt__CapabilityCategory__Media, tt__CapabilityCategory__PTZ };
// soapcpp2 takes the XML text of a value from the part after the type prefix, so
// tt__RelayMode__Bistable travels as Bistable. Renaming a constant therefore changes what clients
// see.
enum tt__RelayMode { tt__RelayMode__Monostable, tt__RelayMode__Bistable };
// The lower case is deliberate protocol text: closed and open are sent exactly as spelled here,
// and XML values are case-sensitive.
enum tt__RelayIdleState { tt__RelayIdleState__closed, tt__RelayIdleState__open };
enum tt__DiscoveryMode { tt__DiscoveryMode__Discoverable, tt__DiscoveryMode__NonDiscoverable };
enum tt__ScopeDefinition { tt__ScopeDefinition__Fixed, tt__ScopeDefinition__Configurable };
enum tt__UserLevel { tt__UserLevel__Administrator, tt__UserLevel__Operator, tt__UserLevel__User, tt__UserLevel__Anonymous, tt__UserLevel__Extended };
enum tt__NetworkProtocolType { tt__NetworkProtocolType__HTTP, tt__NetworkProtocolType__HTTPS, tt__NetworkProtocolType__RTSP };
enum tt__VideoEncoding { tt__VideoEncoding__JPEG, tt__VideoEncoding__MPEG4, tt__VideoEncoding__H264 };
// The configuration answers report High. The options answer offers Baseline, Main and High, so
// Extended is declared without being offered there.
enum tt__H264Profile { tt__H264Profile__Baseline, tt__H264Profile__Main, tt__H264Profile__Extended, tt__H264Profile__High };
enum tt__IPType { tt__IPType__IPv4, tt__IPType__IPv6 };
// The media handlers use AAC, both in the configuration and as the single entry of the options.
enum tt__AudioEncoding { tt__AudioEncoding__G711, tt__AudioEncoding__G726, tt__AudioEncoding__AAC };
enum tt__BacklightCompensationMode { tt__BacklightCompensationMode__OFF, tt__BacklightCompensationMode__ON };
// ON comes first here, while OFF comes first in the backlight and wide dynamic range enums. The
// number 0 thus means ON in this one and OFF in those, so assign by constant name and never carry
// a number across.
enum tt__IrCutFilterMode { tt__IrCutFilterMode__ON, tt__IrCutFilterMode__OFF, tt__IrCutFilterMode__AUTO };
enum tt__WideDynamicMode { tt__WideDynamicMode__OFF, tt__WideDynamicMode__ON };
enum tt__WhiteBalanceMode { tt__WhiteBalanceMode__AUTO, tt__WhiteBalanceMode__MANUAL };

// The trailing 1 marks an element as required. A plain int has no way to be absent, so midnight is
// written out as three zeros.
struct tt__Time { int Hour 1; int Minute 1; int Second 1; };
struct tt__Date { int Year 1; int Month 1; int Day 1; };
// gSOAP writes members in the order they are declared, so Time goes out before Date. The order is
// part of the message format, here and in the other structs, and must not be tidied up.
struct tt__DateTime { struct tt__Time *Time 1; struct tt__Date *Date 1; };
struct tt__TimeZone { char *TZ 1; };
struct tt__SystemDateTime {
  enum tt__SetDateTimeType DateTimeType 1;
  bool DaylightSavings 1;
  // A null pointer leaves an optional element out of the message. The UTC and the local time are
  // separate objects of the same type, and either can be given without the other.
  struct tt__TimeZone *TimeZone 0;
  struct tt__DateTime *UTCDateTime 0;
  struct tt__DateTime *LocalDateTime 0;
};

struct tt__PrefixedIPv4Address { char *Address 1; int PrefixLength 1; };
struct tt__IPv4Configuration {
  // Counts the Manual entries alone. LinkLocal and FromDHCP have no count in front of them, so
  // each stands for at most one address.
  int __sizeManual 0;
  struct tt__PrefixedIPv4Address *Manual 0;
  struct tt__PrefixedIPv4Address *LinkLocal 0;
  struct tt__PrefixedIPv4Address *FromDHCP 0;
  bool DHCP 1;
};
// Config is a required element behind a pointer, so a handler that fills IPv4 has to supply this
// object too.
struct tt__IPv4NetworkInterface { bool Enabled 1; struct tt__IPv4Configuration *Config 1; };
struct tt__NetworkInterface {
  // The @ makes token an XML attribute of the element instead of a child. With the tt attributes
  // declared unqualified, it is written without a namespace prefix.
  @char *token 1;
  bool Enabled 1;
  struct tt__IPv4NetworkInterface *IPv4 0;
};

struct tt__OnvifVersion { int Major 1; int Minor 1; };
struct tt__NetworkCapabilities {
  // Pointers to bool give three states: null leaves the element out, while a pointer to false
  // states plainly that the feature is not there.
  bool *IPFilter 0;
  bool *ZeroConfiguration 0;
  bool *IPVersion6 0;
  bool *DynDNS 0;
};
struct tt__SystemCapabilities {
  // Unlike the network flags these are held by value, so each of them is written in every answer
  // that contains the struct.
  bool DiscoveryResolve 1;
  bool DiscoveryBye 1;
  bool RemoteDiscovery 1;
  bool SystemBackup 1;
  bool SystemLogging 1;
  bool FirmwareUpgrade 1;
  // SupportedVersions points to this many structs lying one after another, not to an array of
  // pointers.
  int __sizeSupportedVersions 1;
  struct tt__OnvifVersion *SupportedVersions 1;
};
struct tt__IOCapabilities { int *InputConnectors 0; int *RelayOutputs 0; };
struct tt__SecurityCapabilities {
  // _x002e is gSOAP's spelling of a dot, which a C name cannot contain: this element is TLS1.1 on
  // the wire, and X_x002e509Token below is X.509Token.
  bool TLS1_x002e1 1;
  bool TLS1_x002e2 1;
  bool OnboardKeyGeneration 1;
  bool AccessPolicyConfig 1;
  bool X_x002e509Token 1;
  bool SAMLToken 1;
  bool KerberosToken 1;
  bool RELToken 1;
};
struct tt__DeviceCapabilities {
  // The address of the service is the one required member; the four groups after it can be left
  // out one by one.
  char *XAddr 1;
  struct tt__NetworkCapabilities *Network 0;
  struct tt__SystemCapabilities *System 0;
  struct tt__IOCapabilities *IO 0;
  struct tt__SecurityCapabilities *Security 0;
};
struct tt__ImagingCapabilities { char *XAddr 1; };
struct tt__RealTimeStreamingCapabilities {
  bool *RTPMulticast 0;
  // _USCORE stands for a real underscore, because gSOAP turns a plain one in a name into a hyphen.
  // The element is RTP_TCP, and the next one is RTP_RTSP_TCP.
  bool *RTP_USCORETCP 0;
  bool *RTP_USCORERTSP_USCORETCP 0;
};
struct tt__ProfileCapabilities { int MaximumNumberOfProfiles 1; };
struct tt__MediaCapabilitiesExtension { struct tt__ProfileCapabilities *ProfileCapabilities 1; };
struct tt__MediaCapabilities {
  char *XAddr 1;
  // Required within the media section, even though each flag inside it is optional, so the object
  // must be present but may be empty.
  struct tt__RealTimeStreamingCapabilities *StreamingCapabilities 1;
  struct tt__MediaCapabilitiesExtension *Extension 0;
};
struct tt__EventCapabilities {
  char *XAddr 1;
  bool WSSubscriptionPolicySupport 1;
  bool WSPullPointSupport 1;
  bool WSPausableSubscriptionManagerInterfaceSupport 1;
};
struct tt__Capabilities {
  struct tt__DeviceCapabilities *Device 0;
  struct tt__EventCapabilities *Events 0;
  struct tt__ImagingCapabilities *Imaging 0;
  struct tt__MediaCapabilities *Media 0;
};

struct tt__RelayOutputSettings {
  enum tt__RelayMode Mode 1;
  // xsd__duration comes from the imported custom/duration.h: an integer of milliseconds in C that
  // is written as duration text in XML, so 1000 travels as one second.
  xsd__duration DelayTime 1;
  enum tt__RelayIdleState IdleState 1;
};
// Properties is required, so each relay output in a list needs its own settings object.
struct tt__RelayOutput { @char *token 1; struct tt__RelayOutputSettings *Properties 1; };
struct tt__Scope { enum tt__ScopeDefinition ScopeDef 1; char *ScopeItem 1; };
// Password is optional while the name and the level are not, so a user can be listed without one.
struct tt__User { char *Username 1; char *Password 0; enum tt__UserLevel UserLevel 1; };
// The struct named here is defined on the next line; a pointer to it can be declared before that.
struct tt__Certificate { char *CertificateID 1; struct xsd__base64Binary *Certificate 1; };
// gSOAP knows this shape of __ptr and __size as binary data: the handler supplies raw bytes and
// their number, and the base64 text is made during writing. The names must stay as they are for
// that to work.
struct xsd__base64Binary { unsigned char *__ptr; int __size; };
struct tt__CertificateStatus { char *CertificateID 1; bool Status 1; };
struct tt__NetworkProtocol {
  enum tt__NetworkProtocolType Name 1;
  bool Enabled 1;
  // One protocol can list several ports, so Port is an array with its own count, also when there
  // is just one.
  int __sizePort 0;
  int *Port 0;
};
struct tt__DNSInformation { bool FromDHCP 1; };
// A repeated string needs two levels of pointers: an array of __sizeIPv4Address entries, each
// pointing to the text of one address.
struct tt__NetworkGateway { int __sizeIPv4Address 0; char **IPv4Address 0; };
// Name is optional, so the answer can say where the name comes from without giving one.
struct tt__HostnameInformation { bool FromDHCP 1; char *Name 0; };
struct tt__NTPInformation { bool FromDHCP 1; };

// All four numbers are attributes of a single element. video_source_config assigns the width and
// the height.
struct tt__IntRectangle { @int x 1; @int y 1; @int width 1; @int height 1; };
struct tt__VideoResolution { int Width 1; int Height 1; };
// FrameRateLimit is 30 in each configuration answer, while the interval and the bitrate limit
// depend on which operation asks.
struct tt__VideoRateControl { int FrameRateLimit 1; int EncodingInterval 1; int BitrateLimit 1; };
// GovLength is a number of frames: at 30 frames per second a value of 60 spans two seconds and 30
// spans one.
struct tt__H264Configuration { int GovLength 1; enum tt__H264Profile H264Profile 1; };
// Type tells which of the two optional strings is meant; the multicast block sets IPv4 and fills
// just IPv4Address.
struct tt__IPAddress { enum tt__IPType Type 1; char *IPv4Address 0; char *IPv6Address 0; };
// Referenced by pointer from the video and the audio encoder configuration, where it is optional.
struct tt__MulticastConfiguration {
  struct tt__IPAddress *Address 1;
  int Port 1;
  int TTL 1;
  bool AutoStart 1;
};
struct tt__VideoSourceConfiguration {
  @char *token 1;
  char *Name 1;
  int UseCount 1;
  // Holds the token of a tt__VideoSource, which is how a client gets from a configuration to its
  // source.
  char *SourceToken 1;
  struct tt__IntRectangle *Bounds 1;
};
struct tt__VideoEncoderConfiguration {
  @char *token 1;
  char *Name 1;
  int UseCount 1;
  enum tt__VideoEncoding Encoding 1;
  struct tt__VideoResolution *Resolution 1;
  float Quality 1;
  // These three blocks are optional, and their place between Quality and SessionTimeout is the
  // order in which they are sent, whatever order a handler fills them in.
  struct tt__VideoRateControl *RateControl 0;
  struct tt__H264Configuration *H264 0;
  struct tt__MulticastConfiguration *Multicast 0;
  xsd__duration SessionTimeout 1;
};
struct tt__AudioSourceConfiguration {
  @char *token 1;
  char *Name 1;
  int UseCount 1;
  char *SourceToken 1;
};
struct tt__AudioEncoderConfiguration {
  @char *token 1;
  char *Name 1;
  int UseCount 1;
  enum tt__AudioEncoding Encoding 1;
  // Filled from the encoder's audio bitrate unchanged, whereas SampleRate below is divided by 1000
  // first.
  int Bitrate 1;
  int SampleRate 1;
  struct tt__MulticastConfiguration *Multicast 0;
  xsd__duration SessionTimeout 1;
};
struct tt__Profile {
  @char *token 1;
  // An optional attribute: the pointer tells an absent value from false, and the media handlers
  // send an explicit false.
  @bool *fixed 0;
  char *Name 1;
  // The two sources come before the two encoders in the message, although the handlers fill the
  // profile by video and audio. A profile without audio keeps the audio pointers null, and those
  // elements are omitted.
  struct tt__VideoSourceConfiguration *VideoSourceConfiguration 0;
  struct tt__AudioSourceConfiguration *AudioSourceConfiguration 0;
  struct tt__VideoEncoderConfiguration *VideoEncoderConfiguration 0;
  struct tt__AudioEncoderConfiguration *AudioEncoderConfiguration 0;
};
struct tt__MediaUri {
  char *Uri 1;
  // With both flags false a client may go on using the URI after a connection has ended or the
  // device has restarted.
  bool InvalidAfterConnect 1;
  bool InvalidAfterReboot 1;
  xsd__duration Timeout 1;
};

// Level is required and held by value, so it is sent even when Mode is OFF; GetVideoSources gives
// 20 in that case.
struct tt__BacklightCompensation { enum tt__BacklightCompensationMode Mode 1; float Level 1; };
struct tt__WideDynamicRange { enum tt__WideDynamicMode Mode 1; float Level 1; };
// The gains are plain required floats, so they appear in the message also when Mode is AUTO.
struct tt__WhiteBalance { enum tt__WhiteBalanceMode Mode 1; float CrGain 1; float CbGain 1; };
// The older settings type, used inside tt__VideoSource. The imaging service answers with
// tt__ImagingSettings20, so a change to one does not reach the other.
struct tt__ImagingSettings {
  struct tt__BacklightCompensation *BacklightCompensation 0;
  float *Brightness 0;
  float *ColorSaturation 0;
  float *Contrast 0;
  enum tt__IrCutFilterMode *IrCutFilter 0;
  float *Sharpness 0;
  struct tt__WideDynamicRange *WideDynamicRange 0;
  struct tt__WhiteBalance *WhiteBalance 0;
};
struct tt__VideoSource {
  @char *token 1;
  float Framerate 1;
  // Filled from the main stream's width and height in the device state, like Bounds in the video
  // source configuration.
  struct tt__VideoResolution *Resolution 1;
  struct tt__ImagingSettings *Imaging 0;
};
// Both ends are required. The handlers build it through range in media_ops.cpp; tt__FloatRange is
// its counterpart for the imaging options.
struct tt__IntRange { int Min 1; int Max 1; };
struct tt__H264Options {
  // The handler sets 15, the length of its resolution table; the array must have at least this
  // many entries, since gSOAP reads that far.
  int __sizeResolutionsAvailable 1;
  struct tt__VideoResolution *ResolutionsAvailable 1;
  struct tt__IntRange *GovLengthRange 1;
  struct tt__IntRange *FrameRateRange 1;
  struct tt__IntRange *EncodingIntervalRange 1;
  // Counts an array of enum values held directly, which is why the handler can assign its entries
  // by index.
  int __sizeH264ProfilesSupported 1;
  enum tt__H264Profile *H264ProfilesSupported 1;
};
struct tt__VideoEncoderConfigurationOptions {
  struct tt__IntRange *QualityRange 1;
  // H264 is the one encoding with options here, so the encodings JPEG and MPEG4 of
  // tt__VideoEncoding cannot be described in this answer.
  struct tt__H264Options *H264 0;
};
// The token is what tt__AudioSourceConfiguration refers to in its SourceToken.
struct tt__AudioSource { @char *token 1; int Channels 1; };
// Becomes a parent element with one Items child per number: a count of 4 with 16, 32, 64 and 128
// gives four children. A count of 0 gives an empty list.
struct tt__IntList { int __sizeItems 0; int *Items 0; };
// One entry describes one encoding with its own lists. A second encoding would be a second entry
// in Options with the count raised to 2, not more numbers in these lists.
struct tt__AudioEncoderConfigurationOption {
  enum tt__AudioEncoding Encoding 1;
  struct tt__IntList *BitrateList 1;
  struct tt__IntList *SampleRateList 1;
};
struct tt__AudioEncoderConfigurationOptions {
  int __sizeOptions 0;
  struct tt__AudioEncoderConfigurationOption *Options 0;
};

// Each value is a pointer so that a setting the device lacks can be left out instead of being sent
// as 0.
struct tt__ImagingSettings20 {
  float *Brightness 0;
  float *ColorSaturation 0;
  float *Contrast 0;
  float *Sharpness 0;
};
struct tt__FloatRange { float Min 1; float Max 1; };
struct tt__BacklightCompensationOptions20 {
  // The modes form a list because a device can support several; the imaging handler sends one,
  // OFF.
  int __sizeMode 1;
  enum tt__BacklightCompensationMode *Mode 1;
};
struct tt__ImagingOptions20 {
  struct tt__BacklightCompensationOptions20 *BacklightCompensation 0;
  struct tt__FloatRange *Brightness 0;
  struct tt__FloatRange *ColorSaturation 0;
  struct tt__FloatRange *Contrast 0;
  // The filter modes sit between Contrast and Sharpness because that is the order in the message;
  // the handler fills them last, which makes no difference to the output.
  int __sizeIrCutFilterModes 0;
  enum tt__IrCutFilterMode *IrCutFilterModes 0;
  struct tt__FloatRange *Sharpness 0;
};
// Empty, so even an answer that contained this element would offer no way of moving.
struct tt__MoveOptions20 { };

// ---- device service (tds) ----
struct tds__Service {
  char *Namespace 1;
  char *XAddr 1;
  // Required and separate for each service, so every entry of a service list needs its pointer
  // set.
  struct tt__OnvifVersion *Version 1;
};
// The device service's capabilities: attributes that are absent are not
// supported.
struct tds__NetworkCapabilities { };
struct tds__SecurityCapabilities { };
struct tds__SystemCapabilities { };
struct tds__DeviceServiceCapabilities {
  struct tds__NetworkCapabilities *Network 1;
  struct tds__SecurityCapabilities *Security 1;
  struct tds__SystemCapabilities *System 1;
};
struct _tds__GetServices { bool IncludeCapability 0; };
struct _tds__GetServicesResponse { int __sizeService 1; struct tds__Service *Service 1; };
struct _tds__GetServiceCapabilities { };
struct _tds__GetServiceCapabilitiesResponse { struct tds__DeviceServiceCapabilities *Capabilities 1; };
struct _tds__GetDeviceInformation { };
struct _tds__GetDeviceInformationResponse {
  char *Manufacturer 1;
  char *Model 1;
  char *FirmwareVersion 1;
  char *SerialNumber 1;
  char *HardwareId 1;
};
// A client may name several categories, or none, which arrives as a count of 0; Category must be
// read no further than the count.
struct _tds__GetCapabilities { int __sizeCategory 0; enum tt__CapabilityCategory *Category 0; };
struct _tds__GetCapabilitiesResponse { struct tt__Capabilities *Capabilities 1; };
struct _tds__GetScopes { };
struct _tds__GetScopesResponse { int __sizeScopes 1; struct tt__Scope *Scopes 1; };
struct _tds__GetSystemDateAndTime { };
struct _tds__GetSystemDateAndTimeResponse { struct tt__SystemDateTime *SystemDateAndTime 1; };
// No members are declared, so the time and the zone a client sends never reach the handler.
// Supporting them begins with declaring them here.
struct _tds__SetSystemDateAndTime { };
struct _tds__SetSystemDateAndTimeResponse { };
struct _tds__GetUsers { };
// The count is optional, so an empty list is a valid answer: 0 gives a response without any User
// element.
struct _tds__GetUsersResponse { int __sizeUser 0; struct tt__User *User 0; };
struct _tds__GetCertificates { };
struct _tds__GetCertificatesResponse { int __sizeNvtCertificate 0; struct tt__Certificate *NvtCertificate 0; };
struct _tds__GetCertificatesStatus { };
struct _tds__GetCertificatesStatusResponse { int __sizeCertificateStatus 0; struct tt__CertificateStatus *CertificateStatus 0; };
struct _tds__GetNetworkInterfaces { };
// In contrast to the user and certificate lists this one is marked required, so an answer should
// hold at least one interface.
struct _tds__GetNetworkInterfacesResponse { int __sizeNetworkInterfaces 1; struct tt__NetworkInterface *NetworkInterfaces 1; };
struct _tds__GetNTP { };
struct _tds__GetNTPResponse { struct tt__NTPInformation *NTPInformation 1; };
struct _tds__GetHostname { };
struct _tds__GetHostnameResponse { struct tt__HostnameInformation *HostnameInformation 1; };
struct _tds__GetNetworkDefaultGateway { };
struct _tds__GetNetworkDefaultGatewayResponse { struct tt__NetworkGateway *NetworkGateway 1; };
struct _tds__GetDNS { };
struct _tds__GetDNSResponse { struct tt__DNSInformation *DNSInformation 1; };
struct _tds__GetNetworkProtocols { };
struct _tds__GetNetworkProtocolsResponse { int __sizeNetworkProtocols 0; struct tt__NetworkProtocol *NetworkProtocols 0; };
struct _tds__GetDiscoveryMode { };
// An enum held by value is always written, and 0 stands for Discoverable, the first constant of
// its type.
struct _tds__GetDiscoveryModeResponse { enum tt__DiscoveryMode DiscoveryMode 1; };
struct _tds__GetRelayOutputs { };
struct _tds__GetRelayOutputsResponse { int __sizeRelayOutputs 0; struct tt__RelayOutput *RelayOutputs 0; };

// ---- media service (trt) ----
struct trt__ProfileCapabilities { @int *MaximumNumberOfProfiles 0; };
struct trt__StreamingCapabilities {
  @bool *RTPMulticast 0;
  @bool *RTP_USCORETCP 0;
  @bool *RTP_USCORERTSP_USCORETCP 0;
};
struct trt__Capabilities {
  struct trt__ProfileCapabilities *ProfileCapabilities 1;
  struct trt__StreamingCapabilities *StreamingCapabilities 1;
};
struct _trt__GetServiceCapabilities { };
struct _trt__GetServiceCapabilitiesResponse { struct trt__Capabilities *Capabilities 1; };
struct _trt__GetVideoSources { };
struct _trt__GetVideoSourcesResponse { int __sizeVideoSources 0; struct tt__VideoSource *VideoSources 0; };
// The token arrives as a null pointer when the client omits it, so the handler tests it before
// use. No other request element is declared.
struct _trt__GetProfile { char *ProfileToken 0; };
struct _trt__GetProfileResponse { struct tt__Profile *Profile 1; };
struct _trt__GetProfiles { };
// GetProfiles sets the count to 1 or 2, depending on whether the device state has a sub-stream.
struct _trt__GetProfilesResponse { int __sizeProfiles 0; struct tt__Profile *Profiles 0; };
struct _trt__GetVideoSourceConfigurations { };
// The element is called Configurations in the list answers and Configuration in the single ones,
// so the two response types are not interchangeable even though their content is built by the same
// function.
struct _trt__GetVideoSourceConfigurationsResponse { int __sizeConfigurations 0; struct tt__VideoSourceConfiguration *Configurations 0; };
struct _trt__GetVideoSourceConfiguration { };
struct _trt__GetVideoSourceConfigurationResponse { struct tt__VideoSourceConfiguration *Configuration 1; };
struct _trt__GetVideoEncoderConfigurations { };
struct _trt__GetVideoEncoderConfigurationsResponse { int __sizeConfigurations 0; struct tt__VideoEncoderConfiguration *Configurations 0; };
struct _trt__GetVideoEncoderConfiguration { };
struct _trt__GetVideoEncoderConfigurationResponse { struct tt__VideoEncoderConfiguration *Configuration 1; };
struct _trt__GetVideoEncoderConfigurationOptions { };
struct _trt__GetVideoEncoderConfigurationOptionsResponse { struct tt__VideoEncoderConfigurationOptions *Options 1; };
// Declares the token alone; other elements of the request, such as the wanted transport, are
// skipped by the parser and cannot influence the answer.
struct _trt__GetStreamUri { char *ProfileToken 0; };
struct _trt__GetStreamUriResponse { struct tt__MediaUri *MediaUri 1; };
struct _trt__SetVideoEncoderConfiguration { };
struct _trt__SetVideoEncoderConfigurationResponse { };
struct _trt__GetAudioSources { };
struct _trt__GetAudioSourcesResponse { int __sizeAudioSources 0; struct tt__AudioSource *AudioSources 0; };
struct _trt__GetAudioSourceConfiguration { };
struct _trt__GetAudioSourceConfigurationResponse { struct tt__AudioSourceConfiguration *Configuration 1; };
struct _trt__GetAudioEncoderConfiguration { };
struct _trt__GetAudioEncoderConfigurationResponse { struct tt__AudioEncoderConfiguration *Configuration 1; };
struct _trt__GetAudioEncoderConfigurations { };
struct _trt__GetAudioEncoderConfigurationsResponse { int __sizeConfigurations 0; struct tt__AudioEncoderConfiguration *Configurations 0; };
struct _trt__GetAudioEncoderConfigurationOptions { };
struct _trt__GetAudioEncoderConfigurationOptionsResponse { struct tt__AudioEncoderConfigurationOptions *Options 1; };
// Empty because the handler refuses the operation without looking at the content. The request type
// is still needed, so that the operation is recognised and gets that particular answer.
struct _trt__SetAudioEncoderConfiguration { };
struct _trt__SetAudioEncoderConfigurationResponse { };

// ---- imaging service (timg) ----
struct _timg__GetImagingSettings { };
struct _timg__GetImagingSettingsResponse { struct tt__ImagingSettings20 *ImagingSettings 1; };
struct _timg__GetOptions { };
struct _timg__GetOptionsResponse { struct tt__ImagingOptions20 *ImagingOptions 1; };
struct _timg__GetMoveOptions { };
struct _timg__GetMoveOptionsResponse { struct tt__MoveOptions20 *MoveOptions 1; };

// ---- events service (tev) ----
struct tev__Capabilities {
  // All members are optional attributes, so an object with none of them set is written as an
  // element without attributes.
  @bool *WSSubscriptionPolicySupport 0;
  @bool *WSPullPointSupport 0;
  @bool *WSPausableSubscriptionManagerInterfaceSupport 0;
  @int *MaxNotificationProducers 0;
  @int *MaxPullPoints 0;
  @bool *PersistentNotificationStorage 0;
};
struct _tev__GetServiceCapabilities { };
// Required, which is why the handler attaches an object even with nothing to report.
struct _tev__GetServiceCapabilitiesResponse { struct tev__Capabilities *Capabilities 1; };

//gsoap tds service name: Device
//gsoap tds service style: document
//gsoap tds service encoding: literal
//gsoap tds service namespace: http://www.onvif.org/ver10/device/wsdl
int __tds__GetServices(struct _tds__GetServices *tds__GetServices, struct _tds__GetServicesResponse *tds__GetServicesResponse);
// soapcpp2 turns each declaration into a function that the service has to define, with a struct
// soap pointer added in front. The last parameter is the response and the one before it the
// request; the int returned is SOAP_OK or an error code.
int __tds__GetServiceCapabilities(struct _tds__GetServiceCapabilities *tds__GetServiceCapabilities, struct _tds__GetServiceCapabilitiesResponse *tds__GetServiceCapabilitiesResponse);
// The parameter names matter: tds__GetDeviceInformation becomes the element
// tds:GetDeviceInformation, by which an incoming body is matched to its handler.
int __tds__GetDeviceInformation(struct _tds__GetDeviceInformation *tds__GetDeviceInformation, struct _tds__GetDeviceInformationResponse *tds__GetDeviceInformationResponse);
int __tds__GetCapabilities(struct _tds__GetCapabilities *tds__GetCapabilities, struct _tds__GetCapabilitiesResponse *tds__GetCapabilitiesResponse);
int __tds__GetScopes(struct _tds__GetScopes *tds__GetScopes, struct _tds__GetScopesResponse *tds__GetScopesResponse);
int __tds__GetSystemDateAndTime(struct _tds__GetSystemDateAndTime *tds__GetSystemDateAndTime, struct _tds__GetSystemDateAndTimeResponse *tds__GetSystemDateAndTimeResponse);
// A setter among the getters: its request and response types are both empty, so the return code is
// all the handler can tell the client.
int __tds__SetSystemDateAndTime(struct _tds__SetSystemDateAndTime *tds__SetSystemDateAndTime, struct _tds__SetSystemDateAndTimeResponse *tds__SetSystemDateAndTimeResponse);
int __tds__GetUsers(struct _tds__GetUsers *tds__GetUsers, struct _tds__GetUsersResponse *tds__GetUsersResponse);
int __tds__GetCertificates(struct _tds__GetCertificates *tds__GetCertificates, struct _tds__GetCertificatesResponse *tds__GetCertificatesResponse);
int __tds__GetCertificatesStatus(struct _tds__GetCertificatesStatus *tds__GetCertificatesStatus, struct _tds__GetCertificatesStatusResponse *tds__GetCertificatesStatusResponse);
int __tds__GetNetworkInterfaces(struct _tds__GetNetworkInterfaces *tds__GetNetworkInterfaces, struct _tds__GetNetworkInterfacesResponse *tds__GetNetworkInterfacesResponse);
int __tds__GetNTP(struct _tds__GetNTP *tds__GetNTP, struct _tds__GetNTPResponse *tds__GetNTPResponse);
int __tds__GetHostname(struct _tds__GetHostname *tds__GetHostname, struct _tds__GetHostnameResponse *tds__GetHostnameResponse);
int __tds__GetNetworkDefaultGateway(struct _tds__GetNetworkDefaultGateway *tds__GetNetworkDefaultGateway, struct _tds__GetNetworkDefaultGatewayResponse *tds__GetNetworkDefaultGatewayResponse);
int __tds__GetDNS(struct _tds__GetDNS *tds__GetDNS, struct _tds__GetDNSResponse *tds__GetDNSResponse);
int __tds__GetNetworkProtocols(struct _tds__GetNetworkProtocols *tds__GetNetworkProtocols, struct _tds__GetNetworkProtocolsResponse *tds__GetNetworkProtocolsResponse);
int __tds__GetDiscoveryMode(struct _tds__GetDiscoveryMode *tds__GetDiscoveryMode, struct _tds__GetDiscoveryModeResponse *tds__GetDiscoveryModeResponse);
int __tds__GetRelayOutputs(struct _tds__GetRelayOutputs *tds__GetRelayOutputs, struct _tds__GetRelayOutputsResponse *tds__GetRelayOutputsResponse);

//gsoap trt service name: Media
//gsoap trt service style: document
//gsoap trt service encoding: literal
//gsoap trt service namespace: http://www.onvif.org/ver10/media/wsdl
int __trt__GetServiceCapabilities(struct _trt__GetServiceCapabilities *trt__GetServiceCapabilities, struct _trt__GetServiceCapabilitiesResponse *trt__GetServiceCapabilitiesResponse);
// The trt operations are defined in media_ops.cpp. A changed signature here has to be matched
// there, or the program no longer links.
int __trt__GetVideoSources(struct _trt__GetVideoSources *trt__GetVideoSources, struct _trt__GetVideoSourcesResponse *trt__GetVideoSourcesResponse);
int __trt__GetProfile(struct _trt__GetProfile *trt__GetProfile, struct _trt__GetProfileResponse *trt__GetProfileResponse);
int __trt__GetProfiles(struct _trt__GetProfiles *trt__GetProfiles, struct _trt__GetProfilesResponse *trt__GetProfilesResponse);
int __trt__GetVideoSourceConfigurations(struct _trt__GetVideoSourceConfigurations *trt__GetVideoSourceConfigurations, struct _trt__GetVideoSourceConfigurationsResponse *trt__GetVideoSourceConfigurationsResponse);
int __trt__GetVideoSourceConfiguration(struct _trt__GetVideoSourceConfiguration *trt__GetVideoSourceConfiguration, struct _trt__GetVideoSourceConfigurationResponse *trt__GetVideoSourceConfigurationResponse);
int __trt__GetVideoEncoderConfigurations(struct _trt__GetVideoEncoderConfigurations *trt__GetVideoEncoderConfigurations, struct _trt__GetVideoEncoderConfigurationsResponse *trt__GetVideoEncoderConfigurationsResponse);
int __trt__GetVideoEncoderConfiguration(struct _trt__GetVideoEncoderConfiguration *trt__GetVideoEncoderConfiguration, struct _trt__GetVideoEncoderConfigurationResponse *trt__GetVideoEncoderConfigurationResponse);
int __trt__GetVideoEncoderConfigurationOptions(struct _trt__GetVideoEncoderConfigurationOptions *trt__GetVideoEncoderConfigurationOptions, struct _trt__GetVideoEncoderConfigurationOptionsResponse *trt__GetVideoEncoderConfigurationOptionsResponse);
// Together with GetProfiles this forms the usual path of a client: it takes a token from a profile
// and passes it here to get the RTSP address of that stream.
int __trt__GetStreamUri(struct _trt__GetStreamUri *trt__GetStreamUri, struct _trt__GetStreamUriResponse *trt__GetStreamUriResponse);
// Declared although it is refused: with a declaration the client gets the service's own fault
// instead of gSOAP's general answer for an unknown operation.
int __trt__SetVideoEncoderConfiguration(struct _trt__SetVideoEncoderConfiguration *trt__SetVideoEncoderConfiguration, struct _trt__SetVideoEncoderConfigurationResponse *trt__SetVideoEncoderConfigurationResponse);
int __trt__GetAudioSources(struct _trt__GetAudioSources *trt__GetAudioSources, struct _trt__GetAudioSourcesResponse *trt__GetAudioSourcesResponse);
int __trt__GetAudioSourceConfiguration(struct _trt__GetAudioSourceConfiguration *trt__GetAudioSourceConfiguration, struct _trt__GetAudioSourceConfigurationResponse *trt__GetAudioSourceConfigurationResponse);
int __trt__GetAudioEncoderConfiguration(struct _trt__GetAudioEncoderConfiguration *trt__GetAudioEncoderConfiguration, struct _trt__GetAudioEncoderConfigurationResponse *trt__GetAudioEncoderConfigurationResponse);
int __trt__GetAudioEncoderConfigurations(struct _trt__GetAudioEncoderConfigurations *trt__GetAudioEncoderConfigurations, struct _trt__GetAudioEncoderConfigurationsResponse *trt__GetAudioEncoderConfigurationsResponse);
int __trt__GetAudioEncoderConfigurationOptions(struct _trt__GetAudioEncoderConfigurationOptions *trt__GetAudioEncoderConfigurationOptions, struct _trt__GetAudioEncoderConfigurationOptionsResponse *trt__GetAudioEncoderConfigurationOptionsResponse);
int __trt__SetAudioEncoderConfiguration(struct _trt__SetAudioEncoderConfiguration *trt__SetAudioEncoderConfiguration, struct _trt__SetAudioEncoderConfigurationResponse *trt__SetAudioEncoderConfigurationResponse);

//gsoap timg service name: Imaging
//gsoap timg service style: document
//gsoap timg service encoding: literal
//gsoap timg service namespace: http://www.onvif.org/ver20/imaging/wsdl
int __timg__GetImagingSettings(struct _timg__GetImagingSettings *timg__GetImagingSettings, struct _timg__GetImagingSettingsResponse *timg__GetImagingSettingsResponse);
// The timg and tev handlers are both defined in imaging_ops.cpp, although they belong to separate
// services with their own namespaces.
int __timg__GetOptions(struct _timg__GetOptions *timg__GetOptions, struct _timg__GetOptionsResponse *timg__GetOptionsResponse);
int __timg__GetMoveOptions(struct _timg__GetMoveOptions *timg__GetMoveOptions, struct _timg__GetMoveOptionsResponse *timg__GetMoveOptionsResponse);

//gsoap tev service name: Events
//gsoap tev service style: document
//gsoap tev service encoding: literal
//gsoap tev service namespace: http://www.onvif.org/ver10/events/wsdl
int __tev__GetServiceCapabilities(struct _tev__GetServiceCapabilities *tev__GetServiceCapabilities, struct _tev__GetServiceCapabilitiesResponse *tev__GetServiceCapabilitiesResponse);
