/*
 * Wraps FFmpeg's AAC encoder for the viewers' audio track. open builds a codec context, a reusable
 * planar frame and a packet, and captures the decoder configuration. encode splits the mixer's
 * interleaved stereo floats into that frame, one encoder frame at a time, and drains every packet
 * that is ready, timing each one from the count of samples fed so far. configurationMessage and
 * audioMessage wrap the configuration and each packet for the wire. open must succeed before the
 * others yield anything, and close, which open and the destructor also run, releases everything.
 */
#include "delivery/vieweraacencoder.h"

#include "core/logcategories.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <QtEndian>

#include <algorithm>

namespace {
QString errorText(int code) // C++ stand-in for av_err2str()
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

// AAC-LC, 48000 Hz, 2 channels: what any encoder opened here must announce
// at the least. Used only if the encoder gives no configuration of its own.
const QByteArray kPlainAudioSpecificConfig = QByteArray::fromHex("1190");
} // namespace

ViewerAacEncoder::ViewerAacEncoder() = default;

ViewerAacEncoder::~ViewerAacEncoder()
{
    close();
}

bool ViewerAacEncoder::open()
{
    // A reopen drops the old context, frame and packet first. If any step below fails, the local
    // smart pointers free what was allocated and the members stay empty, so isOpen reports false.
    close();
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        qCWarning(lcViewer, "viewer audio: no AAC encoder in this FFmpeg");
        return false;
    }
    av::CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        qCWarning(lcViewer, "viewer audio: out of memory for the AAC encoder");
        return false;
    }
    ctx->sample_rate = kSampleRate;
    av_channel_layout_default(&ctx->ch_layout, kChannels);
    // Because this format is planar, encode writes the left channel to data[0] and the right
    // channel to data[1].
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = kBitRate;
    // One tick is one sample, so pts counts samples: pts 48000 is one second.
    ctx->time_base = AVRational{1, kSampleRate};
    // The configuration goes to viewers once, in its own message, not in every packet.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Opening sets frame_size, which encode steps by, and extradata, which holds the global header
    // requested above.
    if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
        qCWarning(lcViewer, "viewer audio: opening the AAC encoder failed: %s", qPrintable(errorText(rc)));
        return false;
    }

    av::FramePtr frame(av_frame_alloc());
    av::PacketPtr packet(av_packet_alloc());
    if (!frame || !packet)
        return false;
    // The frame holds exactly one encoder frame, and encode fills all of its samples on each pass.
    frame->nb_samples = ctx->frame_size;
    frame->format = ctx->sample_fmt;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0)
        return false;
    if (const int rc = av_frame_get_buffer(frame.get(), 0); rc < 0) {
        qCWarning(lcViewer, "viewer audio: no AAC frame buffer: %s", qPrintable(errorText(rc)));
        return false;
    }

    // The decoder must be configured with exactly what this encoder wrote:
    // FFmpeg's AAC encoder adds an explicit "no SBR" extension to the two
    // plain bytes, and a browser that is told less may guess differently.
    m_audioSpecificConfig = ctx->extradata_size > 0
                                ? QByteArray(reinterpret_cast<const char *>(ctx->extradata), ctx->extradata_size)
                                : kPlainAudioSpecificConfig;
    // Timestamps restart at zero on every open; close alone leaves the count as it was.
    m_samplesEncoded = 0;
    // Members are set only once every step has succeeded.
    m_codec = std::move(ctx);
    m_frame = std::move(frame);
    m_packet = std::move(packet);
    return true;
}

void ViewerAacEncoder::close()
{
    m_frame.reset();
    m_packet.reset();
    m_codec.reset();
    m_audioSpecificConfig.clear();
}

QList<AacPacket> ViewerAacEncoder::encode(const float *interleaved, int frames)
{
    QList<AacPacket> packets;
    if (!m_codec || !interleaved || frames <= 0)
        return packets;
    const int frameSize = m_codec->frame_size;
    if (frameSize <= 0)
        return packets;
    // Only whole frames are encoded. With frames = 2500 and frameSize 1024, offsets 0 and 1024 are
    // encoded, and the last 452 frames are dropped rather than carried over.
    for (int offset = 0; offset + frameSize <= frames; offset += frameSize) {
        // The encoder may still reference the previous buffers. Making the frame writable copies
        // them away first, so refilling it cannot change audio already sent.
        if (av_frame_make_writable(m_frame.get()) < 0)
            break;
        auto *left = reinterpret_cast<float *>(m_frame->data[0]);
        auto *right = reinterpret_cast<float *>(m_frame->data[1]);
        // qsizetype keeps offset times two from overflowing int.
        const float *in = interleaved + qsizetype(offset) * kChannels;
        for (int i = 0; i < frameSize; ++i) {
            left[i] = in[2 * i];
            right[i] = in[2 * i + 1];
        }
        // The third frame gets pts 2048.
        m_frame->pts = m_samplesEncoded;
        m_samplesEncoded += frameSize;
        if (const int rc = avcodec_send_frame(m_codec.get(), m_frame.get()); rc < 0) {
            qCWarning(lcViewer, "viewer audio: AAC encoding failed: %s", qPrintable(errorText(rc)));
            break;
        }
        int rc = 0;
        // Drains every packet ready now. Because of the encoder's delay, the first calls may
        // return none.
        while ((rc = avcodec_receive_packet(m_codec.get(), m_packet.get())) == 0) {
            const qint64 time = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
            // A negative time becomes 0. For example, pts 2048 gives 2048 * 1000 / 48000 = 42 ms,
            // truncated.
            const qint64 ptsMs = std::max<qint64>(0, time) * 1000 / kSampleRate;
            // The bytes are copied out because m_packet is unreffed and reused.
            packets.append({ptsMs, QByteArray(reinterpret_cast<const char *>(m_packet->data), m_packet->size)});
            av_packet_unref(m_packet.get());
        }
        // EAGAIN and EOF end the drain normally. Any other code is only logged, and the next frame
        // is still tried.
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
            qCWarning(lcViewer, "viewer audio: AAC packet failed: %s", qPrintable(errorText(rc)));
    }
    return packets;
}

QByteArray ViewerAacEncoder::configurationMessage() const
{
    if (!m_codec)
        return {};
    // The fixed rate and channel count mirror kSampleRate and kChannels. Two configuration bytes
    // become four hex characters.
    return QByteArrayLiteral(R"({"audio":{"codec":"mp4a.40.2","sampleRate":48000,"channels":2,"asc":")") +
           m_audioSpecificConfig.toHex() + QByteArrayLiteral(R"("}})");
}

QByteArray ViewerAacEncoder::audioMessage(const AacPacket &packet)
{
    // One kind byte, eight time bytes, then the payload: a 300-byte packet makes a 309-byte
    // message. Kind 2 matches ViewerQueue::Audio.
    QByteArray message(9 + packet.bytes.size(), Qt::Uninitialized);
    message[0] = char(2);
    qToLittleEndian<qint64>(std::max<qint64>(0, packet.ptsMs), message.data() + 1);
    std::copy(packet.bytes.cbegin(), packet.bytes.cend(), message.begin() + 9);
    return message;
}
