#include "ai/aiframegrabber.h"

#include "capture/desktopduplicator.h"

#include <QBuffer>
#include <QImage>
#include <QTimer>

namespace {
QByteArray encodeCapturedFrame(const CapturedFrame &frame)
{
    return AiFrameGrabber::encodeFrame(frame.bits(), frame.bytesPerLine(), frame.width(), frame.height());
}
} // namespace

AiFrameGrabber::AiFrameGrabber(const void *sinkKey, QObject *parent)
    : QObject(parent), m_sinkKey(sinkKey), m_encoder(encodeCapturedFrame)
{
    m_worker.setMaxThreadCount(1);
    // The worker idles between rare requests; a kept thread would only sit there.
    m_worker.setExpiryTimeout(1000);
}

AiFrameGrabber::~AiFrameGrabber()
{
    // Once setSharedFrameSink returns the sink is not running and never runs again,
    // so nothing on the capture thread can reach this object afterwards.
    if (m_screen)
        m_screen->setSharedFrameSink(m_sinkKey, {});
    // An encode in progress posts its JPEG to this object: it must be done
    // before QObject's destructor drops the events posted to it.
    m_worker.waitForDone();
}

void AiFrameGrabber::setFrameEncoder(FrameEncoder encoder)
{
    m_encoder = encoder ? std::move(encoder) : FrameEncoder(encodeCapturedFrame);
}

bool AiFrameGrabber::setScreen(DesktopDuplicator *screen)
{
    if (m_screen == screen)
        return false;
    if (m_screen)
        m_screen->setSharedFrameSink(m_sinkKey, {});
    m_screen = screen;
    if (screen) {
        screen->setSharedFrameSink(m_sinkKey, [this](const SharedFrame &frame) { grabFrame(frame); });
    }
    return true;
}

bool AiFrameGrabber::screenActive() const
{
    return m_screen && m_screen->active();
}

void AiFrameGrabber::requestFrame(FrameCallback callback)
{
    if (!screenActive()) {
        callback({});
        return;
    }
    m_pendingCallbacks.append(std::move(callback));
    m_grabRequested.store(true);
    QTimer::singleShot(m_timeoutMs, this, &AiFrameGrabber::frameTimedOut);
}

void AiFrameGrabber::grabFrame(const SharedFrame &frame)
{
    if (!m_grabRequested.exchange(false) || !frame)
        return;
    // Scaling and encoding take tens of milliseconds at 1080p: done here they
    // would hold the capture thread, and with it every encoder's next frame.
    // The frame is never written once delivered, so the worker reads it as is;
    // the pool reuses it only after the worker lets go.
    m_worker.start([this, frame, encoder = m_encoder] {
        QByteArray jpeg = encoder(*frame);
        QMetaObject::invokeMethod(
            this, [this, jpeg = std::move(jpeg)] { deliverFrame(jpeg); }, Qt::QueuedConnection);
    });
}

QByteArray AiFrameGrabber::encodeFrame(const uchar *bits, int bytesPerLine, int width, int height)
{
    if (!bits || width <= 0 || height <= 0)
        return {};
    // A view of the frame's memory, valid while the caller holds the frame: it
    // is scaled or encoded before this returns, and never kept.
    const QImage view(bits, width, height, bytesPerLine, QImage::Format_RGB32);
    const QImage image = width > kMaxWidthPx ? view.scaledToWidth(kMaxWidthPx, Qt::SmoothTransformation) : view;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", kJpegQuality))
        return {};
    return jpeg;
}

void AiFrameGrabber::deliverFrame(const QByteArray &jpeg)
{
    const QList<FrameCallback> callbacks = std::exchange(m_pendingCallbacks, {});
    for (const FrameCallback &callback : callbacks)
        callback(jpeg);
}

void AiFrameGrabber::frameTimedOut()
{
    if (!m_grabRequested.exchange(false))
        return;
    const QList<FrameCallback> callbacks = std::exchange(m_pendingCallbacks, {});
    for (const FrameCallback &callback : callbacks)
        callback({});
}
