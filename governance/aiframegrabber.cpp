/*
 * Registers a frame sink on the screen capture that encodes a frame only when asked, and hands the
 * JPEG to callers on the GUI thread. requestFrame queues a callback, raises an atomic flag and
 * arms a time-out. grabFrame, on the capture thread, clears the flag, encodes and posts the bytes
 * back to deliverFrame. Whichever of the frame or the time-out clears the flag first answers the
 * waiting callbacks; the other finds it cleared and does nothing.
 */
#include "governance/aiframegrabber.h"

#include "capture/desktopduplicator.h"

#include <QBuffer>
#include <QImage>
#include <QTimer>

AiFrameGrabber::AiFrameGrabber(const void *sinkKey, QObject *parent) : QObject(parent), m_sinkKey(sinkKey) {}

AiFrameGrabber::~AiFrameGrabber()
{
    // Once setFrameSink returns the sink is not running and never runs again,
    // so nothing on the capture thread can reach this object afterwards.
    if (m_screen)
        m_screen->setFrameSink(m_sinkKey, {});
}

bool AiFrameGrabber::setScreen(DesktopDuplicator *screen)
{
    // The same screen keeps its sink as it is.
    if (m_screen == screen)
        return false;
    // The old screen's sink is removed first, so it stops calling this grabber before the new one
    // starts.
    if (m_screen)
        m_screen->setFrameSink(m_sinkKey, {});
    m_screen = screen;
    if (screen) {
        // The sink holds this and runs on the capture thread; the destructor or the next setScreen
        // removes it.
        screen->setFrameSink(m_sinkKey, [this](const uchar *bits, int bytesPerLine, int width, int height, qint64) {
            grabFrame(bits, bytesPerLine, width, height);
        });
    }
    return true;
}

bool AiFrameGrabber::screenActive() const
{
    return m_screen && m_screen->active();
}

void AiFrameGrabber::requestFrame(FrameCallback callback)
{
    // No timer is armed here: the answer is immediate.
    if (!screenActive()) {
        callback({});
        return;
    }
    m_pendingCallbacks.append(std::move(callback));
    m_grabRequested.store(true);
    // Each request arms its own timer, while requests waiting together share one frame.
    QTimer::singleShot(m_timeoutMs, this, &AiFrameGrabber::frameTimedOut);
}

void AiFrameGrabber::grabFrame(const uchar *bits, int bytesPerLine, int width, int height)
{
    // exchange reads and clears in one step, so one request makes only one frame encoded, and
    // frames arriving after the time-out are skipped cheaply.
    if (!m_grabRequested.exchange(false))
        return;
    QByteArray jpeg = encodeFrame(bits, bytesPerLine, width, height);
    QMetaObject::invokeMethod(
        this, [this, jpeg = std::move(jpeg)] { deliverFrame(jpeg); }, Qt::QueuedConnection);
}

QByteArray AiFrameGrabber::encodeFrame(const uchar *bits, int bytesPerLine, int width, int height)
{
    if (!bits || width <= 0 || height <= 0)
        return {};
    // A view of the capture's memory, valid only during the sink call: it is
    // scaled or encoded before this returns, and never kept.
    const QImage view(bits, width, height, bytesPerLine, QImage::Format_RGB32);
    // Aspect ratio is kept: 1920x1080 becomes 1280x720, while 1280 or narrower is left unscaled.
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
    // The list is emptied before any callback runs, so a callback that requests again waits for a
    // later frame.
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
