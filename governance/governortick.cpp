#include "governance/governortick.h"

#include "capture/desktopduplicator.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "delivery/twitchpublish.h"
#include "delivery/youtubepublish.h"
#include "governance/governoractions.h"
#include "governance/governorai.h"
#include "governance/governorclock.h"
#include "governance/governorlinks.h"
#include "governance/governorsession.h"
#include "governance/privacywatch.h"
#include "host/processstats.h"

#include <QMetaEnum>
#include <QTimer>

#include <algorithm>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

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

GovernorTick::GovernorTick(int intervalMs, const GovernorLinks &links, const GovernancePolicy &policy,
                           const std::shared_ptr<const GovernorClock> &clock, QVariantMap &telemetry,
                           GovernorActions &actions, GovernorSession &session, GovernorAi &aiRuns, QObject *parent)
    : QObject(parent), m_links(links), m_policy(policy), m_clock(clock), m_telemetry(telemetry), m_actions(actions),
      m_session(session), m_aiRuns(aiRuns), m_watchdog(intervalMs)
{
    // A protected window coming to the front is masked at once, not at the
    // next tick: two seconds of a password manager on air are too many. Nor
    // does the mask wait for this thread, which can stand still while
    // capture goes on: the watch raises it on a thread of its own, and this
    // one audits it afterwards. Lifting the mask waits for the tick.
    m_privacyWatch = new PrivacyWatch(intervalMs, {}, this);
    connect(m_privacyWatch, &PrivacyWatch::outcomesReady, this, &GovernorTick::recordPrivacyOutcomes);

    m_timer = new QTimer(this);
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &GovernorTick::run);
    m_timer->start();
}

void GovernorTick::stopTimer()
{
    m_timer->stop();
    m_privacyWatch->stopPolling();
}

void GovernorTick::captureRelinked()
{
    const DesktopDuplicator *capture = m_links.capture;
    m_privacyWatch->setTarget(capture ? capture->privacyMaskFlag() : nullptr, m_policy.protectedWindowKeywords);
}

void GovernorTick::run()
{
    const qint64 nowMs = m_clock->monotonicMs();
    const qint64 elapsedMs = nowMs - m_lastTickMs;
    m_lastTickMs = nowMs;
    const double seconds = double(std::max<qint64>(elapsedMs, 1)) / 1000.0;

    int drops = 0;
    sampleTelemetry(seconds, &drops);
    m_session.sampleTick(seconds);
    runPrivacyRule();
    runNetworkAdaptation(drops);
    runWatchdog(drops);
    m_aiRuns.runCadence();
}

void GovernorTick::sampleTelemetry(double seconds, int *drops)
{
    QVariantMap t;
    qint64 shown = 0;
    qint64 encoded = 0;
    qint64 bytes = 0;
    qint64 dropsTotal = 0;
    int capFps = 0;
    if (const DesktopDuplicator *capture = m_links.capture) {
        t.insert(QStringLiteral("captureActive"), capture->active());
        t.insert(QStringLiteral("captureStatus"), capture->status());
        t.insert(
            QStringLiteral("captureState"),
            QString::fromLatin1(QMetaEnum::fromType<DesktopDuplicator::State>().valueToKey(int(capture->state()))));
        t.insert(QStringLiteral("masked"), capture->privacyMask());
        capFps = capture->maxFps();
        t.insert(QStringLiteral("maxFps"), capFps);
        t.insert(QStringLiteral("skipped"), capture->framesSkipped());
        // Counted as each frame leaves the capture, read now: the frames of
        // exactly this tick's window (framesShown moves in steps of 15, when
        // its queued update arrives).
        shown = capture->framesPresented();
    }
    if (const StreamEncoder *encoder = m_links.liveEncoder) {
        t.insert(QStringLiteral("encoder"), encoder->codecName());
        t.insert(QStringLiteral("liveBitrateKbps"), encoder->bitrateKbps());
        t.insert(QStringLiteral("liveScalePercent"), encoder->scalePercent());
        t.insert(QStringLiteral("encoding"), encoder->recording());
        encoded = encoder->framesEncoded();
        bytes = qint64(encoder->megabytes() * kBytesPerMegabyte); // the encoder's byte count
    }
    if (const StreamServer *server = m_links.server) {
        t.insert(QStringLiteral("viewers"), server->viewers());
        t.insert(QStringLiteral("publishing"), server->running());
        t.insert(QStringLiteral("viewerLatencyMs"), server->latencyMs());
        dropsTotal = server->backlogDrops();
    }
    if (const TwitchPublish *twitch = m_links.twitchPublish) {
        t.insert(QStringLiteral("twitchPublishing"), twitch->publishing());
        t.insert(QStringLiteral("twitchIngest"), twitch->ingestName());
        t.insert(QStringLiteral("twitchPacketsSent"), twitch->packetsSent());
    }
    if (m_links.youtubePublish) {
        t.insert(QStringLiteral("youtubePublishing"), m_links.youtubePublish->publishing());
        t.insert(QStringLiteral("youtubePacketsSent"), m_links.youtubePublish->packetsSent());
    }

    // The frames delivered in this tick's window, per second of it. The
    // window's ends fall between frames and the tick itself runs a little
    // early or late, and the capture catches up after a late frame: the
    // count can hold a frame or two more than the cap allows for the window.
    // Shown, audited and averaged, the figure must not claim more than the
    // cap lets through.
    double captureFps = ratePerSecond(shown, m_previousShown, seconds);
    if (capFps > 0)
        captureFps = std::min(captureFps, double(capFps));
    t.insert(QStringLiteral("captureFps"), captureFps);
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

// A protected window in front masks the screen; once it has left, the rule
// lifts the mask, but only a mask it set itself. The watch raises the mask
// between ticks as well, whenever the front window or its title changes.
void GovernorTick::runPrivacyRule()
{
    captureRelinked(); // also notices a capture that has gone
    if (!m_links.capture)
        return;
    // Raises the watch made before this tick first: whether the mask up is
    // the rule's own depends on them.
    recordPrivacyOutcomes();
    m_privacyWatch->checkNow(m_actions.privacyRuleMasked());
    recordPrivacyOutcomes();
}

// What the watch did, audited as if it had been submitted here: the mask has
// already gone up or down, so it is recorded, not run again (running it now
// could undo a raise the watch made meanwhile).
void GovernorTick::recordPrivacyOutcomes()
{
    const QList<PrivacyWatch::Outcome> outcomes = m_privacyWatch->takeOutcomes();
    for (const PrivacyWatch::Outcome &outcome : outcomes) {
        // Read anew each time: the capture may go in a signal handler below.
        DesktopDuplicator *capture = m_links.capture;
        if (!capture || capture->privacyMaskFlag().get() != outcome.mask)
            continue; // the switch of a capture no longer linked
        capture->announcePrivacyMask();
        if (outcome.change == PrivacyWatch::Change::Masked) {
            m_actions.recordApplied(privacyAction(ActionType::MaskScreen, QStringLiteral("protected window in front")),
                                    false);
            // Unless somebody lifted it before this thread heard of it.
            m_actions.setPrivacyRuleMasked(m_links.capture && m_links.capture->privacyMask());
        } else {
            m_actions.recordApplied(
                privacyAction(ActionType::UnmaskScreen, QStringLiteral("protected window left the foreground")), true);
        }
    }
}

void GovernorTick::runNetworkAdaptation(int drops)
{
    if (!m_links.liveEncoder || !m_links.server || !m_links.server->running() || m_links.server->viewers() < 1 ||
        !m_policy.networkAdaptation)
        return;
    // Twitch publishing caps the encoder itself when it starts: the rule
    // steps from what is in force, never from a higher value it set earlier.
    const qint32 encoderKbps = m_links.liveEncoder->bitrateKbps();
    NetworkAdaptationRule::Reading reading;
    reading.currentKbps = m_actions.lastAppliedBitrateKbps() > 0
                              ? std::min(m_actions.lastAppliedBitrateKbps(), encoderKbps)
                              : encoderKbps;
    reading.scalePercent = m_links.liveEncoder->scalePercent();
    reading.drops = drops;
    reading.knownGood = m_actions.knownGood();
    reading.knownGoodKbps = m_actions.knownGoodBitrateKbps();
    reading.floorKbps = m_policy.bitrateFloorKbps;
    reading.minScalePercent = m_policy.minScalePercent;
    if (const auto action = m_networkRule.step(reading))
        m_actions.submit(*action);
}

void GovernorTick::runWatchdog(int drops)
{
    if (!m_links.capture || !m_links.capture->active())
        return;
    CaptureWatchdog::Reading reading;
    reading.state = m_links.capture->state();
    reading.status = m_links.capture->status();
    reading.nowMs = m_clock->monotonicMs();
    reading.knownGood = m_actions.knownGood();
    reading.drops = drops;
    reading.qualityLowered = m_networkRule.holdsQualityDown();
    if (m_watchdog.step(reading, [this](const StreamAction &action) { return qint32(m_actions.submit(action)); }))
        m_actions.recordKnownGood();
}
