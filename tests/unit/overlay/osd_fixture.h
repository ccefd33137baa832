// Shared pieces of the overlay tests: a temporary board root with the
// configuration folder, font lines and osd.config images.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/osd_config.h"
#include "common/qel_path.h"
#include "support/temp_dir.h"

class OsdRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = std::make_unique<qeltest::BoardRoot>("qel_osd");
    root_ = board_->path();
    std::filesystem::create_directories(root_ + "/mnt/apps/configFile");
  }
  void TearDown() override { board_.reset(); }
  std::string cfgPath(const char* name) const { return root_ + "/mnt/apps/configFile/" + name; }
  void writeFile(const char* name, const std::string& bytes) const {
    std::ofstream(cfgPath(name), std::ios::binary) << bytes;
  }
  void writeFont(const std::vector<std::string>& lines) const {
    std::string s;
    for (auto& l : lines) s += l;
    writeFile("unicode.font", s);
  }
  void writeConfig(const OSD_Config& cfg, size_t len = OSD_CONFIG_SIZE) const {
    uint8_t img[OSD_CONFIG_SIZE];
    osd_config_encode(cfg, img);
    writeFile("osd.config", std::string(reinterpret_cast<char*>(img), len));
  }

  std::unique_ptr<qeltest::BoardRoot> board_;
  std::string root_;
};

// One unicode.font line with the given bytes (16 for codes up to 0xFF, 32 above).
inline std::string fontLine(unsigned code, const std::vector<uint8_t>& bytes) {
  std::string s = "value=";
  char b[16];
  snprintf(b, sizeof b, "%x", code);
  s += b;
  s += "\tdata={";
  for (size_t i = 0; i < bytes.size(); i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    s += b;
  }
  return s + "}\n";
}
// A glyph whose every pixel is set.
inline std::string solidLine(unsigned code) {
  return fontLine(code, std::vector<uint8_t>(code <= 0xFF ? 16 : 32, 0xFF));
}

inline void setText(OSD_Region& r, const std::u16string& t, int len = -1) {
  for (int i = 0; i < OSD_TEXT_MAX; i++) r.text[i] = i < int(t.size()) ? t[i] : 0;
  r.text_len = len < 0 ? int(t.size()) : len;
}
