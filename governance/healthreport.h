#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// The health report's two halves, kept free of the governor so that every
// threshold can be checked from a table: the judgement of a session (its
// summary and the latest telemetry) and the self-contained HTML page.

// Findings by area in a fixed order, their counts and the overall verdict:
// {"verdict": "healthy" | "watch" | "degraded", "bad": n, "watch": n,
//  "findings": [{"level", "area", "text"}, ...]}. openFileLimit is the soft
// limit on open descriptors (0 when unlimited or unknown): the descriptor
// count is watched above 80 % of it, and above 10000 in any case.
QJsonObject analyseHealth(const QJsonObject &summary, const QVariantMap &telemetry, qint64 openFileLimit);

// The whole page. Every text taken from the data is redacted, then escaped:
// escaping first would hide a secret holding '&', '<', '>' or '"' from the
// redaction. The audit list is newest first; the page shows 30 entries at most.
QString renderHealthReport(const QJsonObject &analysis, const QJsonObject &summary, const QVariantMap &telemetry,
                           const QVariantList &audit, const QDateTime &generatedLocal);

// One titled table of the map's entries in ascending key order: floating-point
// numbers with two decimals, nested maps as compact JSON, anything else as text.
void appendMapTable(QString &html, const QString &title, const QVariantMap &map);

// "Wed 5/1/2024 6:03 PM": English day names and AM/PM whatever the user's locale.
QString reportLocalTime(const QDateTime &local);
