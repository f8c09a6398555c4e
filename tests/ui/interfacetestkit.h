#pragma once

// Local peers for the interface's Qt Quick tests, as QML types of the module
// Tavrel.TestKit: a web server for test pages, the update feed (plain HTTP
// and HTTPS under a test authority that only this process trusts), a file
// manager on the session bus, and a way to run the X tools (xdotool, xprop,
// ffmpeg) that look at windows from outside.

#include "capture/gpudiscovery.h"
#include "host/sharedlibrary.h"
#include "tests/testpki.h"
#include "tests/updatefeedstandin.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVariantMap>

// Serves fixed pages over plain HTTP on a free loopback port.
class PageServer : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE bool start() { return m_server.startPlain(); }
    Q_INVOKABLE void serve(const QString &path, const QString &html,
                           const QString &contentType = QStringLiteral("text/html"))
    {
        FeedServer::Route route{html.toUtf8()};
        route.contentType = contentType.toUtf8();
        m_server.setRoute(path.toUtf8(), route);
    }
    Q_INVOKABLE QString url(const QString &path) const { return m_server.url(path); }
    Q_INVOKABLE int hits(const QString &path) const { return m_server.hits(path.toUtf8()); }

    // An address on loopback where nothing listens: loading it fails.
    Q_INVOKABLE static QString refusedUrl()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return QStringLiteral("http://127.0.0.1:%1/gone.html").arg(port);
    }

private:
    FeedServer m_server;
};

// The update feed: the manifest at /download/latest.json on either server,
// the archive always over HTTPS (the checker accepts no other download).
class UpdateFeed : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE bool start()
    {
        if (!m_pki.create())
            return false;
        m_pki.trustOnlyThisAuthority();
        return m_https.start(m_pki.serverConfiguration()) && m_http.startPlain();
    }

    // Points the next update checker made at this feed's manifest.
    Q_INVOKABLE void useFeed(bool tls)
    {
        qputenv("TAVREL_UPDATE_URL", server(tls).url(QString::fromLatin1(kManifest)).toUtf8());
    }
    // The next update checker made has no feed, as this build by default.
    Q_INVOKABLE void useNoFeed() { qunsetenv("TAVREL_UPDATE_URL"); }

    // A release: manifest and archive. `archive` may hold "path", "size" (bytes,
    // default 65536), "digestMatches" (default true), "stallAfter" and
    // "cutAfter" (bytes of the archive sent before it stalls or is cut).
    Q_INVOKABLE void publish(bool tls, const QString &version, const QString &notes, const QVariantMap &archive = {})
    {
        const QByteArray data(archive.value(QStringLiteral("size"), 65536).toInt(), 'z');
        const bool digestMatches = archive.value(QStringLiteral("digestMatches"), true).toBool();
        const QByteArray digest =
            QCryptographicHash::hash(digestMatches ? data : data + "!", QCryptographicHash::Sha256).toHex();
        const QByteArray path =
            archive.value(QStringLiteral("path"), QString::fromLatin1(kArchive)).toString().toUtf8();
        const QJsonObject manifest{{"version", version},
                                   {"url", m_https.url(QString::fromUtf8(path))},
                                   {"sha256", QString::fromLatin1(digest)},
                                   {"notes", notes}};
        serveManifest(tls, QString::fromUtf8(QJsonDocument(manifest).toJson()));
        FeedServer::Route route{data};
        route.stallAfterBytes = archive.value(QStringLiteral("stallAfter"), -1).toInt();
        route.cutAfterBytes = archive.value(QStringLiteral("cutAfter"), -1).toInt();
        m_https.setRoute(path, route);
    }

    // Any manifest answer: a body, a status, and optionally a stall after
    // that many bytes (-1: none).
    Q_INVOKABLE void serveManifest(bool tls, const QString &body, int status = 200, int stallAfter = -1)
    {
        FeedServer::Route route{body.toUtf8(), status};
        route.stallAfterBytes = stallAfter;
        server(tls).setRoute(kManifest, route);
    }

    Q_INVOKABLE int archiveHits(const QString &path) const { return m_https.hits(path.toUtf8()); }
    Q_INVOKABLE int manifestHits(bool tls) { return server(tls).hits(kManifest); }

private:
    static constexpr const char *kManifest = "/download/latest.json";
    static constexpr const char *kArchive = "/download/TavrelStream-test.zip";

    FeedServer &server(bool tls) { return tls ? m_https : m_http; }

    TestPki m_pki;
    FeedServer m_https;
    FeedServer m_http;
};

// org.freedesktop.FileManager1 on the session bus: records what it was asked to show.
class FileManagerStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
    Q_PROPERTY(QStringList shown READ shown NOTIFY shownChanged)

public:
    ~FileManagerStandIn() override { stop(); }

    Q_INVOKABLE bool start()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
        m_started = bus.isConnected() &&
                    bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                       QDBusConnection::ExportAllSlots) &&
                    bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
        return m_started;
    }
    Q_INVOKABLE void stop()
    {
        if (!m_started)
            return;
        QDBusConnection bus(kConnection);
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        QDBusConnection::disconnectFromBus(kConnection);
        m_started = false;
    }
    QStringList shown() const { return m_shown; }

signals:
    void shownChanged();

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        m_shown += uris;
        emit shownChanged();
    }

private:
    static inline const QString kConnection = QStringLiteral("interface-test-file-manager");
    QStringList m_shown;
    bool m_started = false;
};

// Runs a program to its end (bounded) for tests that look at windows from
// outside: {"code": exit code or -1, "out": standard output}.
class ToolRunner : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE QVariantMap run(const QString &program, const QStringList &args, int timeoutMs = 15000)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, args);
        const bool finished = process.waitForStarted(5000) && process.waitForFinished(timeoutMs);
        if (!finished)
            process.kill();
        process.waitForFinished(1000);
        const int code = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return {{QStringLiteral("code"), code},
                {QStringLiteral("out"), QString::fromUtf8(process.readAllStandardOutput())},
                {QStringLiteral("err"), QString::fromUtf8(process.readAllStandardError())}};
    }
    Q_INVOKABLE QString env(const QString &name) const { return qEnvironmentVariable(name.toUtf8().constData()); }
    Q_INVOKABLE void setEnv(const QString &name, const QString &value) const
    {
        qputenv(name.toUtf8().constData(), value.toUtf8());
    }
};

// A machine's graphics adapters as fixture files: DRM cards under a sysfs
// root and vendor runtimes in a library folder. GpuDiscovery objects created
// after `install` read them; `reset` gives the next ones the real machine.
class GpuFixture : public QObject
{
    Q_OBJECT

public:
    ~GpuFixture() override { reset(); }

    // Cards as "vendor:device:MiB" (hex ids; MiB 0 writes no memory size),
    // runtimes as library file names that load.
    Q_INVOKABLE bool install(const QStringList &cards, const QStringList &runtimes)
    {
        m_dir = std::make_unique<QTemporaryDir>();
        const QString sysfs = m_dir->filePath(QStringLiteral("sys"));
        const QString libs = m_dir->filePath(QStringLiteral("lib"));
        if (!m_dir->isValid() || !QDir().mkpath(sysfs) || !QDir().mkpath(libs))
            return false;
        for (int i = 0; i < cards.size(); ++i) {
            const QStringList parts = cards[i].split(u':');
            if (parts.size() != 3)
                return false;
            const QString device = sysfs + QStringLiteral("/class/drm/card%1/device").arg(i);
            const quint64 mib = parts[2].toULongLong();
            if (!QDir().mkpath(device) || !write(device + QStringLiteral("/vendor"), "0x" + parts[0].toLatin1()) ||
                !write(device + QStringLiteral("/device"), "0x" + parts[1].toLatin1()) ||
                (mib > 0 && !write(device + QStringLiteral("/mem_info_vram_total"), QByteArray::number(mib << 20))))
                return false;
        }
        const QString library = loadableLibrary();
        for (const QString &name : runtimes) {
            if (library.isEmpty() || !QFile::copy(library, libs + u'/' + name))
                return false;
        }
        GpuDiscovery::setHostPathsForTesting({sysfs, {libs}});
        return true;
    }
    Q_INVOKABLE void reset() { GpuDiscovery::setHostPathsForTesting({}); }

private:
    static bool write(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(text + '\n') == text.size() + 1;
    }
    // A small library that loads anywhere stands in for a vendor runtime.
    static QString loadableLibrary()
    {
        for (const QString &folder : systemLibraryFolders()) {
            const QString path = QDir(folder).filePath(QStringLiteral("libdl.so.2"));
            if (QFileInfo::exists(path))
                return path;
        }
        return {};
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

// Another program's hold on a port: a free port on every address, taken at
// once, so that a server told to listen there fails as it would beside a
// program that uses it. `release` gives it up for the next start; `hold`
// takes it again.
class PortHolder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)

public:
    PortHolder() : m_port(m_server.listen(QHostAddress::Any, 0) ? m_server.serverPort() : 0) {}
    int port() const { return m_port; }
    Q_INVOKABLE void release() { m_server.close(); }
    Q_INVOKABLE bool hold() { return m_server.isListening() || m_server.listen(QHostAddress::Any, quint16(m_port)); }

private:
    QTcpServer m_server;
    int m_port = 0;
};

inline void registerInterfaceTestKit()
{
    qmlRegisterType<PageServer>("Tavrel.TestKit", 1, 0, "PageServer");
    qmlRegisterType<UpdateFeed>("Tavrel.TestKit", 1, 0, "UpdateFeed");
    qmlRegisterType<FileManagerStandIn>("Tavrel.TestKit", 1, 0, "FileManagerStandIn");
    qmlRegisterType<ToolRunner>("Tavrel.TestKit", 1, 0, "ToolRunner");
    qmlRegisterType<GpuFixture>("Tavrel.TestKit", 1, 0, "GpuFixture");
    qmlRegisterType<PortHolder>("Tavrel.TestKit", 1, 0, "PortHolder");
}
