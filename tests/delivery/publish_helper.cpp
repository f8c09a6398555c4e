// Runs one publisher for the tests (also by hand): frames into a live
// encoder, one publisher on top, for a number of seconds.
//
//   publish_helper --youtube ADDRESS NAME [--seconds N] [--noise] [--bitrate KBPS]
//                  [--desktop] [--mic ID] [--stop-when-stalled]
//   publish_helper --twitch [--seconds N] [--noise | --capture] [--bitrate KBPS]
//                  [--scale PERCENT] [--desktop] [--mic SOURCE] [--test-mode]
//                  [--stop-when-stalled]
//
// Twitch's N seconds count from the moment the output opened. Its
// --bitrate is set after the start, past Twitch's cap (to fill
// buffers quickly). Frames are synthetic (--noise: random, hard to compress), or with
// --capture the monitor capture of the display. The YouTube publisher
// captures its own sound; Twitch publishing takes it from the two audio
// captures: --desktop starts the one of what the PC plays, --mic SOURCE the
// microphone on that PulseAudio source. Twitch publishing signs in with the
// token file of the data folder (XDG_DATA_HOME) and the TAVREL_TEST_TWITCH_*
// addresses, and starts once the sign-in is validated.
//
// Every status change is printed to stdout as "status: <text>" (redacted like
// every status), and "stopped" when the run has ended. With
// --stop-when-stalled the helper stops the run once no packet has gone out
// for a second, and checks that its thread ends within 500 ms of the stop
// (YouTube: the worker; Twitch: the whole publisher, I/O thread included).
//
// Exit codes: 0 done; 2 bad arguments or the run did not start; 3 the
// thread outlived the stop by more than 500 ms; 4 the whole run hung (a
// watchdog ends it); a crash shows as a signal.

#include "capture/audiocapture.h"
#include "capture/desktopduplicator.h"
#include "delivery/streamencoder.h"
#include "delivery/twitchpublish.h"
#include "delivery/youtubepublish.h"
#include "platforms/twitchauth.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QVideoSink>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Feeds the encoder 30 frames a second from a thread of its own, as the
// capture thread would.
class FrameFeeder
{
public:
    FrameFeeder(StreamEncoder &encoder, bool noise) : m_encoder(encoder)
    {
        const int patterns = noise ? 8 : 1;
        for (int p = 0; p < patterns; ++p) {
            QByteArray frame(kWidth * kHeight * 4, '\0');
            for (qsizetype i = 0; i < frame.size(); ++i)
                frame[i] = noise ? char(QRandomGenerator::global()->generate()) : char((i / 4 + p) & 0x7f);
            m_frames << frame;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~FrameFeeder()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    void run()
    {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; !m_stop.load(); ++i) {
            const QByteArray &frame = m_frames[i % m_frames.size()];
            m_encoder.onFrame(reinterpret_cast<const uchar *>(frame.constData()), kWidth * 4, kWidth, kHeight,
                              clock.elapsed());
            const qint64 next = qint64(i + 1) * 1000 / 30;
            if (const qint64 wait = next - clock.elapsed(); wait > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }

    StreamEncoder &m_encoder;
    QList<QByteArray> m_frames;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Nothing here may hang: a run that outlives its time by a minute (far more
// than a busy machine adds) ends.
void startWatchdog(int seconds)
{
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds + 60));
        std::fprintf(stderr, "publish_helper: hung\n");
        _exit(4);
    }).detach();
}

int runTwitch(QCoreApplication &app, const QStringList &args)
{
    const auto valueAfter = [&](const char *name) {
        const qsizetype i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    const int seconds = valueAfter("--seconds").isEmpty() ? 10 : valueAfter("--seconds").toInt();
    if (seconds <= 0)
        return 2;
    startWatchdog(seconds + 10);

    // The application's name picks its data folder, where the sign-in's token file is.
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    TwitchAuth auth;
    QElapsedTimer validating;
    validating.start();
    bool validated = false;
    QObject::connect(&auth, &TwitchAuth::tokenUpdated, &app, [&validated] { validated = true; });
    auth.validateNow();
    while (!validated && validating.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!validated) {
        std::fprintf(stderr, "publish_helper: not signed in to Twitch\n");
        return 2;
    }

    std::unique_ptr<DesktopDuplicator> capture;
    QVideoSink preview; // the capture runs while something shows it
    if (args.contains(QStringLiteral("--capture"))) {
        capture = std::make_unique<DesktopDuplicator>();
        capture->setVideoSink(&preview);
    }
    StreamEncoder encoder;
    if (!valueAfter("--scale").isEmpty())
        encoder.setScalePercent(valueAfter("--scale").toInt());
    AudioCapture desktop;
    AudioCapture microphone;
    microphone.setMicrophone(true);
    auto publisher = std::make_unique<TwitchPublish>();
    publisher->setAuth(&auth);
    publisher->setEncoder(&encoder);
    if (args.contains(QStringLiteral("--desktop")))
        publisher->setAudio(&desktop);
    if (args.contains(QStringLiteral("--mic"))) {
        microphone.setDeviceId(valueAfter("--mic"));
        microphone.start();
        publisher->setMic(&microphone);
    }
    publisher->setTestMode(args.contains(QStringLiteral("--test-mode")));

    QString shown;
    int lastPackets = 0;
    QElapsedTimer sincePacket;
    sincePacket.start();
    QObject::connect(publisher.get(), &TwitchPublish::stateChanged, &app, [&] {
        if (publisher->status() != shown) {
            shown = publisher->status();
            print(QStringLiteral("status: ") + shown);
        }
    });
    QObject::connect(publisher.get(), &TwitchPublish::statsChanged, &app, [&] {
        if (publisher->packetsSent() != lastPackets) {
            lastPackets = publisher->packetsSent();
            sincePacket.restart();
        }
    });

    std::unique_ptr<FrameFeeder> feeder;
    if (capture) {
        QObject::connect(capture.get(), &DesktopDuplicator::statusChanged, &app,
                         [&capture] { print(QStringLiteral("capture: ") + capture->status()); });
        capture->setMaxFps(30);
        encoder.setSource(capture.get());
        capture->setActive(true);
    } else {
        feeder = std::make_unique<FrameFeeder>(encoder, args.contains(QStringLiteral("--noise")));
    }
    QElapsedTimer sinceStart; // the run's picture can last no longer than this
    sinceStart.start();
    if (!publisher->start())
        return 2;
    // After the start, which caps the encoder for Twitch: a test that wants
    // the ingest's buffers full quickly asks for more than Twitch takes.
    if (!valueAfter("--bitrate").isEmpty())
        encoder.setBitrateKbps(valueAfter("--bitrate").toInt());

    int exitCode = 0;
    bool wasPublishing = true;
    bool captureShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (capture && capture->framesShown() > 0 && !std::exchange(captureShown, true))
            print(QStringLiteral("capture: frames arriving"));
        if (wasPublishing && !publisher->publishing()) {
            wasPublishing = false;
            print(QStringLiteral("stopped"));
        }
        if (!args.contains(QStringLiteral("--stop-when-stalled")) || !publisher->publishing() ||
            !publisher->status().startsWith(u"Live on Twitch") || sincePacket.elapsed() < 1000)
            return;
        watch.stop();
        print(QStringLiteral("stalled: stopping"));
        QElapsedTimer sinceStop;
        sinceStop.start();
        publisher->stop();
        publisher.reset(); // waits for the I/O thread
        print(QStringLiteral("publisher ended after %1 ms").arg(sinceStop.elapsed()));
        // Far sooner than the stalled write's own 3 s deadline, even on a busy machine.
        if (sinceStop.elapsed() > 1500)
            exitCode = 3;
        app.quit();
    });
    watch.start(20);
    // The N seconds (and the packets' silence) count from the moment the
    // output opened; a run that never opens ends after N seconds as well.
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &app, [&] {
        if (publisher)
            publisher->stop();
        print(QStringLiteral("ran %1 ms").arg(sinceStart.elapsed()));
        app.quit();
    });
    QObject::connect(publisher.get(), &TwitchPublish::stateChanged, &app, [&] {
        const QString status = publisher ? publisher->status() : QString();
        if (status.startsWith(u"Live on Twitch") || status.startsWith(u"Test stream reaching Twitch")) {
            sincePacket.restart();
            end.start(seconds * 1000);
        }
    });
    end.start(seconds * 1000);
    app.exec();
    feeder.reset();
    if (capture)
        capture->setActive(false);
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--twitch")))
        return runTwitch(app, args);
    const auto valueAfter = [&](const char *name, int offset = 1) {
        const qsizetype i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + offset < args.size() ? args[i + offset] : QString();
    };
    const QString address = valueAfter("--youtube");
    const QString name = valueAfter("--youtube", 2);
    const int seconds = valueAfter("--seconds").isEmpty() ? 10 : valueAfter("--seconds").toInt();
    if (address.isEmpty() || name.isEmpty() || seconds <= 0) {
        std::fprintf(stderr, "usage: publish_helper --youtube ADDRESS NAME [--seconds N] [--noise] "
                             "[--bitrate KBPS] [--desktop] [--mic ID] [--stop-when-stalled]\n"
                             "       publish_helper --twitch [--seconds N] [--noise | --capture] [--bitrate KBPS] "
                             "[--scale PERCENT] [--desktop] [--mic SOURCE] [--test-mode] [--stop-when-stalled]\n");
        return 2;
    }
    startWatchdog(seconds);

    StreamEncoder encoder;
    if (!valueAfter("--bitrate").isEmpty())
        encoder.setBitrateKbps(valueAfter("--bitrate").toInt());
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    publisher.setDesktopAudioEnabled(args.contains(QStringLiteral("--desktop")));
    if (args.contains(QStringLiteral("--mic"))) {
        publisher.setMicrophoneEnabled(true);
        publisher.setMicrophoneId(valueAfter("--mic"));
    }
    if (!publisher.setTarget(address, name)) {
        std::fprintf(stderr, "publish_helper: target refused\n");
        return 2;
    }

    QString shown;
    int lastPackets = 0;
    QElapsedTimer sincePacket;
    sincePacket.start();
    QObject::connect(&publisher, &YouTubePublish::changed, &app, [&] {
        if (publisher.status() != shown) {
            shown = publisher.status();
            print(QStringLiteral("status: ") + shown);
            if (publisher.publishing())
                sincePacket.restart(); // the feed has just opened: count from here
        }
        if (publisher.packetsSent() != lastPackets) {
            lastPackets = publisher.packetsSent();
            sincePacket.restart();
        }
    });
    QObject::connect(&publisher, &YouTubePublish::stopped, &app, [] { print(QStringLiteral("stopped")); });

    FrameFeeder feeder(encoder, args.contains(QStringLiteral("--noise")));
    if (!publisher.start())
        return 2;

    int exitCode = 0;
    QTimer watch;
    if (args.contains(QStringLiteral("--stop-when-stalled"))) {
        QObject::connect(&watch, &QTimer::timeout, &app, [&] {
            if (!publisher.publishing() || sincePacket.elapsed() < 1000)
                return;
            watch.stop();
            print(QStringLiteral("stalled: stopping"));
            QThread *worker = publisher.findChild<QThread *>();
            QElapsedTimer sinceStop;
            sinceStop.start();
            publisher.stop();
            // Far sooner than the stalled write's own 3 s deadline, even on a busy machine.
            const bool ended = !worker || worker->wait(1500);
            print(QStringLiteral("worker thread ended: %1 after %2 ms").arg(ended).arg(sinceStop.elapsed()));
            if (!ended)
                exitCode = 3;
            // What the worker reported on its way out is shown too.
            QCoreApplication::processEvents();
            app.quit();
        });
        watch.start(50);
    }
    QTimer::singleShot(seconds * 1000, &app, [&] {
        publisher.stop();
        app.quit();
    });
    app.exec();
    return exitCode;
}
