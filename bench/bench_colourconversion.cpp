// The encoders' colour conversion: a 1920x1080 BGRX frame to the 4:2:0
// picture an encoder takes, at the full size (recordings and live runs by
// default) and at the sizes a live run is scaled to when the network is
// short, through swscale (the flags the encoders used with it) and through
// libyuv (convert, or scale the BGRX picture first and convert the smaller
// one). One iteration converts one frame; the figure is CPU time per frame.
//
//   build/bench_colourconversion [--benchmark_filter=...]

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <vector>

namespace {
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Texture with grain, so that no conversion takes a shortcut on flat areas.
std::vector<uint8_t> sourcePicture()
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            uint8_t *p = pixels.data() + (size_t(y) * kWidth + x) * 4;
            p[0] = uint8_t(x * 3 + (seed >> 28));
            p[1] = uint8_t(y * 5 + (seed >> 27));
            p[2] = uint8_t((x + y) / 4);
            p[3] = 0xff;
        }
    }
    return pixels;
}

struct Output
{
    explicit Output(AVPixelFormat format, int width, int height) : frame(av_frame_alloc())
    {
        frame->format = format;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 32);
    }
    ~Output() { av_frame_free(&frame); }
    AVFrame *frame;
};

void BM_Swscale(benchmark::State &state, AVPixelFormat format)
{
    const int outWidth = int(state.range(0)), outHeight = int(state.range(1));
    const std::vector<uint8_t> source = sourcePicture();
    Output out(format, outWidth, outHeight);
    const int flags = outWidth == kWidth ? SWS_FAST_BILINEAR : SWS_BILINEAR;
    SwsContext *sws =
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, outWidth, outHeight, format, flags, nullptr, nullptr, nullptr);
    const uint8_t *const src[4] = {source.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {kWidth * 4, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, src, srcStride, 0, kHeight, out.frame->data, out.frame->linesize);
        benchmark::DoNotOptimize(out.frame->data[0][0]);
    }
    sws_freeContext(sws);
}

void BM_Libyuv(benchmark::State &state, AVPixelFormat format)
{
    const int outWidth = int(state.range(0)), outHeight = int(state.range(1));
    const std::vector<uint8_t> source = sourcePicture();
    Output out(format, outWidth, outHeight);
    const bool scaled = outWidth != kWidth;
    std::vector<uint8_t> scaledPicture(scaled ? size_t(outWidth) * outHeight * 4 : 0);
    for (auto _ : state) {
        const uint8_t *bgrx = source.data();
        int stride = kWidth * 4;
        if (scaled) {
            libyuv::ARGBScale(source.data(), kWidth * 4, kWidth, kHeight, scaledPicture.data(), outWidth * 4, outWidth,
                              outHeight, libyuv::kFilterBilinear);
            bgrx = scaledPicture.data();
            stride = outWidth * 4;
        }
        AVFrame *f = out.frame;
        if (format == AV_PIX_FMT_NV12)
            libyuv::ARGBToNV12(bgrx, stride, f->data[0], f->linesize[0], f->data[1], f->linesize[1], outWidth,
                               outHeight);
        else
            libyuv::ARGBToI420(bgrx, stride, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                               f->linesize[2], outWidth, outHeight);
        benchmark::DoNotOptimize(f->data[0][0]);
    }
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Args({1920, 1080})->Args({1440, 810})->Args({1280, 720})->Args({960, 540});
    b->Unit(benchmark::kMicrosecond);
}
} // namespace

BENCHMARK_CAPTURE(BM_Swscale, yuv420p, AV_PIX_FMT_YUV420P)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Libyuv, yuv420p, AV_PIX_FMT_YUV420P)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Swscale, nv12, AV_PIX_FMT_NV12)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Libyuv, nv12, AV_PIX_FMT_NV12)->Apply(sizes);
BENCHMARK_MAIN();
