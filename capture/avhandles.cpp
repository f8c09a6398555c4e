/*
 * Returns FFmpeg's error text for code, read from a zeroed 64-byte buffer.
 */
#include "capture/avhandles.h"

QString ffmpegErrorText(int code)
{
    char buf[64] = {};
    av_strerror(code, buf, sizeof buf);
    return QString::fromLatin1(buf);
}
