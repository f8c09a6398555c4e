#pragma once

#include "capture/desktopduplicator.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>

// The local AI's view of the screen: a frame sink on the monitor capture that
// does nothing until a frame is requested, then turns the next composed frame
// into a JPEG (at most kMaxWidthPx wide, quality kJpegQuality) on the capture
// thread and hands it to every caller waiting at that moment, on the GUI
// thread. A caller that gets no frame in time gets empty bytes.
class AiFrameGrabber : public QObject
{
    Q_OBJECT
public:
    using FrameCallback = std::function<void(const QByteArray &jpeg)>;

    static constexpr int kMaxWidthPx = 1280;
    static constexpr int kJpegQuality = 80;
    static constexpr int kDefaultTimeoutMs = 1500;

    // sinkKey: the key the sink is registered under on the capture (the
    // object that owns this grabber).
    explicit AiFrameGrabber(const void *sinkKey, QObject *parent = nullptr);
    // Removes the sink; callbacks still waiting are dropped without a call.
    ~AiFrameGrabber() override;

    DesktopDuplicator *screen() const { return m_screen; }
    // Moves the sink to the new screen (or none). False when it is the same.
    bool setScreen(DesktopDuplicator *screen);
    // A screen is linked, alive and capturing.
    bool screenActive() const;
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

    // GUI thread. The callback runs exactly once: from the event loop with the
    // next frame or, after the time-out, with empty bytes; at once with empty
    // bytes when no active screen is linked.
    void requestFrame(FrameCallback callback);

    // The sink body, on the capture thread: one atomic exchange when nobody
    // waits, else encodes this frame and posts it to the GUI thread.
    void grabFrame(const uchar *bits, int bytesPerLine, int width, int height);
    // BGRX pixels to a JPEG no wider than kMaxWidthPx; empty when encoding fails.
    static QByteArray encodeFrame(const uchar *bits, int bytesPerLine, int width, int height);

private:
    void deliverFrame(const QByteArray &jpeg);
    void frameTimedOut();

    const void *m_sinkKey;
    QPointer<DesktopDuplicator> m_screen;
    std::atomic<bool> m_grabRequested{false};
    QList<FrameCallback> m_pendingCallbacks; // GUI thread only
    int m_timeoutMs = kDefaultTimeoutMs;
};
