#include "delivery/twitchpublish.h"

#include "core/logcategories.h"
#include "core/platformendpoints.h"
#include "core/secrets.h"
#include "delivery/encoderinstance.h"
#include "delivery/ffmpeglog.h"
#include "delivery/twitchingest.h"
#include "delivery/twitchpublishio.h"

#include <QDebug>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrlQuery>

namespace {

const QString kOffText = QStringLiteral("Twitch publish off");
const QString kNoEncoderText = QStringLiteral("No stream encoder attached");
const QString kNotSignedInText = QStringLiteral("Not signed in to Twitch");
const QString kRecordingText = QStringLiteral("Cannot publish to Twitch while the live encoder records a file");
const QString kFetchingKeyText = QStringLiteral("Fetching Twitch stream key...");
const QString kKeyFailedText = QStringLiteral("Failed to fetch stream key: %1");
const QString kSelectingText = QStringLiteral("Selecting nearest Twitch ingest...");
const QString kIngestsFailedText = QStringLiteral("Failed to fetch Twitch ingests: %1");
const QString kBadTargetText = QStringLiteral("Cannot open RTMP/FLV target: %1");
const QString kWaitingText = QStringLiteral("%1 (%2) - waiting for IDR frame");
const QString kLiveText = QStringLiteral("Live on Twitch via %1 (%2)");
const QString kTestLiveText = QStringLiteral("Test stream reaching Twitch via %1 (not public)");
const QString kStoppedText = QStringLiteral("Twitch publish stopped (%1 packets)");

} // namespace

TwitchPublish::TwitchPublish(QObject *parent)
    : QObject(parent), m_shared(std::make_shared<TwitchPublishShared>()), m_helixBase(endpoints::twitchHelixBase()),
      m_ingestListUrl(endpoints::twitchIngestListUrl()), m_status(kOffText)
{
    // From now on FFmpeg's errors, wherever they come from, reach the log
    // redacted (an RTMP address carries the key), and nothing else of FFmpeg's does.
    installFfmpegLogCallback();
    m_network = new QNetworkAccessManager(this);
    m_network->setTransferTimeout(kTransferTimeoutMs);
    m_shared->owner = this;

    m_ioThread = new QThread;
    m_ioThread->setObjectName(QStringLiteral("twitch-rtmp-io"));
    m_io = new TwitchPublishIo(m_shared);
    m_io->moveToThread(m_ioThread);
    connect(m_ioThread, &QThread::finished, m_io, &QObject::deleteLater);
    m_ioThread->start(QThread::InheritPriority);
}

TwitchPublish::~TwitchPublish()
{
    stop();
    if (m_audio && m_audioSinkId)
        m_audio->removeSink(m_audioSinkId);
    if (m_mic && m_micSinkId)
        m_mic->removeSink(m_micSinkId);
    disconnect(m_sizeConnection);
    disconnect(m_packetConnection);
    {
        QMutexLocker lock(&m_shared->ownerMutex);
        m_shared->owner = nullptr;
    }
    m_shared->run.fetch_add(1); // whatever the I/O thread is blocked in returns now
    TwitchPublishIo *io = m_io;
    QMetaObject::invokeMethod(
        io,
        [io] {
            io->disarm();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (m_ioThread->wait(kIoThreadWaitMs)) {
        delete m_ioThread;
        return;
    }
    // Destroying a running QThread aborts the process, and a name lookup
    // cannot be cut short. The I/O side holds only its own state and the
    // shared block, and reports to nobody now: it ends by itself.
    qCWarning(lcPublish, "twitch: I/O thread still busy after %d ms; it will end on its own", kIoThreadWaitMs);
    QThread *thread = m_ioThread;
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        delete thread;
}

// ---- Properties -----------------------------------------------------------

bool TwitchPublish::publishing() const
{
    return m_shared->publishing.load();
}

int TwitchPublish::packetsSent() const
{
    return m_shared->packetsSent.load();
}

double TwitchPublish::megabytesSent() const
{
    return double(m_shared->bytesSent.load()) / 1048576.0;
}

void TwitchPublish::setAuth(UserTokenSource *auth)
{
    if (auth == m_auth)
        return;
    m_auth = auth;
    emit wiringChanged();
}

void TwitchPublish::setEncoder(StreamEncoder *encoder)
{
    if (encoder == m_encoder)
        return;
    disconnect(m_sizeConnection);
    disconnect(m_packetConnection);
    if (m_holdsLiveRun) {
        // The run goes on with the new encoder; the old one owes it nothing.
        leaveLiveRun();
        if (encoder && publishing())
            m_holdsLiveRun = encoder->acquireLiveRun(this);
    }
    m_encoder = encoder;
    if (encoder) {
        // Noted on the encoder's thread, while it is certainly alive.
        m_sizeConnection = connect(
            encoder, &StreamEncoder::packetReady, this,
            [shared = m_shared, encoder](const QByteArray &, bool, qlonglong) {
                const QSize size = encoder->outputSize();
                shared->encoderSize.store(quint64(quint32(size.width())) << 32 | quint32(size.height()));
            },
            Qt::DirectConnection);
        TwitchPublishIo *io = m_io;
        m_packetConnection = connect(
            encoder, &StreamEncoder::packetReady, io,
            [io](const QByteArray &annexB, bool keyframe, qlonglong ptsMs) { io->onPacket(annexB, keyframe, ptsMs); },
            Qt::QueuedConnection);
    }
    emit wiringChanged();
}

int TwitchPublish::addSampleSink(AudioCapture *capture, bool microphone)
{
    if (!capture)
        return 0;
    const auto source = microphone ? PacedAudioMix::Source::Microphone : PacedAudioMix::Source::Desktop;
    // Captures deliver stereo 48000 Hz; anything else is not theirs to send.
    return capture->addSink(
        [shared = m_shared, source](const float *interleaved, int frames, int channels, int sampleRate) {
            if (!interleaved || frames <= 0 || !shared->publishing.load())
                return;
            if (channels == PacedAudioMix::kChannels && sampleRate == PacedAudioMix::kSampleRate)
                shared->mix.push(source, interleaved, frames);
        });
}

void TwitchPublish::setAudio(AudioCapture *capture)
{
    if (capture == m_audio)
        return;
    if (m_audio && m_audioSinkId)
        m_audio->removeSink(m_audioSinkId);
    m_audio = capture;
    m_audioSinkId = addSampleSink(capture, false);
    emit wiringChanged();
}

void TwitchPublish::setMic(AudioCapture *capture)
{
    if (capture == m_mic)
        return;
    if (m_mic && m_micSinkId)
        m_mic->removeSink(m_micSinkId);
    m_mic = capture;
    m_micSinkId = addSampleSink(capture, true);
    emit wiringChanged();
}

void TwitchPublish::setTestMode(bool on)
{
    if (publishing() || on == m_testMode)
        return;
    m_testMode = on;
    emit stateChanged();
}

void TwitchPublish::setMemoryOutputForTesting(std::function<void(QByteArrayView)> output)
{
    TwitchPublishIo *io = m_io;
    QMetaObject::invokeMethod(
        io, [io, output = std::move(output)]() mutable { io->setMemoryOutput(std::move(output)); },
        Qt::BlockingQueuedConnection);
}

// ---- A run ----------------------------------------------------------------

bool TwitchPublish::start()
{
    if (publishing())
        return true;
    if (!m_encoder) {
        setStatus(State::NoEncoder, kNoEncoderText);
        return false;
    }
    if (!m_auth || !m_auth->signedIn()) {
        setStatus(State::NotSignedIn, kNotSignedInText);
        return false;
    }

    // Twitch takes at most 1080p at 6000 kbit/s; every consumer of the live
    // encoder gets the capped picture, and the caps outlast the run. Before
    // the encoder's first run it has no output size, but its capture already
    // knows the frame size: the first run is capped like every later one.
    QSize outputSize = m_encoder->outputSize();
    if (outputSize.isEmpty() && m_encoder->source()) {
        const QSize frame = m_encoder->source()->frameSizePx();
        if (!frame.isEmpty())
            outputSize =
                EncoderInstance::outputSizeFor({frame.width() & ~1, frame.height() & ~1}, m_encoder->scalePercent());
    }
    const int scale = twitchingest::cappedScalePercent(outputSize, m_encoder->scalePercent());
    if (scale != m_encoder->scalePercent())
        m_encoder->setScalePercent(scale);
    if (m_encoder->bitrateKbps() > kMaxBitrateKbps)
        m_encoder->setBitrateKbps(kMaxBitrateKbps);

    // Starts the live run, or asks the running one for a key frame. A
    // recording gives no packets: waiting for a key frame would be for ever.
    if (!m_encoder->acquireLiveRun(this)) {
        setStatus(State::EncoderRecording, kRecordingText);
        return false;
    }
    m_holdsLiveRun = true;

    quint64 run = 0;
    {
        QMutexLocker lock(&m_shared->countMutex);
        run = m_shared->run.fetch_add(1) + 1;
        m_shared->packetsSent.store(0);
        m_shared->bytesSent.store(0);
    }
    if (m_audio && !m_audio->running())
        m_audio->start(); // the microphone is the operator's to switch on
    m_shared->awaitingKeyFrame.store(true);
    m_shared->publishing.store(true);
    setStatus(State::FetchingKey, kFetchingKeyText);
    emit stateChanged(); // publishing, whatever the status did
    emit statsChanged();
    requestStreamKey(run);
    return true;
}

void TwitchPublish::requestStreamKey(quint64 run)
{
    if (!publishing() || !m_auth)
        return;
    QUrl url(m_helixBase + QStringLiteral("/streams/key"));
    url.setQuery(QUrlQuery{{QStringLiteral("broadcaster_id"), m_auth->userId()}});
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_auth->accessToken().toUtf8());
    request.setRawHeader("Client-Id", m_auth->clientId().toUtf8());
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, run] { onStreamKeyReply(reply, run); });
}

void TwitchPublish::onStreamKeyReply(QNetworkReply *reply, quint64 run)
{
    reply->deleteLater();
    // A reply to an earlier run (stopped, or signed in as someone else
    // since) must not move this one.
    if (run != m_shared->run.load() || !publishing())
        return;
    m_reply = nullptr;
    const QByteArray body = reply->readAll();
    const QString key = twitchingest::parseStreamKey(body);
    if (reply->error() != QNetworkReply::NoError || key.isEmpty()) {
        const QString message = twitchingest::errorMessage(body);
        failRun(State::KeyFailed, kKeyFailedText.arg(message.isEmpty() ? reply->errorString() : message));
        return;
    }
    m_streamKey = key;
    registerSecret(key);
    setStatus(State::SelectingIngest, kSelectingText);
    QNetworkReply *ingests = m_network->get(QNetworkRequest(QUrl(m_ingestListUrl)));
    m_reply = ingests;
    connect(ingests, &QNetworkReply::finished, this, [this, ingests, run] { onIngestsReply(ingests, run); });
}

void TwitchPublish::onIngestsReply(QNetworkReply *reply, quint64 run)
{
    reply->deleteLater();
    if (run != m_shared->run.load() || !publishing())
        return;
    m_reply = nullptr;
    const TwitchIngest ingest = twitchingest::selectIngest(twitchingest::parseIngests(reply->readAll()));
    if (reply->error() != QNetworkReply::NoError || ingest.urlTemplate.isEmpty()) {
        failRun(State::IngestsFailed, kIngestsFailedText.arg(reply->errorString()));
        return;
    }
    m_ingestName = ingest.name;
    m_ingestEndpoint = twitchingest::shownEndpoint(ingest.urlTemplate);
    m_publishUrl = twitchingest::fillUrlTemplate(ingest.urlTemplate, m_streamKey);
    if (m_testMode)
        m_publishUrl = twitchingest::withBandwidthTest(m_publishUrl);
    emit stateChanged();
    if (!twitchingest::isPublishTarget(m_publishUrl)) {
        failRun(State::BadTarget, kBadTargetText.arg(tr("only rtmp:// and rtmps:// addresses with a host are used")));
        return;
    }
    beginStreaming(run);
}

void TwitchPublish::beginStreaming(quint64 run)
{
    if (!publishing() || !m_encoder)
        return;
    // A recording started since the run began would never give a key frame.
    if (!m_encoder->acquireLiveRun(this)) {
        failRun(State::EncoderRecording, kRecordingText);
        return;
    }
    m_holdsLiveRun = true;
    const QString live = m_testMode ? kTestLiveText.arg(m_ingestName) : kLiveText.arg(m_ingestName, m_ingestEndpoint);
    TwitchPublishIo *io = m_io;
    QMetaObject::invokeMethod(
        io, [io, url = m_publishUrl, run, live] { io->arm(url, run, live); }, Qt::QueuedConnection);
    m_shared->awaitingKeyFrame.store(true);
    setStatus(State::WaitingForKeyFrame,
              kWaitingText.arg(m_testMode ? QStringLiteral("Test stream to Twitch, not public")
                                          : QStringLiteral("Live to Twitch"),
                               m_ingestName));
}

void TwitchPublish::stop()
{
    if (endRun()) {
        setStatus(State::Stopped, kStoppedText.arg(m_shared->packetsSent.load()));
        emit stateChanged();
        emit statsChanged();
    }
}

bool TwitchPublish::endRun()
{
    const bool wasPublishing = m_shared->publishing.exchange(false);
    m_shared->awaitingKeyFrame.store(false);
    // From here on every piece of the old run is stale: a blocked write
    // returns at once, and late replies and reports are dropped. A packet
    // the I/O thread counted before this is one the run sent.
    {
        QMutexLocker lock(&m_shared->countMutex);
        m_shared->run.fetch_add(1);
    }
    if (QNetworkReply *reply = m_reply) {
        m_reply = nullptr;
        reply->abort();
    }
    TwitchPublishIo *io = m_io;
    QMetaObject::invokeMethod(
        io, [io] { io->disarm(); }, Qt::QueuedConnection);
    m_streamKey.clear();
    m_publishUrl.clear();
    leaveLiveRun();
    return wasPublishing;
}

void TwitchPublish::failRun(State state, const QString &text)
{
    // The key goes with the run, but the status may still name it: redact
    // before it is forgotten.
    const QString redacted = redactWith(text, m_streamKey.isEmpty() ? QStringList() : QStringList{m_streamKey});
    endRun();
    setStatus(state, redacted);
    emit stateChanged();
}

void TwitchPublish::leaveLiveRun()
{
    // Publishing started the live run or joined it; it never ends it: the
    // replay buffer and any other consumer keep their packets.
    if (m_holdsLiveRun && m_encoder)
        m_encoder->leaveLiveRun(this);
    m_holdsLiveRun = false;
}

// ---- Reports of the I/O thread ---------------------------------------------

void TwitchPublish::onIoReport(quint64 run, const QString &text, bool ended)
{
    if (run != m_shared->run.load() || !publishing())
        return;
    // The I/O thread reports the open output, or the failure that ended it.
    if (ended)
        failRun(State::ConnectionFailed, text);
    else
        setStatus(State::Live, text);
}

void TwitchPublish::onIoStats(quint64 run)
{
    if (run == m_shared->run.load())
        emit statsChanged();
}

void TwitchPublish::setStatus(State state, const QString &text)
{
    const QString redacted = redactWith(text, m_streamKey.isEmpty() ? QStringList() : QStringList{m_streamKey});
    if (redacted == m_status && state == m_state)
        return;
    m_state = state;
    m_status = redacted;
    qCInfo(lcPublish).noquote() << "twitch:" << redacted;
    emit stateChanged();
}
