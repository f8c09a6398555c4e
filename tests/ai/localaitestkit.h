#pragma once

// Shared set-up of the local AI client tests: a LocalAi whose two built-in
// endpoints point at stand-ins, with short limits, and a log catcher.

#include "ai/localai.h"
#include "tests/aistandin.h"

#include <QMutex>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

#include <memory>

// Short probe limits keep a pass against dead servers short. A question's
// limits stay long: a reply that takes its time on a busy machine must not
// meet a time-out; the tests of those time-outs set short ones themselves.
inline LocalAi::Limits fastLimits()
{
    LocalAi::Limits limits;
    limits.probeTransferTimeoutMs = 400;
    limits.probeDeadlineMs = 1200;
    limits.chatTransferTimeoutMs = 20000;
    limits.chatDeadlineMs = 60000;
    limits.frameTimeoutMs = 300;
    return limits;
}

// Built on the stand-ins' addresses; the first pass is queued, so the caller
// can still change limits and endpoints before the event loop runs.
inline std::unique_ptr<LocalAi> makeLocalAi(const AiStandIn &ollama, const AiStandIn &lmStudio,
                                            const LocalAi::Limits &limits = fastLimits())
{
    auto ai = std::make_unique<LocalAi>();
    ai->setLimits(limits);
    if (!ai->setBuiltInEndpoints(ollama.url(), lmStudio.url()))
        qFatal("stand-in address refused");
    return ai;
}

// Waits for the end of the pass that is running (or queued) now.
inline bool waitForPass(LocalAi &ai, int timeoutMs = 5000)
{
    QSignalSpy models(&ai, &LocalAi::modelsChanged);
    return models.wait(timeoutMs);
}

inline QStringList modelNames(const LocalAi &ai)
{
    QStringList names;
    for (const AiModel &model : ai.models())
        names << model.name;
    return names;
}

// Collects every log line while it lives.
class LogCatcher
{
public:
    LogCatcher()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCatcher::handle);
    }
    ~LogCatcher()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    QString all() const { return lines().join(u'\n'); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_current) {
            QMutexLocker lock(&s_current->m_mutex);
            s_current->m_lines << text;
        }
        if (type == QtFatalMsg || type == QtCriticalMsg)
            qt_message_output(type, context, text);
    }
    static inline LogCatcher *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};
