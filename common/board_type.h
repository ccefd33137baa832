// Board type of the appliance, read from the board driver's version file or
// the firmware's version.ini. Codes: 1 HDMI (T420), 3 VGA/YPbPr (T410, the
// default), 5 HDMI variant, 7 SDI (T440), 9 DVI without audio (T450),
// 11 and 20 DM8107-based (T460).
#pragma once

enum {
  BOARD_HDMI = 1,
  BOARD_VGA = 3,
  BOARD_HDMI_V2 = 5,
  BOARD_SDI = 7,
  BOARD_DVI = 9,
  BOARD_DM8107 = 11,
  BOARD_DM8107_B = 20,
};

// Never returns 0; prints "boardtype error! " and returns 3 when unknown.
int get_boardtype(void);
