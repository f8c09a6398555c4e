#pragma once

#include "capture/capturedframe.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>

class DesktopDuplicator;
class FramePool;
class StreamEncoder;

// Feeds every encoder that takes its frames from one source. The source sees
// a single frame sink (this object's); each frame goes to the mailbox of every
// encoder that runs, with one ConversionCache for the frame, so encoders of
// the same output size convert it once between them, on their own threads.
// Delivering never waits for an encoder. Lock order: see streamencoder.h.
class EncoderFanout : public QObject
{
    Q_OBJECT
public:
    // The fanout of a source, shared by every encoder attached to it (GUI thread).
    static std::shared_ptr<EncoderFanout> forSource(DesktopDuplicator *source);

    // A fanout that is attached to no source: frames come only through deliver().
    EncoderFanout();
    ~EncoderFanout() override;

    void add(StreamEncoder *encoder);
    // No frame delivered after this returns reaches the encoder.
    void remove(StreamEncoder *encoder);

    // One composed frame for every encoder that runs; returns at once.
    void deliver(const SharedFrame &frame);
    // The same for pixels the caller keeps: copied into a pooled frame first.
    void deliver(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs);

    // Colour conversions made for the frames delivered so far (at most one per
    // frame and output size and format).
    int conversions() const { return m_conversions->load(); }

private:
    explicit EncoderFanout(DesktopDuplicator *source);
    void attach(bool on);

    QPointer<DesktopDuplicator> m_source;
    QMutex m_mutex; // guards m_encoders; held while a frame is handed out
    QList<StreamEncoder *> m_encoders;
    std::shared_ptr<FramePool> m_pool;
    std::shared_ptr<std::atomic<int>> m_conversions = std::make_shared<std::atomic<int>>(0);
};
