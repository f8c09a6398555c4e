#pragma once

#include "avhandles.h"

#include <QSize>

#include <vector>

// The converted pictures of one composed frame. Encoders fed from the same
// frame look here before they run swscale, so a recorder and a live encoder
// of the same output size convert each frame once. Lives for one frame on the
// capture thread; the pictures are shared read-only (reference counted).
class ConversionCache
{
public:
    ConversionCache() = default;
    ConversionCache(const ConversionCache &) = delete;
    ConversionCache &operator=(const ConversionCache &) = delete;

    // The picture converted from the frame's top-left sourceSize region, or null.
    const AVFrame *find(QSize sourceSizePx, QSize outputSizePx, AVPixelFormat format) const;
    // Keeps a new reference to picture; the caller may go on using its own.
    void store(QSize sourceSizePx, const AVFrame *picture);
    // How many conversions fed this cache (one per store).
    int conversions() const { return int(m_entries.size()); }

private:
    struct Entry
    {
        QSize sourceSizePx;
        av::FramePtr picture;
    };
    std::vector<Entry> m_entries;
};
