#pragma once

#include <functional>

// A subscriber's audio callback. Called on the capture thread, in registration
// order under the capture's sink mutex, always with interleaved stereo 48000 Hz
// float samples after gain and mute, in blocks of varying size. Silent packets
// deliver nothing, so a consumer must expect gaps.
using AudioSink = std::function<void(const float *interleaved, int frames, int channels, int sampleRate)>;
