#pragma once

#include "capture/avhandles.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// One raw AAC frame and its time in milliseconds of encoded audio.
struct AacPacket
{
    qint64 ptsMs = 0;
    QByteArray bytes;
};

// The viewers' AAC-LC track: FFmpeg's own AAC encoder at 48000 Hz stereo and
// 160 kbit/s, fed the mixer's whole 1024-frame blocks. Used on the GUI thread.
class ViewerAacEncoder
{
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBitRate = 160000;

    ViewerAacEncoder();
    ~ViewerAacEncoder();
    ViewerAacEncoder(const ViewerAacEncoder &) = delete;
    ViewerAacEncoder &operator=(const ViewerAacEncoder &) = delete;

    // (Re)opens the encoder; false leaves it closed, and viewers then get no audio.
    bool open();
    void close();
    bool isOpen() const { return m_codec != nullptr; }

    // Encodes every whole encoder frame (1024 stereo frames) of the input; a
    // remainder is dropped. Returns the packets the encoder has ready, which
    // lag the input by the encoder's delay.
    QList<AacPacket> encode(const float *interleaved, int frames);

    // The decoder configuration that goes with these packets: the encoder's
    // own AudioSpecificConfig. Empty while closed.
    QByteArray audioSpecificConfig() const { return m_audioSpecificConfig; }
    qint64 samplesEncoded() const { return m_samplesEncoded; } // also the next frame's pts

    // The text message that configures a joining viewer's decoder (compact
    // JSON, "asc" in lower-case hexadecimal); empty while closed.
    QByteArray configurationMessage() const;
    // The binary message for one packet: byte 2, the time as signed 64-bit
    // little-endian milliseconds (0 when not positive), then the AAC bytes.
    static QByteArray audioMessage(const AacPacket &packet);

private:
    av::CodecCtxPtr m_codec;
    av::FramePtr m_frame;
    av::PacketPtr m_packet; // reused for every received packet
    QByteArray m_audioSpecificConfig;
    qint64 m_samplesEncoded = 0;
};
