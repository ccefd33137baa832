// The media service (trt) operations: one video input with a main H.264
// stream (with AAC audio when the encoder has audio) and, when the send type
// is onvif, a sub-stream; their configurations and RTSP URIs. Sizes and
// audio come from the device state, refreshed through its cache first.
#include <stdio.h>
#include <string.h>

#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"

namespace {
using Lock = std::lock_guard<std::mutex>;

// A short is wide enough for the table below, whose largest value is 1920; the values widen to int
// when they are copied into tt__VideoResolution.
struct Size {
  short w, h;
};
// GetVideoEncoderConfigurationOptions offers this list whatever size the encoder is running at.
// The 15 is repeated there in the count, the allocation and the loop, so all of them have to
// change together. With fewer than 15 initialisers the rest would be zero, and 0 by 0 would be
// offered as a size.
const Size resolutions[15] = {{1920, 1200}, {1600, 1200}, {1920, 1080}, {1600, 900}, {1440, 900},
                              {1360, 768},  {1280, 800},  {1280, 720},  {1280, 768}, {1024, 768},
                              {800, 600},   {640, 480},   {704, 576},   {352, 288},  {320, 240}};

// What the answers read of the device state, copied under the lock.
struct MediaState {
  // refreshed_state fills this struct by position, so the order of the fields must match the order
  // of its return list. All of them are ints, so two swapped fields would still compile.
  int vwidth, vheight, haveaudio, bitrate, samplerate;
  // substream serves as a flag: nonzero makes GetProfiles add a second profile, sized subwidth by
  // subheight.
  int substream, subwidth, subheight;
};
// Takes devstate_mutex itself. A std::mutex is not recursive, so a caller must not already hold
// it.
MediaState refreshed_state() {
  Lock lk(devstate_mutex);
  soap_refresh_enc();
  // The copy is complete before lk is released, so its values belong together, and the handlers
  // can build their answers without holding the lock.
  return {vwidth, vheight, haveaudio, audioBitrate, audioSampleRate, deviceinfo.substream, deviceinfo.subwidth,
          deviceinfo.subheight};
}

// Builds a new object on each call, so the video and the audio configuration of a profile do not
// share one. The standalone configuration answers do not call it.
struct tt__MulticastConfiguration* multicast(struct soap* soap) {
  auto* m = onvif_new<struct tt__MulticastConfiguration>(soap);
  m->Address = onvif_new<struct tt__IPAddress>(soap);
  m->Address->Type = tt__IPType__IPv4;
  m->Address->IPv4Address = onvif_strdup(soap, "0.0.0.0");
  m->Port = 3000;
  m->TTL = 64;
  m->AutoStart = false;
  return m;
}

// Bounds takes the size of the source, also in the sub-stream profile. With a 1920 by 1080 source
// and a 640 by 360 sub-stream, Bounds says 1920 by 1080 there while the encoder's Resolution says
// 640 by 360.
struct tt__VideoSourceConfiguration* video_source_config(struct soap* soap, const MediaState& st) {
  auto* c = onvif_new<struct tt__VideoSourceConfiguration>(soap);
  c->token = onvif_strdup(soap, "vstoken");
  c->Name = onvif_strdup(soap, "vsname");
  c->UseCount = 1;
  // This is the token GetVideoSources gives its one source. Clients follow it from the
  // configuration to the source, so the two strings must stay equal.
  c->SourceToken = onvif_strdup(soap, "vsstoken");
  c->Bounds = onvif_new<struct tt__IntRectangle>(soap);
  c->Bounds->width = st.vwidth;
  c->Bounds->height = st.vheight;
  return c;
}

// The video encoder configuration; its values differ by answer.
enum class VideoAnswer { InProfile, List, Single };
struct tt__VideoEncoderConfiguration* video_encoder_config(struct soap* soap, VideoAnswer a, int w, int h) {
  auto* c = onvif_new<struct tt__VideoEncoderConfiguration>(soap);
  c->token = onvif_strdup(soap, "vetoken");
  c->Name = onvif_strdup(soap, "vename");
  c->UseCount = 1;
  c->Encoding = tt__VideoEncoding__H264;
  c->Resolution = onvif_new<struct tt__VideoResolution>(soap);
  c->Resolution->Width = w;
  c->Resolution->Height = h;
  c->RateControl = onvif_new<struct tt__VideoRateControl>(soap);
  c->RateControl->FrameRateLimit = 30;
  c->H264 = onvif_new<struct tt__H264Configuration>(soap);
  c->H264->H264Profile = tt__H264Profile__High;
  switch (a) {
    case VideoAnswer::InProfile:
      c->Quality = 10;
      c->RateControl->EncodingInterval = 100;
      c->RateControl->BitrateLimit = 15000;
      c->H264->GovLength = 60;
      c->Multicast = multicast(soap);
      c->SessionTimeout = 5000;
      break;
    case VideoAnswer::List:
      c->Quality = 100;
      c->RateControl->EncodingInterval = 100;
      c->RateControl->BitrateLimit = 5000;
      c->H264->GovLength = 30;
      c->Multicast = multicast(soap);
      break;
    case VideoAnswer::Single:
      c->Quality = 50;
      c->RateControl->EncodingInterval = 1;
      c->RateControl->BitrateLimit = 2048;
      c->H264->GovLength = 30;
      c->Multicast = multicast(soap);
      break;
  }
  return c;
}

// Takes no device state: every value is fixed. GetAudioSourceConfiguration and the profiles with
// audio give the same answer through it.
struct tt__AudioSourceConfiguration* audio_source_config(struct soap* soap) {
  auto* c = onvif_new<struct tt__AudioSourceConfiguration>(soap);
  c->token = onvif_strdup(soap, "astoken");
  c->Name = onvif_strdup(soap, "asname");
  c->UseCount = 1;
  // Must equal the token that GetAudioSources reports, since it is the link between the
  // configuration and the source.
  c->SourceToken = onvif_strdup(soap, "asstoken");
  return c;
}

struct tt__AudioEncoderConfiguration* audio_encoder_config(struct soap* soap, const MediaState& st, bool in_profile) {
  auto* c = onvif_new<struct tt__AudioEncoderConfiguration>(soap);
  c->token = onvif_strdup(soap, "aetoken");
  c->Name = onvif_strdup(soap, "aename");
  c->UseCount = 0;
  c->Encoding = tt__AudioEncoding__AAC;
  c->Bitrate = st.bitrate;
  c->SampleRate = st.samplerate / 1000;
  c->Multicast = multicast(soap);
  c->SessionTimeout = in_profile ? 5 : 5000;
  return c;
}

// w and h go to the encoder configuration alone; the source configuration takes its size from st.
void __set_video_at_profile(struct soap* soap, struct tt__Profile* p, const MediaState& st, int w, int h) {
  p->VideoSourceConfiguration = video_source_config(soap, st);
  p->VideoEncoderConfiguration = video_encoder_config(soap, VideoAnswer::InProfile, w, h);
}

void __set_audio_at_profile(struct soap* soap, struct tt__Profile* p, const MediaState& st) {
  p->AudioSourceConfiguration = audio_source_config(soap);
  p->AudioEncoderConfiguration = audio_encoder_config(soap, st, true);
}

// Fills a profile the caller has allocated. The name doubles as the stem of the token, so it also
// decides how a later request is matched to a stream.
void _setProfile(struct soap* soap, struct tt__Profile* p, const char* name, const MediaState& st, int w, int h,
                 bool with_audio) {
  p->Name = onvif_strdup(soap, name);
  // "subStream" gives the token "subStream-vptoken". is_substream_token recognises it by its first
  // nine characters, so a renamed sub-stream needs a change there as well.
  p->token = onvif_printf(soap, "%s-vptoken", name);
  // fixed is an optional attribute held by pointer: a pointer to false writes the attribute with
  // the value false, while a null pointer would leave it out.
  p->fixed = onvif_bool(soap, false);
  __set_video_at_profile(soap, p, st, w, h);
  // Without audio the two audio pointers are not touched here; they stand for optional elements of
  // the profile.
  if (with_audio) __set_audio_at_profile(soap, p, st);
}

// Compares just the nine letters of "subStream", so both the bare name and "subStream-vptoken"
// match. A null token gives false, and so does any other text, which sends the request to the main
// stream.
bool is_substream_token(const char* token) { return token && strncmp(token, "subStream", 9) == 0; }
}  // namespace

int __trt__GetProfiles(struct soap* soap, struct _trt__GetProfiles*, struct _trt__GetProfilesResponse* r) {
  printf("__trt__GetProfiles\n");
  MediaState st = refreshed_state();
  int n = st.substream ? 2 : 1;
  // The profiles lie in one contiguous block, as gSOAP expects for a counted array, so p[1] exists
  // only when n is 2.
  auto* p = onvif_new<struct tt__Profile>(soap, n);
  _setProfile(soap, &p[0], "mainStream", st, st.vwidth, st.vheight, st.haveaudio != 0);
  // The sub-stream is described without audio even when the encoder has it.
  if (n == 2) _setProfile(soap, &p[1], "subStream", st, st.subwidth, st.subheight, false);
  r->__sizeProfiles = n;
  r->Profiles = p;
  return SOAP_OK;
}

int __trt__GetProfile(struct soap* soap, struct _trt__GetProfile* rq, struct _trt__GetProfileResponse* r) {
  const char* token = rq ? rq->ProfileToken : nullptr;
  // The token is an optional element and may be null, which %s must not be given, so an empty
  // string is printed in its place.
  printf("__trt__GetProfile:ProfileToken=%s \n", token ? token : "");
  MediaState st = refreshed_state();
  auto* p = onvif_new<struct tt__Profile>(soap);
  // An unknown or absent token is answered with the main profile instead of a fault.
  if (is_substream_token(token))
    _setProfile(soap, p, "subStream", st, st.subwidth, st.subheight, false);
  else
    _setProfile(soap, p, "mainStream", st, st.vwidth, st.vheight, st.haveaudio != 0);
  r->Profile = p;
  return SOAP_OK;
}

int __trt__GetStreamUri(struct soap* soap, struct _trt__GetStreamUri* rq, struct _trt__GetStreamUriResponse* r) {
  const char* token = rq ? rq->ProfileToken : nullptr;
  // Holds the URI beyond the locked block, so that logging and building the answer happen after
  // the mutex is released. snprintf cuts a longer URI at 1023 characters and still terminates it.
  char uri[1024];
  {
    Lock lk(devstate_mutex);
    // Runs under the lock and before deviceinfo.suburl is read, so the choice below works on
    // refreshed values.
    soap_refresh_uri();
    if (token) printf("__trt__GetStreamUri:ProfileToken=%s \n", token);
    if (is_substream_token(token)) {
      // Without a sub-stream URL from the encoder yet, the fallback main URI
      // with the sub-stream query (never an empty URI).
      if (deviceinfo.suburl[0])
        snprintf(uri, sizeof uri, "%s", deviceinfo.suburl);
      else
        snprintf(uri, sizeof uri, "%s?substream=1", STREAMURI);
    } else {
      // The URI is passed as an argument and not as the format, so a percent sign in it is copied
      // unchanged.
      snprintf(uri, sizeof uri, "%s", STREAMURI);
    }
  }
  printf("__trt__GetStreamUri:[%s]\n", uri);
  auto* m = onvif_new<struct tt__MediaUri>(soap);
  m->Uri = onvif_strdup(soap, uri);
  m->InvalidAfterConnect = false;
  m->InvalidAfterReboot = false;
  // Also in milliseconds, so two seconds.
  m->Timeout = 2000;
  r->MediaUri = m;
  return SOAP_OK;
}

// Apart from the resolution, which follows the device state, the answer is made of constants.
int __trt__GetVideoSources(struct soap* soap, struct _trt__GetVideoSources*, struct _trt__GetVideoSourcesResponse* r) {
  MediaState st = refreshed_state();
  auto* v = onvif_new<struct tt__VideoSource>(soap);
  v->token = onvif_strdup(soap, "vsstoken");
  v->Framerate = 30;
  v->Resolution = onvif_new<struct tt__VideoResolution>(soap);
  v->Resolution->Width = st.vwidth;
  v->Resolution->Height = st.vheight;
  auto* im = onvif_new<struct tt__ImagingSettings>(soap);
  im->BacklightCompensation = onvif_new<struct tt__BacklightCompensation>(soap);
  im->BacklightCompensation->Mode = tt__BacklightCompensationMode__OFF;
  im->BacklightCompensation->Level = 20;
  im->Brightness = onvif_float(soap, 128);
  im->ColorSaturation = onvif_float(soap, 128);
  im->Contrast = onvif_float(soap, 128);
  // The filter mode is an optional enum, so it needs storage of its own to point to; the modes of
  // the neighbouring structs are required and held by value.
  im->IrCutFilter = onvif_new<enum tt__IrCutFilterMode>(soap);
  *im->IrCutFilter = tt__IrCutFilterMode__ON;
  im->Sharpness = onvif_float(soap, 128);
  im->WideDynamicRange = onvif_new<struct tt__WideDynamicRange>(soap);
  im->WideDynamicRange->Mode = tt__WideDynamicMode__OFF;
  im->WideDynamicRange->Level = 20;
  im->WhiteBalance = onvif_new<struct tt__WhiteBalance>(soap);
  im->WhiteBalance->Mode = tt__WhiteBalanceMode__AUTO;
  v->Imaging = im;
  r->__sizeVideoSources = 1;
  r->VideoSources = v;
  return SOAP_OK;
}

int __trt__GetVideoSourceConfiguration(struct soap* soap, struct _trt__GetVideoSourceConfiguration*,
                                       struct _trt__GetVideoSourceConfigurationResponse* r) {
  printf("__trt__GetVideoSourceConfiguration\n");
  // The temporary state lives until the call has returned, which is long enough because
  // video_source_config copies the numbers out of it.
  r->Configuration = video_source_config(soap, refreshed_state());
  return SOAP_OK;
}

int __trt__GetVideoSourceConfigurations(struct soap* soap, struct _trt__GetVideoSourceConfigurations*,
                                        struct _trt__GetVideoSourceConfigurationsResponse* r) {
  printf("__trt__GetVideoSourceConfigurations\n");
  // A list answer with one item: the pointer to the single object serves as an array of length
  // one.
  r->__sizeConfigurations = 1;
  r->Configurations = video_source_config(soap, refreshed_state());
  return SOAP_OK;
}

int __trt__GetVideoEncoderConfiguration(struct soap* soap, struct _trt__GetVideoEncoderConfiguration*,
                                        struct _trt__GetVideoEncoderConfigurationResponse* r) {
  printf("__trt__GetVideoEncoderConfiguration\n");
  MediaState st = refreshed_state();
  // Describes the main stream; the request is not read, so a token in it has no influence.
  r->Configuration = video_encoder_config(soap, VideoAnswer::Single, st.vwidth, st.vheight);
  return SOAP_OK;
}

int __trt__GetVideoEncoderConfigurations(struct soap* soap, struct _trt__GetVideoEncoderConfigurations*,
                                         struct _trt__GetVideoEncoderConfigurationsResponse* r) {
  printf("__trt__GetVideoEncoderConfigurations\n");
  MediaState st = refreshed_state();
  r->__sizeConfigurations = 1;
  r->Configurations = video_encoder_config(soap, VideoAnswer::List, st.vwidth, st.vheight);
  return SOAP_OK;
}

// Both ends are stored unchecked; they are the limits announced to clients, and nothing here
// enforces them.
static struct tt__IntRange* range(struct soap* soap, int min, int max) {
  auto* r = onvif_new<struct tt__IntRange>(soap);
  r->Min = min;
  r->Max = max;
  return r;
}

int __trt__GetVideoEncoderConfigurationOptions(struct soap* soap, struct _trt__GetVideoEncoderConfigurationOptions*,
                                               struct _trt__GetVideoEncoderConfigurationOptionsResponse* r) {
  printf("__trt__GetVideoEncoderConfigurationOptions\n");
  auto* o = onvif_new<struct tt__VideoEncoderConfigurationOptions>(soap);
  o->QualityRange = range(soap, 1, 100);
  auto* h = onvif_new<struct tt__H264Options>(soap);
  h->__sizeResolutionsAvailable = 15;
  h->ResolutionsAvailable = onvif_new<struct tt__VideoResolution>(soap, 15);
  // Copies field by field because Size holds shorts and tt__VideoResolution holds ints.
  for (int i = 0; i < 15; i++) {
    h->ResolutionsAvailable[i].Width = resolutions[i].w;
    h->ResolutionsAvailable[i].Height = resolutions[i].h;
  }
  h->GovLengthRange = range(soap, 1, 300);
  h->FrameRateRange = range(soap, 1, 60);
  h->EncodingIntervalRange = range(soap, 1, 300);
  h->__sizeH264ProfilesSupported = 3;
  // Three values are allocated, announced and assigned, so adding a profile means changing all
  // three places.
  h->H264ProfilesSupported = onvif_new<enum tt__H264Profile>(soap, 3);
  h->H264ProfilesSupported[0] = tt__H264Profile__Baseline;
  h->H264ProfilesSupported[1] = tt__H264Profile__Main;
  h->H264ProfilesSupported[2] = tt__H264Profile__High;
  o->H264 = h;
  r->Options = o;
  return SOAP_OK;
}

int __trt__GetAudioSources(struct soap* soap, struct _trt__GetAudioSources*, struct _trt__GetAudioSourcesResponse* r) {
  printf("__trt__GetAudioSources\n");
  r->__sizeAudioSources = 1;
  r->AudioSources = onvif_new<struct tt__AudioSource>(soap);
  r->AudioSources->token = onvif_strdup(soap, "asstoken");
  r->AudioSources->Channels = 2;
  return SOAP_OK;
}

int __trt__GetAudioSourceConfiguration(struct soap* soap, struct _trt__GetAudioSourceConfiguration*,
                                       struct _trt__GetAudioSourceConfigurationResponse* r) {
  printf("__trt__GetAudioSourceConfiguration\n");
  // This handler does not look at haveaudio, so the configuration is described even when the
  // profiles leave audio out.
  r->Configuration = audio_source_config(soap);
  return SOAP_OK;
}

int __trt__GetAudioEncoderConfiguration(struct soap* soap, struct _trt__GetAudioEncoderConfiguration*,
                                        struct _trt__GetAudioEncoderConfigurationResponse* r) {
  printf("__trt__GetAudioEncoderConfiguration\n");
  r->Configuration = audio_encoder_config(soap, refreshed_state(), false);
  return SOAP_OK;
}

int __trt__GetAudioEncoderConfigurations(struct soap* soap, struct _trt__GetAudioEncoderConfigurations*,
                                         struct _trt__GetAudioEncoderConfigurationsResponse* r) {
  printf("__trt__GetAudioEncoderConfigurations\n");
  r->__sizeConfigurations = 1;
  r->Configurations = audio_encoder_config(soap, refreshed_state(), false);
  return SOAP_OK;
}

// The numbers are copied into a block of their own, because the array behind an initializer_list
// ends with the calling expression, while the answer is written after the handler has returned.
static struct tt__IntList* int_list(struct soap* soap, std::initializer_list<int> v) {
  auto* l = onvif_new<struct tt__IntList>(soap);
  // Set before the allocation, which uses it as its length; {16, 32, 64, 128} gives 4.
  l->__sizeItems = static_cast<int>(v.size());
  l->Items = onvif_new<int>(soap, l->__sizeItems);
  int i = 0;
  for (int x : v) l->Items[i++] = x;
  return l;
}

int __trt__GetAudioEncoderConfigurationOptions(struct soap* soap, struct _trt__GetAudioEncoderConfigurationOptions*,
                                               struct _trt__GetAudioEncoderConfigurationOptionsResponse* r) {
  printf("__trt__GetAudioEncoderConfigurationOptions\n");
  auto* o = onvif_new<struct tt__AudioEncoderConfigurationOptions>(soap);
  o->__sizeOptions = 1;
  o->Options = onvif_new<struct tt__AudioEncoderConfigurationOption>(soap);
  o->Options->Encoding = tt__AudioEncoding__AAC;
  o->Options->BitrateList = int_list(soap, {16, 32, 64, 128});
  // Kilohertz, the same unit audio_encoder_config produces from the device's hertz.
  o->Options->SampleRateList = int_list(soap, {8, 16, 32, 44, 48});
  r->Options = o;
  return SOAP_OK;
}

// What GetCapabilities says of the media service.
int __trt__GetServiceCapabilities(struct soap* soap, struct _trt__GetServiceCapabilities*,
                                  struct _trt__GetServiceCapabilitiesResponse* r) {
  printf("__trt__GetServiceCapabilities\n");
  r->Capabilities = onvif_new<struct trt__Capabilities>(soap);
  r->Capabilities->ProfileCapabilities = onvif_new<struct trt__ProfileCapabilities>(soap);
  r->Capabilities->ProfileCapabilities->MaximumNumberOfProfiles = onvif_int(soap, 1);
  auto* s = onvif_new<struct trt__StreamingCapabilities>(soap);
  s->RTPMulticast = onvif_bool(soap, false);
  s->RTP_USCORETCP = onvif_bool(soap, true);
  s->RTP_USCORERTSP_USCORETCP = onvif_bool(soap, true);
  r->Capabilities->StreamingCapabilities = s;
  return SOAP_OK;
}

// The encoder's settings are not changed through this service: the request
// is refused rather than answered with a success that changed nothing.
int __trt__SetVideoEncoderConfiguration(struct soap* soap, struct _trt__SetVideoEncoderConfiguration*,
                                        struct _trt__SetVideoEncoderConfigurationResponse*) {
  printf("__trt__SetVideoEncoderConfiguration\n");
  return onvif_action_not_supported(soap);
}

// Refused in the same way as the video setter. The result of onvif_action_not_supported is
// returned, so that gSOAP learns the outcome from it.
int __trt__SetAudioEncoderConfiguration(struct soap* soap, struct _trt__SetAudioEncoderConfiguration*,
                                        struct _trt__SetAudioEncoderConfigurationResponse*) {
  printf("__trt__SetAudioEncoderConfiguration\n");
  return onvif_action_not_supported(soap);
}
