#include "capture/phonecameradecoder.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace {
// The full-range ("J") formats are deprecated as converter inputs: convert
// from the plain format and say the range instead.
AVPixelFormat withoutFullRangeAlias(AVPixelFormat format, bool *fullRange)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *fullRange = true;
        return AV_PIX_FMT_YUV444P;
    default:
        return format;
    }
}
} // namespace

PhoneCameraDecoder::PhoneCameraDecoder()
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        m_openError = QStringLiteral("FFmpeg has no H.264 decoder");
        return;
    }
    av::CodecCtxPtr context(avcodec_alloc_context3(codec));
    m_packet.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    if (!context || !m_packet || !m_frame) {
        m_openError = QStringLiteral("out of memory for the H.264 decoder");
        return;
    }
    // Low delay: no frame threading and no reordering wait, so each chunk
    // gives its picture in the call that sends it. Two threads share the
    // slices of a picture.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = 2;
    context->max_pixels = kMaxPixels;
    // The chunks come from the network: FFmpeg's own complaints about a
    // damaged one (a line per broken macroblock row) would fill the log at
    // the phone's pace. They are pushed below what the log keeps; one line
    // of ours says that a chunk did not decode, with lastError().
    context->log_level_offset = AV_LOG_VERBOSE - AV_LOG_ERROR;
    if (const int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
        m_openError = QStringLiteral("cannot open the H.264 decoder: %1").arg(ffmpegErrorText(rc));
        return;
    }
    m_context = std::move(context);
}

PhoneCameraDecoder::~PhoneCameraDecoder() = default;

int PhoneCameraDecoder::decode(const QByteArray &chunk, qint64 ptsUs,
                               const std::function<void(const QImage &)> &picture)
{
    if (chunk.isEmpty())
        return -1;
    if (!m_context) {
        m_lastError = m_openError;
        return -1;
    }
    av_packet_unref(m_packet.get());
    if (av_new_packet(m_packet.get(), int(chunk.size())) < 0) {
        m_lastError = QStringLiteral("no memory for a chunk of %1 bytes").arg(chunk.size());
        return -1;
    }
    std::memcpy(m_packet->data, chunk.constData(), size_t(chunk.size()));
    m_packet->pts = ptsUs;

    if (const int rc = avcodec_send_packet(m_context.get(), m_packet.get()); rc < 0) {
        if (rc == AVERROR_EOF)
            avcodec_flush_buffers(m_context.get());
        m_lastError = ffmpegErrorText(rc);
        return -1;
    }
    int delivered = 0;
    bool damaged = false;
    while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
        if (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            // Concealed: grey or smeared areas that every following delta
            // would carry on. Not shown; the chunk asks for a key frame.
            damaged = true;
            m_lastError = QStringLiteral("damaged picture");
        } else if (const QImage image = convert(m_frame.get()); !image.isNull()) {
            picture(image);
            ++delivered;
        }
        av_frame_unref(m_frame.get());
    }
    return damaged ? -1 : delivered;
}

QSize PhoneCameraDecoder::deliveredSize(QSize decoded)
{
    const int longer = std::max(decoded.width(), decoded.height());
    if (longer <= kMaxDeliveredSide)
        return decoded;
    // Even sizes, at least 2: the converter's chroma planes want them.
    const auto scaled = [longer](int side) { return std::max(2, int(qint64(side) * kMaxDeliveredSide / longer) & ~1); };
    return QSize(scaled(decoded.width()), scaled(decoded.height()));
}

QImage PhoneCameraDecoder::convert(const AVFrame *frame)
{
    const QSize size(frame->width, frame->height);
    const QSize target = deliveredSize(size);
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat source = withoutFullRangeAlias(AVPixelFormat(frame->format), &fullRange);
    const int colourSpace = int(frame->colorspace);
    if (!m_converter || size != m_converterSize || frame->format != m_converterFormat ||
        colourSpace != m_converterColourSpace || int(fullRange) != m_converterRange) {
        // Made again only when the phone turns or changes its format.
        m_converter.reset(sws_getContext(size.width(), size.height(), source, target.width(), target.height(),
                                         AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
        m_converterSize = QSize();
        m_converterFormat = -1;
        if (!m_converter) {
            const char *name = av_get_pix_fmt_name(source);
            m_lastError = QStringLiteral("no converter from %1 at %2x%3")
                              .arg(QString::fromLatin1(name ? name : "?"))
                              .arg(size.width())
                              .arg(size.height());
            return {};
        }
        const int *coefficients = sws_getCoefficients(colourSpace);
        sws_setColorspaceDetails(m_converter.get(), coefficients, fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        m_converterSize = size;
        m_converterFormat = frame->format;
        m_converterColourSpace = colourSpace;
        m_converterRange = int(fullRange);
    }
    // A fresh image for every picture: the previous one may still be on its
    // way to the compositor. Its bytes are B, G, R, A, as the converter writes.
    QImage image(target, QImage::Format_ARGB32);
    if (image.isNull()) {
        m_lastError = QStringLiteral("no memory for a %1x%2 picture").arg(size.width()).arg(size.height());
        return {};
    }
    uint8_t *const destination[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
    if (sws_scale(m_converter.get(), frame->data, frame->linesize, 0, size.height(), destination, destinationStride) !=
        target.height()) {
        m_lastError = QStringLiteral("the picture did not convert");
        return {};
    }
    return image;
}
