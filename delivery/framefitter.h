#pragma once

#include <QRect>
#include <QSize>

#include <vector>

// Fits BGRX pictures of any size into a picture of one fixed size: scaled
// with their aspect kept, centred, and black bars where they do not reach.
// A recording or a live run keeps its size when the screen's size changes,
// and every picture of the new size goes through here. Not thread-safe: one
// per encoder instance.
class FrameFitter
{
public:
    // Where a picture of pictureSizePx lands inside targetSizePx: as large as
    // fits with its aspect kept, centred. Its size and place are even (the
    // encoders' 4:2:0 chroma covers pixel pairs, so a bar's edge stays
    // clean), at least 2 x 2, never outside the target. Empty when either
    // size is.
    static QRect fittedRect(QSize pictureSizePx, QSize targetSizePx);

    // The picture fitted into targetSizePx: rows of targetSizePx.width() x 4
    // bytes, held here until the next call. Only what the picture covers is
    // drawn on each call; the bars are cleared when the placement changes.
    const uchar *fit(const uchar *bits, int bytesPerLine, QSize pictureSizePx, QSize targetSizePx);

private:
    std::vector<uchar> m_canvas;
    QSize m_canvasSizePx;
    QRect m_placedPx; // where the last picture went: the rest of the canvas is black
};
