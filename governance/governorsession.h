#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class GovernorActions;
class GovernorClock;
struct GovernorLinks;

// What the governor leaves of a session: the figures the tick and the AI
// runs count, the summary in "last_session.json" at the end, the soak log's
// telemetry rows and the health report. The links, the clock and the
// telemetry are the Governor's; the verdict counts and the audit the
// actions'. GUI thread only.
class GovernorSession
{
public:
    struct Stats
    {
        QDateTime startUtc;
        qint64 startMonotonicMs = 0; // the duration is measured on this clock
        int peakViewers = 0;
        double captureFpsSum = 0;
        int captureFpsSamples = 0;
        int lowestBitrateKbps = 0; // 0: none yet
        int lowestScalePercent = 100;
        int maskCount = 0;
        double maskedSeconds = 0;
        bool previousMasked = false;
        int toolCalls = 0;   // counted by the AI's tools
        int directCount = 0; // counted by the directed instructions
        bool finished = false;
    };

    GovernorSession(const GovernorLinks &links, const std::shared_ptr<const GovernorClock> &clock,
                    const QVariantMap &telemetry, const GovernorActions &actions);

    // The per-user application-data folder, or the temporary folder when the
    // system names none; created when missing.
    static QString dataFolder();

    const Stats &stats() const { return m_stats; }
    // Starts the figures' clock anew; the counts stay.
    void restart(const QDateTime &startUtc, qint64 startMonotonicMs);
    // Takes this tick's telemetry, `seconds` after the previous one.
    void sampleTick(double seconds);
    void countToolCall() { ++m_stats.toolCalls; }
    void countDirected() { ++m_stats.directCount; }

    QJsonObject summary() const;
    void finish();
    QString appendSoakRow(int minuteMark, bool startAnewAtZero);
    QString writeHealthReport();

private:
    // Says once why soak rows are not written; the empty text.
    QString soakRowRefused(const QString &path, const QString &why);

    const GovernorLinks &m_links;
    const std::shared_ptr<const GovernorClock> &m_clock;
    const QVariantMap &m_telemetry;
    const GovernorActions &m_actions;
    Stats m_stats;
    QString m_soakRefusal; // why the last row was not written; said once until one is
};
