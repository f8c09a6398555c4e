#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <memory>

class DesktopDuplicator;
class StreamEncoder;

// Feeds every encoder that takes its frames from one source. The source sees
// a single frame sink (this object's); each frame goes to the encoders in
// turn with one shared ConversionCache, so encoders of the same output size
// convert the frame once between them.
//
// Lock order: the source's sink mutex, then this object's mutex, then each
// encoder's mutex. Removing an encoder waits for the frame in flight, so an
// encoder never sees a frame after remove() returned.
class EncoderFanout : public QObject
{
    Q_OBJECT
public:
    // The fanout of a source, shared by every encoder attached to it (GUI thread).
    static std::shared_ptr<EncoderFanout> forSource(DesktopDuplicator *source);

    // A fanout that is attached to no source: frames come only through deliver().
    EncoderFanout() = default;
    ~EncoderFanout() override;

    void add(StreamEncoder *encoder);
    void remove(StreamEncoder *encoder);

    // One composed BGRX frame for every encoder; returns how many colour
    // conversions the frame needed.
    int deliver(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs);

private:
    explicit EncoderFanout(DesktopDuplicator *source);
    void attach(bool on);

    QPointer<DesktopDuplicator> m_source;
    QMutex m_mutex; // guards m_encoders; held while a frame is delivered
    QList<StreamEncoder *> m_encoders;
};
