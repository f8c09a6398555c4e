#include "delivery/streamencoder.h"

#include "core/logcategories.h"
#include "core/secrets.h"
#include "delivery/conversioncache.h"
#include "delivery/encoderfanout.h"
#include "delivery/encoderinstance.h"
#include "delivery/mediafilename.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <climits>
#include <utility>

#include <pthread.h>

namespace {
const QString kWaiting = QStringLiteral("Waiting for first frame…");
const QString kFinishing = QStringLiteral("Finishing the recording's file…");
const QString kNoPicture = QStringLiteral("Stopped before the first picture; no file was written");
const QString kHolding = QStringLiteral(", holding the last picture while the capture waits");
// The longest a repeated last picture stands for one frame (a file's last
// picture lasts about this long after the end's repeat).
constexpr qint64 kLongestPictureMs = 100;
// Frames that may wait for the encoding thread. A recording would rather
// absorb a slow moment than lose a frame; a live run keeps its delay short.
constexpr int kRecordingQueueFrames = 4;
constexpr int kLiveQueueFrames = 2;

QSize evenSize(int width, int height)
{
    return {width & ~1, height & ~1};
}

// A run that encodes: its status is the open run's own.
bool isRunningState(StreamEncoder::State state)
{
    using State = StreamEncoder::State;
    return state == State::Recording || state == State::Streaming || state == State::SizeChanged ||
           state == State::EncodeFailed;
}

// The clock of QElapsedTimer's reference, in ms.
qint64 monotonicNowMs()
{
    QElapsedTimer now;
    now.start();
    return now.msecsSinceReference();
}
} // namespace

StreamEncoder::StreamEncoder(QObject *parent) : QObject(parent)
{
    m_thread = std::thread([this] { encodingThread(); });
}

StreamEncoder::~StreamEncoder()
{
    // Leaving the fanout: no frame is posted to us afterwards.
    if (m_fanout)
        m_fanout->remove(this);
    m_fanout.reset();
    {
        QMutexLocker lock(&m_stateMutex);
        m_pendingTarget.clear();
        releaseUnusedMediaFile(std::exchange(m_claimedFile, {}));
        if (m_runOpen)
            beginFinishLocked();
        updateRunActiveLocked();
    }
    // The encoding thread finishes an open run (a recording gets its trailer) before it ends.
    m_mailbox.close();
    if (m_thread.joinable())
        m_thread.join();
    for (const QMetaObject::Connection &c : std::as_const(m_liveConsumers))
        disconnect(c);
}

// ---------------------------------------------------------------------------
// Properties

void StreamEncoder::setSource(DesktopDuplicator *source)
{
    if (m_source == source)
        return;
    if (m_fanout)
        m_fanout->remove(this);
    m_fanout.reset();
    m_mailbox.clear(); // a frame of the old source is not encoded any more
    disconnect(m_sourceStateConnection);
    m_source = source;
    if (source) {
        m_fanout = EncoderFanout::forSource(source);
        m_fanout->add(this);
        // Queued: a new state is announced before the words that go with it.
        m_sourceStateConnection = connect(source, &DesktopDuplicator::stateChanged, this,
                                          &StreamEncoder::followSourceState, Qt::QueuedConnection);
    }
    followSourceState();
    emit sourceChanged();
}

QString StreamEncoder::status() const
{
    return m_holdingLastPicture ? m_status + kHolding : m_status;
}

QString StreamEncoder::preferredApi() const
{
    QMutexLocker lock(&m_settingsMutex);
    return m_preferredApi;
}

void StreamEncoder::setPreferredApi(const QString &api)
{
    {
        QMutexLocker lock(&m_settingsMutex);
        if (m_preferredApi == api)
            return;
        m_preferredApi = api;
    }
    emit preferredApiChanged();
}

void StreamEncoder::setHevc(bool on)
{
    if (m_hevc.exchange(on) == on)
        return;
    emit hevcChanged();
}

void StreamEncoder::setBitrateKbps(int kbps)
{
    kbps = std::clamp(kbps, 500, 100000);
    if (m_bitrateKbps.exchange(kbps) == kbps)
        return;
    m_reconfigureRequested.store(true);
    emit bitrateChanged();
}

void StreamEncoder::setScalePercent(int percent)
{
    percent = std::clamp(percent, 25, 100);
    if (m_scalePercent.exchange(percent) == percent)
        return;
    m_reconfigureRequested.store(true);
    emit bitrateChanged();
}

int StreamEncoder::liveConsumerCount() const
{
    QMutexLocker lock(&m_stateMutex);
    return int(m_liveConsumers.size());
}

QSize StreamEncoder::outputSize() const
{
    const quint64 packed = m_outputSize.load();
    return {int(packed >> 32), int(packed & 0xffffffffu)};
}

void StreamEncoder::setEncodeHookForTesting(std::function<void(const char *stage)> hook)
{
    QMutexLocker lock(&m_encodeMutex);
    m_encodeHook = std::move(hook);
}

// ---------------------------------------------------------------------------
// Start and stop (GUI thread; the state mutex only, never the encode mutex)

void StreamEncoder::startRecording()
{
    startRecording(QString(), 0);
}

void StreamEncoder::startRecording(const QString &path)
{
    startRecording(path, 0);
}

void StreamEncoder::startRecording(const QString &path, int seconds)
{
    QString target = path;
    QString claimed;
    if (target.isEmpty()) {
        const QString folder = videosFolderOr(QDir::tempPath());
        const QString stem = QStringLiteral("Tavrel-") + QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss");
        QString why;
        claimed = claimMediaFile(folder, stem, QStringLiteral(".mp4"), &why);
        if (claimed.isEmpty()) {
            qCWarning(lcEncoder, "encoder: cannot create a recording in %s: %s", qPrintable(folder), qPrintable(why));
            QMutexLocker lock(&m_stateMutex);
            if (!m_runOpen && m_pendingTarget.isEmpty())
                postStateLocked(State::OpenFailed, QStringLiteral("Cannot write %1: %2")
                                                       .arg(QDir(folder).filePath(stem + QStringLiteral(".mp4")), why));
            return;
        }
        target = claimed;
    }
    QMutexLocker lock(&m_stateMutex);
    if (m_runOpen && !m_finishRequested) {
        // An open run keeps its clock and counters; restarting them mid-file
        // would squeeze the rest of the recording into a few milliseconds.
        qCWarning(lcEncoder, "encoder: start of a recording ignored, a run is in progress");
        releaseUnusedMediaFile(claimed);
        return;
    }
    if (m_claimedFile != claimed)
        releaseUnusedMediaFile(m_claimedFile);
    m_claimedFile = claimed;
    m_pendingTarget = target;
    m_pendingDurationMs = seconds >= 1 ? qint64(seconds) * 1000 : 0;
    m_mailbox.setDepth(kRecordingQueueFrames);
    m_keyframeRequested.store(true);
    updateRunActiveLocked();
    // While a finishing run still reports, its end comes first; the encoding
    // side says "waiting" after it.
    if (!m_runOpen) {
        resetCounters();
        postStateLocked(State::Waiting, kWaiting);
    }
}

void StreamEncoder::startStreaming()
{
    QMutexLocker lock(&m_stateMutex);
    startStreamingLocked();
}

void StreamEncoder::startStreamingLocked()
{
    if (m_runOpen && !m_finishRequested)
        return;
    releaseUnusedMediaFile(std::exchange(m_claimedFile, {}));
    m_pendingTarget = EncoderInstance::liveTarget();
    m_pendingDurationMs = 0;
    m_mailbox.setDepth(kLiveQueueFrames);
    m_keyframeRequested.store(true);
    updateRunActiveLocked();
    if (!m_runOpen) {
        resetCounters();
        postStateLocked(State::Waiting, kWaiting);
    }
}

void StreamEncoder::stopRecording()
{
    {
        QMutexLocker lock(&m_stateMutex);
        endRunLocked();
    }
    // A stop from the operator ends the run for every consumer.
    dropConsumers();
}

void StreamEncoder::stopStreaming()
{
    stopRecording();
}

bool StreamEncoder::stopAndWait(int timeoutMs)
{
    stopRecording();
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            QMutexLocker lock(&m_stateMutex);
            if (!m_runOpen)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
}

// Ends the requested or open run: a request that was never taken ends at
// once, an open run is finished by the encoding thread.
void StreamEncoder::endRunLocked()
{
    const bool waiting = !m_pendingTarget.isEmpty();
    const bool live = m_pendingTarget == EncoderInstance::liveTarget();
    m_pendingTarget.clear();
    if (m_runOpen) {
        beginFinishLocked();
        m_mailbox.wake();
    } else if (waiting) {
        // Nothing was recorded: the claimed name is given back, and the
        // recording is not reported as saved.
        releaseUnusedMediaFile(std::exchange(m_claimedFile, {}));
        postStateLocked(State::Stopped, live ? QStringLiteral("Stopped") : kNoPicture);
    }
    updateRunActiveLocked();
}

// The open run is to end: a recording says that its file is being finished
// (the encoding thread may be busy for a while yet), and its length is
// counted up to now.
void StreamEncoder::beginFinishLocked()
{
    if (m_finishRequested)
        return;
    m_finishRequested = true;
    m_finishRequestedAtMs = monotonicNowMs();
    updateRunActiveLocked();
    if (!m_runLive)
        postStateLocked(State::Finishing, kFinishing);
}

void StreamEncoder::requestKeyframe()
{
    m_keyframeRequested.store(true);
}

void StreamEncoder::resetCounters()
{
    m_framesEncoded.store(0);
    m_framesSkipped.store(0);
    m_bytesWritten.store(0);
}

void StreamEncoder::updateRunActiveLocked()
{
    m_runActive.store(!m_pendingTarget.isEmpty() || (m_runOpen && !m_finishRequested));
}

// ---------------------------------------------------------------------------
// Live-run consumers (GUI thread)

bool StreamEncoder::acquireLiveRun(QObject *consumer)
{
    if (!consumer)
        return false;
    bool added = false;
    {
        QMutexLocker lock(&m_stateMutex);
        const bool running = m_runOpen && !m_finishRequested;
        const bool fileRun =
            (running && !m_runLive) || (!m_pendingTarget.isEmpty() && m_pendingTarget != EncoderInstance::liveTarget());
        if (fileRun)
            return false;
        if (!m_liveConsumers.contains(consumer)) {
            // The consumer is only a key here: it is never called.
            m_liveConsumers.insert(
                consumer, connect(consumer, &QObject::destroyed, this, [this, consumer] { releaseLiveRun(consumer); }));
            added = true;
        }
        if (!running && m_pendingTarget.isEmpty())
            startStreamingLocked();
        else
            m_keyframeRequested.store(true); // the newcomer needs a picture to start from
    }
    if (added)
        emit liveConsumersChanged();
    return true;
}

void StreamEncoder::releaseLiveRun(QObject *consumer)
{
    {
        QMutexLocker lock(&m_stateMutex);
        auto it = m_liveConsumers.find(consumer);
        if (it == m_liveConsumers.end())
            return;
        disconnect(it.value());
        m_liveConsumers.erase(it);
        const bool liveRun =
            (m_runOpen && m_runLive && !m_finishRequested) || m_pendingTarget == EncoderInstance::liveTarget();
        if (m_liveConsumers.isEmpty() && liveRun)
            endRunLocked();
    }
    emit liveConsumersChanged();
}

void StreamEncoder::leaveLiveRun(QObject *consumer)
{
    {
        QMutexLocker lock(&m_stateMutex);
        auto it = m_liveConsumers.find(consumer);
        if (it == m_liveConsumers.end())
            return;
        disconnect(it.value());
        m_liveConsumers.erase(it);
    }
    emit liveConsumersChanged();
}

bool StreamEncoder::holdsLiveRun(QObject *consumer) const
{
    QMutexLocker lock(&m_stateMutex);
    return m_liveConsumers.contains(consumer);
}

void StreamEncoder::dropConsumers()
{
    QHash<QObject *, QMetaObject::Connection> dropped;
    {
        QMutexLocker lock(&m_stateMutex);
        dropped.swap(m_liveConsumers);
    }
    if (dropped.isEmpty())
        return;
    for (const QMetaObject::Connection &c : std::as_const(dropped))
        disconnect(c);
    emit liveConsumersChanged();
}

// ---------------------------------------------------------------------------
// Frames

void StreamEncoder::postFrame(const SharedFrame &frame, const std::shared_ptr<ConversionCache> &conversions)
{
    if (!frame || !m_runActive.load())
        return;
    if (m_mailbox.put({frame, conversions}))
        m_framesSkipped.fetch_add(1);
}

void StreamEncoder::encodingThread()
{
    // Named for the process's thread list; the codec's own threads inherit it.
    pthread_setname_np(pthread_self(), "encoder");
    FrameMailbox::Delivery delivery;
    qint64 waitMs = -1;
    while (m_mailbox.take(&delivery, int(std::min<qint64>(waitMs, INT_MAX)))) {
        if (delivery.frame) {
            const CapturedFrame &f = *delivery.frame;
            handleFrame(f.bits(), f.bytesPerLine(), f.width(), f.height(), f.timestampMs(), delivery.conversions.get());
        }
        QMutexLocker lock(&m_encodeMutex);
        // The newest picture of an open recording, kept (a reference, no
        // copy) to be written again at its end.
        if (delivery.frame && m_instance && !m_instance->isLive())
            m_lastFrame = std::move(delivery.frame);
        delivery = {};
        // A timed recording ends at its length also when no frame comes
        // (the capture waits for a desktop service): the file holds the
        // last picture until then.
        if (m_instance && m_firstFrameMs >= 0 && lengthReachedLocked(m_lastFrameMs + m_sinceLastFrame.elapsed())) {
            QMutexLocker state(&m_stateMutex);
            beginFinishLocked();
        }
        // A stop wakes this thread, but the wake-up may have come with a frame.
        finishIfRequestedLocked();
        waitMs = untilLengthMsLocked();
    }
    // Closed by the destructor: a run that is still open ends properly.
    QMutexLocker lock(&m_encodeMutex);
    if (m_instance) {
        {
            QMutexLocker state(&m_stateMutex);
            beginFinishLocked();
        }
        finishIfRequestedLocked();
    }
}

void StreamEncoder::onFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs)
{
    handleFrame(bits, bytesPerLine, width, height, timestampMs, nullptr);
}

void StreamEncoder::handleFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs,
                                ConversionCache *cache)
{
    // Idle frames return without a lock; an ending run is finished by the
    // encoding thread, which the stop woke.
    if (!m_runActive.load() || !bits || width < 2 || height < 2 || bytesPerLine < width * 4)
        return;
    QMutexLocker lock(&m_encodeMutex);
    finishIfRequestedLocked();
    if (!m_runActive.load())
        return;
    const QSize frameSize = evenSize(width, height);
    if (!m_instance) {
        QString target;
        {
            QMutexLocker state(&m_stateMutex);
            if (m_pendingTarget.isEmpty())
                return;
            target = std::exchange(m_pendingTarget, {});
            m_durationLimitMs = m_pendingDurationMs;
            m_runOpen = true;
            m_runLive = target == EncoderInstance::liveTarget();
            updateRunActiveLocked();
        }
        resetRunTimesLocked();
        if (!openLocked(target, frameSize))
            return;
        // A timed recording may have to end while no frame comes: the
        // encoding thread counts its length from now on.
        if (m_durationLimitMs > 0)
            m_mailbox.wake();
        // A stop that came while the encoder was opening ends the run now.
        finishIfRequestedLocked();
        if (!m_instance)
            return;
    }
    const bool reconfigure = m_reconfigureRequested.exchange(false);
    if (m_instance->isLive() && reconfigure) {
        // A new bitrate or scale: the live run goes on with a new instance;
        // frame count and times continue. It keeps the size it began with,
        // as it does when the screen's size changes: the viewers' players
        // and the publishers' ingest were told that size at the start.
        const QSize runSource = m_instance->sourceSizePx();
        finalizeLocked();
        if (!openLocked(EncoderInstance::liveTarget(), runSource))
            return;
    }
    const qint64 timeMs = rebasedTimeLocked(timestampMs);
    if (lengthReachedLocked(timeMs)) {
        // This frame is past the length and is not in the file.
        {
            QMutexLocker state(&m_stateMutex);
            beginFinishLocked();
        }
        finishIfRequestedLocked();
        return;
    }
    checkSizeLocked(width, height);
    encodeLocked(bits, bytesPerLine, width, height, timeMs, cache);
}

void StreamEncoder::finishIfRequestedLocked()
{
    {
        QMutexLocker state(&m_stateMutex);
        if (!m_finishRequested)
            return;
        if (!m_instance) {
            // Nothing opened (the opening failed meanwhile): the run is over.
            m_finishRequested = false;
            m_runOpen = false;
            updateRunActiveLocked();
            return;
        }
    }
    finalizeLocked();
}

// Whether a timed recording has reached its length at runTimeMs (on the
// run's clock); it then ends its file there, however late it came to know:
// the last picture lasts until the length.
bool StreamEncoder::lengthReachedLocked(qint64 runTimeMs)
{
    if (m_durationLimitMs <= 0 || m_firstFrameMs < 0 || runTimeMs - m_firstFrameMs < m_durationLimitMs)
        return false;
    m_endPtsMs = m_durationLimitMs;
    return true;
}

// How long the encoding thread may wait for a frame before a timed
// recording reaches its length; -1 for as long as it takes.
qint64 StreamEncoder::untilLengthMsLocked() const
{
    if (!m_instance || m_durationLimitMs <= 0 || m_firstFrameMs < 0)
        return -1;
    const qint64 runTimeMs = m_lastFrameMs + m_sinceLastFrame.elapsed();
    return std::max<qint64>(1, m_firstFrameMs + m_durationLimitMs - runTimeMs);
}

// The run's clock (ms since its first frame) at a moment of the monotonic
// clock: the last frame's time and what passed since it was taken. Frames
// the capture did not send, or that this thread never got, count as the
// time they would have filled.
qint64 StreamEncoder::runTimeAtLocked(qint64 monotonicMs) const
{
    const qint64 sinceLastFrameMs = std::max<qint64>(0, monotonicMs - m_sinceLastFrame.msecsSinceReference());
    return m_lastFrameMs - m_firstFrameMs + sinceLastFrameMs;
}

// A recording's file lasts until endPtsMs (-1: until finishRequestedAtMs,
// the moment of the stop, on the monotonic clock). When
// that is more than a picture after the last one, the last picture is
// encoded again just before it, so that the file's end shows in its
// pictures and not only in how long its last one lasts. Returns the end
// time for the file's last picture, -1 for a frame interval.
qint64 StreamEncoder::holdLastPictureLocked(qint64 endPtsMs, qint64 finishRequestedAtMs)
{
    // A picture's time, as the last two pictures were apart: a frame at the
    // capture's rate, not the gap of a wait.
    const qint64 intervalMs = std::clamp<qint64>(m_pictureIntervalMs, 1, kLongestPictureMs);
    if (endPtsMs < 0) {
        endPtsMs = runTimeAtLocked(finishRequestedAtMs);
        if (endPtsMs <= m_lastPtsMs + intervalMs)
            return -1;
    }
    if (endPtsMs - m_lastPtsMs > 2 * intervalMs) {
        const qint64 ptsMs = endPtsMs - intervalMs;
        const auto sink = [this](const AVPacket *packet) { takePacketLocked(packet); };
        EncoderInstance::EncodeResult result = m_instance->repeatLastPicture(ptsMs, sink);
        if (!result.encoded && result.error.isEmpty() && m_lastFrame) {
            // Its picture came from another encoder's conversion: made again.
            const CapturedFrame &f = *m_lastFrame;
            result = m_instance->encode(f.bits(), f.bytesPerLine(), QSize(f.width(), f.height()), ptsMs, false, nullptr,
                                        sink);
        }
        m_lastPtsMs = ptsMs;
        if (!result.error.isEmpty())
            handleErrorLocked(result.error, result.writeFailed);
    }
    return endPtsMs;
}

void StreamEncoder::resetRunTimesLocked()
{
    m_endPtsMs = -1;
    m_firstFrameMs = -1;
    m_lastPtsMs = -1;
    m_lastFrameMs = -1;
    m_clockOffsetMs = 0;
    m_frameIntervalMs = 33;
    m_pictureIntervalMs = 33;
    m_consecutiveErrors = 0;
    m_lastForcedKeyframePtsMs.reset(); // the run's first request is granted at once
    m_writeError.clear();
    m_reportedFrameSize = {};
    resetCounters();
}

qint64 StreamEncoder::rebasedTimeLocked(qint64 timestampMs)
{
    // The capture's clock starts again near 0 after every capture restart.
    // Continue from the last frame, by the time that really passed, so
    // packet times keep their real rate.
    qint64 timeMs = timestampMs + m_clockOffsetMs;
    if (m_lastFrameMs >= 0) {
        if (timeMs < m_lastFrameMs) {
            const qint64 gapMs = std::max(m_frameIntervalMs, m_sinceLastFrame.elapsed());
            m_clockOffsetMs += m_lastFrameMs + gapMs - timeMs;
            timeMs = m_lastFrameMs + gapMs;
        } else if (timeMs > m_lastFrameMs) {
            m_frameIntervalMs = std::min<qint64>(timeMs - m_lastFrameMs, 1000);
        }
    }
    m_lastFrameMs = timeMs;
    m_sinceLastFrame.start();
    return timeMs;
}

void StreamEncoder::checkSizeLocked(int width, int height)
{
    // A run keeps its size to the end: a file has one picture size, and the
    // viewers and the ingest servers were told theirs at the start. Frames
    // of another size are fitted into it (EncoderInstance), and the status
    // says so while they come.
    const QSize frame(width, height);
    if (evenSize(width, height) == m_instance->sourceSizePx()) {
        if (m_reportedFrameSize.isValid()) {
            m_reportedFrameSize = {};
            QMutexLocker state(&m_stateMutex);
            postRunningLocked();
        }
        return;
    }
    if (m_reportedFrameSize == frame)
        return;
    m_reportedFrameSize = frame;
    const QSize out = m_instance->outputSizePx();
    const QString text = m_instance->isLive()
                             ? QStringLiteral("Screen is now %1x%2: the picture is fitted into the stream's %3x%4")
                             : QStringLiteral("Screen is now %1x%2: the picture is fitted into the recording's %3x%4");
    QMutexLocker state(&m_stateMutex);
    postStateLocked(State::SizeChanged, text.arg(width).arg(height).arg(out.width()).arg(out.height()));
}

void StreamEncoder::encodeLocked(const uchar *bits, int bytesPerLine, int width, int height, qint64 timeMs,
                                 ConversionCache *cache)
{
    if (m_encodeHook)
        m_encodeHook("encode");
    if (m_firstFrameMs < 0)
        m_firstFrameMs = timeMs;
    const qint64 ptsMs = std::max(timeMs - m_firstFrameMs, m_lastPtsMs + 1);
    if (m_lastPtsMs >= 0)
        m_pictureIntervalMs = ptsMs - m_lastPtsMs;
    m_lastPtsMs = ptsMs;
    // Coalesced: at most one forced key frame in kMinForcedKeyframeIntervalMs
    // of frame time (see requestKeyframe), counted in time, not frames: at
    // the quality policy's 5 fps floor a GOP of frames is 12 s, a newcomer's
    // wait for its first picture. The first frame of an encoder is a key
    // frame whatever is asked, and costs nothing.
    const bool firstOfInstance = std::exchange(m_instanceFresh, false);
    const bool due = !m_lastForcedKeyframePtsMs || ptsMs - *m_lastForcedKeyframePtsMs >= kMinForcedKeyframeIntervalMs;
    const bool key = (firstOfInstance || due) && m_keyframeRequested.load() && m_keyframeRequested.exchange(false);
    if (key && !firstOfInstance)
        m_lastForcedKeyframePtsMs = ptsMs;

    EncoderInstance::EncodeResult result;
    if (m_injectedFailures.load() > 0) {
        m_injectedFailures.fetch_sub(1);
        result.error = QStringLiteral("send_frame: ") + ffmpegErrorText(AVERROR_EXTERNAL);
    } else {
        result = m_instance->encode(bits, bytesPerLine, QSize(width, height), ptsMs, key, cache,
                                    [this](const AVPacket *packet) { takePacketLocked(packet); });
    }
    if (result.encoded) {
        m_consecutiveErrors = 0;
        if (m_framesEncoded.fetch_add(1) % 15 == 14)
            postStats();
    }
    if (!result.error.isEmpty())
        handleErrorLocked(result.error, result.writeFailed);
}

// Counts an encoded packet and, in a live run, hands it on.
void StreamEncoder::takePacketLocked(const AVPacket *packet)
{
    m_bytesWritten.fetch_add(packet->size);
    // Whatever asked for a key frame so far gets this one.
    if (packet->flags & AV_PKT_FLAG_KEY)
        m_keyframeRequested.store(false);
    if (m_instance->isLive())
        emit packetReady(QByteArray(reinterpret_cast<const char *>(packet->data), packet->size),
                         (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pts);
}

void StreamEncoder::handleErrorLocked(const QString &error, bool writeFailed)
{
    if (!m_instance->isLive()) {
        // A full disk fails every later write the same way: report it once.
        if (writeFailed) {
            if (!m_writeError.isEmpty())
                return;
            m_writeError = error;
        }
        qCWarning(lcEncoder, "encoder: %s: %s", qPrintable(m_instance->codecName()), qPrintable(error));
        QMutexLocker state(&m_stateMutex);
        postStateLocked(State::EncodeFailed, error);
        return;
    }
    qCWarning(lcEncoder, "encoder: %s: %s", qPrintable(m_instance->codecName()), qPrintable(error));
    if (++m_consecutiveErrors < 3) {
        QMutexLocker state(&m_stateMutex);
        postStateLocked(State::EncodeFailed, error);
        return;
    }
    // Third error in a row: fail over to the next candidate, and try this
    // encoder last from now on.
    const QString failed = m_instance->codecName();
    const QSize source = m_instance->sourceSizePx();
    m_consecutiveErrors = 0;
    if (!m_failedEncoders.contains(failed))
        m_failedEncoders.append(failed);
    m_instance.reset();
    m_keyframeRequested.store(true);
    if (openLocked(EncoderInstance::liveTarget(), source, false)) {
        QMutexLocker state(&m_stateMutex);
        postStateLocked(State::Streaming,
                        QStringLiteral("%1 failed mid-stream (%2); switched to %3").arg(failed, error, m_runCodecName));
    }
}

// ---------------------------------------------------------------------------
// Opening and finalizing (encoding side, under m_encodeMutex)

bool StreamEncoder::openLocked(const QString &target, QSize sourceSizePx, bool announce)
{
    // The new instance takes the current settings: a pending request to
    // reconfigure is fulfilled by this opening.
    m_reconfigureRequested.store(false);
    EncoderInstance::Settings settings;
    settings.target = target;
    settings.sourceSizePx = sourceSizePx;
    settings.outputSizePx = EncoderInstance::outputSizeFor(sourceSizePx, m_scalePercent.load());
    settings.bitrateKbps = m_bitrateKbps.load();
    settings.candidates = candidateEncoders(preferredApi(), m_hevc.load(), m_failedEncoders);
    QString error;
    if (m_encodeHook)
        m_encodeHook("open");
    // The slow part (trying the candidates) holds no lock the GUI thread takes.
    std::unique_ptr<EncoderInstance> instance = EncoderInstance::open(settings, &error);
    QMutexLocker state(&m_stateMutex);
    if (!instance) {
        qCWarning(lcEncoder, "encoder: opening %s failed: %s", qPrintable(target), qPrintable(error));
        if (target == m_claimedFile)
            releaseUnusedMediaFile(std::exchange(m_claimedFile, {}));
        m_runOpen = false;
        m_finishRequested = false;
        updateRunActiveLocked();
        postStateLocked(State::OpenFailed, error);
        // A start that came while this one was opening is taken with the next frame.
        if (!m_pendingTarget.isEmpty()) {
            resetCounters();
            postStateLocked(State::Waiting, kWaiting);
        }
        return false;
    }
    m_instance = std::move(instance);
    m_instanceFresh = true;
    if (target == m_claimedFile)
        m_claimedFile.clear();
    const QSize out = m_instance->outputSizePx();
    m_outputSize.store(quint64(out.width()) << 32 | quint64(out.height()));
    m_runCodecName = m_instance->codecName();
    m_runOutputPath = m_instance->isLive() ? QString() : target;
    if (announce) {
        // The opening's own status replaces the fitted picture's: said
        // again with the next frame of another size.
        m_reportedFrameSize = {};
        postRunningLocked();
    }
    return true;
}

void StreamEncoder::finalizeLocked()
{
    const bool live = m_instance->isLive();
    bool runEnds = false;
    qint64 finishRequestedAtMs = 0;
    {
        QMutexLocker state(&m_stateMutex);
        // A reconfigure closes the instance in the middle of a run that goes on.
        runEnds = m_finishRequested;
        finishRequestedAtMs = m_finishRequestedAtMs;
    }
    qint64 endPtsMs = std::exchange(m_endPtsMs, -1);
    const bool anyPicture = m_framesEncoded.load() > 0;
    if (runEnds && !live && anyPicture)
        endPtsMs = holdLastPictureLocked(endPtsMs, finishRequestedAtMs);
    const QString error = m_instance->finish([this](const AVPacket *packet) { takePacketLocked(packet); }, endPtsMs);
    m_instance.reset();
    m_lastFrame.reset();
    if (!live && m_writeError.isEmpty() && !error.isEmpty())
        m_writeError = error;
    // A file without a picture does not play: it was begun, but the run was
    // stopped before its first frame was in.
    const bool noPicture = !live && !anyPicture;
    if (noPicture && !QFile::remove(m_runOutputPath) && QFileInfo::exists(m_runOutputPath))
        qCWarning(lcEncoder, "encoder: the empty recording %s could not be removed", qPrintable(m_runOutputPath));

    QMutexLocker state(&m_stateMutex);
    if (runEnds) {
        m_runOpen = false;
        m_finishRequested = false;
        updateRunActiveLocked();
        qCInfo(lcEncoder, "encoder: run ended: %d frames encoded, %d skipped while the encoder was busy",
               m_framesEncoded.load(), m_framesSkipped.load());
    }
    if (live) {
        postStateLocked(State::StreamEnded, QStringLiteral("Stream ended (%1 frames)").arg(m_framesEncoded.load()));
    } else if (noPicture) {
        m_runOutputPath.clear();
        postStateLocked(State::Stopped, kNoPicture);
    } else if (!m_writeError.isEmpty()) {
        // A full disk or a vanished folder: the file is incomplete, and the
        // status must not claim it was saved.
        qCWarning(lcEncoder, "encoder: recording %s incomplete: %s", qPrintable(m_runOutputPath),
                  qPrintable(m_writeError));
        postStateLocked(State::Incomplete,
                        QStringLiteral("Recording incomplete (%1) → %2").arg(m_writeError, m_runOutputPath));
    } else {
        postStateLocked(State::Saved, QStringLiteral("Saved %1 frames, %2 MB → %3")
                                          .arg(m_framesEncoded.load())
                                          .arg(double(m_bytesWritten.load()) / 1048576.0, 0, 'f', 1)
                                          .arg(m_runOutputPath));
    }
    // A start that came while this run was finishing shows from now on.
    if (runEnds && !m_pendingTarget.isEmpty())
        postStateLocked(State::Waiting, kWaiting);
}

// ---------------------------------------------------------------------------
// Posting state to the object's thread

void StreamEncoder::postStateLocked(State state, const QString &status)
{
    // A run that is being finished has said so: what its last frames meant
    // (a new size, the encoder's own status again) is no news any more.
    if (m_finishRequested && isRunningState(state))
        return;
    // The statuses tell a run's story in the log: which encoder, and how the
    // file ended ("Saved …", "Recording incomplete …"). Logged as they are
    // posted, not when the GUI thread takes them: a run finished while the
    // program quits (Ctrl+Q, a quit signal) is never taken there, and its
    // file would be named nowhere.
    if (status != m_postedStatus)
        qCInfo(lcEncoder, "encoder: %s", qPrintable(redactSecrets(status)));
    m_postedStatus = status;
    // Posted under the state mutex: the GUI thread and the encoding thread
    // both post, and their texts arrive in the order the run went through them.
    QMetaObject::invokeMethod(
        this,
        [this, state, status, codec = m_runCodecName, path = m_runOutputPath] {
            m_state = state;
            m_recording = state == State::Waiting || isRunningState(state) || state == State::Finishing;
            m_status = status;
            m_codecName = codec;
            m_outputPath = path;
            updateHolding();
            emit stateChanged();
            emit statsChanged();
        },
        Qt::QueuedConnection);
}

// GUI thread: whether a recording holds its last picture now.
bool StreamEncoder::updateHolding()
{
    const bool recordingFile = !m_outputPath.isEmpty() && isRunningState(m_state);
    const bool holding = recordingFile && m_source && m_source->state() != DesktopDuplicator::State::Capturing;
    if (holding == m_holdingLastPicture)
        return false;
    m_holdingLastPicture = holding;
    if (holding)
        qCInfo(lcEncoder, "encoder: holding the last picture while the capture waits (%s)",
               qPrintable(redactSecrets(m_source->status())));
    else if (recordingFile)
        qCInfo(lcEncoder, "encoder: the capture sends pictures again");
    return true;
}

void StreamEncoder::followSourceState()
{
    if (updateHolding())
        emit stateChanged();
}

// The open run's own status: what it writes, and with which encoder.
void StreamEncoder::postRunningLocked()
{
    if (m_instance->isLive())
        postStateLocked(State::Streaming, QStringLiteral("Streaming with %1").arg(m_runCodecName));
    else
        postStateLocked(State::Recording, QStringLiteral("Recording with %1").arg(m_runCodecName));
}

void StreamEncoder::postStats()
{
    QMetaObject::invokeMethod(this, &StreamEncoder::statsChanged, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Encoder names

QStringList StreamEncoder::candidateEncoders(const QString &preferredApi, bool hevc, const QStringList &failedEncoders)
{
    // The hardware families FFmpeg has on Linux, each named by the end of its encoders' names.
    static const QStringList kFamilies{QStringLiteral("NVENC"), QStringLiteral("AMF"), QStringLiteral("QSV"),
                                       QStringLiteral("VAAPI")};
    const QString base = hevc ? QStringLiteral("hevc") : QStringLiteral("h264");
    QStringList list;
    for (const QString &family : kFamilies)
        list.append(base + u'_' + family.toLower());
    const qsizetype preferred = kFamilies.indexOf(preferredApi.toUpper());
    if (preferred > 0)
        list.move(preferred, 0);
    // Software last. Never libx264rgb: browsers cannot decode its 4:4:4 output.
    if (hevc) {
        list.append(QStringLiteral("libx265"));
    } else {
        list.append(QStringLiteral("libopenh264"));
        list.append(QStringLiteral("libx264"));
    }
    for (const QString &failed : failedEncoders) {
        if (list.removeAll(failed) > 0)
            list.append(failed);
    }
    return list;
}
