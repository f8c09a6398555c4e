#pragma once

#include "capture/avhandles.h"

#include <QImage>
#include <QVideoFrame>

// Turns a camera frame into an opaque RGB32 picture no wider than a given
// width, mirrored left to right when asked. Planar and packed YUV, grey and
// RGB frames that can be mapped go through one swscale pass (conversion and
// scaling together); anything else (JPEG, GPU textures) falls back to Qt's
// own conversion. One instance per source: it keeps the scaler between frames.
class CameraPictureConverter
{
public:
    CameraPictureConverter() = default;
    CameraPictureConverter(const CameraPictureConverter &) = delete;
    CameraPictureConverter &operator=(const CameraPictureConverter &) = delete;

    // A null image when the frame holds no picture.
    QImage convert(const QVideoFrame &frame, int maxWidthPx, bool mirror);

    // The size a picture of sourceSize gets under the width cap (aspect kept, at least 1 x 1).
    static QSize cappedSize(QSize sourcePx, int maxWidthPx);

private:
    QImage convertMapped(QVideoFrame &frame, QSize outputPx);
    static void finish(QImage &image, bool mirror);

    struct ScalerKey
    {
        QSize source;
        int format = -1;
        QSize output;
        int colourSpace = 0;
        bool fullRange = false;
        bool operator==(const ScalerKey &) const = default;
    };
    av::SwsPtr m_sws;
    ScalerKey m_key;
};
