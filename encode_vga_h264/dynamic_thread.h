// The encoder's register service on TCP 8068: a maintenance tool reads and
// writes the video receiver's registers (I2C or SPI, through the capture
// driver), reads and sets the capture window (kept per standard in
// capturedim.cfg) and reads and sets the custom input timing (customstd.cfg,
// after which the encoder ends so that the supervisor starts it again).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/regsvc_records.h"
#include "encode_vga_h264/capture_window.h"
#include "encode_vga_h264/custom_timing.h"
#include "encode_vga_h264/dmai/capture.h"

// What handling one request asks of the service loop.
enum { DYNAMIC_GO_ON = 0, DYNAMIC_END = 1 };

// Handles one request of len bytes in buf (at most DYNAMIC_BUF_SIZE) on the
// connection connfd (replies go there), using the capture device hCap (none
// is allowed). Returns DYNAMIC_END when the encoder must end.
int dynamic_handle(int connfd, const uint8_t* buf, int len, int boardType, Capture_Handle hCap);
