#include "delivery/rtmpflvwriter.h"

#include "delivery/pacedaudiomix.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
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

AVStream *addVideoStream(AVFormatContext *format, QSize sizePx)
{
    AVStream *stream = avformat_new_stream(format, nullptr);
    if (!stream)
        return nullptr;
    stream->time_base = kMillisecond;
    AVCodecParameters *video = stream->codecpar;
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = sizePx.width();
    video->height = sizePx.height();
    return stream;
}

// The sound track: a stereo AAC encoder at the mix's rate, its stream, and
// one reusable frame of the encoder's size. What was made before a failure
// stays in the out-parameters and is released with their owner.
int openAacTrack(AVFormatContext *format, av::CodecCtxPtr &encoder, AVStream *&stream, av::FramePtr &frame)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!encoder)
        return AVERROR_ENCODER_NOT_FOUND;
    encoder->sample_rate = PacedAudioMix::kSampleRate;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&encoder->ch_layout, PacedAudioMix::kChannels);
    encoder->time_base = {1, PacedAudioMix::kSampleRate};
    encoder->bit_rate = RtmpFlvWriter::kAacBitRate;
    // FLV carries the decoder configuration once, in the sequence header.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int rc = avcodec_open2(encoder.get(), codec, nullptr); rc < 0)
        return rc;

    stream = avformat_new_stream(format, nullptr);
    if (!stream)
        return AVERROR(ENOMEM);
    if (const int rc = avcodec_parameters_from_context(stream->codecpar, encoder.get()); rc < 0)
        return rc;
    stream->time_base = encoder->time_base;

    frame.reset(av_frame_alloc());
    if (!frame)
        return AVERROR(ENOMEM);
    frame->nb_samples = encoder->frame_size;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    if (const int rc = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout); rc < 0)
        return rc;
    return av_frame_get_buffer(frame.get(), 0);
}

// FLV's decoder configuration record is made from the Annex-B parameter sets.
int setExtradata(AVCodecParameters *video, const QByteArray &parameterSets)
{
    av_freep(&video->extradata);
    video->extradata_size = 0;
    video->extradata = static_cast<uint8_t *>(av_mallocz(size_t(parameterSets.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!video->extradata)
        return AVERROR(ENOMEM);
    std::memcpy(video->extradata, parameterSets.constData(), size_t(parameterSets.size()));
    video->extradata_size = int(parameterSets.size());
    return 0;
}

} // namespace

QString RtmpFlvWriter::openFailureText(OpenStep step, int code)
{
    const QString reason = ffmpegErrorText(code);
    switch (step) {
    case OpenStep::VideoStream:
        return QStringLiteral("Could not create FLV video stream: %1").arg(reason);
    case OpenStep::AudioTrack:
        return QStringLiteral("Could not create FLV audio stream: %1").arg(reason);
    case OpenStep::Connect:
        return QStringLiteral("Cannot open RTMP/FLV target: %1").arg(reason);
    case OpenStep::Allocate:
    case OpenStep::None:
        break;
    }
    return QStringLiteral("Could not allocate FLV muxer: %1").arg(reason);
}

QString RtmpFlvWriter::headerFailureText(int code)
{
    return QStringLiteral("FLV write_header failed: %1").arg(ffmpegErrorText(code));
}

QString RtmpFlvWriter::writeFailureText(int code)
{
    return QStringLiteral("RTMP write error: %1").arg(ffmpegErrorText(code));
}

RtmpFlvWriter::RtmpFlvWriter(std::function<bool()> cancelled, qint64 cancelAfterMs)
    : m_cancelled(std::move(cancelled)), m_cancelAfterMs(cancelAfterMs)
{
}

RtmpFlvWriter::~RtmpFlvWriter()
{
    close();
}

int RtmpFlvWriter::interrupt(void *opaque)
{
    const auto *writer = static_cast<const RtmpFlvWriter *>(opaque);
    const qint64 now = nowMs();
    if (writer->m_deadlineMs > 0 && now > writer->m_deadlineMs)
        return 1;
    // FFmpeg asks before every transfer, blocked or not: a write that goes
    // through at once still goes out, so the output stays whole.
    const bool waiting = writer->m_callStartedMs > 0 && now - writer->m_callStartedMs >= writer->m_cancelAfterMs;
    return waiting && !writer->m_closing && writer->m_cancelled && writer->m_cancelled() ? 1 : 0;
}

int RtmpFlvWriter::writeToMemory(void *opaque, uint8_t *data, int size)
{
    auto *writer = static_cast<RtmpFlvWriter *>(opaque);
    if (writer->memoryOutput)
        writer->memoryOutput(QByteArrayView(data, size));
    return size;
}

void RtmpFlvWriter::setDeadline(qint64 fromNowMs)
{
    const qint64 now = nowMs();
    m_deadlineMs = fromNowMs > 0 ? now + fromNowMs : 0;
    m_callStartedMs = fromNowMs > 0 ? now : 0;
}

int RtmpFlvWriter::open(const QString &url, QSize videoSizePx, OpenStep *failed, const QString &caFile)
{
    *failed = OpenStep::None;
    if (m_format)
        return 0;
    const QByteArray target = url.toUtf8();
    AVFormatContext *raw = nullptr;
    if (const int rc = avformat_alloc_output_context2(&raw, nullptr, "flv", target.constData()); rc < 0 || !raw) {
        *failed = OpenStep::Allocate;
        return rc < 0 ? rc : AVERROR(ENOMEM);
    }
    m_format.reset(raw);
    m_format->interrupt_callback = {&RtmpFlvWriter::interrupt, this};
    // Every tag leaves at once, as it would on any network output, so a
    // stop never finds a half-buffered tag to flush into a dead connection.
    m_format->flush_packets = 1;

    int rc = openTracks(videoSizePx, failed);
    if (rc >= 0) {
        rc = memoryOutput ? useMemoryOutput() : connect(target, caFile);
        if (rc < 0)
            *failed = memoryOutput ? OpenStep::Allocate : OpenStep::Connect;
    }
    if (rc < 0) {
        m_failed = true; // nothing goes out on the way down
        close();
        return rc;
    }
    m_headerWritten = false;
    m_firstPtsMs = -1;
    m_lastPtsMs = -1;
    return 0;
}

int RtmpFlvWriter::openTracks(QSize videoSizePx, OpenStep *failed)
{
    m_videoStream = addVideoStream(m_format.get(), videoSizePx);
    if (!m_videoStream) {
        *failed = OpenStep::VideoStream;
        return AVERROR(ENOMEM);
    }
    // The sound track always opens with the picture: a track that appears
    // later, or never carries a packet, holds FFmpeg's interleaving (and
    // with it every picture) back for seconds.
    if (const int rc = openAacTrack(m_format.get(), m_aac, m_audioStream, m_audioFrame); rc < 0) {
        *failed = OpenStep::AudioTrack;
        return rc;
    }
    m_packet.reset(av_packet_alloc());
    if (!m_packet) {
        *failed = OpenStep::Allocate;
        return AVERROR(ENOMEM);
    }
    return 0;
}

int RtmpFlvWriter::connect(const QByteArray &url, const QString &caFile)
{
    AVDictionary *options = nullptr;
    av_dict_set(&options, "rw_timeout", "3000000", 0);
    // FFmpeg's TLS accepts any certificate unless told otherwise; with
    // verification on and no CA file it checks the system's authorities and
    // the URL's host name. Plain rtmp ignores both options.
    av_dict_set(&options, "tls_verify", "1", 0);
    if (!caFile.isEmpty())
        av_dict_set(&options, "ca_file", caFile.toUtf8().constData(), 0);
    setDeadline(kConnectDeadlineMs); // kept for the header, written with the first key packet
    const int rc = avio_open2(&m_format->pb, url.constData(), AVIO_FLAG_WRITE, &m_format->interrupt_callback, &options);
    av_dict_free(&options);
    return rc;
}

int RtmpFlvWriter::useMemoryOutput()
{
    av::BufferPtr buffer(static_cast<unsigned char *>(av_malloc(kMemoryBufferBytes)));
    av::IoCtxPtr io(buffer ? avio_alloc_context(buffer.get(), kMemoryBufferBytes, 1, this, nullptr,
                                                &RtmpFlvWriter::writeToMemory, nullptr)
                           : nullptr);
    if (!io)
        return AVERROR(ENOMEM);
    buffer.release(); // the context frees it from now on
    m_memoryIo = std::move(io);
    m_format->pb = m_memoryIo.get();
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    return 0;
}

int RtmpFlvWriter::writeHeader(const QByteArray &parameterSets)
{
    if (!m_format)
        return AVERROR(EINVAL);
    if (m_headerWritten)
        return 0;
    if (!parameterSets.isEmpty())
        if (const int rc = setExtradata(m_videoStream->codecpar, parameterSets); rc < 0)
            return rc;
    if (m_deadlineMs == 0)
        setDeadline(kWriteDeadlineMs);
    const int rc = avformat_write_header(m_format.get(), nullptr);
    setDeadline(0);
    if (rc < 0) {
        m_failed = true;
        return rc;
    }
    m_headerWritten = true;
    return 0;
}

int RtmpFlvWriter::writeVideo(const QByteArray &annexB, bool keyframe, qint64 ptsMs)
{
    if (!m_headerWritten)
        return AVERROR(EINVAL);
    if (m_firstPtsMs < 0)
        m_firstPtsMs = ptsMs;
    m_lastPtsMs = std::max(ptsMs - m_firstPtsMs, m_lastPtsMs + 1);

    AVPacket *packet = m_packet.get();
    av_packet_unref(packet);
    if (const int rc = av_new_packet(packet, int(annexB.size())); rc < 0)
        return rc;
    std::memcpy(packet->data, annexB.constData(), size_t(annexB.size()));
    packet->pts = packet->dts = m_lastPtsMs;
    if (keyframe)
        packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = m_videoStream->index;
    av_packet_rescale_ts(packet, kMillisecond, m_videoStream->time_base);
    return writeBounded(packet);
}

int RtmpFlvWriter::writeAudio(PacedAudioMix &mix, int frames, float *peak)
{
    if (!m_headerWritten)
        return 0;
    AVFrame *frame = m_audioFrame.get();
    for (int i = 0; i < frames; ++i) {
        if (const int rc = av_frame_make_writable(frame); rc < 0)
            return rc;
        frame->pts = mix.samplesMixed();
        const float loudest = mix.mixInto(reinterpret_cast<float *>(frame->data[0]),
                                          reinterpret_cast<float *>(frame->data[1]), frame->nb_samples);
        if (const int rc = avcodec_send_frame(m_aac.get(), frame); rc < 0)
            return rc;
        if (const int rc = drainAac(); rc < 0)
            return rc;
        if (peak)
            *peak = loudest;
    }
    return 0;
}

int RtmpFlvWriter::drainAac()
{
    AVPacket *packet = m_packet.get();
    for (;;) {
        const int rc = avcodec_receive_packet(m_aac.get(), packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        // The encoder dates its packets back by its priming delay; the track
        // starts at 0 like the picture.
        packet->pts += m_aac->initial_padding;
        packet->dts = packet->pts;
        packet->stream_index = m_audioStream->index;
        av_packet_rescale_ts(packet, m_aac->time_base, m_audioStream->time_base);
        if (const int written = writeBounded(packet); written < 0)
            return written;
    }
}

int RtmpFlvWriter::writeBounded(AVPacket *packet)
{
    setDeadline(kWriteDeadlineMs);
    // The muxer takes the packet's contents and leaves it blank.
    const int rc = av_interleaved_write_frame(m_format.get(), packet);
    setDeadline(0);
    if (rc < 0)
        m_failed = true; // FFmpeg fails every later write on this connection at once
    return rc;
}

void RtmpFlvWriter::close(bool cut)
{
    if (m_format) {
        if (!m_failed && !cut) {
            // A clean end: the trailer and the RTMP goodbye, within a second
            // even when the output is no longer wanted.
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
