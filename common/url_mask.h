// Masks the secrets of a stream URL for log lines: the password of a
// "user:password@" part and, for rtmp URLs, the stream key (the path after
// the application name). "rtmp://10.0.0.2/live/abc123" -> "rtmp://10.0.0.2/live/****".
#pragma once
#include <string>

std::string qel_mask_url(const char* url);
