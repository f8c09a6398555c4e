#pragma once

// H.264 clips made at test time, the way the phone's page sends them: libx264
// (baseline, no B-frames) in Annex-B form, one access unit per chunk, the
// parameter sets repeated in every key unit. Also the few byte-level tools
// the tests need to make hostile chunks from real ones.

#include "capture/avhandles.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>

#include <functional>

namespace h264clip {

struct AccessUnit
{
    QByteArray bytes;
    bool key = false;
    qint64 ptsUs = 0;
};

// Paints picture `index` of a clip.
using Painter = std::function<void(QImage &picture, int index)>;

// A moving bar over a flat colour, so that deltas carry real changes.
inline void movingBar(QImage &picture, int index)
{
    picture.fill(QColor(40, 160, 90));
    const int barWidth = std::max(8, picture.width() / 16);
    const int x = (index * 12) % std::max(1, picture.width() - barWidth);
    for (int y = 0; y < picture.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int i = 0; i < barWidth; ++i)
            row[x + i] = qRgb(230, 230, 40);
    }
}

// `frames` pictures of `size` at 30 per second, a key unit every `gop`
// pictures, at `bitRate` bits a second. Empty when libx264 is missing.
inline QList<AccessUnit> encode(QSize size, int frames, int gop, const Painter &paint = movingBar,
                                qint64 bitRate = 2500000)
{
    QList<AccessUnit> units;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return units;
    av::CodecCtxPtr context(avcodec_alloc_context3(codec));
    context->width = size.width();
    context->height = size.height();
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 1000000};
    context->framerate = AVRational{30, 1};
    context->gop_size = gop;
    context->max_b_frames = 0;
    context->bit_rate = bitRate;
    context->thread_count = 1;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "profile", "baseline", 0);
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // Key units only at the gop boundaries, as the page's encoder makes them.
    av_dict_set(&options, "x264-params", "scenecut=0", 0);
    const int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0)
        return units;

    av::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = size.width();
    frame->height = size.height();
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return units;
    av::SwsPtr toYuv(sws_getContext(size.width(), size.height(), AV_PIX_FMT_BGRA, size.width(), size.height(),
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    av::PacketPtr packet(av_packet_alloc());
    QImage picture(size, QImage::Format_ARGB32);

    auto drain = [&] {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            units.append({QByteArray(reinterpret_cast<const char *>(packet->data), packet->size),
                          (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pts});
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < frames; ++i) {
        paint(picture, i);
        av_frame_make_writable(frame.get());
        const uint8_t *source[1] = {picture.constBits()};
        const int sourceStride[1] = {int(picture.bytesPerLine())};
        sws_scale(toYuv.get(), source, sourceStride, 0, size.height(), frame->data, frame->linesize);
        frame->pts = qint64(i) * 1000000 / 30;
        frame->pict_type = i % gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context.get(), frame.get()) < 0)
            return {};
        drain();
    }
    avcodec_send_frame(context.get(), nullptr);
    drain();
    return units;
}

// ---- NAL units -----------------------------------------------------------

// The NAL units of an Annex-B access unit, each without its start code.
inline QList<QByteArray> nalUnits(const QByteArray &annexB)
{
    QList<QByteArray> units;
    qsizetype start = -1;
    for (qsizetype i = 0; i + 2 < annexB.size(); ++i) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            if (start >= 0) {
                qsizetype end = i;
                while (end > start && annexB[end - 1] == 0)
                    --end;
                units.append(annexB.mid(start, end - start));
            }
            start = i + 3;
            i += 2;
        }
    }
    if (start >= 0 && start < annexB.size())
        units.append(annexB.mid(start));
    return units;
}

inline int nalType(const QByteArray &nal)
{
    return nal.isEmpty() ? -1 : (quint8(nal[0]) & 0x1F);
}

inline QByteArray annexB(const QList<QByteArray> &nals)
{
    QByteArray out;
    for (const QByteArray &nal : nals)
        out += QByteArray("\x00\x00\x00\x01", 4) + nal;
    return out;
}

// Emulation prevention: RBSP <-> NAL payload.
inline QByteArray toRbsp(const QByteArray &payload)
{
    QByteArray out;
    int zeros = 0;
    for (const char c : payload) {
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out += c;
    }
    return out;
}

inline QByteArray fromRbsp(const QByteArray &rbsp)
{
    QByteArray out;
    int zeros = 0;
    for (const char c : rbsp) {
        if (zeros >= 2 && quint8(c) <= 3) {
            out += char(3);
            zeros = 0;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out += c;
    }
    return out;
}

class BitReader
{
public:
    explicit BitReader(const QByteArray &bytes) : m_bytes(bytes) {}
    quint32 bit()
    {
        if (m_pos >= m_bytes.size() * 8)
            return 0;
        const quint32 b = (quint8(m_bytes[m_pos / 8]) >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return b;
    }
    quint32 bits(int n)
    {
        quint32 v = 0;
        while (n-- > 0)
            v = (v << 1) | bit();
        return v;
    }
    quint32 ue()
    {
        int zeros = 0;
        while (bit() == 0 && zeros < 32)
            ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }
    qsizetype position() const { return m_pos; }
    qsizetype size() const { return m_bytes.size() * 8; }

private:
    QByteArray m_bytes;
    qsizetype m_pos = 0;
};

class BitWriter
{
public:
    void bit(quint32 b)
    {
        if (m_pos % 8 == 0)
            m_bytes += char(0);
        if (b)
            m_bytes[m_pos / 8] = char(quint8(m_bytes[m_pos / 8]) | (1 << (7 - m_pos % 8)));
        ++m_pos;
    }
    void bits(quint32 v, int n)
    {
        while (n-- > 0)
            bit((v >> n) & 1);
    }
    void ue(quint32 v)
    {
        const quint32 x = v + 1;
        int length = 0;
        while ((x >> length) > 1)
            ++length;
        bits(0, length);
        bits(x, length + 1);
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    qsizetype m_pos = 0;
};

// A copy of a baseline-profile SPS NAL unit (as x264 writes it for the clips
// above) that announces a picture of widthPx x heightPx instead, without
// cropping; every other field is kept, so the slices that refer to it parse.
inline QByteArray spsWithSize(const QByteArray &spsNal, int widthPx, int heightPx)
{
    BitReader in(toRbsp(spsNal.mid(1)));
    BitWriter out;
    const quint32 profile = in.bits(8);
    out.bits(profile, 8);
    out.bits(in.bits(8), 8); // constraint flags
    out.bits(in.bits(8), 8); // level
    out.ue(in.ue());         // sps id
    if (profile != 66 && profile != 77 && profile != 88)
        return {};   // the clips are baseline
    out.ue(in.ue()); // log2_max_frame_num_minus4
    const quint32 pocType = in.ue();
    out.ue(pocType);
    if (pocType == 0) {
        out.ue(in.ue());
    } else if (pocType == 1) {
        return {};
    }
    out.ue(in.ue());   // max_num_ref_frames
    out.bit(in.bit()); // gaps allowed
    in.ue();           // width in macroblocks - 1
    in.ue();           // height in map units - 1
    out.ue(quint32((widthPx + 15) / 16 - 1));
    out.ue(quint32((heightPx + 15) / 16 - 1));
    const quint32 frameMbsOnly = in.bit();
    out.bit(frameMbsOnly);
    if (!frameMbsOnly)
        out.bit(in.bit());
    out.bit(in.bit()); // direct_8x8_inference
    if (in.bit()) {    // cropping: dropped
        in.ue();
        in.ue();
        in.ue();
        in.ue();
    }
    out.bit(0);
    // The rest (VUI and the stop bit) as it was.
    while (in.position() < in.size())
        out.bit(in.bit());
    return spsNal.left(1) + fromRbsp(out.bytes());
}

} // namespace h264clip
