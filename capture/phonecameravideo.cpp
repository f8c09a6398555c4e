// PhoneCamera: the picture side. Chunks gated on key frames, decoded,
// delivered to the preview and the camera layer, and the once-a-second tick
// that tells whether the phone is still sending.
#include "capture/phonecamera.h"

#include "capture/desktopduplicator.h"
#include "capture/phonecameradecoder.h"
#include "core/secrets.h"

#include <QImage>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <algorithm>
#include <cstring>

namespace {
const QByteArray kNeedKeyHeader = "X-Need-Key: 1\r\n";
const QString kLiveText = QStringLiteral("Phone camera live");
const QString kWaitingText = QStringLiteral("Waiting for phone\u2026 scan the QR code");
} // namespace

QByteArray PhoneCamera::takeChunk(const PhoneRequest &request)
{
    const bool keyFrame = request.query.value("k") == "1";
    // A delta without the picture it builds on would decode to garbage.
    if (m_needKey && !keyFrame)
        return kNeedKeyHeader;
    if (keyFrame)
        m_needKey = false;

    m_lastChunkMs = nowMs();
    if (!m_connected) {
        m_connected = true;
        setStatus(kLiveText);
        // A receiver of stateChanged may have stopped the camera: a picture
        // decoded now would land in a layer that stop() just cleared.
        if (!listening())
            return {};
    }
    bool ok = false;
    qint64 ptsUs = request.query.value("ts").toLongLong(&ok);
    if (!ok)
        ptsUs = 0;
    if (decodeChunk(request.body, ptsUs) < 0) {
        m_needKey = true;
        return kNeedKeyHeader;
    }
    return {};
}

int PhoneCamera::decodeChunk(const QByteArray &bytes, qint64 ptsUs)
{
    if (bytes.isEmpty())
        return -1;
    if (!m_decoder) {
        m_decoder = std::make_unique<PhoneCameraDecoder>();
        m_decodeFailureLogged = false;
    }
    PhoneCameraDecoder *decoder = m_decoder.get();
    const QSize sizeBefore = decoder->pictureSize();
    QList<QImage> pictures;
    const int result = decoder->decode(bytes, ptsUs, [&pictures](const QImage &image) { pictures.append(image); });
    const QSize size = decoder->pictureSize();
    if (size.isValid() && size != sizeBefore)
        m_resolution = QStringLiteral("%1\u00d7%2").arg(size.width()).arg(size.height()); // signalled by the tick
    if (result > 0) {
        m_decodeFailureLogged = false;
    } else if (result < 0 && !m_decodeFailureLogged) {
        // Once until the next good picture: a phone sending garbage must
        // not fill the log.
        m_decodeFailureLogged = true;
        qWarning("phone camera: a chunk did not decode (%s); waiting for a key frame",
                 qPrintable(redactSecrets(decoder->lastError())));
    }
    // Handed on only once the decoder is done with them: a receiver of the
    // preview's signals may stop or restart the camera, which frees the
    // decoder, and a picture of the old run must not land in a layer that
    // stop() has just cleared.
    const quint64 run = m_run;
    int delivered = 0;
    for (const QImage &image : std::as_const(pictures)) {
        if (m_run != run)
            break;
        deliverImage(image);
        ++m_framesSinceTick;
        ++delivered;
    }
    return result < 0 ? -1 : delivered;
}

void PhoneCamera::deliverImage(const QImage &image)
{
    const quint64 run = m_run;
    if (m_videoSink) {
        QVideoFrame frame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_BGRA8888));
        if (frame.map(QVideoFrame::WriteOnly)) {
            const qsizetype rowBytes = qsizetype(image.width()) * 4;
            const int frameStride = frame.bytesPerLine(0);
            uchar *destination = frame.bits(0);
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(destination + qsizetype(y) * frameStride, image.constScanLine(y), size_t(rowBytes));
            frame.unmap();
            m_videoSink->setVideoFrame(frame);
        }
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
            setStatus(kLiveText);
        else if (listening())
            setStatus(kWaitingText);
        else
            emit stateChanged();
    }
    m_fps = m_framesSinceTick / (std::max<qint64>(1, now - m_lastStatsMs) / 1000.0);
    m_framesSinceTick = 0;
    m_lastStatsMs = now;
    emit statsChanged();
}
