/*
 * Runs at most one YouTube feed at a time, from the GUI thread. setTarget checks and stores the
 * full RTMPS URL; start joins the encoder's live run and creates a worker on a new thread;
 * onPacket hands each encoder packet to that worker's bounded queue under its mutex. The worker's
 * reports come back as queued calls tagged with a feed number, so those from an earlier feed are
 * dropped. stop raises the worker's abort flag and queues its close and its thread's exit;
 * onThreadFinished then forgets the thread and worker, and only after that can start run again.
 */
#include "delivery/youtubepublish.h"

#include "core/logcategories.h"
#include "core/secrets.h"
#include "delivery/feedaudiocapture.h"
#include "delivery/ffmpeglog.h"
#include "delivery/youtubeingest.h"
#include "delivery/youtubemediaworker.h"

#include <QAudioDevice>
#include <QDebug>
#include <QMediaDevices>
#include <QMutexLocker>
#include <QThread>
#include <QVariantMap>

namespace {

const QString kOffText = QStringLiteral("YouTube encoder feed off");
const QString kBusyText = QStringLiteral("YouTube feed is running or stopping");
const QString kNoTargetText = QStringLiteral("Prepare and bind a YouTube broadcast first");
const QString kHevcText = QStringLiteral("YouTube feed requires the shared encoder in H264 mode");
const QString kRecordingText = QStringLiteral("YouTube feed cannot start while the shared encoder records a file");
const QString kStartingText = QStringLiteral("YouTube feed starting; waiting for H264 keyframe");
const QString kQueueFullText = QStringLiteral("YouTube video queue full or stopping");
const QString kStoppedText = QStringLiteral("YouTube encoder feed stopped; broadcast completion is separate");

} // namespace

YouTubePublish::YouTubePublish(QObject *parent) : QObject(parent), m_status(kOffText)
{
    // From now on FFmpeg's errors, wherever they come from, reach the log
    // redacted, and nothing else of FFmpeg's does.
    installFfmpegLogCallback();
}

YouTubePublish::~YouTubePublish()
{
    // stop has already queued the worker's close and the thread's exit; waiting here keeps the
    // thread, a child of this object, from being destroyed while it still runs.
    stop();
    if (m_thread) {
        // The worker closes and is deleted on its own thread as it finishes.
        m_thread->quit();
        m_thread->wait();
    }
    releaseEncoder();
}

// ---- Properties -----------------------------------------------------------

void YouTubePublish::setEncoder(StreamEncoder *encoder)
{
    // The encoder cannot be swapped under a running feed.
    if (encoder == m_encoder || m_publishing)
        return;
    // Leaves the old encoder's live run, if this object holds it, before dropping that encoder.
    releaseEncoder();
    if (m_encoder)
        disconnect(m_encoder, nullptr, this, nullptr);
    m_encoder = encoder;
    // Queued, so packets always reach onPacket through the GUI thread's event loop.
    if (encoder)
        connect(encoder, &StreamEncoder::packetReady, this, &YouTubePublish::onPacket, Qt::QueuedConnection);
    emit changed();
}

void YouTubePublish::setMicrophoneEnabled(bool on)
{
    // The worker copies these settings at start, so changing them during a feed would have no
    // effect.
    if (m_publishing)
        return;
    m_microphoneEnabled = on;
    emit changed();
}

void YouTubePublish::setDesktopAudioEnabled(bool on)
{
    if (m_publishing)
        return;
    m_desktopAudioEnabled = on;
    emit changed();
}

void YouTubePublish::setMicrophoneId(const QString &id)
{
    if (m_publishing)
        return;
    m_microphoneId = id;
    emit changed();
}

QVariantList YouTubePublish::microphones() const
{
    // The first entry has an empty id and is shown as the default microphone.
    QVariantList list{
        QVariantMap{{QStringLiteral("id"), QString()}, {QStringLiteral("name"), tr("Default microphone")}}};
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    for (const QAudioDevice &device : inputs)
        list.append(QVariantMap{{QStringLiteral("id"), FeedAudioCapture::microphoneId(device)},
                                {QStringLiteral("name"), device.description()}});
    return list;
}

// ---- Target ---------------------------------------------------------------

bool YouTubePublish::setTarget(const QString &ingestAddress, const QString &streamName)
{
    if (m_publishing || !youtubeingest::isTarget(ingestAddress, streamName))
        return false;
    // Both the stream name and the full URL are registered, so setStatus can redact either from a
    // status or FFmpeg error text.
    registerSecret(streamName);
    QString target = ingestAddress;
    if (!target.endsWith(QLatin1Char('/')))
        target += QLatin1Char('/');
    target += streamName;
    registerSecret(target);
    m_targetUrl = target;
    return true;
}

void YouTubePublish::clearTarget()
{
    if (!m_publishing)
        m_targetUrl.clear();
}

// ---- Feed -----------------------------------------------------------------

bool YouTubePublish::start()
{
    // m_thread stays set after stop until the old thread has finished, so a restart waits for it.
    if (m_publishing || m_thread) {
        setStatus(State::Busy, kBusyText);
        return false;
    }
    if (!m_encoder || m_targetUrl.isEmpty()) {
        setStatus(State::NoTarget, kNoTargetText);
        return false;
    }
    if (m_encoder->hevc()) {
        setStatus(State::NeedsH264, kHevcText);
        return false;
    }
    // Starts the live run, or asks the running one for a key frame to open
    // the feed with. A recording gives no packets at all.
    if (!m_encoder->acquireLiveRun(this)) {
        setStatus(State::EncoderRecording, kRecordingText);
        return false;
    }
    // Marks the live run as held, so releaseEncoder leaves it once.
    m_holdsLiveRun = true;

    m_packetsSent = 0;
    m_bytesSent = 0;
    m_audioPeak = 0;
    m_publishing = true;
    // Each feed gets a new number; reports from an earlier worker still waiting in the event queue
    // no longer match it.
    const quint64 feed = ++m_feed;

    auto *thread = new QThread(this);
    thread->setObjectName(QStringLiteral("youtube-media"));
    // Moved before the thread starts, so init, and the timer it creates, run on the new thread.
    auto *worker = new YouTubeMediaWorker(m_targetUrl, m_microphoneEnabled, m_desktopAudioEnabled, m_microphoneId);
    worker->moveToThread(thread);
    m_thread = thread;
    m_worker = worker;

    QPointer<YouTubePublish> self(this);
    // Called on the worker's thread; the report is posted to this object's thread, and the
    // QPointer check drops it if this object has been deleted meanwhile.
    worker->statusCallback = [self, feed](const QString &text, bool ok) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, feed, text, ok] {
                if (self)
                    self->onWorkerStatus(feed, text, ok);
            },
            Qt::QueuedConnection);
    };
    worker->statsCallback = [self, feed](int packets, qint64 bytes, double peak) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, feed, packets, bytes, peak] {
                if (self)
                    self->onWorkerStats(feed, packets, bytes, peak);
            },
            Qt::QueuedConnection);
    };
    connect(thread, &QThread::started, worker, &YouTubeMediaWorker::init);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // The captured thread lets onThreadFinished ignore the end of an older thread once a newer one
    // has started.
    connect(thread, &QThread::finished, this, [this, thread] { onThreadFinished(thread); });
    thread->start(QThread::InheritPriority);

    setStatus(State::Starting, kStartingText);
    return true;
}

void YouTubePublish::onPacket(const QByteArray &annexB, bool keyframe, qlonglong ptsMs)
{
    if (!m_publishing || !m_worker || !m_encoder)
        return;
    const QSize size = m_encoder->outputSize();
    YouTubeMediaWorker *worker = m_worker;
    // The size is read when the packet is queued, so the worker can detect a resolution change;
    // the arrival time is read from the worker's own clock.
    QueuedPacket packet{annexB, keyframe, ptsMs, size.width(), size.height(), worker->arrivalMs()};
    bool queued = false;
    {
        QMutexLocker lock(&worker->queueMutex);
        // After a stop, packets are dropped rather than queued to a worker that is closing.
        if (worker->abortRequested.load()) {
            queued = false;
        } else if (worker->queue.size() < kMaxQueuedPackets && worker->queuedBytes + annexB.size() <= kMaxQueuedBytes) {
            worker->queuedBytes += annexB.size();
            worker->queue.append(std::move(packet));
            queued = true;
        } else {
            // The worker ends the feed at its next tick: a gap in the picture
            // would leave the sound running ahead of it.
            worker->overflowed.store(true);
        }
    }
    // Reported for both an overflow and a stop in progress.
    if (!queued)
        setStatus(State::QueueFull, kQueueFullText);
}

void YouTubePublish::stop()
{
    if (YouTubeMediaWorker *worker = m_worker) {
        // Cuts short any FFmpeg call the worker is blocked in.
        worker->abortRequested.store(true);
        QMetaObject::invokeMethod(
            worker,
            [worker] {
                // Runs on the worker's thread, which owns the timer and the audio capture;
                // quitting the loop leads to the finished signal, the worker's deletion and
                // onThreadFinished.
                worker->close();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
    }
    releaseEncoder();
    // Clearing the flag with exchange makes a second stop, such as the destructor's, report and
    // emit stopped only once.
    const bool wasPublishing = std::exchange(m_publishing, false);
    if (wasPublishing) {
        setStatus(State::Stopped, kStoppedText);
        emit stopped();
    }
}

// ---- Worker reports (GUI thread) -----------------------------------------

void YouTubePublish::onWorkerStatus(quint64 feed, const QString &text, bool ok)
{
    if (feed != m_feed)
        return;
    // The worker reports its open output, or the failure that ended the feed.
    if (!ok)
        stop();
    setStatus(ok ? State::Sending : State::FeedFailed, text);
}

void YouTubePublish::onWorkerStats(quint64 feed, int packets, qint64 bytes, double peak)
{
    if (feed != m_feed)
        return;
    m_packetsSent = packets;
    m_bytesSent = bytes;
    m_audioPeak = peak;
    emit changed();
}

void YouTubePublish::onThreadFinished(QThread *thread)
{
    if (thread != m_thread)
        return;
    // The worker is deleted on its own thread after this signal, so the pointer is cleared first.
    m_worker = nullptr; // deleted on its thread as it finished
    // Deleted later because this runs from the thread's own finished signal.
    thread->deleteLater();
    m_thread = nullptr;
    emit changed();
}

void YouTubePublish::setStatus(State state, const QString &text)
{
    m_state = state;
    // Redacted before it is logged or stored; the log line is written only when the text changes.
    const QString redacted = redactSecrets(text);
    if (redacted != m_status)
        qCInfo(lcPublish).noquote() << "YouTube:" << redacted;
    m_status = redacted;
    emit changed();
}

void YouTubePublish::releaseEncoder()
{
    // The feed started the live run or joined it; it never ends it: the
    // replay buffer and any other consumer keep their packets.
    if (m_holdsLiveRun && m_encoder)
        m_encoder->leaveLiveRun(this);
    m_holdsLiveRun = false;
}
