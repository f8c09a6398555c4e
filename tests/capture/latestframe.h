#pragma once

// What the camera tests read of the monitor capture's output: its latest
// composed frame, and colours compared with the slack that video compression
// and colour conversion leave.

#include "capture/framesink.h"

#include <QImage>
#include <QMutex>
#include <QRgb>

#include <cstdlib>

// The latest composed frame of the monitor capture (written on its thread).
class LatestFrame
{
public:
    FrameSink sink()
    {
        return [this](const uchar *bits, int bytesPerLine, int width, int height, qint64) {
            QImage image = QImage(bits, width, height, bytesPerLine, QImage::Format_RGB32).copy();
            QMutexLocker lock(&m_mutex);
            m_image = image;
            ++m_count;
        };
    }
    QImage image()
    {
        QMutexLocker lock(&m_mutex);
        return m_image;
    }
    int count()
    {
        QMutexLocker lock(&m_mutex);
        return m_count;
    }

private:
    QMutex m_mutex;
    QImage m_image;
    int m_count = 0;
};

// Whether each channel of `a` lies within `tolerance` of `b`'s.
inline bool nearColour(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}
