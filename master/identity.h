// The board's identity EEPROM (serial number, MAC address, board ID), read
// at start-up and written when a serial number is supplied; the MAC address
// derived from a serial number; and two small text helpers of the text
// commands: the value of a "key=" in a text, and the board's type name.
#pragma once
#include <cstddef>
#include <cstdint>

// The identity as known to the process: serial number (0 = none known) and
// board ID text. The ID holds the longest ID accepted (63 characters).
extern int32_t g_boardSN;
extern char g_boardID_str[64];

constexpr size_t UNIQUE_EEPROM_SIZE = 256;
constexpr int UNIQUE_ID_MAX = 63;
// Added to the serial number to make MAC address bytes 2 to 5.
constexpr uint32_t UNIQUE_MAC_OFFSET = 22361223u;

// sysfs file of the identity EEPROM for a board type (board path, before the
// root prefix).
const char* unique_eeprom_path(int boardtype);
// The MAC address of a serial number: the two vendor bytes (QEL_MAC_PREFIX,
// "xx:xx", default 02:51) and serial + UNIQUE_MAC_OFFSET, most significant
// byte first.
void unique_mac_from_sn(int32_t sn, uint8_t mac[6]);
// The 256-byte record for a serial number and an optional ID (null: none).
void unique_record_build(int32_t sn, const uint8_t mac[6], const char* id, uint8_t out[UNIQUE_EEPROM_SIZE]);
// Takes the fields of n bytes of an EEPROM image: 0 when it holds no record,
// else the number of fields taken. Null pointers (or maclen < 6, idlen 0)
// skip a field.
int unique_info_parse(const uint8_t* buf, size_t n, int* sn, uint8_t* mac, int maclen, char* id, int idlen);
// Reads the EEPROM: -1 when it cannot be opened, else as unique_info_parse.
int get_unique_info(int* sn, uint8_t* mac, int maclen, char* id, int idlen, int boardtype);

// Writes the record of "SN=<number>;" (and optionally "ID=<text>;") to the
// EEPROM. 0 written; 1 nothing to do (no or empty serial, or a request the
// known serial number does not allow); -1 an invalid serial number or an
// EEPROM file error.
int _set_uniquedata(const char* text);

// 1 when key occurs in text and its value (up to the next ';' or the end) is
// 1 to size-1 characters long: copied to dst and terminated. Else 0.
int __get_param(const char* text, const char* key, char* dst, int size);
// The board's type name from /proc/qelvanta/version ("...;Type info:QEL-%s",
// at most 15 characters) into name[16]: 0, or -1 when the file is missing.
int get_boardtypeinfo(char* name);
