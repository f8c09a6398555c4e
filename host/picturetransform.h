#pragma once

#include <QByteArray>
#include <QPoint>
#include <QSize>

// How a compositor turned the picture it hands out, as a rotated or flipped
// monitor shows it: the values of PipeWire's video-transform metadata
// (enum spa_meta_videotransform_value), which are those of wl_output's
// transform. A flip mirrors left and right and comes before the rotation;
// rotations are counter-clockwise (sway's "transform 90", clockwise, comes
// as Rotated270, its "flipped-90" as Flipped270). The picture is to be
// turned back to be upright.
enum class PictureTransform : quint8 {
    Normal,
    Rotated90,
    Rotated180,
    Rotated270,
    Flipped,
    Flipped90,
    Flipped180,
    Flipped270,
};

// The metadata's value; one it does not know counts as Normal.
PictureTransform pictureTransformOf(quint32 metaValue);

// The size of a picture of bufferSizePx once it is upright: width and height
// change places for the quarter turns.
QSize uprightSizePx(QSize bufferSizePx, PictureTransform transform);
// Where the pixel at `pointPx` of the compositor's picture lands upright.
QPoint uprightPointPx(QPoint pointPx, QSize bufferSizePx, PictureTransform transform);

// Copies the picture (B, G, R, X rows, `bytesPerLine` apart) upright into
// `target`: rows of uprightSizePx().width() * 4 bytes, the array resized
// (its capacity kept, so a target reused for every picture allocates once).
// A Normal picture is copied as it is.
void copyUpright(const uchar *bits, qsizetype bytesPerLine, QSize bufferSizePx, PictureTransform transform,
                 QByteArray *target);
