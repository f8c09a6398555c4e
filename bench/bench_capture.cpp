// Where the capture thread's frame interval goes: grabbing the desktop,
// turning a rotated monitor's picture upright, composing each combination
// of layers, copying the preview, and the pacing that results (achieved
// frame rate, interval jitter) with everything on.
// Starts its own virtual X servers; run as build/bench/bench_capture.
#include "bench/offscreenmain.h"
#include "capture/desktopduplicator.h"
#include "capture/framecompositor.h"
#include "capture/framepool.h"
#include "capture/previewframe.h"
#include "host/captureexclusion.h"
#include "host/monitorgrabber.h"
#include "host/picturetransform.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPainter>
#include <QProcess>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <xcb/xcb.h>

#include <sys/prctl.h>

#include <csignal>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

const QSize kSizes[] = {{1920, 1080}, {2560, 1440}};

QSize sizeArg(int index)
{
    return kSizes[index];
}

// One Xvfb per screen size, started on first use and ended at exit.
class XServers
{
public:
    static QByteArray display(QSize size)
    {
        static XServers servers;
        return servers.get(size);
    }
    ~XServers()
    {
        for (auto &[key, process] : m_processes) {
            process->terminate();
            process->waitForFinished(5000);
        }
    }

private:
    QByteArray get(QSize size)
    {
        const quint64 key = (quint64(size.width()) << 32) | quint64(size.height());
        if (auto it = m_displays.find(key); it != m_displays.end())
            return it->second;
        auto process = std::make_unique<QProcess>();
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process->start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!out.contains('\n') && !deadline.hasExpired()) {
            process->waitForReadyRead(100);
            out += process->readAllStandardOutput();
        }
        const QByteArray display = ":" + out.trimmed();
        m_displays[key] = display;
        m_processes[key] = std::move(process);
        return display;
    }
    std::map<quint64, QByteArray> m_displays;
    std::map<quint64, std::unique_ptr<QProcess>> m_processes;
};

// Keeps part of the desktop changing, like a video playing in a window.
class DesktopChurn
{
public:
    explicit DesktopChurn(const QByteArray &display, int periodMs) : m_periodMs(periodMs)
    {
        m_thread = std::thread([this, display] { run(display); });
    }
    ~DesktopChurn()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run(const QByteArray &display)
    {
        xcb_connection_t *c = xcb_connect(display.constData(), nullptr);
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const quint32 values[] = {0x336699, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 200, 200, 640, 360, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        quint32 colour = 0;
        while (!m_stop) {
            colour = (colour + 0x010305) & 0xFFFFFF;
            xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &colour);
            xcb_clear_area(c, 0, window, 0, 0, 0, 0);
            xcb_flush(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(m_periodMs));
        }
        xcb_disconnect(c);
    }
    int m_periodMs;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

QImage cameraPicture()
{
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QLinearGradient(0, 0, 1280, 720));
    p.fillRect(QRect(200, 100, 600, 400), QColor(200, 120, 40));
    return image;
}

// A web page or scene image: mostly transparent, a translucent band, an opaque logo.
QImage overlayPicture(QColor band)
{
    QImage image(1920, 1080, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    band.setAlpha(140);
    p.fillRect(QRect(0, 900, 1920, 180), band);
    p.fillRect(QRect(60, 60, 300, 120), QColor(240, 240, 250));
    return image;
}

QImage cardPicture()
{
    QImage image(560, 112, QImage::Format_ARGB32);
    image.fill(QColor(20, 12, 30, 220));
    return image;
}

PointerShape arrowPointer()
{
    std::vector<quint32> argb(32 * 32, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x <= y / 2; ++x)
            argb[size_t(y * 32 + x)] = x == y / 2 ? 0xFF000000 : 0xC0C0C0C0;
    return colourPointerFromPremultiplied(argb.data(), 32, 32, QPoint(0, 0));
}

enum Layers : int {
    Camera = 1,
    Scene = 2,
    Browser = 4,
    Card = 8,
    PointerAndRing = 16,
    CameraFade = 32,
    Privacy = 64,
    All = Camera | Scene | Browser | Card | PointerAndRing,
};

// Composition of one frame at the given size with the given layers, scaled
// layers kept between frames as in a running capture.
void BM_Compose(benchmark::State &state)
{
    const QSize size = sizeArg(int(state.range(0)));
    const int layers = int(state.range(1));
    std::vector<uchar> desktop(size_t(size.width()) * size.height() * 4, 0x40);
    std::vector<uchar> frame(desktop.size());
    FrameCompositor compositor;
    CompositorLayers input;
    if (layers & (Camera | CameraFade))
        input.camera = cameraPicture();
    if (layers & Scene)
        input.scene = overlayPicture(QColor(120, 40, 200));
    if (layers & Browser)
        input.browser = overlayPicture(QColor(40, 160, 220));
    if (layers & Card)
        input.card = cardPicture();
    PointerState pointer;
    if (layers & PointerAndRing) {
        pointer = {true, QPoint(size.width() / 2, size.height() / 2), arrowPointer()};
        compositor.updateClicks(true, true, false, 0);
    }
    FrameCompositor::Inputs in;
    in.privacyMask = layers & Privacy;
    in.wallClockMs = 1'000'000;
    in.monotonicMs = 100;
    const FrameCompositor::Target target{frame.data(), size.width() * 4, size.width(), size.height()};
    compositor.compose(target, input, in, pointer); // fills the caches; a fade starts here
    if (!(layers & CameraFade))
        in.wallClockMs += 1000;
    for (auto _ : state) {
        std::memcpy(frame.data(), desktop.data(), frame.size());
        if (layers & CameraFade)
            in.wallClockMs = 1'000'150; // half way through the fade, every frame
        compositor.compose(target, input, in, pointer);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetLabel(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
}
BENCHMARK(BM_Compose)
    ->ArgNames({"size", "layers"})
    ->ArgsProduct({{0, 1}, {0, Camera, Scene, Browser, Card, PointerAndRing, All, All | CameraFade, Privacy}})
    ->Unit(benchmark::kMillisecond);

// The browser layer arrives every 100 ms: the cost of the frame that rescales it.
void BM_ComposeNewBrowserPicture(benchmark::State &state)
{
    const QSize size = sizeArg(int(state.range(0)));
    std::vector<uchar> frame(size_t(size.width()) * size.height() * 4, 0x40);
    FrameCompositor compositor;
    const QImage page = overlayPicture(QColor(40, 160, 220));
    const FrameCompositor::Target target{frame.data(), size.width() * 4, size.width(), size.height()};
    for (auto _ : state) {
        CompositorLayers input;
        input.browser = page.copy(); // a new picture: new cache key
        compositor.compose(target, input, {}, {});
    }
}
BENCHMARK(BM_ComposeNewBrowserPicture)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a present costs besides composing: the desktop image copied into a
// pooled frame, and the preview made from it: at full size (no preview size
// known), for a 1020 x 560 preview item, and for a cropped region.
void BM_PresentCopies(benchmark::State &state)
{
    const QSize size = sizeArg(int(state.range(0)));
    const int preview = int(state.range(1)); // 0 full, 1 preview item, 2 crop of a quarter
    std::vector<uchar> desktop(size_t(size.width()) * size.height() * 4, 0x40);
    auto pool = FramePool::create();
    const QRect crop =
        preview == 2 ? QRect(size.width() / 4, size.height() / 4, size.width() / 2, size.height() / 2) : QRect();
    const QSize target = preview == 0 ? QSize() : QSize(1020, 560);
    for (auto _ : state) {
        std::shared_ptr<CapturedFrame> frame = pool->take(size.width(), size.height());
        frame->copyFrom(desktop.data(), size.width() * 4);
        QVideoFrame shown = makePreviewFrame(*frame, crop, target);
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_PresentCopies)
    ->ArgNames({"size", "preview"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// A Wayland compositor's picture taken from its PipeWire buffer into the
// grabber's own, by transform: as it is (the plain copy every picture
// costs), a quarter turn (a portrait monitor), a half turn, and a quarter
// turn of a flipped one. The compositor's rows are 256 bytes longer than the
// picture, as a padded stride can be.
void BM_UprightCopy(benchmark::State &state)
{
    const QSize size = sizeArg(0);
    const auto transform = PictureTransform(state.range(0));
    const qsizetype bytesPerLine = qsizetype(size.width()) * 4 + 256;
    std::vector<uchar> buffer(size_t(bytesPerLine) * size.height(), 0x40);
    QByteArray upright;
    for (auto _ : state) {
        copyUpright(buffer.data(), bytesPerLine, size, transform, &upright);
        benchmark::DoNotOptimize(upright.data());
    }
}
BENCHMARK(BM_UprightCopy)
    ->ArgName("transform")
    ->Arg(int(PictureTransform::Normal))
    ->Arg(int(PictureTransform::Rotated90))
    ->Arg(int(PictureTransform::Rotated180))
    ->Arg(int(PictureTransform::Flipped90))
    ->Unit(benchmark::kMillisecond);

// One desktop image from the X server into the grabber's shared memory.
void BM_Grab(benchmark::State &state)
{
    const QSize size = sizeArg(int(state.range(0)));
    auto grabber = createX11MonitorGrabber(XServers::display(size));
    if (grabber->open(0) != MonitorGrabber::OpenResult::Ok) {
        state.SkipWithError("no X server");
        return;
    }
    for (auto _ : state)
        grabber->fetchImage();
}
BENCHMARK(BM_Grab)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Our window hidden from the capture, with other programs' windows stacked
// over parts of it, drawn through a connection of its own.
class StackedWindows
{
public:
    StackedWindows(const QByteArray &display, int windowsAbove)
    {
        m_conn = xcb_connect(display.constData(), nullptr);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_hidden = add(QRect(200, 200, 1020, 560), 0x00ff00);
        for (int i = 0; i < windowsAbove; ++i)
            m_above.push_back(add(QRect(150 + 300 * i, 150 + 120 * i, 400, 300), 0x336699));
        sync();
        CaptureExclusion::applyToWindowId(m_hidden, true);
    }
    ~StackedWindows()
    {
        CaptureExclusion::applyToWindowId(m_hidden, false);
        xcb_disconnect(m_conn); // the server destroys its windows
    }
    // Moves the first window above by a pixel, as a drag across ours does.
    void nudge()
    {
        m_step = !m_step;
        const quint32 values[] = {quint32(150 + m_step), 150};
        xcb_configure_window(m_conn, m_above.front(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        sync();
    }

private:
    xcb_window_t add(const QRect &rect, quint32 rgb)
    {
        const xcb_window_t window = xcb_generate_id(m_conn);
        const quint32 values[] = {rgb, 1};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, window, m_screen->root, qint16(rect.x()), qint16(rect.y()),
                          quint16(rect.width()), quint16(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_conn, window);
        return window;
    }
    void sync() { std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

    xcb_connection_t *m_conn = nullptr;
    xcb_screen_t *m_screen = nullptr;
    xcb_window_t m_hidden = 0;
    std::vector<xcb_window_t> m_above;
    bool m_step = false;
};

// A pass that reads a desktop image while our window is hidden ("Hide from
// capture"): the event pass and the image with the part of our window to
// fill, with 0 or 3 windows over it; `restack` 1 moves one of them before
// every image (a window in front moved each time, as in a drag).
void BM_GrabHiddenWindow(benchmark::State &state)
{
    const QSize size = sizeArg(int(state.range(0)));
    const int windowsAbove = int(state.range(1));
    const bool restack = state.range(2) != 0;
    if (restack && windowsAbove == 0) {
        state.SkipWithError("nothing to restack");
        return;
    }
    const QByteArray display = XServers::display(size);
    auto grabber = createX11MonitorGrabber(display);
    if (grabber->open(0) != MonitorGrabber::OpenResult::Ok) {
        state.SkipWithError("no X server");
        return;
    }
    StackedWindows windows(display, windowsAbove);
    MonitorGrabber::FrameInfo info;
    grabber->acquireNextFrame(0, &info);
    grabber->fetchImage();
    for (auto _ : state) {
        if (restack) {
            state.PauseTiming();
            windows.nudge();
            state.ResumeTiming();
        }
        grabber->acquireNextFrame(0, &info);
        grabber->fetchImage();
        benchmark::DoNotOptimize(grabber->excludedRects());
    }
    state.counters["rects"] = double(grabber->excludedRects().size());
}
BENCHMARK(BM_GrabHiddenWindow)
    ->ArgNames({"size", "above", "restack"})
    ->Args({0, 0, 0})
    ->Args({0, 3, 0})
    ->Args({0, 3, 1})
    ->Args({1, 3, 0})
    ->Args({1, 3, 1})
    ->Unit(benchmark::kMillisecond);

// A pass that finds nothing new: events, pointer and buttons; `hidden` 1
// with our window hidden under 3 others.
void BM_IdlePass(benchmark::State &state)
{
    const QByteArray display = XServers::display(sizeArg(0));
    auto grabber = createX11MonitorGrabber(display);
    if (grabber->open(0) != MonitorGrabber::OpenResult::Ok) {
        state.SkipWithError("no X server");
        return;
    }
    std::optional<StackedWindows> windows;
    if (state.range(0))
        windows.emplace(display, 3);
    MonitorGrabber::FrameInfo info;
    grabber->acquireNextFrame(0, &info);
    grabber->fetchImage();
    for (auto _ : state)
        grabber->acquireNextFrame(0, &info);
}
BENCHMARK(BM_IdlePass)->ArgName("hidden")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The whole capture at 1920 x 1080 with every layer and a changing desktop:
// achieved frame rate and how far each interval strays from the nominal one.
void BM_Pacing(benchmark::State &state)
{
    const int fps = int(state.range(0));
    const QByteArray display = XServers::display(sizeArg(0));
    qputenv("DISPLAY", display);
    DesktopChurn churn(display, 7);
    std::mutex mutex;
    std::vector<double> arrivalsMs;
    const auto origin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QVideoSink preview;
        DesktopDuplicator capture;
        capture.setCameraLayer(cameraPicture());
        capture.setSceneOverlay(QStringLiteral(":/assets/premium/overlays/privacy-mode.png"));
        capture.setBrowserLayer(overlayPicture(QColor(40, 160, 220)));
        capture.setNowPlayingCard(cardPicture());
        capture.setHighlightClicks(true);
        capture.setFrameSink(&arrivalsMs, [&](const uchar *, int, int, int, qint64) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin).count();
            std::lock_guard lock(mutex);
            arrivalsMs.push_back(ms);
        });
        capture.setMaxFps(fps);
        capture.setVideoSink(&preview);
        capture.setActive(true);
        // Let the caches fill and the camera fade in, then measure.
        runEventLoop(1000);
        {
            std::lock_guard lock(mutex);
            arrivalsMs.clear();
        }
        runEventLoop(10000); // the GUI thread takes the previews meanwhile
        capture.setActive(false);
    }
    std::vector<double> jitter;
    for (size_t i = 1; i < arrivalsMs.size(); ++i)
        jitter.push_back(std::abs(arrivalsMs[i] - arrivalsMs[i - 1] - 1000.0 / fps));
    std::sort(jitter.begin(), jitter.end());
    const auto percentile = [&](double p) { return jitter.empty() ? 0.0 : jitter[size_t(p * (jitter.size() - 1))]; };
    state.counters["fps"] =
        arrivalsMs.size() > 1 ? (arrivalsMs.size() - 1) * 1000.0 / (arrivalsMs.back() - arrivalsMs.front()) : 0.0;
    state.counters["jitter_p50_ms"] = percentile(0.50);
    state.counters["jitter_p99_ms"] = percentile(0.99);
    state.counters["jitter_max_ms"] = jitter.empty() ? 0.0 : jitter.back();
}
BENCHMARK(BM_Pacing)->ArgName("fps")->Arg(30)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    return runOffscreenBenchmarks(argc, argv);
}
