// The identity EEPROM record reader over arbitrary EEPROM bytes, and the
// "SN=..;ID=..;" text of the control protocol's setunique command (which
// writes a record that must read back with the same serial).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qel_path.h"
#include "master/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string eeprom;
  if (eeprom.empty()) {
    char tmpl[] = "/tmp/qelfuzzidXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    setenv("QEL_ROOT", tmpl, 1);
    qel_root_reload();
    eeprom = qel_path(unique_eeprom_path(3));
    qel_mkdirs(eeprom.substr(0, eeprom.rfind('/')));
    qel_mkdirs(std::string(tmpl) + "/proc/qelvanta");
    FILE* v = fopen((std::string(tmpl) + "/proc/qelvanta/version").c_str(), "w");
    if (!v) abort();
    fputs("Version:2.6;Boardtype:3\n", v);
    fclose(v);
  }
  int sn = 0;
  uint8_t mac[6];
  char id[64];
  unique_info_parse(data, size, &sn, mac, sizeof mac, id, sizeof id);
  if (strnlen(id, sizeof id) == sizeof id) abort();

  std::string text(reinterpret_cast<const char*>(data), size);
  char value[32];
  __get_param(text.c_str(), "SN=", value, sizeof value);
  FILE* fp = fopen(eeprom.c_str(), "w");
  if (!fp) abort();
  fclose(fp);
  g_boardSN = 0;
  if (_set_uniquedata(text.c_str()) == 0) {
    int back = 0;
    if (get_unique_info(&back, mac, sizeof mac, id, sizeof id, 3) < 2 || back != g_boardSN) abort();
  }
  return 0;
}
