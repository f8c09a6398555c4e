#include "delivery/ffmpeglog.h"

#include "core/logcategories.h"
#include "core/secrets.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QDebug>
#include <QString>
#include <QtGlobal>

#include <mutex>

void logFfmpegMessage(void *context, int level, const char *format, va_list arguments)
{
    // av_log_set_level still silences a caller that asked for quiet (the
    // encoder probe does, around encoders that are expected to fail).
    if (level > AV_LOG_ERROR || level > av_log_get_level())
        return;
    char line[2048];
    int printPrefix = 1; // each call is a line of its own: no state across threads
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    qCWarning(lcFfmpeg).noquote() << redactSecrets(text);
}

void installFfmpegLogCallback()
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(logFfmpegMessage); });
}
