#pragma once

#include "capture/capturedframe.h"
#include "capture/desktopduplicator.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <functional>

// The local AI's view of the screen: a frame sink on the monitor capture that
// does nothing until a frame is requested, then keeps a reference to the next
// composed frame and turns it into a JPEG (at most kMaxWidthPx wide, quality
// kJpegQuality) on a worker thread of its own, and hands it to every caller
// waiting at that moment, on the GUI thread. A caller that gets no frame in
// time gets empty bytes.
class AiFrameGrabber : public QObject
{
    Q_OBJECT
public:
    using FrameCallback = std::function<void(const QByteArray &jpeg)>;
    // Turns a composed frame into the bytes the callers get; runs on the worker.
    using FrameEncoder = std::function<QByteArray(const CapturedFrame &frame)>;

    static constexpr int kMaxWidthPx = 1280;
    static constexpr int kJpegQuality = 80;
    static constexpr int kDefaultTimeoutMs = 1500;

    // sinkKey: the key the sink is registered under on the capture (the
    // object that owns this grabber).
    explicit AiFrameGrabber(const void *sinkKey, QObject *parent = nullptr);
    // Removes the sink and waits for an encode in progress; callbacks still
    // waiting are dropped without a call.
    ~AiFrameGrabber() override;

    DesktopDuplicator *screen() const { return m_screen; }
    // Moves the sink to the new screen (or none). False when it is the same.
    bool setScreen(DesktopDuplicator *screen);
    // A screen is linked, alive and capturing.
    bool screenActive() const;
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    // Replaces the JPEG encoder (tests: a slow or failing one). Set it before
    // the first request; an empty one restores encodeFrame.
    void setFrameEncoder(FrameEncoder encoder);

    // GUI thread. The callback runs exactly once: from the event loop with the
    // next frame or, after the time-out, with empty bytes; at once with empty
    // bytes when no active screen is linked.
    void requestFrame(FrameCallback callback);

    // The sink body, on the capture thread: one atomic exchange when nobody
    // waits, else queues this frame (a reference, no pixel copy) for the worker.
    void grabFrame(const SharedFrame &frame);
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
    FrameEncoder m_encoder;
    // One thread: requests are rare and one encode serves every caller waiting.
    QThreadPool m_worker;
};
