#pragma once

#include <QStringList>

#include <cstdarg>

// FFmpeg's log output for the whole process, once a publisher or an encoder
// exists: errors
// and worse become warning lines of our own log, passed through secret
// redaction (an RTMP URL carries the stream key, and FFmpeg names its URL in
// its errors); warnings and milder messages are dropped.

// The callback itself (the signature of av_log_set_callback). Any thread.
void logFfmpegMessage(void *context, int level, const char *format, va_list arguments);

// Installs logFfmpegMessage as FFmpeg's log callback, once per process; later
// calls do nothing. It is never removed. Thread-safe.
void installFfmpegLogCallback();

// While one lives on a thread, the FFmpeg errors of that thread are kept in
// it rather than logged: for a trial whose failure the caller reports once,
// in its own words (a hardware encoder that cannot open on this machine
// would otherwise repeat its errors at every start). Installs the callback.
// Holds nest; the innermost keeps the lines.
class FfmpegLogHold
{
public:
    FfmpegLogHold();
    ~FfmpegLogHold();
    FfmpegLogHold(const FfmpegLogHold &) = delete;
    FfmpegLogHold &operator=(const FfmpegLogHold &) = delete;

    // The held lines, each with FFmpeg's "[name @ address]" prefix.
    QStringList lines() const { return m_lines; }

private:
    friend void logFfmpegMessage(void *, int, const char *, va_list);
    FfmpegLogHold *m_outer;
    QStringList m_lines;
};
