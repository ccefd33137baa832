// Masks the secrets of a stream URL for log lines: the password of a
// "user:password@" part, any query ("?..."), and, for rtmp URLs, the stream
// key (the path after the application name).
// "rtmp://10.0.0.2/live/abc123" -> "rtmp://10.0.0.2/live/****".
#pragma once
#include <string>
#include <utility>
#include <vector>

std::string qel_mask_url(const char* url);

// The secret parts of a URL as (offset, length) spans in order, the ones
// qel_mask_url replaces by "****".
std::vector<std::pair<size_t, size_t>> qel_url_secret_spans(const char* url);
