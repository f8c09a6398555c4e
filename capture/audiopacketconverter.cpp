/*
 * Prepares one device's float packets for the sinks: applyGain scales and meters them in place,
 * levelDb turns the peak into dBFS, and toStereo48k takes the chosen left and right channels to
 * 48000 Hz stereo, resampling only when the device's rate differs. The constructor decides once
 * whether a resampler exists, and without one toStereo48k delivers nothing. Results live in member
 * buffers, so each returned pointer lasts only until the next call.
 */
#include "capture/audiopacketconverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace {
// Left and right of every frame into `dst` (resized, capacity kept).
void fold(const float *in, int frames, int channels, int left, int right, std::vector<float> &dst)
{
    // resize keeps the capacity, so once the largest packet has been seen no further allocation
    // happens.
    dst.resize(size_t(frames) * 2);
    float *o = dst.data();
    for (int f = 0; f < frames; ++f, in += channels) {
        *o++ = in[left];
        *o++ = in[right];
    }
}
} // namespace

AudioPacketConverter::AudioPacketConverter(int sampleRate, int channels, int leftIndex, int rightIndex)
    : m_sampleRate(sampleRate), m_channels(std::max(1, channels)),
      m_leftIndex(std::clamp(leftIndex, 0, m_channels - 1)), m_rightIndex(std::clamp(rightIndex, 0, m_channels - 1)),
      m_resampledChannels(m_channels == 1 ? 1 : 2)
{
    // No resampler is needed for 48000 Hz input; a rate of 0 or below leaves none too, so
    // canConvert turns false.
    if (m_sampleRate == kOutputRate || m_sampleRate <= 0)
        return;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, m_resampledChannels);
    SwrContext *swr = nullptr;
    // Same layout on both sides: the resampler only changes the rate, never mixes channels.
    if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, kOutputRate, &layout, AV_SAMPLE_FMT_FLT, m_sampleRate, 0,
                            nullptr) < 0)
        return;
    // Owned before swr_init, so a failed init frees the context and m_resampler stays null.
    av::SwrPtr owned(swr);
    if (swr_init(owned.get()) < 0)
        return;
    m_resampler = std::move(owned);
}

AudioPacketConverter::~AudioPacketConverter() = default;

bool AudioPacketConverter::canConvert() const
{
    return m_sampleRate == kOutputRate || m_resampler != nullptr;
}

float AudioPacketConverter::applyGain(float *samples, qsizetype count, double gain, bool muted)
{
    if (muted) {
        std::fill(samples, samples + count, 0.0f);
        return 0.0f;
    }
    float peak = 0.0f;
    // Exact unity only measures, so samples beyond -1..1 pass through unclipped.
    if (gain == 1.0) {
        for (qsizetype i = 0; i < count; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }
    const float g = float(gain);
    for (qsizetype i = 0; i < count; ++i) {
        const float v = std::clamp(samples[i] * g, -1.0f, 1.0f);
        samples[i] = v;
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

double AudioPacketConverter::levelDb(float peak)
{
    // Also keeps log10 away from a zero peak.
    if (peak <= 3.16e-5f)
        return kFloorDb;
    return std::max(kFloorDb, 20.0 * std::log10(double(peak)));
}

int AudioPacketConverter::toStereo48k(int frames, const float **out)
{
    *out = nullptr;
    // Never reads past the packet: 960 samples of 2 channels allow at most 480 frames, whatever
    // `frames` asks.
    frames = std::min<qsizetype>(frames, qsizetype(m_packet.size()) / m_channels);
    if (frames <= 0)
        return 0;
    const float *in = m_packet.data();
    const bool plainStereo = m_channels == 2 && m_leftIndex == 0 && m_rightIndex == 1;

    if (m_sampleRate == kOutputRate) {
        if (plainStereo) {
            *out = in;
            return frames;
        }
        // Mono has left = right = 0: the fold copies each sample to both sides.
        fold(in, frames, m_channels, m_leftIndex, m_rightIndex, m_stereo);
        *out = m_stereo.data();
        return frames;
    }
    if (!m_resampler)
        return 0;

    // Fold before resampling: the channels that the fold drops need no work.
    if (m_channels > 2 || (m_channels == 2 && !plainStereo)) {
        fold(in, frames, m_channels, m_leftIndex, m_rightIndex, m_folded);
        in = m_folded.data();
    }
    // swr_get_out_samples bounds the output including samples the resampler still holds; at least
    // 1 keeps the buffer nonempty.
    const int capacity = std::max(1, swr_get_out_samples(m_resampler.get(), frames));
    m_resampled.resize(size_t(capacity) * m_resampledChannels);
    const uint8_t *inPlanes[1] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *outPlanes[1] = {reinterpret_cast<uint8_t *>(m_resampled.data())};
    const int converted = swr_convert(m_resampler.get(), outPlanes, capacity, inPlanes, frames);
    // The resampler may keep all of the input buffered and give nothing yet; that call then
    // delivers nothing.
    if (converted <= 0)
        return 0;
    // Mono was resampled as one channel and is only now copied to both sides.
    if (m_resampledChannels == 1) {
        fold(m_resampled.data(), converted, 1, 0, 0, m_stereo);
        *out = m_stereo.data();
    } else {
        *out = m_resampled.data();
    }
    return converted;
}
