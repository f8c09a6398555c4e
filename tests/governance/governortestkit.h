#pragma once

// Shared by the governor tests: a clock the test moves by hand, a private
// data folder per test, and the audit file read back as JSON objects.

#include "../homeoverride.h"
#include "governance/governor.h"
#include "governance/governorclock.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <memory>

class FakeClock : public GovernorClock
{
public:
    qint64 monotonicMs() const override { return mono; }
    QDateTime utcNow() const override { return utc; }
    // Both clocks move together, as they do unless somebody sets the wall clock.
    void advance(qint64 ms)
    {
        mono += ms;
        utc = utc.addMSecs(ms);
    }

    qint64 mono = 5000000;
    QDateTime utc = QDateTime(QDate(2024, 5, 1), QTime(18, 3, 7, 42), Qt::UTC);
};

// A home of its own, so the governor's data folder (and its audit file and
// preferences) starts empty. Needs QStandardPaths' test mode.
class TestHome
{
public:
    TestHome() : m_home(m_dir.path()) {}
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    HomeOverride m_home;
};

// A governor on the fake clock with its timer stopped: only tick() calls run.
inline std::unique_ptr<Governor> makeGovernor(const std::shared_ptr<FakeClock> &clock)
{
    auto governor = std::make_unique<Governor>();
    governor->setClock(clock);
    governor->stopTickTimerForTesting();
    return governor;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every line of the audit file as an object (an unparsable line as an empty one).
inline QList<QJsonObject> auditLines(const QString &path)
{
    QList<QJsonObject> lines;
    const QList<QByteArray> raw = readFile(path).split('\n');
    for (const QByteArray &line : raw) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

inline QList<QJsonObject> actionLines(const QString &path)
{
    QList<QJsonObject> result;
    for (const QJsonObject &line : auditLines(path)) {
        if (line.value(u"event").toString() == u"action")
            result << line;
    }
    return result;
}

inline StreamAction makeAction(qint32 type, qint32 value, const QString &target, qint32 origin, const QString &actor,
                               const QString &reason = QStringLiteral("test"))
{
    StreamAction action;
    action.type = type;
    action.value = value;
    action.target = target;
    action.origin = origin;
    action.actor = actor;
    action.reason = reason;
    return action;
}
