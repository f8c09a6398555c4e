#pragma once

#include "capture/avhandles.h"

#include <QMutex>
#include <QSize>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The converted pictures of one composed frame, shared by the encoders that
// take it: a recorder and a live encoder of the same output size convert each
// frame once between them. The encoders run on threads of their own: the
// first to need a picture converts it, one that needs the same picture
// meanwhile waits for that conversion instead of doing it again.
class ConversionCache
{
public:
    // counter, when given, is raised by one for every conversion made here.
    explicit ConversionCache(std::shared_ptr<std::atomic<int>> counter = {}) : m_counter(std::move(counter)) {}
    ConversionCache(const ConversionCache &) = delete;
    ConversionCache &operator=(const ConversionCache &) = delete;

    // A new reference to the frame's picture as an encoder opened for
    // sourceSize makes it at outputSize and format (see
    // EncoderInstance::Settings::sourceSizePx). When nobody has made it
    // yet, convert() makes it (returning a picture this cache may reference,
    // or null on failure). Null when the conversion failed.
    av::FramePtr obtain(QSize sourceSizePx, QSize outputSizePx, AVPixelFormat format,
                        const std::function<const AVFrame *()> &convert);
    // How many conversions this cache made.
    int conversions() const;

private:
    struct Entry
    {
        QSize sourceSizePx;
        QSize outputSizePx;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        bool done = false;
        av::FramePtr picture; // null after a failed conversion
    };

    mutable QMutex m_mutex;
    QWaitCondition m_converted;
    std::vector<std::shared_ptr<Entry>> m_entries;
    std::shared_ptr<std::atomic<int>> m_counter;
};
