#pragma once

// What the publishing tests share on the test's side of the wire: every
// message of the process, frames into an encoder from the test's event
// loop, tones played as what the PC plays and as microphones through
// PulseAudio, and readings of the sound that arrived.

#include "../pulsetestkit.h"
#include "delivery/streamencoder.h"
#include "mediatestutil.h"
#include "publishprobe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace publishtest {

// Every message of the process while the test runs (the log's view).
inline QMutex g_logMutex;
inline QStringList g_log;
inline void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&g_logMutex);
    g_log << QStringLiteral("%1 %2").arg(type == QtWarningMsg ? QStringLiteral("W") : QStringLiteral("I"), text);
}
inline QStringList logLines()
{
    QMutexLocker lock(&g_logMutex);
    return g_log;
}

// Frames into the encoder 30 times a second from the test's event loop: a
// moving picture, black before `flashAtMs` of the shared clock and white
// from then on when a flash is set.
class FrameFeeder
{
public:
    FrameFeeder(StreamEncoder &encoder, const QElapsedTimer &clock)
        : m_encoder(encoder), m_clock(clock), m_screen(320, 240), m_black(320 * 240 * 4, '\x10'),
          m_white(320 * 240 * 4, '\xf0')
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { feed(); });
        m_timer.start(33);
    }
    void flashAt(qint64 ms) { m_flashAtMs = ms; }

private:
    void feed()
    {
        const qint64 now = m_clock.elapsed();
        const uchar *bits = m_screen.render(m_index++);
        if (m_flashAtMs >= 0)
            bits = reinterpret_cast<const uchar *>(now >= m_flashAtMs ? m_white.constData() : m_black.constData());
        m_encoder.onFrame(bits, 320 * 4, 320, 240, now);
    }

    StreamEncoder &m_encoder;
    const QElapsedTimer &m_clock;
    mediatest::SyntheticScreen m_screen;
    QByteArray m_black;
    QByteArray m_white;
    qint64 m_flashAtMs = -1;
    int m_index = 0;
    QTimer m_timer;
};

// A tone played into the default sink (what the PC plays): a sink of the
// test's own, made the default while the object lives, so the shared test
// sink keeps its rate for the tests that come after.
class DesktopTone
{
public:
    DesktopTone(double frequency, const QElapsedTimer &clock)
        : m_frequency(frequency), m_clock(clock), m_sink(pulsetest::uniqueName("ytdesk")),
          m_previousDefault(pulsetest::defaultSink())
    {
        m_module = std::make_unique<pulsetest::Module>(
            QStringList{QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + m_sink,
                        QStringLiteral("format=float32le"), QStringLiteral("rate=48000"),
                        QStringLiteral("sink_properties=device.description=") + m_sink});
        if (!m_module->loaded() ||
            !pulsetest::run(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), m_sink}))
            return;
        m_player.start(QStringLiteral("pacat"),
                       {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--device=") + m_sink,
                        QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                        QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20")});
        m_ok = m_player.waitForStarted(5000);
        m_startMs = m_clock.elapsed();
        QObject::connect(&m_topUp, &QTimer::timeout, &m_player, [this] { topUp(); });
        m_topUp.start(10);
        topUp();
    }
    ~DesktopTone()
    {
        m_topUp.stop();
        m_player.kill();
        m_player.waitForFinished(5000);
        if (!m_previousDefault.isEmpty())
            pulsetest::run(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), m_previousDefault});
    }
    bool ok() const { return m_ok; }

private:
    // Keeps 60 ms queued ahead of the clock.
    void topUp()
    {
        const qint64 due = (m_clock.elapsed() - m_startMs + 60) * 48;
        if (due <= m_written)
            return;
        std::vector<float> chunk(size_t(due - m_written) * 2);
        for (qint64 n = m_written; n < due; ++n) {
            const float v = 0.4f * float(std::sin(2.0 * M_PI * m_frequency * double(n) / 48000.0));
            chunk[size_t(n - m_written) * 2] = v;
            chunk[size_t(n - m_written) * 2 + 1] = v;
        }
        m_player.write(reinterpret_cast<const char *>(chunk.data()), qint64(chunk.size() * sizeof(float)));
        m_written = due;
    }

    double m_frequency;
    const QElapsedTimer &m_clock;
    QString m_sink;
    QString m_previousDefault;
    std::unique_ptr<pulsetest::Module> m_module;
    qint64 m_startMs = 0;
    qint64 m_written = 0;
    bool m_ok = false;
    QProcess m_player;
    QTimer m_topUp;
};

// A microphone Qt lists: a non-monitor source remapped from a tone sink's monitor.
class ToneMicrophone
{
public:
    explicit ToneMicrophone(double frequency)
        : m_name(pulsetest::uniqueName("ytmic")),
          m_tone(std::make_unique<pulsetest::ToneSource>(pulsetest::uniqueName("ytmictone"), 48000,
                                                         std::vector<double>{frequency, frequency}, 0.4f))
    {
        if (m_tone->ok())
            m_remap = std::make_unique<pulsetest::Module>(
                QStringList{QStringLiteral("module-remap-source"), QStringLiteral("master=") + m_tone->sourceName(),
                            QStringLiteral("source_name=") + m_name,
                            QStringLiteral("source_properties=device.description=") + m_name});
    }
    bool ok() const { return m_remap && m_remap->loaded(); }
    QString description() const { return m_name; }
    QString sourceName() const { return m_name; } // an AudioCapture's device id

private:
    QString m_name;
    std::unique_ptr<pulsetest::ToneSource> m_tone;
    std::unique_ptr<pulsetest::Module> m_remap;
};

// A microphone that plays what the test writes, as it is written: a pipe
// source (a sink's monitor would pass the sound on about a second late in
// the test's sound server). Silence, then a tone from `onsetAtMs` of the
// shared clock on.
//
// A thread of its own keeps the pipe written 20 ms ahead of the clock, so
// the sound is on time however busy the machine or the test's event loop
// (which also encodes the pictures). What the pipe does not take, while the
// source is not recording, is dropped as a live microphone drops it: the
// sound never falls behind the clock, and no backlog of old silence reaches
// the publisher in a burst when recording starts.
class PipeMicrophone
{
public:
    PipeMicrophone(double frequency, const QElapsedTimer &clock)
        : m_name(pulsetest::uniqueName("ytpipe")), m_frequency(frequency), m_clock(clock)
    {
        m_fifo = QDir::temp().filePath(m_name + QStringLiteral(".fifo"));
        m_module = std::make_unique<pulsetest::Module>(QStringList{
            QStringLiteral("module-pipe-source"), QStringLiteral("source_name=") + m_name,
            QStringLiteral("file=") + m_fifo, QStringLiteral("format=float32le"), QStringLiteral("rate=48000"),
            QStringLiteral("channels=2"), QStringLiteral("source_properties=device.description=") + m_name});
        if (!m_module->loaded())
            return;
        m_fd = ::open(QFile::encodeName(m_fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        // 16 KiB: what waits in the pipe before recording starts is some
        // 40 ms of silence, not the default 64 KiB (170 ms); still room for
        // the 20 ms written ahead and a source that reads late.
        (void)::fcntl(m_fd, F_SETPIPE_SZ, 16384);
        m_startMs = m_clock.elapsed();
        m_writer = std::thread([this] { writeAhead(); });
    }
    ~PipeMicrophone()
    {
        m_stop.store(true);
        if (m_writer.joinable())
            m_writer.join();
        m_module.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        QFile::remove(m_fifo);
    }
    PipeMicrophone(const PipeMicrophone &) = delete;
    PipeMicrophone &operator=(const PipeMicrophone &) = delete;
    bool ok() const { return m_fd >= 0; }
    QString description() const { return m_name; }
    QString sourceName() const { return m_name; } // an AudioCapture's device id
    void setOnset(qint64 ms) { m_onsetAtMs.store(ms); }

private:
    // The writer thread: every 5 ms, what is due up to 20 ms past the clock.
    void writeAhead()
    {
        qint64 written = 0; // stereo frames since m_startMs, written or dropped
        std::vector<float> chunk;
        while (!m_stop.load()) {
            const qint64 due = (m_clock.elapsed() - m_startMs + 20) * 48;
            if (due > written) {
                const qint64 onsetAtMs = m_onsetAtMs.load();
                chunk.resize(size_t(due - written) * 2);
                for (qint64 n = written; n < due; ++n) {
                    const bool on = m_startMs + n / 48 >= onsetAtMs;
                    const float v = on ? 0.4f * float(std::sin(2.0 * M_PI * m_frequency * double(n) / 48000.0)) : 0.0f;
                    chunk[size_t(n - written) * 2] = v;
                    chunk[size_t(n - written) * 2 + 1] = v;
                }
                // Whole frames only: the rest of a frame the pipe cut short
                // would shift every later sample to the other channel.
                const size_t bytes = chunk.size() * sizeof(float);
                const size_t fit = std::min(bytes, pipeRoom()) / (2 * sizeof(float)) * (2 * sizeof(float));
                if (fit > 0)
                    (void)::write(m_fd, chunk.data(), fit);
                written = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Bytes the pipe takes now without a short write.
    size_t pipeRoom() const
    {
        int queued = 0;
        const int size = ::fcntl(m_fd, F_GETPIPE_SZ);
        if (size <= 0 || ::ioctl(m_fd, FIONREAD, &queued) != 0)
            return 0;
        return size_t(std::max(0, size - queued));
    }

    QString m_name;
    QString m_fifo;
    double m_frequency;
    const QElapsedTimer &m_clock;
    std::unique_ptr<pulsetest::Module> m_module;
    int m_fd = -1;
    qint64 m_startMs = 0;
    std::atomic<qint64> m_onsetAtMs{std::numeric_limits<qint64>::max()};
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
};

// Seconds from the start of the recording to the first sample above `level`.
inline double onsetSeconds(const std::vector<float> &samples, float level)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > level)
            return double(i) / 48000.0;
    return -1;
}

// When a recording shows the flash (its first picture brighter than mid
// grey) and sounds the tone (the left channel's first sample above 0.1), in
// seconds from its start; -1 for one that never comes.
struct FlashAndTone
{
    double flashSeconds = -1;
    double toneSeconds = -1;
};
inline FlashAndTone flashAndTone(const QString &path)
{
    FlashAndTone found;
    for (const auto &[time, luma] : publishprobe::frameBrightness(path)) {
        if (luma > 128) {
            found.flashSeconds = time;
            break;
        }
    }
    found.toneSeconds = onsetSeconds(publishprobe::audioChannel(path, 0), 0.1f);
    return found;
}

inline std::vector<float> slice(const std::vector<float> &x, double fromSeconds, double toSeconds)
{
    const size_t from = std::min(x.size(), size_t(fromSeconds * 48000));
    const size_t to = std::min(x.size(), size_t(toSeconds * 48000));
    return std::vector<float>(x.begin() + qsizetype(from), x.begin() + qsizetype(to));
}

// The typical amplitude of a tone over 100 ms windows between two times: a
// glitch where a capture clock slipped against the feed's costs one window,
// not the reading (a single long window would lose the tone's phase).
inline double medianToneAmplitude(const std::vector<float> &x, double frequency, double fromSeconds, double toSeconds)
{
    std::vector<double> amplitudes;
    for (double t = fromSeconds; t + 0.1 <= toSeconds; t += 0.1)
        amplitudes.push_back(pulsetest::toneAmplitude(slice(x, t, t + 0.1), frequency));
    if (amplitudes.empty())
        return 0;
    std::nth_element(amplitudes.begin(), amplitudes.begin() + qsizetype(amplitudes.size() / 2), amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

} // namespace publishtest
