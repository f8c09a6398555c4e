// Runs one publisher for the tests (also by hand): synthetic frames into a
// live encoder, the YouTube publisher on top, for a number of seconds.
//
//   publish_helper --youtube ADDRESS NAME [--seconds N] [--noise] [--bitrate KBPS]
//                  [--desktop] [--mic ID] [--stop-when-stalled]
//
// Every status change is printed to stdout as "status: <text>" (redacted like
// every status). With --stop-when-stalled the helper stops the feed once no
// packet has gone out for a second, and checks that the worker thread ends
// within 500 ms of the stop.
//
// Exit codes: 0 done; 2 bad arguments or the feed did not start; 3 the worker
// thread outlived the stop by more than 500 ms; 4 the whole run hung (a
// watchdog ends it); a crash shows as a signal.

#include "delivery/streamencoder.h"
#include "delivery/youtubepublish.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto valueAfter = [&](const char *name, int offset = 1) {
        const qsizetype i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + offset < args.size() ? args[i + offset] : QString();
    };
    const QString address = valueAfter("--youtube");
    const QString name = valueAfter("--youtube", 2);
    const int seconds = valueAfter("--seconds").isEmpty() ? 10 : valueAfter("--seconds").toInt();
    if (address.isEmpty() || name.isEmpty() || seconds <= 0) {
        std::fprintf(stderr, "usage: publish_helper --youtube ADDRESS NAME [--seconds N] [--noise] "
                             "[--bitrate KBPS] [--desktop] [--mic ID] [--stop-when-stalled]\n");
        return 2;
    }

    // Nothing here may hang: a run that outlives its time by 15 s ends.
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds + 15));
        std::fprintf(stderr, "publish_helper: hung\n");
        _exit(4);
    }).detach();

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
            const bool ended = !worker || worker->wait(500);
            print(QStringLiteral("worker thread ended: %1 after %2 ms").arg(ended).arg(sinceStop.elapsed()));
            if (!ended)
                exitCode = 3;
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
