// The keys of the main configuration file qelcfgEnc.system2 in comparison
// order, with their aliases. The encoder and the supervisor read the file
// with this one table; the last three keys are the supervisor's own (the
// encoder ignores them).
#pragma once

enum ConfigKey {
  CFG_NONE = 0,
  CFG_VIDEOSTD, CFG_SOUNDINPUT, CFG_VIDEOINPUT, CFG_SPEECHFILE, CFG_VIDEOFILE, CFG_AUDIOFILE,
  CFG_IMAGEWIDTH, CFG_IMAGEHEIGHT, CFG_VIDEOBITRATE, CFG_VIDEOCBR, CFG_KEYBOARD, CFG_TIME, CFG_OSD,
  CFG_INTERFACE, CFG_NETWORK, CFG_IP, CFG_PORT, CFG_FRAMERATE, CFG_INTRA, CFG_VIDEOENABLE,
  CFG_AUDIOENABLE, CFG_SAMPLERATE, CFG_AUDIOBITRATE, CFG_LUM, CFG_VOLUME, CFG_URL, CFG_BLUESCREEN,
  CFG_ETHERNET, CFG_EDIDLOCK, CFG_CAPTUREAUTO,
};

// The first key whose name (or alias) the given key equals or begins, over
// the key's own length; CFG_NONE when none matches.
ConfigKey config_key_lookup(const char* key, int keylen);

// The word values, compared as config_word_match does (value in lower case).
// "disable" or "0": 0; anything else: 1 (video_cbr, the enables, ethernet).
int config_enable_word(const char* value);
// Audio mode: "0" or "disable" 0; "g711" or "g.711" 2 (G.711); else 1.
int config_audio_word(const char* value);
// Send type: the index of the first of the words udp, tcp, c1, rtsp, rtmp,
// http, onvif, vsip that the value matches, or -1 (each process numbers
// them its own way).
int config_sendtype_index(const char* value);
