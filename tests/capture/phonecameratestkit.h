#pragma once

// Shared by the phone camera tests: a private data folder per test (the
// identity lives there), a pair of free ports, clients that speak raw bytes
// over plain TCP or TLS, and outside programs run without blocking the event
// loop that serves them.

#include "capture/phonecamera.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

namespace phonetest {

// The data-protection key goes to a key file under a scratch config folder
// (no session bus), and every test gets its own empty data folder.
class DataFolders
{
public:
    DataFolders()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_scratch.path()) + "/no-bus");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_scratch.filePath(QStringLiteral("config"))));
        QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    }
    // A fresh, empty XDG data folder; returns the application's folder in it.
    QString renew()
    {
        m_data = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
        return appData();
    }
    QString appData() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
    QString archivePath() const { return appData() + QStringLiteral("/tavrelstream-tls.pfx"); }
    QString passPhrasePath() const { return archivePath() + QStringLiteral(".pw"); }
    QString scratch() const { return m_scratch.path(); }

private:
    QTemporaryDir m_scratch;
    std::unique_ptr<QTemporaryDir> m_data;
};

// A port P with P and P + 1 both free just now (the phone listens on both).
inline int freePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer first;
        if (!first.listen(QHostAddress::Any, 0))
            continue;
        const quint16 port = first.serverPort();
        if (port >= 65535)
            continue;
        QTcpServer second;
        if (second.listen(QHostAddress::Any, port + 1))
            return port;
    }
    return 0;
}

// Starts the phone on a port pair that was free a moment ago. Another program
// may take either port in between: such a start is tried again on a new pair.
inline bool startOnFreePorts(PhoneCamera &phone)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        phone.setHttpsPort(freePortPair());
        if (phone.start()) {
            if (phone.listeningLoopbackPort() > 0)
                return true;
            phone.stop();
        } else if (phone.state() != PhoneCamera::State::ListenFailed) {
            return false;
        }
    }
    return false;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A connected client over the loopback listener or over TLS to the HTTPS port.
inline std::unique_ptr<QTcpSocket> connectClient(bool tls, quint16 port)
{
    if (!tls) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        return socket->waitForConnected(5000) ? std::move(socket) : nullptr;
    }
    auto socket = std::make_unique<QSslSocket>();
    socket->setPeerVerifyMode(QSslSocket::VerifyNone); // self-signed by design
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    // The server answers the handshake on this same thread: spin the loop.
    if (!QTest::qWaitFor([&] { return socket->isEncrypted() || socket->state() == QAbstractSocket::UnconnectedState; },
                         20000) ||
        !socket->isEncrypted())
        return nullptr;
    return socket;
}

// Everything the peer sends until it has been quiet for `quietMs` (or has
// closed). With `expectedBytes`, until that many have come, however long the
// pauses between them on a busy machine (at most `totalMs`), and then a
// short quiet time for anything more.
inline QByteArray collect(QTcpSocket *socket, int quietMs = 300, qsizetype expectedBytes = -1, int totalMs = 10000)
{
    constexpr int kQuietAfterExpectedMs = 60;
    QByteArray received;
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    const auto quietEnough = [&] {
        if (expectedBytes < 0)
            return quiet.elapsed() >= quietMs;
        return received.size() >= expectedBytes && quiet.elapsed() >= kQuietAfterExpectedMs;
    };
    while (total.elapsed() < totalMs && !quietEnough()) {
        QTest::qWait(10); // polled: the end is a span of quiet, not a state
        const QByteArray bytes = socket->readAll();
        if (!bytes.isEmpty()) {
            received += bytes;
            quiet.restart();
        }
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            received += socket->readAll();
            break;
        }
    }
    return received;
}

struct ToolResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program while the event loop keeps serving (the server under test
// lives on this thread), with `input` as its whole standard input.
inline ToolResult runTool(const QString &program, const QStringList &args, const QByteArray &input = {},
                          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                          int timeoutMs = 20000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, args);
    ToolResult result;
    if (!process.waitForStarted(5000))
        return result;
    process.write(input);
    process.closeWriteChannel();
    (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The certificate the HTTPS port serves, as openssl s_client receives it (PEM).
inline QByteArray servedCertificate(quint16 port)
{
    const ToolResult result =
        runTool(QStringLiteral("openssl"),
                {QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port),
                 QStringLiteral("-servername"), QStringLiteral("localhost")});
    const QRegularExpression pem(QStringLiteral("-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\\n"),
                                 QRegularExpression::DotMatchesEverythingOption);
    return pem.match(QString::fromLatin1(result.out)).captured(0).toLatin1();
}

inline QByteArray x509(const QByteArray &pem, const QStringList &args)
{
    return runTool(QStringLiteral("openssl"), QStringList{QStringLiteral("x509"), QStringLiteral("-noout")} + args, pem)
        .out;
}

// The phone's pairing token, read from its link.
inline QByteArray tokenOf(const PhoneCamera &phone)
{
    const QString url = phone.pairUrl();
    return url.mid(url.indexOf(QStringLiteral("?t=")) + 3).toLatin1();
}

// For the length of a scope the calling thread loses the power to ignore
// file modes (root has it): a read-only folder is then read-only for it too.
// Capabilities are per thread on Linux; the identity is made on this one.
class WithoutFileModeOverride
{
public:
    WithoutFileModeOverride()
    {
        if (::geteuid() != 0)
            return;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutFileModeOverride()
    {
        if (m_active)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFileModeOverride(const WithoutFileModeOverride &) = delete;
    WithoutFileModeOverride &operator=(const WithoutFileModeOverride &) = delete;
    bool ok() const { return ::geteuid() != 0 || m_active; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

} // namespace phonetest
