#pragma once

// Test fixtures around the PulseAudio server that scripts/with-test-services.sh
// starts: sources with known tones, and helpers that measure what came out.
// Every test process names its modules after its pid, because the test
// programs share one server and run in parallel.

#include "capture/audiosink.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace pulsetest {

inline bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    return true;
}

inline bool serverReachable()
{
    return qEnvironmentVariableIsSet("PULSE_SERVER") && run(QStringLiteral("pactl"), {QStringLiteral("info")});
}

inline QString uniqueName(const char *base)
{
    static int counter = 0;
    return QStringLiteral("%1_%2_%3").arg(QLatin1String(base)).arg(QCoreApplication::applicationPid()).arg(++counter);
}

inline QString defaultSink()
{
    QByteArray out;
    run(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")}, &out);
    return QString::fromUtf8(out);
}

// A module loaded for the lifetime of the object.
class Module
{
public:
    explicit Module(const QStringList &args)
    {
        QByteArray out;
        if (run(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + args, &out))
            m_index = out;
    }
    ~Module()
    {
        if (!m_index.isEmpty())
            run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromUtf8(m_index)});
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    bool loaded() const { return !m_index.isEmpty(); }
    void unload()
    {
        if (!m_index.isEmpty())
            run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromUtf8(m_index)});
        m_index.clear();
    }

private:
    QByteArray m_index;
};

// A source that plays one sine per channel, in the given rate and layout: a
// null sink of that format, fed by pacat, whose monitor is the source. (The
// server's pipe source aborts on frames that do not divide its read size,
// such as 6 x float32, which would take down the server every test shares.)
//
// A thread of its own writes the tone into pacat's input as fast as pacat
// takes it, so pacat always has sound to give and the sink never plays
// silence for want of it, however busy the machine or the test's event loop.
class ToneSource
{
public:
    ToneSource(const QString &name, int rate, const std::vector<double> &frequencies, float amplitude,
               const QString &channelMap = {})
        : m_name(name), m_rate(rate), m_frequencies(frequencies), m_amplitude(amplitude)
    {
        const int channels = int(frequencies.size());
        QStringList sinkArgs{
            QStringLiteral("module-null-sink"),          QStringLiteral("sink_name=") + name,
            QStringLiteral("format=float32le"),          QStringLiteral("rate=%1").arg(rate),
            QStringLiteral("channels=%1").arg(channels), QStringLiteral("sink_properties=device.description=") + name};
        // As much queued in the server as it allows: a player held up for a
        // while by a busy machine still plays on.
        QStringList playArgs{QStringLiteral("--playback"),          QStringLiteral("--raw"),
                             QStringLiteral("--device=") + name,    QStringLiteral("--format=float32le"),
                             QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=%1").arg(channels),
                             QStringLiteral("--latency-msec=500")};
        if (!channelMap.isEmpty()) {
            sinkArgs << QStringLiteral("channel_map=") + channelMap;
            playArgs << QStringLiteral("--channel-map=") + channelMap;
        }
        m_sink = std::make_unique<Module>(sinkArgs);
        if (!m_sink->loaded())
            return;
        // pacat reads its standard input from one end of a socket pair (a
        // socket, not a pipe, so that writing after pacat is gone fails
        // instead of raising SIGPIPE); the writer thread holds the other.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        const int readEnd = ends[0];
        m_writeEnd = ends[1];
        m_player.setStandardInputFile(QProcess::nullDevice());
        m_player.setChildProcessModifier([readEnd] { ::dup2(readEnd, STDIN_FILENO); });
        m_player.start(QStringLiteral("pacat"), playArgs);
        ::close(readEnd);
        if (!m_player.waitForStarted(5000))
            return;
        m_writer = std::thread([this] { writeTone(); });
    }
    ~ToneSource() { unloadModule(); }
    ToneSource(const ToneSource &) = delete;
    ToneSource &operator=(const ToneSource &) = delete;

    bool ok() const { return m_sink && m_sink->loaded() && m_player.state() == QProcess::Running; }
    QString sourceName() const { return m_name + QStringLiteral(".monitor"); }
    void unloadModule()
    {
        m_stop.store(true);
        if (m_writeEnd >= 0)
            ::shutdown(m_writeEnd, SHUT_RDWR); // a write blocked on a full socket returns
        if (m_writer.joinable())
            m_writer.join();
        if (m_writeEnd >= 0) {
            ::close(m_writeEnd);
            m_writeEnd = -1;
        }
        if (m_player.state() != QProcess::NotRunning) {
            m_player.kill();
            m_player.waitForFinished(5000);
        }
        if (m_sink)
            m_sink->unload();
    }

private:
    // The writer thread: 20 ms at a time, for as long as pacat takes them.
    void writeTone()
    {
        const int channels = int(m_frequencies.size());
        const qint64 chunkFrames = m_rate / 50;
        std::vector<float> chunk(size_t(chunkFrames * channels));
        for (qint64 written = 0; !m_stop.load(); written += chunkFrames) {
            for (qint64 f = 0; f < chunkFrames; ++f)
                for (int c = 0; c < channels; ++c)
                    chunk[size_t(f * channels + c)] =
                        m_amplitude *
                        float(std::sin(2.0 * M_PI * m_frequencies[size_t(c)] * double(written + f) / m_rate));
            const char *bytes = reinterpret_cast<const char *>(chunk.data());
            size_t left = chunk.size() * sizeof(float);
            while (left > 0) {
                const ssize_t sent = ::send(m_writeEnd, bytes, left, MSG_NOSIGNAL);
                if (sent <= 0) {
                    if (sent < 0 && errno == EINTR)
                        continue;
                    return; // pacat is gone, or the source is being unloaded
                }
                bytes += sent;
                left -= size_t(sent);
            }
        }
    }

    QString m_name;
    int m_rate;
    std::vector<double> m_frequencies;
    float m_amplitude;
    std::unique_ptr<Module> m_sink;
    QProcess m_player;
    int m_writeEnd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
};

// A PulseAudio server of a test's own, with a null sink as its default
// output, on a socket in a folder of its own: a test can stop and start it
// again at the same address (as the sound server restarting) without
// touching the server the other tests share.
class PrivateServer
{
public:
    ~PrivateServer() { stop(); }
    QByteArray address() const { return "unix:" + QFile::encodeName(m_folder.filePath(QStringLiteral("native"))); }

    bool start()
    {
        stop();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_folder.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.filePath(QStringLiteral("run")));
        // Off the session bus: the shared server already holds PulseAudio's name there.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        QDir(m_folder.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(m_folder.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(env);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(QProcess::nullDevice());
        m_process->start(QStringLiteral("pulseaudio"),
                         {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--disallow-exit"), QStringLiteral("--use-pid-file=no"), QStringLiteral("-L"),
                          QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") +
                              m_folder.filePath(QStringLiteral("native")),
                          QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=private_null"),
                          QStringLiteral("-L"), QStringLiteral("module-always-sink")});
        if (!m_process->waitForStarted(5000))
            return false;
        // Ready once a client is answered; a loaded machine may take seconds.
        return QTest::qWaitFor(
            [&] {
                QProcess info;
                QProcessEnvironment client = QProcessEnvironment::systemEnvironment();
                client.insert(QStringLiteral("PULSE_SERVER"), QString::fromLocal8Bit(address()));
                info.setProcessEnvironment(client);
                info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
                return info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0;
            },
            15000);
    }

    // Ends the server as a crash would: every client loses its connection.
    void stop()
    {
        if (!m_process)
            return;
        m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }

private:
    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_process;
};

// Collects what an AudioSink receives, and whether every call kept the contract.
class SinkRecorder
{
public:
    AudioSink sink()
    {
        return [this](const float *samples, int frames, int channels, int sampleRate) {
            QMutexLocker lock(&m_mutex);
            ++m_calls;
            if (channels != 2 || sampleRate != 48000 || frames < 1) {
                ++m_badCalls;
                return;
            }
            m_samples.insert(m_samples.end(), samples, samples + qsizetype(frames) * 2);
        };
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_samples.clear();
    }
    qsizetype frames() const
    {
        QMutexLocker lock(&m_mutex);
        return qsizetype(m_samples.size() / 2);
    }
    int badCalls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_badCalls;
    }
    qint64 calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    std::vector<float> interleaved() const
    {
        QMutexLocker lock(&m_mutex);
        return m_samples;
    }
    // The newest `frames` stereo frames (fewer while fewer came): cheap to
    // ask for again and again while the recording grows.
    std::vector<float> newest(qsizetype frames) const
    {
        QMutexLocker lock(&m_mutex);
        const size_t count = std::min(m_samples.size(), size_t(2 * frames));
        return std::vector<float>(m_samples.end() - qsizetype(count), m_samples.end());
    }

private:
    mutable QMutex m_mutex;
    std::vector<float> m_samples;
    qint64 m_calls = 0;
    int m_badCalls = 0;
};

// True once the newest `frames` stereo frames a recorder holds carry sound
// throughout: no stretch of a millisecond of silence in either channel. A
// source gives silence before its sound arrives (a remapped one on a
// PipeWire desktop until it is linked), for longer on a busy machine.
inline bool soundArrived(const SinkRecorder &recorder, qsizetype frames = 4800)
{
    const std::vector<float> interleaved = recorder.newest(frames);
    if (qsizetype(interleaved.size()) < 2 * frames)
        return false;
    constexpr int kSilentRun = 48; // 1 ms at 48000 Hz
    for (size_t c = 0; c < 2; ++c) {
        int silent = 0;
        float loudest = 0;
        for (size_t i = interleaved.size() - size_t(2 * frames) + c; i < interleaved.size(); i += 2) {
            const float v = std::abs(interleaved[i]);
            loudest = std::max(loudest, v);
            silent = v == 0.0f ? silent + 1 : 0;
            if (silent >= kSilentRun)
                return false;
        }
        if (loudest < 0.05f)
            return false;
    }
    return true;
}

inline std::vector<float> channel(const std::vector<float> &interleaved, int index, int channels = 2)
{
    std::vector<float> out;
    out.reserve(interleaved.size() / channels);
    for (size_t i = size_t(index); i < interleaved.size(); i += size_t(channels))
        out.push_back(interleaved[i]);
    return out;
}

// Amplitude of the `frequency` component (a pure sine of amplitude A reads A).
inline double toneAmplitude(const std::vector<float> &x, double frequency, double rate = 48000)
{
    if (x.empty())
        return 0;
    const double w = 2.0 * M_PI * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(0.0, power)) / double(x.size());
}

// Frequency of a single tone from its rising zero crossings, interpolated.
inline double zeroCrossingFrequency(const std::vector<float> &x, double rate = 48000)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * rate / (last - first);
}

} // namespace pulsetest
