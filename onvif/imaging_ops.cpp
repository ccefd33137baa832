// The imaging (timg) and events (tev) operations: constants; none reads its
// request or changes anything.
#include <stdio.h>

#include "onvif/onvif_soap.h"

namespace {
// The bounds are stored as given, with no check that min lies below max; GetOptions passes 1 and
// 100 for all four controls.
struct tt__FloatRange* frange(struct soap* soap, float min, float max) {
  auto* r = onvif_new<struct tt__FloatRange>(soap);
  r->Min = min;
  r->Max = max;
  return r;
}
}  // namespace

int __timg__GetImagingSettings(struct soap* soap, struct _timg__GetImagingSettings*,
                               struct _timg__GetImagingSettingsResponse* r) {
  printf("__timg__GetImagingSettings\n");
  auto* s = onvif_new<struct tt__ImagingSettings20>(soap);
  // The four settings are optional elements held as float pointers, so onvif_float supplies an
  // address instead of a number. 50 lies inside the 1 to 100 range that GetOptions reports for the
  // same settings.
  s->Brightness = onvif_float(soap, 50);
  s->ColorSaturation = onvif_float(soap, 50);
  s->Contrast = onvif_float(soap, 50);
  s->Sharpness = onvif_float(soap, 50);
  r->ImagingSettings = s;
  return SOAP_OK;
}

int __timg__GetOptions(struct soap* soap, struct _timg__GetOptions*, struct _timg__GetOptionsResponse* r) {
  printf("__timg__GetOptions\n");
  auto* o = onvif_new<struct tt__ImagingOptions20>(soap);
  o->BacklightCompensation = onvif_new<struct tt__BacklightCompensationOptions20>(soap);
  // The count must match the block behind Mode: one enum is allocated, so one is announced, and
  // gSOAP reads that many when it writes the answer.
  o->BacklightCompensation->__sizeMode = 1;
  o->BacklightCompensation->Mode = onvif_new<enum tt__BacklightCompensationMode>(soap);
  *o->BacklightCompensation->Mode = tt__BacklightCompensationMode__OFF;
  o->Brightness = frange(soap, 1, 100);
  o->ColorSaturation = frange(soap, 1, 100);
  o->Contrast = frange(soap, 1, 100);
  o->Sharpness = frange(soap, 1, 100);
  o->__sizeIrCutFilterModes = 1;
  o->IrCutFilterModes = onvif_new<enum tt__IrCutFilterMode>(soap);
  *o->IrCutFilterModes = tt__IrCutFilterMode__AUTO;
  r->ImagingOptions = o;
  return SOAP_OK;
}

// No focus to move: move options without any kind of move.
int __timg__GetMoveOptions(struct soap* soap, struct _timg__GetMoveOptions*, struct _timg__GetMoveOptionsResponse* r) {
  printf("__timg__GetMoveOptions\n");
  r->MoveOptions = onvif_new<struct tt__MoveOptions20>(soap);
  return SOAP_OK;
}

int __tev__GetServiceCapabilities(struct soap* soap, struct _tev__GetServiceCapabilities*,
                                  struct _tev__GetServiceCapabilitiesResponse* r) {
  printf("__tev__GetServiceCapabilities\n");
  // Capabilities is a required element, so an object is attached although none of its optional
  // attributes is filled here.
  r->Capabilities = onvif_new<struct tev__Capabilities>(soap);
  return SOAP_OK;
}
