// Input-standard measurement and frame pacing: which standard arrives at the
// input and whether it changed since the last measurement (through the
// capture driver's query, or the HDMI/DVI or VGA receiver's timing registers
// over I2C), and the capture loop's frame clock.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include "encode_vga_h264/dmai/capture.h"

// The capture device of the capture thread (defined there; none until it is
// created and again after it is deleted).
extern Capture_Handle hCapture;

// -1 cannot measure, 0 no signal, 1 signal present. Any pointer may be null;
// a negative i2cFd makes the call open /dev/i2c/0 for itself.
int detect_inputstd(int boardType, int curStd, int i2cFd, int* newStd, int* changed, int* is720p50);
// Looks the HDMI standard of a measured size and refresh class up by name;
// -1 without a lookup when a number is not positive or the pointer is null.
int gethdmistd(int width, int height, int hz, int* videoStd);
// One 8-bit register in one combined transfer: 0 (then a 10 ms pause), 1 the
// transfer failed, -1 /dev/i2c/0 could not be opened.
int getI2cRegister(int fd, int addr, int reg, uint8_t* val);
// The refresh class (50, 60, 70, 75, 85, or 0) of a measured frequency.
int hdmi_refresh_class(float f);
// Sleeps until the frame due in *rec and moves it on by one period (us).
int capture_sync(struct timeval* rec, int64_t period);
