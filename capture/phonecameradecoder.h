#pragma once

#include "capture/avhandles.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

// FFmpeg's H.264 decoder for the phone's chunks, one access unit at a time,
// and the converter that turns its pictures into 32-bit images of the same
// size (scaled down above kMaxDeliveredSide). Low-delay mode: every chunk gives its picture in the same call.
//
// Chunks come from the network, so the decoder refuses pictures above
// kMaxPixels before it allocates them, and a picture the decoder had to patch
// up (missing or damaged slices) is not handed on: the chunk counts as
// undecodable, and the phone is asked for a key frame that repairs the stream.
class PhoneCameraDecoder
{
public:
    // The page never sends more than 1280 pixels on the longer side; this
    // leaves room for a portrait 1080p phone and nothing near 8192 x 8192.
    static constexpr int kMaxPixels = 1920 * 1920;
    // Pictures are handed on at most this large on their longer side (the
    // page's own limit): a larger one is scaled down in the same pass that
    // converts it, so the capture, which places the camera picture into
    // every frame it composes, never scales a 1920 x 1920 one 30 times a
    // second.
    static constexpr int kMaxDeliveredSide = 1280;
    static QSize deliveredSize(QSize decoded);

    PhoneCameraDecoder();
    ~PhoneCameraDecoder();
    PhoneCameraDecoder(const PhoneCameraDecoder &) = delete;
    PhoneCameraDecoder &operator=(const PhoneCameraDecoder &) = delete;

    // False when FFmpeg has no H.264 decoder or it would not open; every
    // chunk then fails. openError() says why.
    bool isOpen() const { return m_context != nullptr; }
    QString openError() const { return m_openError; }

    // Decodes one chunk (an access unit in Annex-B form) with the given
    // presentation time and calls `picture` for every picture it gives, as a
    // new image the callee may keep. Returns the number of pictures, 0 when
    // the decoder waits for more input, or -1 when the chunk cannot be decoded.
    int decode(const QByteArray &chunk, qint64 ptsUs, const std::function<void(const QImage &)> &picture);

    // The size of the pictures the converter is made for now (empty before
    // the first picture).
    QSize pictureSize() const { return m_converterSize; }
    // Why the last picture was dropped or the last chunk failed, for the log.
    QString lastError() const { return m_lastError; }

private:
    QImage convert(const AVFrame *frame);

    av::CodecCtxPtr m_context;
    av::PacketPtr m_packet;
    av::FramePtr m_frame;
    av::SwsPtr m_converter;
    QSize m_converterSize;
    int m_converterFormat = -1;
    int m_converterColourSpace = -1;
    int m_converterRange = -1;
    QString m_openError;
    QString m_lastError;
};
