/*
 * Maps a file extension to the codec that serves it. getCodec walks the records up to the one with
 * a null name, and each extension list up to its null entry.
 */
#include "encode_vga_h264/codecs.h"

#include <cstring>

namespace {
const char* const kH264Ext[] = {".264", nullptr};
const char* const kAacExt[] = {".aac", nullptr};
const char* const kG711Ext[] = {".g711", nullptr};
}  // namespace

const Codec engine_codecs[] = {
    {"h264enc", kH264Ext},
    {"aacenc", kAacExt},
    {"g711enc", kG711Ext},
    {nullptr, nullptr},
};

const Codec* getCodec(const char* ext, const Codec* table) {
  const Codec* found = nullptr;
  for (const Codec* c = table; c && c->codecName; c++)
    for (const char* const* e = c->fileExtensions; e && *e; e++)
      if (strcmp(*e, ext) == 0) found = c;
  return found;
}
