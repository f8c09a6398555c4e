#pragma once

#include <QtGlobal>

#include <functional>

// A subscriber's video frame callback. Called on the capture thread once per
// presented frame while the capture's frame-sink mutex is held. Pixels are
// 32-bit B, G, R, X; `bits` is valid only during the call and must not be
// written. The time is milliseconds on the capture run's clock, which starts
// near 0 when the capture loop begins and again after every capture restart.
// A sink must not call setFrameSink on the same capture.
using FrameSink = std::function<void(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs)>;
