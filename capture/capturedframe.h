#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

// One composed frame of the monitor capture: 32-bit pixels, bytes B, G, R, X
// in memory, rows bytesPerLine apart (64-byte aligned). Consumers that hand
// frames to threads of their own keep it through a shared pointer instead of
// copying the pixels; once delivered it is never written again.
class CapturedFrame
{
public:
    CapturedFrame(int width, int height);
    ~CapturedFrame();
    CapturedFrame(const CapturedFrame &) = delete;
    CapturedFrame &operator=(const CapturedFrame &) = delete;

    const uchar *bits() const { return m_bits; }
    uchar *bits() { return m_bits; }
    int bytesPerLine() const { return m_bytesPerLine; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Milliseconds on the capture run's clock (see FrameSink).
    qint64 timestampMs() const { return m_timestampMs; }
    void setTimestampMs(qint64 timestampMs) { m_timestampMs = timestampMs; }
    bool isValid() const { return m_bits != nullptr; }

    // Copies rows of width x 4 bytes from src.
    void copyFrom(const uchar *src, int srcBytesPerLine);

private:
    uchar *m_bits = nullptr;
    int m_bytesPerLine = 0;
    int m_width = 0;
    int m_height = 0;
    qint64 m_timestampMs = 0;
};

using SharedFrame = std::shared_ptr<const CapturedFrame>;

// A subscriber that keeps frames beyond the call. Called on the capture
// thread in the same pass, and under the same sink mutex, as the FrameSinks;
// it must return as quickly as they must.
using SharedFrameSink = std::function<void(const SharedFrame &frame)>;
