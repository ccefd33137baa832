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

// What the board's version files say: /proc/qelvanta/version
// ("Version:%d.%d;Boardtype:%d;...") when it exists, else the keys
// Boardtype, KernelVersion_Major and KernelVersion_Minor of /root/version.ini;
// AppBaseVersion_Major and _Minor always from /root/version.ini. Missing
// values are 0, as are values outside their field's range.
struct board_version {
  int boardtype;
  short kernel_major, kernel_minor;
  unsigned char appbase_major, appbase_minor;
};
void read_board_version(board_version* v);
// Never returns 0; prints "boardtype error! " and returns 3 when unknown.
int get_boardtype(void);
