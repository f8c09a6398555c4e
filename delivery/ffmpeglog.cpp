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

namespace {
thread_local FfmpegLogHold *t_hold = nullptr;
} // namespace

void logFfmpegMessage(void *context, int level, const char *format, va_list arguments)
{
    // av_log_set_level still silences a caller that asked for quiet (the
    // encoder probe does, around encoders that are expected to fail); a
    // hold keeps its thread's errors whatever the level.
    if (level > AV_LOG_ERROR || (!t_hold && level > av_log_get_level()))
        return;
    char line[2048];
    int printPrefix = 1; // each call is a line of its own: no state across threads
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    if (t_hold) {
        t_hold->m_lines.append(redactSecrets(text));
        return;
    }
    qCWarning(lcFfmpeg).noquote() << redactSecrets(text);
}

FfmpegLogHold::FfmpegLogHold() : m_outer(t_hold)
{
    installFfmpegLogCallback();
    t_hold = this;
}

FfmpegLogHold::~FfmpegLogHold()
{
    t_hold = m_outer;
}

void installFfmpegLogCallback()
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(logFfmpegMessage); });
}
