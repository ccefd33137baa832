// The codec engine's configuration: which codec serves which file kind.
#pragma once

struct Codec {
  const char* codecName;     // the engine's name of the codec
  const char* const* fileExtensions;  // null-terminated list
};

extern const Codec engine_codecs[];

// The record whose extension list holds ext; the last such record wins.
const Codec* getCodec(const char* ext, const Codec* table);
