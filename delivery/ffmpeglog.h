#pragma once

#include <cstdarg>

// FFmpeg's log output for the whole process, once a publisher exists: errors
// and worse become warning lines of our own log, passed through secret
// redaction (an RTMP URL carries the stream key, and FFmpeg names its URL in
// its errors); warnings and milder messages are dropped.

// The callback itself (the signature of av_log_set_callback). Any thread.
void logFfmpegMessage(void *context, int level, const char *format, va_list arguments);

// Installs logFfmpegMessage as FFmpeg's log callback, once per process; later
// calls do nothing. It is never removed. Thread-safe.
void installFfmpegLogCallback();
