/*
 * Turns the text of configuration keys and word values into numbers. A linear scan of kKeys maps a
 * key to its ConfigKey, while the word functions test a value through config_word_match. Both
 * accept shortened words, so the order of entries and of tests decides what an ambiguous
 * abbreviation means.
 */
#include "common/config_keys.h"

#include <cstring>

#include "common/config_line.h"

namespace {
struct KeyName {
  const char* name;
  ConfigKey key;
};

// The first entry that begins with the key wins: "int" gives CFG_INTERFACE because interface
// stands before intraframeinterval. Moving or inserting entries can change what short keys mean.
const KeyName kKeys[] = {
    {"videostd", CFG_VIDEOSTD}, {"video_std", CFG_VIDEOSTD},
    {"soundinput", CFG_SOUNDINPUT}, {"sound_input", CFG_SOUNDINPUT},
    {"videoinput", CFG_VIDEOINPUT}, {"video_input", CFG_VIDEOINPUT},
    {"speechfile", CFG_SPEECHFILE}, {"speech_file", CFG_SPEECHFILE},
    {"videofile", CFG_VIDEOFILE}, {"video_file", CFG_VIDEOFILE},
    {"audiofile", CFG_AUDIOFILE}, {"audio_file", CFG_AUDIOFILE},
    {"imagewidth", CFG_IMAGEWIDTH}, {"image_width", CFG_IMAGEWIDTH},
    {"imageheight", CFG_IMAGEHEIGHT}, {"image_height", CFG_IMAGEHEIGHT},
    {"videobitrate", CFG_VIDEOBITRATE}, {"video_bit_rate", CFG_VIDEOBITRATE},
    {"videocbr", CFG_VIDEOCBR}, {"video_cbr", CFG_VIDEOCBR},
    {"keyboard", CFG_KEYBOARD}, {"time", CFG_TIME}, {"osd", CFG_OSD}, {"interface", CFG_INTERFACE},
    {"network", CFG_NETWORK},
    {"ip", CFG_IP}, {"ipaddr", CFG_IP},
    {"port", CFG_PORT},
    {"videoframerate", CFG_FRAMERATE}, {"video_frame_rate", CFG_FRAMERATE},
    {"intraframeinterval", CFG_INTRA}, {"intra_frame_interval", CFG_INTRA},
    {"videoenable", CFG_VIDEOENABLE}, {"video_enable", CFG_VIDEOENABLE}, {"videocompress", CFG_VIDEOENABLE},
    {"video_compress", CFG_VIDEOENABLE}, {"video", CFG_VIDEOENABLE},
    {"audioenable", CFG_AUDIOENABLE}, {"audio_enable", CFG_AUDIOENABLE}, {"audiocompress", CFG_AUDIOENABLE},
    {"audio_compress", CFG_AUDIOENABLE}, {"audio", CFG_AUDIOENABLE},
    {"audiosamplerate", CFG_SAMPLERATE}, {"audio_samplerate", CFG_SAMPLERATE},
    {"audiobitrate", CFG_AUDIOBITRATE}, {"audio_bit_rate", CFG_AUDIOBITRATE},
    {"lum", CFG_LUM}, {"volume", CFG_VOLUME}, {"url", CFG_URL},
    {"bluescreen", CFG_BLUESCREEN}, {"bluescreen_mode", CFG_BLUESCREEN},
    {"ethernet", CFG_ETHERNET}, {"edidlock", CFG_EDIDLOCK}, {"captureauto", CFG_CAPTUREAUTO},
};
}  // namespace

ConfigKey config_key_lookup(const char* key, int keylen) {
  // A length of 0 would match the first entry, as strncmp over no characters returns 0.
  if (keylen <= 0) return CFG_NONE;
  // key needs no terminator, only keylen readable characters; a key longer than the name cannot
  // match it.
  for (const KeyName& k : kKeys)
    if (static_cast<size_t>(keylen) <= strlen(k.name) && strncmp(key, k.name, keylen) == 0) return k.key;
  return CFG_NONE;
}

int config_enable_word(const char* value) {
  // A beginning such as "dis" also gives 0, and so does an empty value.
  return config_word_match(value, "disable") || config_word_match(value, "0") ? 0 : 1;
}

int config_audio_word(const char* value) {
  // Tested before the g711 words so that an empty value, which matches every word, gives 0 and not
  // 2.
  if (config_word_match(value, "0") || config_word_match(value, "disable")) return 0;
  if (config_word_match(value, "g711") || config_word_match(value, "g.711")) return 2;
  return 1;
}

int config_sendtype_index(const char* value) {
  static const char* const words[] = {"udp", "tcp", "c1", "rtsp", "rtmp", "http", "onvif", "vsip"};
  // The first match counts: "rt" gives 3 (rtsp), not 4, and an empty value gives 0. The bound 8
  // has to follow the length of words.
  for (int i = 0; i < 8; i++)
    if (config_word_match(value, words[i])) return i;
  return -1;
}
