// The video input's EDID EEPROM (256 bytes at I2C address 0x50): reading it
// (and the EDID of the monitor on the loop-through output), writing one of
// the built-in images, with the GPIO lines that route and unprotect the
// EEPROM, one lock around each whole operation; and the built-in images.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t EDID_SIZE = 256;

// Built-in images: a 128-byte EDID base block, then a CEA-861 extension
// (HDMI) or zero bytes. edid_null is 256 zero bytes.
extern const uint8_t (&edid_vga_1024x768)[EDID_SIZE];
extern const uint8_t (&edid_vga_1920x1200)[EDID_SIZE];
extern const uint8_t (&edid_vga_1920x1080)[EDID_SIZE];
extern const uint8_t (&edid_dvi_1920x1200)[EDID_SIZE];
extern const uint8_t (&edid_dvi_1024x768)[EDID_SIZE];
extern const uint8_t (&edid_dvi_720p)[EDID_SIZE];
extern const uint8_t (&edid_dvi_1280x960)[EDID_SIZE];
extern const uint8_t (&edid_dvi_1680x1050)[EDID_SIZE];
extern const uint8_t (&edid_dvi_1920x1080)[EDID_SIZE];
extern const uint8_t (&edid_dvi_1920x1200_L)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_1920x1200)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_1024x768)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_720p)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_1280x960)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_1680x1050)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_1920x1080)[EDID_SIZE];
extern const uint8_t (&edid_hdmi_1920x1200_L)[EDID_SIZE];
extern const uint8_t edid_null[EDID_SIZE];

// The images by name ("edid_vga_1024x768", ...); null when unknown.
const uint8_t* edid_image(const char* name);
// Names of all images, ending with a null entry.
extern const char* const edid_image_names[];

// 0 when the EEPROM was read and begins with the EDID header; -1 GPIO device
// not opened; -2 I2C device not opened; -3 a byte read failed; -4 sysfs file
// not opened; -5 sysfs read failed (or short); -6 read, but no EDID header.
// With copy set and dst given, the bytes read are copied before the check.
int getEdid(int boardtype, uint8_t* dst, int copy);
// The downstream monitor's EDID: 0; -1 I2C device not opened; -2 a byte read
// failed; -3 (DM365) GPIO device not opened.
int getEdidFromPeriph(int boardtype, uint8_t* dst, int copy);
// Writes 256 bytes (the image, or the file src when fromfile is set): 0;
// -1 sysfs file not opened; -2 source not opened; -3 source not read; -4, -6
// I2C device not opened (file, image); -5, -7 write failed (file, image: on
// I2C, a byte that failed; the rest is still written); -8 GPIO device not
// opened.
int setEdid(int boardtype, int unused, const uint8_t* image, const char* src, int fromfile);
