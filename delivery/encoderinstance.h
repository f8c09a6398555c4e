#pragma once

#include "capture/avhandles.h"
#include "delivery/framefitter.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class ConversionCache;

// One open FFmpeg encoder: the codec context, its input picture and scaler,
// and for a recording the MP4 muxer with its file. Times are milliseconds
// (codec time base 1/1000). Not thread-safe: StreamEncoder calls it under its
// own mutex.
class EncoderInstance
{
public:
    // The target of a run that writes no file and hands out its packets.
    static QString liveTarget() { return QStringLiteral("live:"); }
    // Frames from one key frame to the next that the encoder makes on its
    // own (2 s at 30 fps); a forced key frame starts the count again.
    static constexpr int kGopFrames = 60;

    struct Settings
    {
        QString target; // liveTarget() or an MP4 file path
        // Even: the frame size the run was opened for. Frames of that size are
        // encoded whole (an odd last column or row left out); frames of any
        // other size (the screen's size changed) are fitted into the output
        // size, their aspect kept, with black bars.
        QSize sourceSizePx;
        QSize outputSizePx; // even
        int bitrateKbps = 8000;
        QStringList candidates; // FFmpeg encoder names, tried in this order
    };
    // Sees every packet (codec time base) before a recording writes it to its file.
    using PacketSink = std::function<void(const AVPacket *packet)>;

    struct EncodeResult
    {
        bool encoded = false;     // the frame went in and the packet loop ended normally
        QString error;            // "send_frame: …", "receive_packet: …" or "write_frame: …"
        bool writeFailed = false; // the error is the file's: writing a packet failed
    };

    // Opens the first candidate that works. Null => *error holds the status text.
    static std::unique_ptr<EncoderInstance> open(const Settings &settings, QString *error);
    // Frees everything without flushing; a recording's file is closed without trailer.
    ~EncoderInstance();

    bool isLive() const { return !m_muxer; }
    QString codecName() const { return m_codecName; }
    QSize sourceSizePx() const { return m_sourceSizePx; }
    QSize outputSizePx() const { return {m_frame->width, m_frame->height}; }
    AVPixelFormat pixelFormat() const { return AVPixelFormat(m_frame->format); }

    // Converts a BGRX picture of pictureSizePx (see Settings::sourceSizePx),
    // or takes the cache's picture of that conversion, made by this or
    // another encoder, and encodes it at ptsMs.
    EncodeResult encode(const uchar *bits, int bytesPerLine, QSize pictureSizePx, qint64 ptsMs, bool forceKeyframe,
                        ConversionCache *cache, const PacketSink &sink);
    // Encodes the last picture once more, at ptsMs (later than its own): a
    // recording whose capture sent nothing for a while shows it again at
    // its end. Only a picture this instance converted itself is at hand
    // (one from a ConversionCache is another encoder's, rewritten with its
    // next frame): otherwise nothing happens (not encoded, no error).
    EncodeResult repeatLastPicture(qint64 ptsMs, const PacketSink &sink);
    // Drains the encoder; a recording then gets its trailer and its file is
    // closed. Its last picture lasts until endPtsMs when that is later than
    // the picture (a timed recording whose last frames came late still
    // holds its full length), else one frame interval. Empty on success,
    // else the first error.
    QString finish(const PacketSink &sink, qint64 endPtsMs = -1);

    // Each side scaled by the percentage (clamped to 25..100), made even, at least 2.
    static QSize outputSizeFor(QSize sourceSizePx, int scalePercent);
    // The input format an encoder gets: BGR0, else NV12, else YUV420P from its
    // published list; NV12 when it publishes none.
    static AVPixelFormat inputFormatFor(const AVCodec *codec);

private:
    EncoderInstance() = default;
    bool openCodec(const Settings &settings, QString *error);
    bool openFile(const QString &target, QString *error);
    bool preparePictures(QString *error);
    void convert(const uchar *bits, int bytesPerLine, QSize pictureSizePx);
    void convertAtOutputSize(const uchar *bgrx, int bytesPerLine);
    EncodeResult drain(const PacketSink &sink);
    QString holdForFile(AVPacket *packet);
    QString writeHeld(qint64 durationMs);

    av::FormatCtxPtr m_muxer;     // recordings only
    AVStream *m_stream = nullptr; // owned by the muxer
    bool m_headerWritten = false;
    av::CodecCtxPtr m_codec;
    av::FramePtr m_frame;          // our own converted picture
    bool m_lastPictureOwn = false; // the last picture sent was m_frame's
    av::PacketPtr m_packet;
    // A recording's newest packet, written once the next one (or the end)
    // tells how long its picture lasts.
    av::PacketPtr m_held;
    av::SwsPtr m_scaler;               // formats libyuv does not make, when the format or the size changes
    std::vector<uint8_t> m_scaledBgrx; // libyuv's scaled picture before its conversion; empty at full size
    FrameFitter m_fitter;              // frames of another size than the source's
    QString m_codecName;
    QSize m_sourceSizePx;
    qint64 m_lastPtsMs = -1;
    qint64 m_frameIntervalMs = 33; // for the last packet's duration in a file, without an end time
};
