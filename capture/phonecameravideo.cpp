// PhoneCamera: the picture side. Chunks gated on key frames, decoded off
// the GUI thread, delivered to the preview and the camera layer, and the
// once-a-second tick that tells whether the phone is still sending.
#include "capture/phonecamera.h"

#include "capture/desktopduplicator.h"
#include "core/secrets.h"

#include <QImage>
#include <QTcpSocket>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>

namespace {
const QByteArray kNeedKeyHeader = "X-Need-Key: 1\r\n";
const QString kLiveText = QStringLiteral("Phone camera live");
const QString kWaitingText = QStringLiteral("Waiting for phone\u2026 scan the QR code");
} // namespace

void PhoneCamera::takeChunk(QTcpSocket *socket, const PhoneRequest &request)
{
    const bool keyFrame = request.query.value("k") == "1";
    // A delta without the picture it builds on would decode to garbage.
    if (m_needKey && !keyFrame) {
        writeResponse(socket, 204, "text/plain", {}, kNeedKeyHeader);
        return;
    }
    if (keyFrame)
        m_needKey = false;

    m_lastChunkMs = nowMs();
    if (!m_connected) {
        m_connected = true;
        setStatus(State::Live, kLiveText);
        // A receiver of stateChanged may have stopped the camera: a picture
        // decoded now would land in a layer that stop() just cleared.
        if (!listening()) {
            writeResponse(socket, 204, "text/plain", {});
            return;
        }
    }
    bool ok = false;
    qint64 ptsUs = request.query.value("ts").toLongLong(&ok);
    if (!ok)
        ptsUs = 0;

    PhoneCameraDecodeWorker::Chunk chunk{request.body, ptsUs, keyFrame, m_videoSink != nullptr};
    const auto connection = m_connectionBuffers.find(socket);
    const bool queued =
        connection != m_connectionBuffers.end() &&
        decodeWorker()->submit(std::move(chunk), [this, socket = QPointer<QTcpSocket>(socket),
                                                  run = m_run](const PhoneCameraDecodeWorker::Result &result) {
            finishChunk(socket, run, result);
        });
    if (!queued) {
        // The phone sends faster than its pictures decode: this one is
        // skipped, and the stream starts again at a key frame.
        m_needKey = true;
        if (connection == m_connectionBuffers.end()) {
            writeResponse(socket, 204, "text/plain", {}, kNeedKeyHeader);
            return;
        }
        m_waitingForRoom.append(socket);
    }
    // Its answer (and the connection's next request) waits for the picture,
    // or for room in the queue.
    connection->awaitingDecode = true;
}

void PhoneCamera::finishChunk(const QPointer<QTcpSocket> &socket, quint64 run,
                              const PhoneCameraDecodeWorker::Result &result)
{
    if (run != m_run)
        return; // stopped (and maybe started again) meanwhile
    answerWaitingForRoom();
    const int pictures = applyDecoded(result);
    if (pictures < 0 && run == m_run) // else rotateToken() has asked for a key frame
        m_needKey = true;
    // The pictures' receivers may have stopped the camera or cut the peer.
    if (!socket)
        return;
    const auto connection = m_connectionBuffers.find(socket);
    if (connection == m_connectionBuffers.end() || !connection->awaitingDecode)
        return;
    connection->awaitingDecode = false;
    writeResponse(socket, 204, "text/plain", {}, pictures < 0 ? kNeedKeyHeader : QByteArray());
    // Requests that came meanwhile wait in the connection's reader.
    onReadyRead(socket);
}

void PhoneCamera::answerWaitingForRoom()
{
    // One a decoded picture; and never more waiting than pictures to come,
    // which are what answers them.
    const int busy = m_decodeWorker ? m_decodeWorker->busyChunks() : 0;
    bool answeredOne = false;
    while (!m_waitingForRoom.isEmpty() && (!answeredOne || m_waitingForRoom.size() > busy)) {
        const QPointer<QTcpSocket> socket = m_waitingForRoom.takeFirst();
        const auto connection = socket ? m_connectionBuffers.find(socket) : m_connectionBuffers.end();
        if (connection == m_connectionBuffers.end() || !connection->awaitingDecode)
            continue; // gone meanwhile
        answeredOne = true;
        connection->awaitingDecode = false;
        writeResponse(socket, 204, "text/plain", {}, kNeedKeyHeader);
        // Queued: its next request may be a chunk that takes the room just
        // made, and this runs inside the handling of a decoded one.
        QMetaObject::invokeMethod(
            this,
            [this, socket] {
                if (socket)
                    onReadyRead(socket);
            },
            Qt::QueuedConnection);
    }
}

PhoneCameraDecodeWorker *PhoneCamera::decodeWorker()
{
    if (!m_decodeWorker) {
        m_decodeWorker = std::make_unique<PhoneCameraDecodeWorker>();
        m_decodeFailureLogged = false;
    }
    return m_decodeWorker.get();
}

int PhoneCamera::decodeChunk(const QByteArray &bytes, qint64 ptsUs)
{
    if (bytes.isEmpty())
        return -1;
    // Every chunk counts as a key frame here: the caller keeps the order.
    return applyDecoded(decodeWorker()->decodeAndWait({bytes, ptsUs, true, m_videoSink != nullptr}));
}

int PhoneCamera::applyDecoded(const PhoneCameraDecodeWorker::Result &result)
{
    const QSize size = result.pictureSize;
    if (size.isValid()) // signalled by the tick
        m_resolution = QStringLiteral("%1\u00d7%2").arg(size.width()).arg(size.height());
    if (result.pictures > 0) {
        m_decodeFailureLogged = false;
    } else if (result.pictures < 0 && !m_decodeFailureLogged) {
        // Once until the next good picture: a phone sending garbage must
        // not fill the log.
        m_decodeFailureLogged = true;
        qWarning("phone camera: a chunk did not decode (%s); waiting for a key frame",
                 qPrintable(redactSecrets(result.error)));
    }
    // A receiver of the preview's signals may stop or restart the camera,
    // and a picture of the old run must not land in a layer that stop()
    // has just cleared.
    const quint64 run = m_run;
    int delivered = 0;
    for (qsizetype i = 0; i < result.images.size(); ++i) {
        if (m_run != run)
            break;
        deliverPicture(result.images[i], result.previewFrames.value(i));
        ++m_framesSinceTick;
        ++delivered;
    }
    return result.pictures < 0 ? -1 : delivered;
}

void PhoneCamera::deliverImage(const QImage &image)
{
    deliverPicture(image, QVideoFrame());
}

void PhoneCamera::deliverPicture(const QImage &image, const QVideoFrame &previewFrame)
{
    const quint64 run = m_run;
    if (m_videoSink) {
        // Made by the decoding thread when a preview was wanted then.
        const QVideoFrame frame =
            previewFrame.isValid() ? previewFrame : PhoneCameraDecodeWorker::previewFrameOf(image);
        if (frame.isValid())
            m_videoSink->setVideoFrame(frame);
    }
    // The preview's receivers may have stopped the camera meanwhile.
    if (m_overlayInStream && m_composite && m_run == run)
        m_composite->setCameraLayer(image);
}

void PhoneCamera::statsTick()
{
    const qint64 now = nowMs();
    const bool live = m_lastChunkMs != 0 && now - m_lastChunkMs < kSilentAfterMs;
    if (live != m_connected) {
        m_connected = live;
        // A silent phone leaves the broadcast rather than freezing on it.
        if (!live)
            clearCameraLayer();
        if (live)
            setStatus(State::Live, kLiveText);
        else if (listening())
            setStatus(State::Waiting, kWaitingText);
        else
            emit stateChanged();
    }
    m_fps = m_framesSinceTick / (std::max<qint64>(1, now - m_lastStatsMs) / 1000.0);
    m_framesSinceTick = 0;
    m_lastStatsMs = now;
    emit statsChanged();
}
