#include "conversioncache.h"

const AVFrame *ConversionCache::find(QSize sourceSizePx, QSize outputSizePx, AVPixelFormat format) const
{
    for (const Entry &e : m_entries) {
        const AVFrame *p = e.picture.get();
        if (e.sourceSizePx == sourceSizePx && p->width == outputSizePx.width() && p->height == outputSizePx.height() &&
            p->format == format)
            return p;
    }
    return nullptr;
}

void ConversionCache::store(QSize sourceSizePx, const AVFrame *picture)
{
    // av_frame_clone only adds references to the buffers: no pixel copy.
    if (av::FramePtr ref{av_frame_clone(picture)})
        m_entries.push_back({sourceSizePx, std::move(ref)});
}
