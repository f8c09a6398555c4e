#pragma once

#include "capture/avhandles.h"

#include <QtGlobal>

#include <memory>
#include <vector>

// Turns the packets of one audio device into what every AudioSink expects:
// gain and mute applied, then interleaved stereo float at 48000 Hz. The
// buffers grow to the largest packet and are reused, so a steady stream of
// packets allocates nothing. Used on one capture thread.
class AudioPacketConverter
{
public:
    static constexpr int kOutputRate = 48000;
    static constexpr double kFloorDb = -90.0;

    // leftIndex and rightIndex name the device channels that become left and
    // right (both 0 for mono).
    AudioPacketConverter(int sampleRate, int channels, int leftIndex = 0, int rightIndex = 1);
    ~AudioPacketConverter();
    AudioPacketConverter(const AudioPacketConverter &) = delete;
    AudioPacketConverter &operator=(const AudioPacketConverter &) = delete;

    // The device's interleaved samples of one packet, filled by the caller.
    std::vector<float> &packet() { return m_packet; }

    // False when the device's rate needs a resampler that could not be made;
    // nothing is delivered then.
    bool canConvert() const;

    // Muted gives zeros; a gain other than exactly 1 scales and limits to
    // -1..1; gain 1 leaves the samples untouched. Returns the largest
    // magnitude after that.
    static float applyGain(float *samples, qsizetype count, double gain, bool muted);
    // dBFS of a peak magnitude, floored at -90 (a peak at or below 3.16e-5 reads -90).
    static double levelDb(float peak);

    // Brings the first `frames` frames of packet() to stereo 48000 Hz. Returns
    // the number of stereo frames now at *out (0: nothing to deliver); *out
    // stays valid until the next call.
    int toStereo48k(int frames, const float **out);

private:
    const float *foldToStereo(const float *in, int frames, int channels);

    int m_sampleRate;
    int m_channels;
    int m_leftIndex;
    int m_rightIndex;
    int m_resampledChannels; // 1 for mono, else 2: only what survives the fold is resampled
    av::SwrPtr m_resampler;
    std::vector<float> m_packet;
    std::vector<float> m_folded;
    std::vector<float> m_resampled;
    std::vector<float> m_stereo;
};
