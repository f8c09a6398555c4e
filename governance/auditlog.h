#pragma once

#include "actions/streamaction.h"

#include <QDateTime>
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
class AuditLog
{
public:
    static constexpr int kMaxEntries = 60;

    // Opens the file for appending; when that fails, warns once and drops
    // the lines from then on (the in-memory list still fills).
    explicit AuditLog(const QString &path);

    QString path() const { return m_path; }

    // One decision. `verdict` is "allow", "needs-approval", "deny",
    // "approved", "approval-failed" or "rejected"; `mode` the policy's mode
    // name when writing.
    void writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied,
                     const QString &mode, const QVariantMap &telemetry, const QDateTime &utcNow);
    // One write of a policy property; the policy holds no secret and is not redacted.
    void writePolicy(const QString &field, const QJsonObject &policy, const QDateTime &utcNow);

    // Maps with "time", "text", "origin" and "verdict", newest first.
    const QVariantList &entries() const { return m_entries; }
    // Action lines written this session, by verdict.
    const QHash<QString, int> &verdictCounts() const { return m_verdictCounts; }

private:
    void writeLine(const QJsonObject &line, bool redact);

    QString m_path;
    QFile m_file; // opened by its descriptor: it does not know its name
    // The file ends inside a line (a full disk, a killed writer): the next
    // line starts with a line break, so it is not glued to the torn one.
    bool m_lineTorn = false;
    bool m_writeFailing = false; // warned once per run of failed writes
    QVariantList m_entries;
    QHash<QString, int> m_verdictCounts;
};
