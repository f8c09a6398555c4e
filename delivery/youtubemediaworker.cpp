#include "delivery/youtubemediaworker.h"

#include "delivery/parametersets.h"
#include "delivery/youtubeingest.h"

#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace {

const QString kOverflowText = QStringLiteral("Video queue overflow; feed stopped to preserve synchronization");
const QString kKeyframeTimeoutText = QStringLiteral("Timed out waiting for an H264 keyframe");
const QString kNoParameterSetsText = QStringLiteral("Encoder keyframe has no H264 parameter sets");
const QString kOpenFailedText = QStringLiteral("Could not open YouTube H264/AAC output");
const QString kMicrophoneText = QStringLiteral("Microphone unavailable or unsupported; stop and choose an audio input");
const QString kLoopbackText = QStringLiteral("Desktop audio loopback unavailable; check the default output device");
const QString kAudioCaptureText = QStringLiteral("Audio capture failed or buffer exceeded its bound");
const QString kClockBehindText = QStringLiteral("Audio clock fell behind; feed stopped");
const QString kAudioWriteText = QStringLiteral("AAC encode or RTMPS audio write failed");
const QString kResolutionText = QStringLiteral("Encoder resolution changed; stop and restart the YouTube feed");
const QString kVideoAllocationText = QStringLiteral("Video allocation failed");
const QString kVideoWriteText = QStringLiteral("YouTube RTMPS video write failed");
const QString kSendingText = QStringLiteral("Sending H264 + AAC to YouTube; public go-live is separate");

constexpr int kStatsEveryPackets = 15;

// The feed's own words first, then why: "Could not open YouTube H264/AAC
// output: Cannot open RTMP/FLV target: Connection refused".
QString withReason(const QString &text, const QString &reason)
{
    return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}

} // namespace

YouTubeMediaWorker::YouTubeMediaWorker(const QString &targetUrl, bool microphoneEnabled, bool desktopAudioEnabled,
                                       const QString &microphoneId)
    : m_targetUrl(targetUrl), m_microphoneId(microphoneId), m_microphoneEnabled(microphoneEnabled),
      m_desktopAudioEnabled(desktopAudioEnabled), m_writer([this] { return abortRequested.load(); }, 0), m_audio(m_mix)
{
    m_arrivalClock.start();
}

YouTubeMediaWorker::~YouTubeMediaWorker()
{
    close();
}

void YouTubeMediaWorker::init()
{
    m_tickTimer = new QTimer(this);
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    m_tickTimer->setInterval(kTickMs);
    connect(m_tickTimer, &QTimer::timeout, this, &YouTubeMediaWorker::tick);
    m_tickTimer->start();
    m_startClock.start();
}

void YouTubeMediaWorker::fail(const QString &text)
{
    if (m_ended)
        return; // only the first failure of a feed is reported
    m_ended = true;
    // A stop cuts short the FFmpeg call the worker is in, which then fails:
    // that is the stop's doing, and the feed was stopped, not broken.
    if (statusCallback && !abortRequested.load())
        statusCallback(text, false);
    close();
}

void YouTubeMediaWorker::tick()
{
    if (abortRequested.load() || m_ended)
        return;
    if (overflowed.load())
        return fail(kOverflowText);
    if (!m_writer.isOpen() && m_startClock.isValid() && m_startClock.elapsed() > m_keyframeWaitMs)
        return fail(kKeyframeTimeoutText);

    std::optional<QueuedPacket> packet;
    {
        QMutexLocker lock(&queueMutex);
        if (!queue.isEmpty()) {
            packet = queue.takeFirst();
            queuedBytes -= packet->annexB.size();
        }
    }

    if (!m_outputOpen) {
        if (!packet || !packet->keyframe)
            return; // nothing can be shown before a key frame
        // Audio time 0 is the moment the opening picture is taken, not the end
        // of the connect: the sound then lines up with the picture however
        // long the ingest takes to answer.
        m_mix.startClock();
        m_alignment.start(packet->ptsMs, m_arrivalClock.elapsed());
        if (!openOutput(*packet))
            return; // the feed has ended, saying why
    }

    if (!m_audio.pull())
        return fail(kAudioCaptureText);
    const int due = m_mix.framesDue(m_writer.audioFrameSamples());
    if (due == PacedAudioMix::kFellBehind)
        return fail(kClockBehindText);
    if (const int rc = m_writer.writeAudio(m_mix, due, &m_audioPeak); rc < 0)
        return fail(withReason(kAudioWriteText, ffmpegErrorText(rc)));

    if (packet && writeVideo(*packet)) {
        if (const qint64 moveMs = m_alignment.moveFor(packet->ptsMs, packet->arrivalMs))
            m_mix.advanceClock(moveMs);
    }
}

bool YouTubeMediaWorker::openOutput(const QueuedPacket &key)
{
    const QByteArray parameterSets = extractParameterSets(key.annexB);
    if (parameterSets.isEmpty()) {
        fail(kNoParameterSetsText);
        return false;
    }
    RtmpFlvWriter::OpenStep failed = RtmpFlvWriter::OpenStep::None;
    if (const int rc =
            m_writer.open(m_targetUrl, QSize(key.width, key.height), &failed, youtubeingest::caFileFor(m_targetUrl));
        rc < 0) {
        fail(withReason(kOpenFailedText, RtmpFlvWriter::openFailureText(failed, rc)));
        return false;
    }
    if (const int rc = m_writer.writeHeader(parameterSets); rc < 0) {
        fail(withReason(kOpenFailedText, RtmpFlvWriter::headerFailureText(rc)));
        return false;
    }
    m_outputOpen = true;
    m_videoWidth = key.width;
    m_videoHeight = key.height;

    if (m_microphoneEnabled && !m_audio.openMicrophone(m_microphoneId, this)) {
        fail(kMicrophoneText);
        return false;
    }
    if (m_desktopAudioEnabled && !m_audio.openDesktop(abortRequested)) {
        fail(kLoopbackText);
        return false;
    }
    if (statusCallback)
        statusCallback(kSendingText, true);
    return true;
}

bool YouTubeMediaWorker::writeVideo(const QueuedPacket &queued)
{
    if (queued.width != m_videoWidth || queued.height != m_videoHeight) {
        fail(kResolutionText);
        return false;
    }
    // Running out of memory for the packet is told apart from a failed send.
    if (const int rc = m_writer.writeVideo(queued.annexB, queued.keyframe, queued.ptsMs); rc < 0) {
        fail(rc == AVERROR(ENOMEM) ? kVideoAllocationText : withReason(kVideoWriteText, ffmpegErrorText(rc)));
        return false;
    }
    ++m_packetsSent;
    m_bytesSent += queued.annexB.size();
    if (m_packetsSent % kStatsEveryPackets == 0 && statsCallback)
        statsCallback(m_packetsSent, m_bytesSent, m_audioPeak);
    return true;
}

void YouTubeMediaWorker::close()
{
    // First: a blocked FFmpeg call returns at once, and later ticks do nothing.
    abortRequested.store(true);
    if (m_tickTimer)
        m_tickTimer->stop();
    m_audio.close();
    // No trailer and no goodbye: a stop never waits for the ingest.
    m_writer.close(/*cut=*/true);
    m_outputOpen = false;
}
