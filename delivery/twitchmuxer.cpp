#include "delivery/twitchmuxer.h"

#include "delivery/flvaudiotrack.h"
#include "delivery/pacedaudiomix.h"
#include "delivery/parametersets.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <QDateTime>

#include <algorithm>
#include <cstring>

namespace {

constexpr AVRational kMillisecond{1, 1000};
constexpr int kMemoryBufferBytes = 65536;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString writeError(int code)
{
    return QStringLiteral("RTMP write error: %1").arg(ffmpegErrorText(code));
}

} // namespace

TwitchMuxer::TwitchMuxer(std::function<bool()> cancelled) : m_cancelled(std::move(cancelled)) {}

TwitchMuxer::~TwitchMuxer()
{
    close();
}

int TwitchMuxer::interrupt(void *opaque)
{
    const auto *muxer = static_cast<const TwitchMuxer *>(opaque);
    const qint64 now = nowMs();
    if (muxer->m_deadlineMs > 0 && now > muxer->m_deadlineMs)
        return 1;
    // FFmpeg asks before every transfer, blocked or not.
    const bool waiting = muxer->m_callStartedMs > 0 && now - muxer->m_callStartedMs >= kCancelAfterMs;
    return waiting && !muxer->m_closing && muxer->m_cancelled && muxer->m_cancelled() ? 1 : 0;
}

int TwitchMuxer::writeToMemory(void *opaque, uint8_t *data, int size)
{
    auto *muxer = static_cast<TwitchMuxer *>(opaque);
    if (muxer->memoryOutput)
        muxer->memoryOutput(QByteArrayView(data, size));
    return size;
}

void TwitchMuxer::setDeadline(qint64 fromNowMs)
{
    const qint64 now = nowMs();
    m_deadlineMs = fromNowMs > 0 ? now + fromNowMs : 0;
    m_callStartedMs = fromNowMs > 0 ? now : 0;
}

bool TwitchMuxer::open(const QString &url, int width, int height, QString *error)
{
    if (m_format)
        return true;
    width &= ~1;
    height &= ~1;
    width = width < 1 ? 2 : width;
    height = height < 1 ? 2 : height;

    const QByteArray target = url.toUtf8();
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "flv", target.constData()) < 0 || !raw) {
        *error = QStringLiteral("Could not allocate FLV muxer");
        return false;
    }
    m_format.reset(raw);
    m_format->interrupt_callback = {&TwitchMuxer::interrupt, this};
    // Every tag leaves at once, as it would on any network output, so a
    // stop never finds a half-buffered tag to flush into a dead connection.
    m_format->flush_packets = 1;
    m_failed = false;

    m_videoStream = avformat_new_stream(m_format.get(), nullptr);
    if (!m_videoStream) {
        m_format.reset();
        *error = QStringLiteral("Could not create FLV video stream");
        return false;
    }
    m_videoStream->time_base = kMillisecond;
    AVCodecParameters *video = m_videoStream->codecpar;
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = width;
    video->height = height;

    // The sound track always opens with the picture: a track that appears
    // later, or never carries a packet, holds FFmpeg's interleaving (and
    // with it every picture) back for seconds.
    if (!openAudio(error)) {
        close();
        return false;
    }

    m_packet.reset(av_packet_alloc());
    if (!m_packet) {
        close();
        *error = QStringLiteral("Could not allocate FLV muxer");
        return false;
    }

    if (memoryOutput) {
        av::BufferPtr buffer(static_cast<unsigned char *>(av_malloc(kMemoryBufferBytes)));
        av::IoCtxPtr io(buffer ? avio_alloc_context(buffer.get(), kMemoryBufferBytes, 1, this, nullptr,
                                                    &TwitchMuxer::writeToMemory, nullptr)
                               : nullptr);
        if (!io) {
            close();
            *error = QStringLiteral("Could not allocate FLV muxer");
            return false;
        }
        buffer.release(); // the context frees it from now on
        m_memoryIo = std::move(io);
        m_format->pb = m_memoryIo.get();
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        AVDictionary *options = nullptr;
        av_dict_set(&options, "rw_timeout", "3000000", 0);
        // FFmpeg's TLS accepts any certificate unless told otherwise; with
        // verification on and no CA file it checks the system's authorities
        // and the URL's host name. Plain rtmp ignores the option.
        av_dict_set(&options, "tls_verify", "1", 0);
        setDeadline(kConnectDeadlineMs); // kept for the header, written with the first key packet
        const int opened =
            avio_open2(&m_format->pb, target.constData(), AVIO_FLAG_WRITE, &m_format->interrupt_callback, &options);
        av_dict_free(&options);
        if (opened < 0) {
            m_failed = true;
            close();
            *error = QStringLiteral("Cannot open RTMP/FLV target: %1").arg(ffmpegErrorText(opened));
            return false;
        }
    }
    m_headerWritten = false;
    m_firstPtsMs = -1;
    m_lastPtsMs = -1;
    return true;
}

bool TwitchMuxer::openAudio(QString *error)
{
    if (!openFlvAacTrack(m_format.get(), kAacBitRate, m_aac, m_audioStream, m_audioFrame)) {
        *error = QStringLiteral("Could not create FLV audio stream");
        return false;
    }
    error->clear();
    return true;
}

int TwitchMuxer::audioFrameSamples() const
{
    return m_audioFrame ? m_audioFrame->nb_samples : 0;
}

TwitchMuxer::Written TwitchMuxer::writeVideo(const QByteArray &annexB, bool keyframe, qint64 ptsMs, QString *error)
{
    if (!m_format || !m_videoStream || annexB.isEmpty())
        return Written::Dropped;
    if (!m_headerWritten) {
        if (!keyframe)
            return Written::Dropped;
        // FLV's decoder configuration record is made from these.
        const QByteArray sets = extractParameterSets(annexB);
        AVCodecParameters *video = m_videoStream->codecpar;
        if (!sets.isEmpty()) {
            av_freep(&video->extradata);
            video->extradata_size = 0;
            video->extradata = static_cast<uint8_t *>(av_mallocz(size_t(sets.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!video->extradata) {
                *error = QStringLiteral("FLV write_header failed: %1").arg(ffmpegErrorText(AVERROR(ENOMEM)));
                return Written::Failed;
            }
            std::memcpy(video->extradata, sets.constData(), size_t(sets.size()));
            video->extradata_size = int(sets.size());
        }
        if (m_deadlineMs == 0)
            setDeadline(kWriteDeadlineMs);
        const int written = avformat_write_header(m_format.get(), nullptr);
        setDeadline(0);
        if (written < 0) {
            m_failed = true;
            *error = QStringLiteral("FLV write_header failed: %1").arg(ffmpegErrorText(written));
            return Written::Failed;
        }
        m_headerWritten = true;
    }

    if (m_firstPtsMs < 0)
        m_firstPtsMs = ptsMs;
    const qint64 relative = ptsMs - m_firstPtsMs;
    m_lastPtsMs = relative > m_lastPtsMs ? relative : m_lastPtsMs + 1;

    AVPacket *packet = m_packet.get();
    av_packet_unref(packet);
    if (av_new_packet(packet, int(annexB.size())) < 0) {
        *error = writeError(AVERROR(ENOMEM));
        return Written::Failed;
    }
    std::memcpy(packet->data, annexB.constData(), size_t(annexB.size()));
    packet->pts = packet->dts = m_lastPtsMs;
    if (keyframe)
        packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = m_videoStream->index;
    av_packet_rescale_ts(packet, kMillisecond, m_videoStream->time_base);
    return writeInterleaved(packet, error) ? Written::Yes : Written::Failed;
}

bool TwitchMuxer::writeAudio(PacedAudioMix &mix, int frames, QString *error)
{
    if (!m_headerWritten || !m_aac || !m_audioStream)
        return true;
    AVFrame *frame = m_audioFrame.get();
    AVPacket *packet = m_packet.get();
    for (int i = 0; i < frames; ++i) {
        if (av_frame_make_writable(frame) < 0) {
            *error = writeError(AVERROR(ENOMEM));
            return false;
        }
        frame->pts = mix.samplesMixed();
        mix.mixInto(reinterpret_cast<float *>(frame->data[0]), reinterpret_cast<float *>(frame->data[1]),
                    frame->nb_samples);
        if (const int sent = avcodec_send_frame(m_aac.get(), frame); sent < 0) {
            *error = writeError(sent);
            return false;
        }
        for (;;) {
            av_packet_unref(packet);
            const int received = avcodec_receive_packet(m_aac.get(), packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                break;
            if (received < 0) {
                *error = writeError(received);
                return false;
            }
            // The encoder dates its packets back by its priming delay; the
            // track starts at 0 like the picture.
            packet->pts += m_aac->initial_padding;
            packet->dts = packet->pts;
            packet->stream_index = m_audioStream->index;
            av_packet_rescale_ts(packet, m_aac->time_base, m_audioStream->time_base);
            if (!writeInterleaved(packet, error))
                return false;
        }
    }
    return true;
}

bool TwitchMuxer::writeInterleaved(AVPacket *packet, QString *error)
{
    setDeadline(kWriteDeadlineMs);
    // The muxer takes the packet's contents and leaves it blank.
    const int written = av_interleaved_write_frame(m_format.get(), packet);
    setDeadline(0);
    if (written < 0) {
        // FFmpeg fails every later write on this connection at once.
        m_failed = true;
        *error = writeError(written);
        return false;
    }
    return true;
}

void TwitchMuxer::close()
{
    if (m_format) {
        if (!m_failed) {
            // A clean end: the trailer and the RTMP goodbye, within a second
            // even when the run was cancelled.
            m_closing = true;
            setDeadline(kCloseDeadlineMs);
            if (m_headerWritten)
                av_write_trailer(m_format.get());
        } else {
            m_deadlineMs = 1; // long past: nothing more is sent
        }
        if (m_memoryIo) {
            avio_flush(m_memoryIo.get());
            // Ours, not the muxer's: it must not close it.
            m_format->pb = nullptr;
            m_memoryIo.reset();
        }
        m_format.reset(); // closes the connection
    }
    m_videoStream = nullptr;
    m_audioStream = nullptr;
    m_aac.reset();
    m_audioFrame.reset();
    m_packet.reset();
    m_headerWritten = false;
    m_closing = false;
    m_failed = false;
    m_deadlineMs = 0;
    m_callStartedMs = 0;
    m_firstPtsMs = -1;
    m_lastPtsMs = -1;
}
