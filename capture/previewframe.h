#pragma once

#include "capturedframe.h"

#include <QRect>
#include <QSize>
#include <QVideoFrame>

// The preview's picture of one composed frame: the crop (the whole frame when
// the crop is empty), reduced by the largest whole factor that keeps it at
// least as large as targetPx both ways, each output pixel the mean of a
// factor x factor block. An empty targetPx means no reduction. The preview
// is drawn at its own size on screen: a full-size frame would only cost the
// upload and the drawing of pixels nobody sees.
QVideoFrame makePreviewFrame(const CapturedFrame &frame, const QRect &crop, QSize targetPx);

// The reduction factor makePreviewFrame uses, at least 1.
int previewReduction(QSize sourcePx, QSize targetPx);
