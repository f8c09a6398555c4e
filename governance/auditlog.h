#pragma once

#include "actions/streamaction.h"
#include "governance/auditrepeats.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// The governor's record of every decision: an append-only JSON Lines file
// (one compact object per line, keys in ascending order, every text that may
// carry a secret redacted) and the newest entries in memory for the governor
// panel. Several governors may append to the same file; each line reaches the
// file in one write. A line cut short (a full disk, a killed process) stays
// as it is, and the next line begins on a line of its own. GUI thread only.
//
// The file is bounded as the application's log is: it moves to its ".1"
// name (replacing an older one) once it passes kRotateBytes, at opening and
// while running, and decisions that repeat are limited as AuditRepeats says,
// with "repeats" lines that count what was left out. The in-memory list and
// the verdict counts still see every decision. A folder in the ".1" place
// (which no file of ours can replace) is moved aside, kept whole, so that
// the file does not grow without end; a move that still fails is tried
// again at a later line, at most every kRotateRetryMs.
class AuditLog
{
public:
    static constexpr int kMaxEntries = 60;
    static constexpr qint64 kRotateBytes = 5 * 1024 * 1024;
    static constexpr qint64 kRotateRetryMs = 60 * 1000;

    // Opens the file for appending; when that fails, warns once and drops
    // the lines from then on (the in-memory list still fills).
    explicit AuditLog(const QString &path);
    // Writes the counts of left-out decisions still owed.
    ~AuditLog();

    QString path() const { return m_path; }

    // One decision. `verdict` is "allow", "needs-approval", "deny",
    // "approved", "approval-failed" or "rejected"; `mode` the policy's mode
    // name when writing; `monotonicMs` a clock that never goes back (the
    // repeat budgets run on it).
    void writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied,
                     const QString &mode, const QVariantMap &telemetry, const QDateTime &utcNow, qint64 monotonicMs);
    // One write of a policy property; the policy holds no secret and is not redacted.
    void writePolicy(const QString &field, const QJsonObject &policy, const QDateTime &utcNow);
    // Writes the counts of left-out decisions that are due (a flood's count
    // then reaches the file even when nothing else is decided after it).
    void flushRepeats(const QDateTime &utcNow, qint64 monotonicMs);

    // Maps with "time", "text", "origin" and "verdict", newest first.
    const QVariantList &entries() const { return m_entries; }
    // Action lines written this session, by verdict.
    const QHash<QString, int> &verdictCounts() const { return m_verdictCounts; }

private:
    bool open();
    void writeLine(const QJsonObject &line, bool redact);
    void writeCounts(const QList<AuditRepeats::Count> &counts, const QDateTime &utcNow);
    void rotateIfFull();

    QString m_path;
    QFile m_file;           // opened by its descriptor: it does not know its name
    qint64 m_fileBytes = 0; // its size when opened, plus what this log wrote since
    // The file ends inside a line (a full disk, a killed writer): the next
    // line starts with a line break, so it is not glued to the torn one.
    bool m_lineTorn = false;
    bool m_writeFailing = false;         // warned once per run of failed writes
    bool m_rotateFailed = false;         // warned once
    QElapsedTimer m_sinceFailedRotation; // valid while a failed rotation waits to be tried again
    AuditRepeats m_repeats;
    QVariantList m_entries;
    QHash<QString, int> m_verdictCounts;
};
