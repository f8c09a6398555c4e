// The governor's 2-second tick: one measurement of the broadcast published as
// the telemetry map, the session figures, then the built-in rules in a fixed
// order (privacy, network adaptation, capture watchdog, AI cadence). The
// rules only submit actions; the policy engine decides them like any other.
#include "governance/governor.h"

#include "governance/governorclock.h"
#include "governance/governorpeers.h"
#include "host/foregroundwindow.h"
#include "host/processstats.h"

#include <algorithm>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;
constexpr int kAdvisorEveryTicks = 30;  // 60 s
constexpr int kDirectorEveryTicks = 10; // 20 s

StreamAction privacyAction(qint32 type, const QString &reason)
{
    StreamAction action;
    action.type = type;
    action.reason = reason;
    action.origin = ActionOrigin::Rule;
    action.actor = QStringLiteral("rule:privacy");
    return action;
}

// Frames or bytes per second since the previous tick; a counter that went
// back (its object was replaced, or restarted its count) gives 0.
double ratePerSecond(qint64 now, qint64 previous, double seconds)
{
    return now < previous ? 0.0 : double(now - previous) / seconds;
}

} // namespace

void Governor::tick()
{
    const qint64 nowMs = m_clock->monotonicMs();
    const qint64 elapsedMs = nowMs - m_lastTickMs;
    m_lastTickMs = nowMs;
    const double seconds = double(std::max<qint64>(elapsedMs, 1)) / 1000.0;

    int drops = 0;
    sampleTelemetry(seconds, &drops);
    updateSessionStats(seconds);
    runPrivacyRule(true);
    runNetworkAdaptation(drops);
    runWatchdog(drops);
    runCadence();
}

void Governor::sampleTelemetry(double seconds, int *drops)
{
    QVariantMap t;
    qint64 shown = 0;
    qint64 encoded = 0;
    qint64 bytes = 0;
    qint64 dropsTotal = 0;
    if (const DesktopDuplicator *capture = m_capture) {
        t.insert(QStringLiteral("captureActive"), capture->active());
        t.insert(QStringLiteral("captureStatus"), capture->status());
        t.insert(QStringLiteral("masked"), capture->privacyMask());
        t.insert(QStringLiteral("maxFps"), capture->maxFps());
        t.insert(QStringLiteral("skipped"), capture->framesSkipped());
        // Counted as each frame leaves the capture, read now: the frames of
        // exactly this tick's window (framesShown moves in steps of 15, when
        // its queued update arrives).
        shown = capture->framesPresented();
    }
    if (const StreamEncoder *encoder = m_liveEncoder) {
        t.insert(QStringLiteral("encoder"), encoder->codecName());
        t.insert(QStringLiteral("liveBitrateKbps"), encoder->bitrateKbps());
        t.insert(QStringLiteral("liveScalePercent"), encoder->scalePercent());
        t.insert(QStringLiteral("encoding"), encoder->recording());
        encoded = encoder->framesEncoded();
        bytes = qint64(encoder->megabytes() * kBytesPerMegabyte); // the encoder's byte count
    }
    if (const StreamServer *server = m_server) {
        t.insert(QStringLiteral("viewers"), server->viewers());
        t.insert(QStringLiteral("publishing"), server->running());
        t.insert(QStringLiteral("viewerLatencyMs"), server->latencyMs());
        dropsTotal = server->backlogDrops();
    }
    if (const auto twitch = GovernorPeers::publisherState(m_twitchPublish, true)) {
        t.insert(QStringLiteral("twitchPublishing"), twitch->publishing);
        t.insert(QStringLiteral("twitchIngest"), twitch->ingestName);
        t.insert(QStringLiteral("twitchPacketsSent"), twitch->packetsSent);
    }
    if (m_youtubePublish) {
        t.insert(QStringLiteral("youtubePublishing"), m_youtubePublish->publishing());
        t.insert(QStringLiteral("youtubePacketsSent"), m_youtubePublish->packetsSent());
    }

    t.insert(QStringLiteral("captureFps"), ratePerSecond(shown, m_previousShown, seconds));
    t.insert(QStringLiteral("encodeFps"), ratePerSecond(encoded, m_previousEncoded, seconds));
    t.insert(QStringLiteral("sentMbps"), ratePerSecond(bytes, m_previousBytes, seconds) * 8.0 / 1000000.0);
    *drops = int(std::max<qint64>(0, dropsTotal - m_previousDrops));
    t.insert(QStringLiteral("backlogDrops"), *drops);
    t.insert(QStringLiteral("mode"), modeName(m_policy.mode));

    const ProcessStats process = readProcessStats(m_procDir);
    if (process.workingSetMB)
        t.insert(QStringLiteral("workingSetMB"), *process.workingSetMB);
    if (process.privateMB)
        t.insert(QStringLiteral("privateMB"), *process.privateMB);
    if (process.handles)
        t.insert(QStringLiteral("handles"), *process.handles);
    // Always there: 0 says the count could not be read.
    t.insert(QStringLiteral("threads"), process.threads.value_or(0));

    m_previousShown = shown;
    m_previousEncoded = encoded;
    m_previousBytes = bytes;
    m_previousDrops = dropsTotal;
    m_telemetry = t;
    emit telemetryChanged();
}

void Governor::updateSessionStats(double seconds)
{
    const QVariantMap &t = m_telemetry;
    m_session.peakViewers = std::max(m_session.peakViewers, t.value(QStringLiteral("viewers")).toInt());
    const double captureFps = t.value(QStringLiteral("captureFps")).toDouble();
    if (captureFps > 0) {
        m_session.captureFpsSum += captureFps;
        m_session.captureFpsSamples += 1;
    }
    const int bitrate = t.value(QStringLiteral("liveBitrateKbps")).toInt();
    if (bitrate >= 1 && t.value(QStringLiteral("encoding")).toBool() &&
        (m_session.lowestBitrateKbps == 0 || bitrate < m_session.lowestBitrateKbps))
        m_session.lowestBitrateKbps = bitrate;
    m_session.lowestScalePercent =
        std::min(m_session.lowestScalePercent, t.value(QStringLiteral("liveScalePercent"), 100).toInt());
    const bool masked = t.value(QStringLiteral("masked")).toBool();
    if (masked) {
        if (!m_session.previousMasked)
            m_session.maskCount += 1;
        m_session.maskedSeconds += seconds;
    }
    m_session.previousMasked = masked;
}

// A protected window in front masks the screen; once it has left, the rule
// lifts the mask, but only a mask it set itself. Called by the tick and, with
// mayUnmask false, whenever the front window or its title changes.
void Governor::runPrivacyRule(bool mayUnmask)
{
    if (!m_capture)
        return;
    const QString title = m_foreground->title();
    if (containsKeyword(title, m_policy.protectedWindowKeywords)) {
        if (m_capture->privacyMask())
            return;
        submit(privacyAction(ActionType::MaskScreen, QStringLiteral("protected window in front")));
        m_privacyRuleMasked = true;
        return;
    }
    // The capture may have gone during the submit above's signal handlers.
    if (mayUnmask && m_privacyRuleMasked && m_capture && m_capture->privacyMask())
        submit(privacyAction(ActionType::UnmaskScreen, QStringLiteral("protected window left the foreground")));
}

void Governor::runNetworkAdaptation(int drops)
{
    if (!m_liveEncoder || !m_server || !m_server->running() || m_server->viewers() < 1 || !m_policy.networkAdaptation)
        return;
    // Twitch publishing caps the encoder itself when it starts: the rule
    // steps from what is in force, never from a higher value it set earlier.
    const qint32 encoderKbps = m_liveEncoder->bitrateKbps();
    NetworkAdaptationRule::Reading reading;
    reading.currentKbps = m_lastAppliedBitrateKbps > 0 ? std::min(m_lastAppliedBitrateKbps, encoderKbps) : encoderKbps;
    reading.scalePercent = m_liveEncoder->scalePercent();
    reading.drops = drops;
    reading.knownGood = m_knownGood;
    reading.knownGoodKbps = m_knownGoodBitrateKbps;
    reading.floorKbps = m_policy.bitrateFloorKbps;
    reading.minScalePercent = m_policy.minScalePercent;
    if (const auto action = m_networkRule.step(reading))
        submit(*action);
}

void Governor::runWatchdog(int drops)
{
    if (!m_capture || !m_capture->active())
        return;
    CaptureWatchdog::Reading reading;
    reading.status = m_capture->status();
    reading.nowMs = m_clock->monotonicMs();
    reading.knownGood = m_knownGood;
    reading.drops = drops;
    reading.qualityLowered = m_networkRule.holdsQualityDown();
    if (m_watchdog.step(reading, [this](const StreamAction &action) { return qint32(submit(action)); }))
        recordKnownGood();
}

void Governor::recordKnownGood()
{
    m_knownGood = true;
    m_knownGoodBitrateKbps = m_liveEncoder ? m_liveEncoder->bitrateKbps() : 0;
    m_knownGoodMaxFps = m_capture ? m_capture->maxFps() : 0;
}

void Governor::runCadence()
{
    if (m_aiAdvisor && ++m_advisorTicks >= kAdvisorEveryTicks) {
        m_advisorTicks = 0;
        askAdvisor();
    }
    if (m_liveDirector && ++m_directorTicks >= kDirectorEveryTicks) {
        m_directorTicks = 0;
        directorPass();
    }
}
