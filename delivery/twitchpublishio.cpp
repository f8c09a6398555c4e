#include "delivery/twitchpublishio.h"

#include "delivery/parametersets.h"
#include "delivery/twitchpublish.h"

#include <QMutexLocker>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

} // namespace

TwitchPublishIo::TwitchPublishIo(std::shared_ptr<TwitchPublishShared> shared)
    : m_shared(std::move(shared)), m_writer([this] { return m_run != m_shared->run.load(); }, kCancelAfterMs)
{
    m_arrivalClock.start();
    m_tickTimer = new QTimer(this);
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    m_tickTimer->setInterval(kTickMs);
    connect(m_tickTimer, &QTimer::timeout, this, &TwitchPublishIo::tick);
}

TwitchPublishIo::~TwitchPublishIo()
{
    m_writer.close();
}

void TwitchPublishIo::arm(const QString &url, quint64 run, const QString &liveStatus)
{
    // A newer run replaces whatever was still open.
    if (m_writer.isOpen())
        disarm();
    m_url = url;
    m_run = run;
    m_liveStatus = liveStatus;
}

void TwitchPublishIo::disarm()
{
    m_url.clear();
    m_tickTimer->stop();
    m_writer.close();
}

void TwitchPublishIo::onPacket(const QByteArray &annexB, bool keyframe, qint64 ptsMs)
{
    if (!isCurrent() || !m_shared->publishing.load())
        return;
    const qint64 arrivalMs = m_arrivalClock.elapsed();
    if (m_shared->awaitingKeyFrame.load()) {
        if (!keyframe || !openOutput(ptsMs, arrivalMs))
            return;
        m_shared->awaitingKeyFrame.store(false);
    }

    const bool opening = !m_writer.headerWritten();
    int sent = 0;
    {
        QMutexLocker lock(&m_shared->countMutex);
        if (!isCurrent())
            return;
        sent = m_shared->packetsSent.fetch_add(1) + 1;
        m_shared->bytesSent.fetch_add(annexB.size());
    }
    if (!writeVideo(annexB, keyframe, ptsMs)) {
        // Not sent after all. A stop that came meanwhile keeps its count: the
        // write it cut short may have sent part of the packet.
        QMutexLocker lock(&m_shared->countMutex);
        if (m_run == m_shared->run.load()) {
            m_shared->packetsSent.fetch_sub(1);
            m_shared->bytesSent.fetch_sub(annexB.size());
        }
        return;
    }
    if (!isCurrent())
        return; // stopped while the write was under way: it went out, and counts
    if (opening) {
        // The header and the first picture are out: the run is live.
        m_tickTimer->start();
        report(m_liveStatus, false, false);
    } else if (const qint64 moveMs = m_alignment.moveFor(ptsMs, arrivalMs)) {
        m_shared->mix.advanceClock(moveMs);
    }
    if (sent % kStatsEveryPackets == 0)
        report({}, false, true);
}

bool TwitchPublishIo::openOutput(qint64 ptsMs, qint64 arrivalMs)
{
    const quint64 packed = m_shared->encoderSize.load();
    const int width = int(packed >> 32);
    const int height = int(packed & 0xffffffffu);
    // An even size: 1281 x 721 opens 1280 x 720.
    const QSize sizePx(std::max(2, (width < 1 ? kDefaultWidth : width) & ~1),
                       std::max(2, (height < 1 ? kDefaultHeight : height) & ~1));
    // Audio time 0 is now, with the picture that opens the output, so the
    // sound lines up with it however long the ingest takes to answer;
    // what was gathered before belongs to no picture of the output.
    m_shared->mix.startClock();
    m_alignment.start(ptsMs, arrivalMs);
    RtmpFlvWriter::OpenStep failed = RtmpFlvWriter::OpenStep::None;
    if (const int rc = m_writer.open(m_url, sizePx, &failed); rc < 0) {
        endRun(RtmpFlvWriter::openFailureText(failed, rc));
        return false;
    }
    return true;
}

// Writes one packet, the header before the first; false when the packet was
// dropped or the run ended.
bool TwitchPublishIo::writeVideo(const QByteArray &annexB, bool keyframe, qint64 ptsMs)
{
    if (!m_writer.isOpen() || annexB.isEmpty())
        return false;
    if (!m_writer.headerWritten()) {
        if (!keyframe)
            return false;
        if (const int rc = m_writer.writeHeader(extractParameterSets(annexB)); rc < 0) {
            endRun(RtmpFlvWriter::headerFailureText(rc));
            return false;
        }
    }
    if (const int rc = m_writer.writeVideo(annexB, keyframe, ptsMs); rc < 0) {
        endRun(RtmpFlvWriter::writeFailureText(rc));
        return false;
    }
    return true;
}

void TwitchPublishIo::tick()
{
    if (!isCurrent() || !m_writer.headerWritten())
        return;
    PacedAudioMix &mix = m_shared->mix;
    const int frameSamples = m_writer.audioFrameSamples();
    int due = mix.framesDue(frameSamples);
    // A write that took long leaves the sound behind the clock: it catches
    // up a bounded amount a tick, so it never pauses and never floods.
    if (due == PacedAudioMix::kFellBehind)
        due = PacedAudioMix::kMaxFramesPerCall;
    if (const int rc = m_writer.writeAudio(mix, due); rc < 0)
        endRun(RtmpFlvWriter::writeFailureText(rc));
}

void TwitchPublishIo::endRun(const QString &text)
{
    // FFmpeg fails every later write on a connection that failed once, so
    // the run ends here rather than stay "live" sending nothing. A write
    // that failed because the run was stopped says nothing.
    const bool current = isCurrent();
    disarm();
    if (current)
        report(text, true, false);
}

void TwitchPublishIo::report(const QString &text, bool ended, bool stats)
{
    QMutexLocker lock(&m_shared->ownerMutex);
    TwitchPublish *owner = m_shared->owner;
    if (!owner)
        return;
    QMetaObject::invokeMethod(
        owner,
        [owner, run = m_run, text, ended, stats] {
            if (stats)
                owner->onIoStats(run);
            else
                owner->onIoReport(run, text, ended);
        },
        Qt::QueuedConnection);
}
