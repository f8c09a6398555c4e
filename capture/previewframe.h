#pragma once

#include "capture/capturedframe.h"

#include <QRect>
#include <QSize>
#include <QVideoFrame>

// The preview's picture of one composed frame: the crop (the whole frame when
// the crop is empty), halved as often as it stays no more than a fifth
// smaller than targetPx either way, each output pixel the mean of the block
// it covers. An empty targetPx means no reduction. The preview is drawn at
// about its own size on screen: a full-size frame would only cost the upload
// and the drawing of pixels nobody sees.
QVideoFrame makePreviewFrame(const CapturedFrame &frame, const QRect &crop, QSize targetPx);

// The reduction factor makePreviewFrame uses: 1, 2, 4, …
int previewReduction(QSize sourcePx, QSize targetPx);
