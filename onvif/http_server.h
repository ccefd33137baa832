// The HTTP side of onvif_server: up to kOnvifHttpWorkers connections are
// served side by side, each by a worker thread with a gSOAP context of its
// own; further connections wait in the listen queue until a worker is free.
// A request must be complete within kOnvifRequestDeadlineS of its accept,
// and no single read waits longer than kOnvifReadTimeoutS.
#pragma once
#include "stdsoap2.h"

inline constexpr int kOnvifHttpWorkers = 8;
inline constexpr int kOnvifRequestDeadlineS = 10;
inline constexpr int kOnvifReadTimeoutS = 10;
inline constexpr int kOnvifSendTimeoutS = 10;

// Serves the context's bound socket; returns when an accept fails in a way
// that leaves the listening socket unusable.
void onvif_http_serve(struct soap* listener);
