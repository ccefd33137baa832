// The custom input timing of the custom standards (39, 105, 154), kept in
// customstd.cfg as one 36-byte capture_customer_param. The register service
// saves it; the capture thread hands it to the driver when it starts.
#pragma once
#include "common/regsvc_records.h"
#include "encode_vga_h264/dmai/capture.h"

#define CUSTOMSTD_CFG_PATH "/mnt/apps/configFile/customstd.cfg"
#define QEL_CUSTOMSTD_CFG CUSTOMSTD_CFG_PATH

// The custom kind of a standard: 39, 105 or 154 as given, 39 for any other.
int capture_custom_kind(int videoStd);
// Loads customstd.cfg (or the default 1024x768 timing when it is missing,
// short or refused) into the driver. 0, or -1 when the default was used.
int set_customstd(void);

// Reads customstd.cfg: 0 when it holds a whole record whose values the
// capture side can take (a picture size within the capture port's limits,
// which sizes the capture buffers, and a frame rate of 1 .. 32767, which the
// driver takes as 16 bits), else -1 with *cparam untouched.
int customstd_load(capture_customer_param* cparam);
bool customstd_valid(const capture_customer_param* cparam);
// Writes the 36 bytes to customstd.cfg through a temporary file; 0 or -1.
int customstd_save(const capture_customer_param* cparam);
