#include "delivery/encoderinstance.h"

#include "capture/gpudiscovery.h"
#include "core/logcategories.h"
#include "delivery/conversioncache.h"
#include "delivery/ffmpeglog.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace {
// Private options per encoder family, all chosen for low latency: packets
// leave as soon as their frame is in, and a requested key frame is an IDR
// (so a viewer joining then can start decoding).
AVDictionary *familyOptions(const QString &name)
{
    AVDictionary *opts = nullptr;
    auto set = [&opts](const char *key, const char *value) { av_dict_set(&opts, key, value, 0); };
    if (name.endsWith(u"_nvenc")) {
        set("preset", "p4");
        set("tune", "ll");
        set("rc", "cbr");
        set("zerolatency", "1");
        set("forced-idr", "1");
    } else if (name.endsWith(u"_amf")) {
        set("usage", "lowlatency");
        set("rc", "cbr");
        set("header_insertion_mode", "idr");
    } else if (name.endsWith(u"_qsv")) {
        set("preset", "veryfast");
        set("low_delay_brc", "1");
    } else if (name == u"libx264") {
        set("preset", "veryfast");
        set("tune", "zerolatency");
        set("forced-idr", "1");
    } else if (name == u"libx265") {
        set("preset", "ultrafast");
        set("tune", "zerolatency");
        set("forced-idr", "1");
        // x265 prints a banner on every open otherwise.
        set("x265-params", "log-level=error");
    }
    return opts;
}

bool isHardwareEncoder(const QString &name)
{
    return name.endsWith(u"_nvenc") || name.endsWith(u"_amf") || name.endsWith(u"_qsv") || name.endsWith(u"_vaapi");
}

// A hardware encoder that cannot open on this machine fails the same way at
// every start: its errors go to the log the first time only, and only at
// debug level when the adapter discovery found no device of its family.
void reportUnopenedHardwareEncoder(const QString &name, const QStringList &ffmpegLines, int rc)
{
    static QMutex mutex;
    static QSet<QString> reported;
    {
        QMutexLocker lock(&mutex);
        if (reported.contains(name))
            return;
        reported.insert(name);
    }
    const QString why = ffmpegLines.isEmpty() ? ffmpegErrorText(rc) : ffmpegLines.join(QStringLiteral("; "));
    if (GpuDiscovery::saidNoDeviceFor(name))
        qCDebug(lcEncoder, "encoder: %s does not open (no such device here): %s", qPrintable(name), qPrintable(why));
    else
        qCWarning(lcEncoder, "encoder: %s does not open on this machine: %s (not logged again this run)",
                  qPrintable(name), qPrintable(why));
}

int evenAtLeast2(int v)
{
    return std::max(2, v & ~1);
}

// The 4:2:0 formats libyuv converts to: with its SIMD per CPU it costs a
// fraction of swscale's conversion (bench_colourconversion). Both give BT.601
// limited range, which is what the encoders were always fed.
bool convertedByLibyuv(int format)
{
    return format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_YUV420P;
}
} // namespace

QSize EncoderInstance::outputSizeFor(QSize sourceSizePx, int scalePercent)
{
    const int scale = std::clamp(scalePercent, 25, 100);
    return {evenAtLeast2(sourceSizePx.width() * scale / 100), evenAtLeast2(sourceSizePx.height() * scale / 100)};
}

AVPixelFormat EncoderInstance::inputFormatFor(const AVCodec *codec)
{
    // FFmpeg 5.1 publishes the formats only as AVCodec::pix_fmts.
    if (!codec->pix_fmts)
        return AV_PIX_FMT_NV12;
    auto listed = [codec](AVPixelFormat f) {
        for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
            if (*p == f)
                return true;
        return false;
    };
    for (AVPixelFormat f : {AV_PIX_FMT_BGR0, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P})
        if (listed(f))
            return f;
    return AV_PIX_FMT_NV12;
}

std::unique_ptr<EncoderInstance> EncoderInstance::open(const Settings &settings, QString *error)
{
    std::unique_ptr<EncoderInstance> inst(new EncoderInstance);
    inst->m_sourceSizePx = settings.sourceSizePx;
    const bool live = settings.target == liveTarget();
    if (!live) {
        AVFormatContext *muxer = nullptr;
        const QByteArray path = QDir::toNativeSeparators(settings.target).toUtf8();
        const int rc = avformat_alloc_output_context2(&muxer, nullptr, "mp4", path.constData());
        if (rc < 0 || !muxer) {
            *error = QStringLiteral("Could not create mp4 muxer: ") + ffmpegErrorText(rc < 0 ? rc : AVERROR(ENOMEM));
            return {};
        }
        inst->m_muxer.reset(muxer);
    }
    if (!inst->openCodec(settings, error))
        return {};
    if (!live && !inst->openFile(settings.target, error))
        return {};
    if (!inst->preparePictures(error))
        return {};
    return inst;
}

bool EncoderInstance::openCodec(const Settings &settings, QString *error)
{
    QString failures;
    for (const QString &name : settings.candidates) {
        const AVCodec *codec = avcodec_find_encoder_by_name(name.toUtf8().constData());
        if (!codec)
            continue;
        const bool hardware = isHardwareEncoder(name);
        // Also while a failed context is freed, which can log once more.
        std::optional<FfmpegLogHold> hold;
        if (hardware)
            hold.emplace();
        av::CodecCtxPtr ctx(avcodec_alloc_context3(codec));
        if (!ctx) {
            failures += name + QStringLiteral(": ") + ffmpegErrorText(AVERROR(ENOMEM)) + QStringLiteral("; ");
            continue;
        }
        ctx->width = settings.outputSizePx.width();
        ctx->height = settings.outputSizePx.height();
        ctx->time_base = {1, 1000};
        ctx->framerate = {30, 1};
        ctx->gop_size = kGopFrames;
        // No B-frames: packets leave in display order, so a viewer can show each one on arrival.
        ctx->max_b_frames = 0;
        const qint64 bitsPerSecond = qint64(settings.bitrateKbps) * 1000;
        ctx->bit_rate = bitsPerSecond;
        ctx->rc_max_rate = bitsPerSecond;
        ctx->rc_buffer_size = int(std::min<qint64>(bitsPerSecond, INT_MAX));
        // Let software encoders slice a frame over every core: the frame is
        // done sooner, which is the latency a viewer sees.
        ctx->thread_count = 0;
        if (m_muxer && (m_muxer->oformat->flags & AVFMT_GLOBALHEADER))
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ctx->pix_fmt = inputFormatFor(codec);
        AVDictionary *opts = familyOptions(name);
        const int rc = avcodec_open2(ctx.get(), codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) {
            failures += name + QStringLiteral(": ") + ffmpegErrorText(rc) + QStringLiteral("; ");
            ctx.reset();
            if (hardware)
                reportUnopenedHardwareEncoder(name, hold->lines(), rc);
            continue;
        }
        // What an encoder that opened says later is logged as usual.
        hold.reset();
        m_codec = std::move(ctx);
        m_codecName = name;
        return true;
    }
    *error = QStringLiteral("No encoder opened. ") + failures;
    return false;
}

bool EncoderInstance::openFile(const QString &target, QString *error)
{
    AVStream *stream = avformat_new_stream(m_muxer.get(), nullptr);
    const int streamRc = stream ? avcodec_parameters_from_context(stream->codecpar, m_codec.get()) : AVERROR(ENOMEM);
    if (streamRc < 0) {
        *error = QStringLiteral("Could not create mp4 muxer: ") + ffmpegErrorText(streamRc);
        return false;
    }
    stream->time_base = m_codec->time_base;
    m_stream = stream;
    if (!(m_muxer->oformat->flags & AVFMT_NOFILE)) {
        const QByteArray path = QDir::toNativeSeparators(target).toUtf8();
        if (const int rc = avio_open(&m_muxer->pb, path.constData(), AVIO_FLAG_WRITE); rc < 0) {
            *error = QStringLiteral("Cannot write %1: %2").arg(target, ffmpegErrorText(rc));
            return false;
        }
    }
    // Fragmented MP4, one fragment per key frame, each handed to the system
    // as soon as it is complete: a killed process or a full disk loses only
    // the fragment in progress (at most one GOP), where a classic MP4 would
    // lose everything for want of its index at the end. The trailer adds a
    // fragment index, so players still seek and know the duration.
    m_muxer->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
    // On failure the muxer's deleter closes the file; a trailer is never
    // written after a failed header.
    const int headerRc = avformat_write_header(m_muxer.get(), &options);
    av_dict_free(&options);
    if (headerRc < 0) {
        *error = QStringLiteral("write_header failed: ") + ffmpegErrorText(headerRc);
        return false;
    }
    m_headerWritten = true;
    return true;
}

bool EncoderInstance::preparePictures(QString *error)
{
    const QSize out(m_codec->width, m_codec->height);
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (m_muxer)
        m_held.reset(av_packet_alloc());
    if (!m_frame || !m_packet || (m_muxer && !m_held)) {
        *error = ffmpegErrorText(AVERROR(ENOMEM));
        return false;
    }
    m_frame->format = m_codec->pix_fmt;
    m_frame->width = out.width();
    m_frame->height = out.height();
    if (const int rc = av_frame_get_buffer(m_frame.get(), 32); rc < 0) {
        *error = ffmpegErrorText(rc);
        return false;
    }
    if (convertedByLibyuv(m_codec->pix_fmt)) {
        // Scaled first, then converted: the conversion runs on the smaller picture.
        if (out != m_sourceSizePx)
            m_scaledBgrx.resize(size_t(out.width()) * out.height() * 4);
    } else if (m_codec->pix_fmt != AV_PIX_FMT_BGR0 || out != m_sourceSizePx) {
        // Fast bilinear costs least when only the pixel format changes (the
        // chroma planes are the only ones resampled).
        const int flags = out.width() == m_sourceSizePx.width() ? SWS_FAST_BILINEAR : SWS_BILINEAR;
        m_scaler.reset(sws_getContext(m_sourceSizePx.width(), m_sourceSizePx.height(), AV_PIX_FMT_BGR0, out.width(),
                                      out.height(), m_codec->pix_fmt, flags, nullptr, nullptr, nullptr));
        if (!m_scaler) {
            *error = QStringLiteral("No scaler from %1x%2 to %3x%4")
                         .arg(m_sourceSizePx.width())
                         .arg(m_sourceSizePx.height())
                         .arg(out.width())
                         .arg(out.height());
            return false;
        }
    }
    return true;
}

EncoderInstance::~EncoderInstance() = default;

void EncoderInstance::convert(const uchar *bits, int bytesPerLine, QSize pictureSizePx)
{
    AVFrame *f = m_frame.get();
    if (QSize(pictureSizePx.width() & ~1, pictureSizePx.height() & ~1) != m_sourceSizePx) {
        // The screen's size changed within the run: the file and the viewers
        // keep the run's size, and the whole screen is fitted into it.
        convertAtOutputSize(m_fitter.fit(bits, bytesPerLine, pictureSizePx, outputSizePx()), f->width * 4);
        return;
    }
    if (convertedByLibyuv(f->format) && !m_scaledBgrx.empty()) {
        // libyuv's "ARGB" is B, G, R, A in memory: our BGRX as it is.
        libyuv::ARGBScale(bits, bytesPerLine, m_sourceSizePx.width(), m_sourceSizePx.height(), m_scaledBgrx.data(),
                          f->width * 4, f->width, f->height, libyuv::kFilterBilinear);
        convertAtOutputSize(m_scaledBgrx.data(), f->width * 4);
        return;
    }
    if (m_scaler) {
        const uint8_t *const src[4] = {bits, nullptr, nullptr, nullptr};
        const int srcStride[4] = {bytesPerLine, 0, 0, 0};
        sws_scale(m_scaler.get(), src, srcStride, 0, m_sourceSizePx.height(), m_frame->data, m_frame->linesize);
        return;
    }
    convertAtOutputSize(bits, bytesPerLine);
}

// A BGRX picture of the output size into the encoder's picture. The formats
// are those inputFormatFor() gives: NV12 and YUV420P by libyuv, BGR0 as it is.
void EncoderInstance::convertAtOutputSize(const uchar *bgrx, int bytesPerLine)
{
    AVFrame *f = m_frame.get();
    if (f->format == AV_PIX_FMT_NV12)
        libyuv::ARGBToNV12(bgrx, bytesPerLine, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->width,
                           f->height);
    else if (f->format == AV_PIX_FMT_YUV420P)
        libyuv::ARGBToI420(bgrx, bytesPerLine, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                           f->linesize[2], f->width, f->height);
    else
        av_image_copy_plane(f->data[0], f->linesize[0], bgrx, bytesPerLine, f->width * 4, f->height);
}

EncoderInstance::EncodeResult EncoderInstance::encode(const uchar *bits, int bytesPerLine, QSize pictureSizePx,
                                                      qint64 ptsMs, bool forceKeyframe, ConversionCache *cache,
                                                      const PacketSink &sink)
{
    QString convertError;
    const auto convertOwn = [&]() -> const AVFrame * {
        // The encoder, or another encoder of the same frame, may still hold
        // the previous picture; then this gives us fresh buffers.
        if (const int rc = av_frame_make_writable(m_frame.get()); rc < 0) {
            convertError = QStringLiteral("send_frame: ") + ffmpegErrorText(rc);
            return nullptr;
        }
        convert(bits, bytesPerLine, pictureSizePx);
        return m_frame.get();
    };
    av::FramePtr shared;
    AVFrame *picture = m_frame.get();
    if (cache) {
        shared = cache->obtain(m_sourceSizePx, outputSizePx(), pixelFormat(), convertOwn);
        if (!shared)
            return {false, convertError.isEmpty() ? QStringLiteral("send_frame: ") + ffmpegErrorText(AVERROR(ENOMEM))
                                                  : convertError};
        picture = shared.get(); // our own reference: its times and flags are ours to set
    } else if (!convertOwn()) {
        return {false, convertError};
    }
    picture->pts = ptsMs;
    picture->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture->key_frame = forceKeyframe ? 1 : 0;
    if (m_lastPtsMs >= 0 && ptsMs > m_lastPtsMs)
        m_frameIntervalMs = std::min<qint64>(ptsMs - m_lastPtsMs, 1000);
    m_lastPtsMs = ptsMs;

    m_lastPictureOwn = picture == m_frame.get();
    const int rc = avcodec_send_frame(m_codec.get(), picture);
    shared.reset();
    if (rc < 0)
        return {false, QStringLiteral("send_frame: ") + ffmpegErrorText(rc)};
    return drain(sink);
}

EncoderInstance::EncodeResult EncoderInstance::repeatLastPicture(qint64 ptsMs, const PacketSink &sink)
{
    if (!m_lastPictureOwn || ptsMs <= m_lastPtsMs)
        return {};
    // Only a new reference to our picture's buffers: no pixel copy.
    const av::FramePtr again(av_frame_clone(m_frame.get()));
    if (!again)
        return {false, QStringLiteral("send_frame: ") + ffmpegErrorText(AVERROR(ENOMEM))};
    again->pts = ptsMs;
    again->pict_type = AV_PICTURE_TYPE_NONE;
    again->key_frame = 0;
    m_lastPtsMs = ptsMs;
    if (const int rc = avcodec_send_frame(m_codec.get(), again.get()); rc < 0)
        return {false, QStringLiteral("send_frame: ") + ffmpegErrorText(rc)};
    return drain(sink);
}

EncoderInstance::EncodeResult EncoderInstance::drain(const PacketSink &sink)
{
    QString writeError;
    for (;;) {
        const int rc = avcodec_receive_packet(m_codec.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            break;
        if (rc < 0)
            return {false, QStringLiteral("receive_packet: ") + ffmpegErrorText(rc)};
        if (sink)
            sink(m_packet.get());
        if (m_muxer) {
            const QString e = holdForFile(m_packet.get());
            if (writeError.isEmpty())
                writeError = e;
        }
        av_packet_unref(m_packet.get());
    }
    return {true, writeError, !writeError.isEmpty()};
}

// The held packet's picture lasts until this one's; it is written now and
// this one is held in its place (the packet is left blank).
QString EncoderInstance::holdForFile(AVPacket *packet)
{
    QString error;
    if (m_held->data)
        error = writeHeld(packet->dts - m_held->dts);
    av_packet_move_ref(m_held.get(), packet);
    return error;
}

QString EncoderInstance::writeHeld(qint64 durationMs)
{
    AVPacket *packet = m_held.get();
    packet->duration = durationMs > 0 ? durationMs : m_frameIntervalMs;
    av_packet_rescale_ts(packet, m_codec->time_base, m_stream->time_base);
    packet->stream_index = m_stream->index;
    // The muxer takes the packet's contents and leaves it blank.
    if (const int rc = av_interleaved_write_frame(m_muxer.get(), packet); rc < 0) {
        av_packet_unref(packet);
        return QStringLiteral("write_frame: ") + ffmpegErrorText(rc);
    }
    return {};
}

QString EncoderInstance::finish(const PacketSink &sink, qint64 endPtsMs)
{
    QString error;
    if (const int rc = avcodec_send_frame(m_codec.get(), nullptr); rc < 0 && rc != AVERROR_EOF)
        error = QStringLiteral("send_frame: ") + ffmpegErrorText(rc);
    else
        error = drain(sink).error;
    if (m_muxer && m_held->data) {
        const QString e = writeHeld(endPtsMs > m_held->pts ? endPtsMs - m_held->pts : 0);
        if (error.isEmpty())
            error = e;
    }
    if (m_muxer && m_headerWritten) {
        m_headerWritten = false;
        if (const int rc = av_write_trailer(m_muxer.get()); rc < 0 && error.isEmpty())
            error = QStringLiteral("write_trailer: ") + ffmpegErrorText(rc);
        if (m_muxer->pb && !(m_muxer->oformat->flags & AVFMT_NOFILE)) {
            // Buffered bytes reach the disk here; a full disk shows up now.
            if (const int rc = avio_closep(&m_muxer->pb); rc < 0 && error.isEmpty())
                error = QStringLiteral("close: ") + ffmpegErrorText(rc);
        }
    }
    return error;
}
