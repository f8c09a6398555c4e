/*
 * Builds the AAC sound track of an FLV output in a fixed order. The encoder is configured and
 * opened first, its parameters are then copied into a new stream, and last a frame shaped from the
 * opened encoder gets its buffers. Each step needs the one before it, so the first failure returns
 * false.
 */
#include "delivery/flvaudiotrack.h"

#include "delivery/pacedaudiomix.h"

bool openFlvAacTrack(AVFormatContext *format, int bitRate, av::CodecCtxPtr &encoder, AVStream *&stream,
                     av::FramePtr &frame)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return false;
    encoder.reset(avcodec_alloc_context3(codec));
    if (!encoder)
        return false;
    encoder->sample_rate = PacedAudioMix::kSampleRate;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&encoder->ch_layout, PacedAudioMix::kChannels);
    encoder->time_base = {1, PacedAudioMix::kSampleRate};
    encoder->bit_rate = bitRate;
    // FLV carries the decoder configuration once, in the sequence header.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0)
        return false;

    stream = avformat_new_stream(format, nullptr);
    if (!stream || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
        return false;
    stream->time_base = encoder->time_base;

    frame.reset(av_frame_alloc());
    if (!frame)
        return false;
    // frame_size is set only once avcodec_open2 has run, which is why the frame is shaped after
    // the encoder opens.
    frame->nb_samples = encoder->frame_size;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    return av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) >= 0 &&
           av_frame_get_buffer(frame.get(), 0) >= 0;
}
