// Input-standard detection (placeholder until the capture hardware lands).
#pragma once

int detect_inputstd(int boardType, int videoStd, int fd, int* newStd, int* changed, int* is720p50);
