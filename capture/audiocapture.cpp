#include "capture/audiocapture.h"

#include "capture/audiopacketconverter.h"
#include "core/logcategories.h"
#include "host/pulseaudioinput.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {
constexpr int kPacketWaitMs = 100;  // how long the loop waits before it looks at the stop flag again
constexpr int kPublishEveryMs = 50; // meter updates
constexpr int kSinkChannels = 2;
constexpr int kSinkRate = AudioPacketConverter::kOutputRate;

QString offText()
{
    return QStringLiteral("Audio off");
}

// The sound server's own terms for the step, and libpulse's words for why.
QString failureText(PulseAudioInput::Step step, const QString &reason, bool microphone)
{
    using Step = PulseAudioInput::Step;
    QString what;
    switch (step) {
    case Step::Unsupported:
        return QStringLiteral("Audio: unsupported sample format");
    case Step::Connect:
        what = QStringLiteral("sound server connection");
        break;
    case Step::DefaultSource:
        what = microphone ? QStringLiteral("default microphone") : QStringLiteral("default output");
        break;
    case Step::SourceInfo:
        what = QStringLiteral("source info");
        break;
    case Step::Format:
        what = QStringLiteral("source format");
        break;
    case Step::Record:
        what = QStringLiteral("record request");
        break;
    case Step::Start:
        what = QStringLiteral("start");
        break;
    case Step::None:
    case Step::Stream:
    case Step::Lost:
        what = QStringLiteral("record stream");
        break;
    }
    return QStringLiteral("Audio: %1 failed (%2)").arg(what, reason);
}
} // namespace

struct AudioCapture::Shared
{
    std::atomic<double> gain{1.0};
    std::atomic<bool> muted{false};
    QMutex sinkMutex;
    QList<AudioSinkEntry> sinks;
};

// One run of the capture thread. Everything it touches lives here or in
// Shared, never in the AudioCapture, which reaches it only through post().
struct AudioCapture::Run
{
    std::atomic<bool> stopRequested{false};
    QString deviceId;
    bool microphone = false;
    quint64 generation = 0;
    std::shared_ptr<Shared> shared;

    std::mutex ownerMutex;
    AudioCapture *owner = nullptr; // cleared by stop(); a detached run then talks to nobody

    // Queues `apply(capture)` on the GUI thread, where it runs only while
    // this run is still the capture's current one.
    template <typename Apply> void post(Apply apply)
    {
        std::lock_guard lock(ownerMutex);
        if (!owner)
            return;
        QMetaObject::invokeMethod(
            owner,
            [capture = owner, g = generation, apply = std::move(apply)] {
                if (capture->m_generation == g)
                    apply(capture);
            },
            Qt::QueuedConnection);
    }
};

AudioCapture::AudioCapture(QObject *parent) : QObject(parent), m_shared(std::make_shared<Shared>()), m_status(offText())
{
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &AudioCapture::startRun);
}

AudioCapture::~AudioCapture()
{
    stop();
}

void AudioCapture::setMicrophone(bool microphone)
{
    if (m_microphone == microphone || m_captureThread)
        return;
    m_microphone = microphone;
    emit stateChanged();
}

void AudioCapture::setDeviceId(const QString &deviceId)
{
    if (m_deviceId == deviceId)
        return;
    if (m_captureThread || m_wanted) {
        stop();
        m_deviceId = deviceId;
        emit stateChanged();
        start();
        return;
    }
    m_deviceId = deviceId;
    emit stateChanged();
}

double AudioCapture::gain() const
{
    return m_shared->gain.load();
}

void AudioCapture::setGain(double gain)
{
    if (!std::isfinite(gain))
        return;
    gain = std::clamp(gain, 0.0, 2.0);
    if (m_shared->gain.load() == gain)
        return;
    m_shared->gain.store(gain);
    emit controlsChanged();
}

bool AudioCapture::muted() const
{
    return m_shared->muted.load();
}

void AudioCapture::setMuted(bool muted)
{
    if (m_shared->muted.load() == muted)
        return;
    m_shared->muted.store(muted);
    emit controlsChanged();
}

QVariantList AudioCapture::devices() const
{
    QVariantList list;
    for (const AudioInputDevice &d : PulseAudioInput::devices(m_microphone))
        list.append(QVariantMap{{QStringLiteral("id"), d.id},
                                {QStringLiteral("name"), d.name},
                                {QStringLiteral("isDefault"), d.isDefault}});
    return list;
}

bool AudioCapture::start()
{
    m_wanted = true;
    m_retryTimer->stop();
    startRun();
    return true;
}

void AudioCapture::startRun()
{
    if (m_captureThread)
        return;
    auto run = std::make_shared<Run>();
    run->deviceId = m_deviceId;
    run->microphone = m_microphone;
    run->generation = ++m_generation;
    run->shared = m_shared;
    run->owner = this;
    m_run = run;

    m_captureThread = QThread::create([run] { captureLoop(run); });
    m_captureThread->setObjectName(QStringLiteral("wasapi-loopback"));
    connect(m_captureThread, &QThread::finished, this, [this, g = run->generation] { onRunEnded(g); });
    m_captureThread->start(QThread::InheritPriority);
    m_running = true;
    emit stateChanged();
}

void AudioCapture::stop()
{
    m_wanted = false;
    m_retryTimer->stop();
    m_retryDelayMs = kFirstRetryMs;
    m_loggedFailure.clear();
    if (!m_captureThread)
        return;
    QThread *thread = std::exchange(m_captureThread, nullptr);
    const std::shared_ptr<Run> run = std::move(m_run);
    ++m_generation; // whatever the run still has queued for us is stale now
    run->stopRequested.store(true);
    {
        std::lock_guard lock(run->ownerMutex);
        run->owner = nullptr;
    }
    if (thread->wait(kStopWaitMs)) {
        delete thread;
    } else {
        // Destroying a running QThread aborts the process. The run holds only
        // its own state and the shared sink table, and it delivers nothing
        // more, so let it end by itself and clean up after itself.
        qCWarning(lcAudio, "audio: capture thread still busy after %d ms; it will end on its own", kStopWaitMs);
        thread->disconnect(this);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        if (thread->isFinished())
            delete thread;
    }
    m_running = false;
    m_status = offText();
    m_peakDb = -90.0;
    qCInfo(lcAudio, "audio: %s capture stopped", m_microphone ? "microphone" : "system audio");
    emit stateChanged();
    emit levelChanged();
}

int AudioCapture::addSink(AudioSink sink)
{
    QMutexLocker lock(&m_shared->sinkMutex);
    const int id = m_nextSinkId++;
    m_shared->sinks.append({id, std::move(sink)});
    return id;
}

void AudioCapture::removeSink(int id)
{
    QMutexLocker lock(&m_shared->sinkMutex);
    for (qsizetype i = 0; i < m_shared->sinks.size(); ++i) {
        if (m_shared->sinks.at(i).id == id) {
            m_shared->sinks.removeAt(i);
            return;
        }
    }
}

void AudioCapture::onRunEnded(quint64 generation)
{
    // Only a run that ended without stop() gets here: it failed (its status
    // arrived first, queued from the same thread) or lost its source.
    if (generation != m_generation || !m_captureThread)
        return;
    QThread *thread = std::exchange(m_captureThread, nullptr);
    m_run.reset();
    ++m_generation;
    thread->wait();
    delete thread;
    m_running = false;
    const bool levelMoved = m_peakDb != -90.0;
    m_peakDb = -90.0;
    emit stateChanged();
    if (levelMoved)
        emit levelChanged();
    if (m_wanted) {
        // The sound server may be restarting, or the device coming back.
        // Said once a series: a server that is simply not there would
        // otherwise add these lines every few seconds for the whole run.
        if (m_retryDelayMs == kFirstRetryMs)
            qCInfo(lcAudio, "audio: %s; trying again every %d s at most (logged again when that changes)",
                   qPrintable(m_status), kLongestRetryMs / 1000);
        m_retryTimer->start(m_retryDelayMs);
        m_retryDelayMs = std::min(2 * m_retryDelayMs, kLongestRetryMs);
    }
}

void AudioCapture::reportFailure(const QString &text)
{
    // A failure that repeats the last one is news to nobody.
    if (text != m_loggedFailure) {
        m_loggedFailure = text;
        qCWarning(lcAudio, "%s", qPrintable(text));
    }
    setStatus(text);
}

void AudioCapture::setStatus(const QString &status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit stateChanged();
}

void AudioCapture::publishPeak(double peakDb)
{
    if (m_peakDb == peakDb)
        return;
    m_peakDb = peakDb;
    emit levelChanged();
}

void AudioCapture::captureLoop(const std::shared_ptr<Run> &run)
{
    Run &r = *run;
    Shared &shared = *r.shared;
    PulseAudioInput input;
    const auto reportFailure = [&] {
        if (r.stopRequested.load())
            return; // a stop during set-up is not a failure
        const QString text = failureText(input.failedStep(), input.failureReason(), r.microphone);
        r.post([text](AudioCapture *c) { c->reportFailure(text); });
    };

    if (!input.connect(r.stopRequested) || !input.selectSource(r.deviceId, r.microphone, r.stopRequested))
        return reportFailure();
    r.post([name = input.sourceDescription()](AudioCapture *c) {
        c->m_deviceName = name;
        emit c->stateChanged();
    });
    if (!input.startRecording(r.stopRequested))
        return reportFailure();

    const int rate = input.sampleRate();
    const int channels = input.channels();
    r.post([rate, channels, mic = r.microphone](AudioCapture *c) {
        c->m_retryDelayMs = kFirstRetryMs; // captures again: the next failure starts the pauses anew
        c->m_loggedFailure.clear();        // and is logged again
        c->m_sampleRate = rate;
        c->m_channels = channels;
        c->m_status = mic ? QStringLiteral("Capturing microphone") : QStringLiteral("Capturing system audio");
        emit c->stateChanged();
    });
    qCInfo(lcAudio, "audio: capturing %s (%d Hz, %d channels)", qPrintable(input.sourceName()), rate, channels);

    AudioPacketConverter converter(rate, channels, input.frontLeftIndex(), input.frontRightIndex());
    if (!converter.canConvert())
        qCWarning(lcAudio, "audio: no resampler from %d Hz; nothing will be delivered", rate);
    std::vector<float> &packet = converter.packet();
    double loudestDb = AudioPacketConverter::kFloorDb;
    QElapsedTimer sincePublished;
    sincePublished.start();

    while (!r.stopRequested.load()) {
        input.waitForPacket(kPacketWaitMs);
        while (!r.stopRequested.load()) {
            int frames = 0;
            const PulseAudioInput::Packet got = input.readPacket(packet, frames);
            if (got == PulseAudioInput::Packet::None)
                break;
            if (got == PulseAudioInput::Packet::Failed)
                return reportFailure();
            if (got == PulseAudioInput::Packet::Hole || frames <= 0)
                continue; // like a silent packet: nothing to deliver
            const float peak = AudioPacketConverter::applyGain(packet.data(), qsizetype(frames) * channels,
                                                               shared.gain.load(), shared.muted.load());
            loudestDb = std::max(loudestDb, AudioPacketConverter::levelDb(peak));

            QMutexLocker lock(&shared.sinkMutex);
            if (shared.sinks.isEmpty() || r.stopRequested.load())
                continue;
            const float *stereo = nullptr;
            const int out = converter.toStereo48k(frames, &stereo);
            if (out <= 0)
                continue;
            for (const AudioSinkEntry &entry : std::as_const(shared.sinks))
                if (entry.sink)
                    entry.sink(stereo, out, kSinkChannels, kSinkRate);
        }
        if (sincePublished.elapsed() >= kPublishEveryMs) {
            r.post([loudestDb](AudioCapture *c) { c->publishPeak(loudestDb); });
            loudestDb = AudioPacketConverter::kFloorDb;
            sincePublished.restart();
        }
    }
}
