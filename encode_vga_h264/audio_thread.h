// The audio thread's access to the video receiver's embedded-audio files
// (/proc/adv7441/audio on board type 1, /proc/gv7601/audio on board type 7):
// the first character selects the receiver's audio source ('1' the audio
// embedded in the video input, '0' the line input), the number from the
// third character on is the embedded audio's sample rate in Hz.
#pragma once
#include <sys/types.h>

// The embedded-audio sample rate; 0 when the file cannot be opened or holds
// fewer than 3 bytes; -1 for a board type without such a file.
int get_samplerate_from_video(int boardType);
// Writes the source character for fromVideo into the file; 0 or -1.
int modify_audio_proc(int boardType, int fromVideo);

// How the audio thread waits after a read that gave nothing (usleep); a test
// puts its own here to see the waits.
extern void (*audio_read_pause)(useconds_t us);
