#pragma once

// The ingest side of the publishing tests, all on loopback: nginx with its
// RTMP module recording every stream it receives, TLS terminators in front of
// it (nginx's stream module), test certificates made by openssl, a relay that
// holds each connection before passing it on, a listener that accepts and
// never reads, and one that answers a byte at a time.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <algorithm>
#include <csignal>
#include <memory>

namespace rtmptest {

// A port that was free a moment ago (nginx binds it itself).
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool runTool(const QString &program, const QStringList &args, QString *error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                     QString::fromUtf8(p.readAll());
        return false;
    }
    return true;
}

// A test authority, a server certificate it signed for localhost and
// 127.0.0.1, one it signed for another name, and a self-signed one for
// localhost. Made fresh in `dir` by openssl.
class TestCertificates
{
public:
    explicit TestCertificates(const QString &dir) : m_dir(dir)
    {
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        const QString openssl = QStringLiteral("openssl");
        m_ok =
            runTool(openssl,
                    QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                        QStringList{QStringLiteral("-keyout"), path("ca.key"), QStringLiteral("-out"), caFile(),
                                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                    QStringLiteral("/CN=Tavrel Test CA"), QStringLiteral("-addext"),
                                    QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                    &m_error) &&
            signedBy("good", QStringLiteral("DNS:localhost,IP:127.0.0.1")) &&
            signedBy("wrongname", QStringLiteral("DNS:ingest.invalid")) &&
            runTool(openssl,
                    QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                        QStringList{QStringLiteral("-keyout"), keyFile("selfsigned"), QStringLiteral("-out"),
                                    certFile("selfsigned"), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                                    QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")},
                    &m_error);
    }
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString caFile() const { return path("ca.crt"); }
    // name: "good", "wrongname" or "selfsigned".
    QString certFile(const char *name) const { return path(name) + QStringLiteral(".crt"); }
    QString keyFile(const char *name) const { return path(name) + QStringLiteral(".key"); }

private:
    QString path(const char *name) const { return m_dir + QLatin1Char('/') + QLatin1String(name); }
    bool signedBy(const char *name, const QString &altNames)
    {
        const QString ext = path(name) + QStringLiteral(".ext");
        QFile f(ext);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("subjectAltName=%1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
                    .arg(altNames)
                    .toUtf8());
        f.close();
        const QString csr = path(name) + QStringLiteral(".csr");
        const QString openssl = QStringLiteral("openssl");
        return runTool(openssl,
                       {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                        QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                        QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyFile(name), QStringLiteral("-out"), csr,
                        QStringLiteral("-subj"), QStringLiteral("/CN=") + altNames.section(u':', 1, 1)},
                       &m_error) &&
               runTool(openssl,
                       {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr,
                        QStringLiteral("-CA"), caFile(), QStringLiteral("-CAkey"), path("ca.key"),
                        QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), certFile(name),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext},
                       &m_error);
    }

    QString m_dir;
    bool m_ok = false;
    QString m_error;
};

// nginx as the ingest: RTMP on a free loopback port, application `app`,
// recording every published stream to recordDir()/<stream name>.flv, and a
// TLS terminator per certificate in front of it. Stopped by its pid.
class NginxIngest
{
public:
    struct Tls
    {
        QString certFile;
        QString keyFile;
        quint16 port = 0; // filled by start
    };

    explicit NginxIngest(const QString &application = QStringLiteral("live2")) : m_application(application) {}
    ~NginxIngest() { stop(); }
    NginxIngest(const NginxIngest &) = delete;
    NginxIngest &operator=(const NginxIngest &) = delete;

    bool start(QList<Tls> tls = {})
    {
        if (!m_dir.isValid())
            return false;
        QDir(m_dir.path()).mkpath(QStringLiteral("rec"));
        m_rtmpPort = freePort();
        QString streams;
        for (Tls &t : tls) {
            t.port = freePort();
            streams += QStringLiteral("    server {\n"
                                      "        listen 127.0.0.1:%1 ssl;\n"
                                      "        listen [::1]:%1 ssl;\n"
                                      "        ssl_certificate %2;\n"
                                      "        ssl_certificate_key %3;\n"
                                      "        proxy_pass 127.0.0.1:%4;\n"
                                      "    }\n")
                           .arg(t.port)
                           .arg(t.certFile, t.keyFile)
                           .arg(m_rtmpPort);
        }
        m_tls = tls;
        QString conf = QStringLiteral("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                      "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                                      "daemon off;\n"
                                      "master_process off;\n"
                                      "error_log stderr warn;\n"
                                      "pid %1/nginx.pid;\n"
                                      "events { worker_connections 64; }\n"
                                      "rtmp {\n"
                                      "    server {\n"
                                      "        listen 127.0.0.1:%2;\n"
                                      "        access_log %1/access.log;\n"
                                      "        application %3 {\n"
                                      "            live on;\n"
                                      "            record all;\n"
                                      "            record_path %1/rec;\n"
                                      "            record_unique off;\n"
                                      "        }\n"
                                      "    }\n"
                                      "}\n")
                           .arg(m_dir.path())
                           .arg(m_rtmpPort)
                           .arg(m_application);
        if (!streams.isEmpty())
            conf += QStringLiteral("stream {\n") + streams + QStringLiteral("}\n");
        QFile f(m_dir.filePath(QStringLiteral("nginx.conf")));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(conf.toUtf8());
        f.close();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("nginx"), {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-e"),
                                                   QStringLiteral("stderr"), QStringLiteral("-c"), f.fileName()});
        if (!m_process->waitForStarted(5000))
            return false;
        // Ready once every listener accepts; a loaded machine may take seconds.
        bool ready = false;
        (void)QTest::qWaitFor(
            [&] {
                if (m_process->state() != QProcess::Running)
                    return true;
                ready = accepts(m_rtmpPort) &&
                        std::all_of(m_tls.begin(), m_tls.end(), [](const Tls &t) { return accepts(t.port); });
                return ready;
            },
            15000);
        return ready && m_process->state() == QProcess::Running;
    }

    void stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        resume();
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    void pause() { signal(SIGSTOP); }
    void resume() { signal(SIGCONT); }
    // Ends nginx at once, as a crash would: its connections are reset.
    void kill()
    {
        signal(SIGKILL);
        if (m_process)
            m_process->waitForFinished(3000);
    }

    // nginx writes a recording's last bytes when it closes the file, some
    // time after the publishing connection ends: read a recording only once
    // nginx holds it open no longer (false if it still does at the deadline).
    bool waitUntilClosed(const QString &path, int timeoutMs = 15000) const
    {
        const QFileInfo file(path);
        const QString target = file.exists() ? file.canonicalFilePath() : file.absoluteFilePath();
        return QTest::qWaitFor([&] { return !holdsOpen(target); }, timeoutMs);
    }

    quint16 rtmpPort() const { return m_rtmpPort; }
    quint16 tlsPort(int index) const { return m_tls.value(index).port; }
    QString recordDir() const { return m_dir.filePath(QStringLiteral("rec")); }
    QString recordingOf(const QString &streamName) const
    {
        return recordDir() + QLatin1Char('/') + streamName + QStringLiteral(".flv");
    }
    QString output() const { return m_process ? QString::fromUtf8(m_process->readAll()) : QString(); }
    // One line a finished session: command, application, stream name and
    // the query after the name ("$args"), written as the session ends.
    QString accessLog() const
    {
        QFile f(m_dir.filePath(QStringLiteral("access.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    bool holdsOpen(const QString &target) const
    {
        if (!m_process || m_process->state() != QProcess::Running)
            return false;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(m_process->processId()));
        const QStringList names = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        return std::any_of(names.begin(), names.end(),
                           [&](const QString &fd) { return QFile::symLinkTarget(fds.filePath(fd)) == target; });
    }
    static bool accepts(quint16 port)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        return s.waitForConnected(200);
    }
    void signal(int sig)
    {
        if (m_process && m_process->state() == QProcess::Running)
            ::kill(pid_t(m_process->processId()), sig);
    }

    QString m_application;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_rtmpPort = 0;
    QList<Tls> m_tls;
};

// Passes every connection on to an upstream port, but only after holding it
// for `holdMs` (what the client sends meanwhile is kept and passed on). Runs
// on the thread that creates it.
class DelayingRelay : public QObject
{
public:
    DelayingRelay(quint16 upstreamPort, int holdMs) : m_upstreamPort(upstreamPort), m_holdMs(holdMs)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                QTimer::singleShot(m_holdMs, client, [this, client] { pass(client); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void pass(QTcpSocket *client)
    {
        auto *upstream = new QTcpSocket(client);
        connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
            upstream->write(client->readAll());
            connect(client, &QTcpSocket::readyRead, upstream,
                    [client, upstream] { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
    }

    QTcpServer m_server;
    quint16 m_upstreamPort;
    int m_holdMs;
};

// Accepts connections and never reads from them or answers.
class BlackHole : public QObject
{
public:
    BlackHole()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setReadBufferSize(1); // the kernel's buffers fill, then the writer blocks
                s->setParent(this);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// Accepts connections and answers each with one byte every `everyMs`, for
// ever: every read a client makes gets something long before FFmpeg's own
// per-operation time-out, so only a bound on the whole call ends it. Runs on
// the thread that creates it.
class Trickle : public QObject
{
public:
    explicit Trickle(int everyMs)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this, everyMs] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                auto *timer = new QTimer(s);
                // 3: the RTMP version byte, so a handshake goes on waiting for the rest.
                connect(timer, &QTimer::timeout, s, [s] { s->write(QByteArray(1, '\x03')); });
                timer->start(everyMs);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

} // namespace rtmptest
