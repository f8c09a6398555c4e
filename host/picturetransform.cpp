// Turning a rotated or flipped monitor's picture upright. libyuv does each
// transform in one pass: the rows read bottom to top where a flip is to be
// undone, then turned clockwise.
#include "host/picturetransform.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

#include <cstring>

namespace {

// What undoes a transform: the source's rows read bottom to top (a flip
// upside down), then the picture turned clockwise. The compositor's flip
// mirrors left and right; upside down and half a turn make that mirror.
struct Undo
{
    int clockwiseDegrees = 0;
    bool rowsUpsideDown = false;
};

Undo undoOf(PictureTransform transform)
{
    switch (transform) {
    case PictureTransform::Normal:
        return {0, false};
    case PictureTransform::Rotated90:
        return {90, false};
    case PictureTransform::Rotated180:
        return {180, false};
    case PictureTransform::Rotated270:
        return {270, false};
    case PictureTransform::Flipped:
        return {180, true};
    case PictureTransform::Flipped90:
        return {90, true};
    case PictureTransform::Flipped180:
        return {0, true};
    case PictureTransform::Flipped270:
        return {270, true};
    }
    return {};
}

} // namespace

PictureTransform pictureTransformOf(quint32 metaValue)
{
    return metaValue <= quint32(PictureTransform::Flipped270) ? PictureTransform(metaValue) : PictureTransform::Normal;
}

QSize uprightSizePx(QSize bufferSizePx, PictureTransform transform)
{
    return undoOf(transform).clockwiseDegrees % 180 == 0 ? bufferSizePx : bufferSizePx.transposed();
}

QPoint uprightPointPx(QPoint pointPx, QSize bufferSizePx, PictureTransform transform)
{
    const Undo undo = undoOf(transform);
    const int w = bufferSizePx.width();
    const int h = bufferSizePx.height();
    const int x = pointPx.x();
    const int y = undo.rowsUpsideDown ? h - 1 - pointPx.y() : pointPx.y();
    switch (undo.clockwiseDegrees) {
    case 90:
        return {h - 1 - y, x};
    case 180:
        return {w - 1 - x, h - 1 - y};
    case 270:
        return {y, w - 1 - x};
    default:
        return {x, y};
    }
}

void copyUpright(const uchar *bits, qsizetype bytesPerLine, QSize bufferSizePx, PictureTransform transform,
                 QByteArray *target)
{
    const QSize upright = uprightSizePx(bufferSizePx, transform);
    const qsizetype rowBytes = qsizetype(upright.width()) * 4;
    target->resize(rowBytes * upright.height());
    auto *dst = reinterpret_cast<uchar *>(target->data());
    const int w = bufferSizePx.width();
    const int h = bufferSizePx.height();
    if (transform == PictureTransform::Normal) {
        if (bytesPerLine == rowBytes) {
            std::memcpy(dst, bits, size_t(rowBytes) * h);
        } else {
            for (int y = 0; y < h; ++y)
                std::memcpy(dst + y * rowBytes, bits + y * bytesPerLine, size_t(rowBytes));
        }
        return;
    }
    const Undo undo = undoOf(transform);
    // libyuv reads a negative height as rows bottom to top.
    const int height = undo.rowsUpsideDown ? -h : h;
    if (undo.clockwiseDegrees == 0)
        libyuv::ARGBCopy(bits, int(bytesPerLine), dst, int(rowBytes), w, height);
    else
        libyuv::ARGBRotate(bits, int(bytesPerLine), dst, int(rowBytes), w, height,
                           libyuv::RotationMode(undo.clockwiseDegrees));
}
