#pragma once

// Owning handles for libav* objects: every allocation has its matching free
// in a deleter, so early returns cannot leak.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QString>

#include <memory>

namespace av {
struct CodecCtxFree
{
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree
{
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree
{
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct SwsFree
{
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct SwrFree
{
    void operator()(SwrContext *s) const { swr_free(&s); }
};
// A buffer from av_malloc, until something that frees it takes it over.
struct BufferFree
{
    void operator()(unsigned char *b) const { av_free(b); }
};
// Frees a custom I/O context with the buffer it holds at that time: FFmpeg
// may have replaced the one it was given.
struct IoCtxFree
{
    void operator()(AVIOContext *io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
// Frees a muxer, closing its file first when one is open. No trailer: callers
// write it themselves, and only after a header was written.
struct FormatCtxFree
{
    void operator()(AVFormatContext *f) const
    {
        if (f->pb && !(f->oformat->flags & AVFMT_NOFILE))
            avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
struct DictFree
{
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using BufferPtr = std::unique_ptr<unsigned char, BufferFree>;
using IoCtxPtr = std::unique_ptr<AVIOContext, IoCtxFree>;
using FormatCtxPtr = std::unique_ptr<AVFormatContext, FormatCtxFree>;
} // namespace av

// FFmpeg's text for an error code (the C++ stand-in for av_err2str, which is a
// compound literal and does not compile as C++).
QString ffmpegErrorText(int code);
