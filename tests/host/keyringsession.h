#pragma once

// A private desktop session for data-protection tests and the benchmark: its
// own HOME and XDG folders, its own D-Bus session bus and, as asked, a real
// GNOME Keyring (unlocked login collection), a bus on which GNOME Keyring can
// only be D-Bus-activated (no login collection), a stand-in that owns the
// Secret Service name and never replies, an address where no bus listens,
// or a bare X session that names no bus at all (where libdbus and GLib
// would start one of their own on the display). Everything it starts is
// stopped by its destructor, and so is anything left running under its HOME.

#include "tests/environmentprocesses.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <memory>

class KeyringSession
{
public:
    enum class Kind { Keyring, ActivatableOnly, SilentService, NoBus, BareXSession };

    static constexpr char kPassword[] = "tavrel-login-password";

    KeyringSession(const QString &root, Kind kind) : m_root(root), m_kind(kind) {}
    ~KeyringSession() { stop(); }
    KeyringSession(const KeyringSession &) = delete;
    KeyringSession &operator=(const KeyringSession &) = delete;

    // Empty on success, else what failed.
    QString start()
    {
        const QString home = m_root + QStringLiteral("/home");
        const QString runtime = m_root + QStringLiteral("/run");
        if (!QDir().mkpath(home + QStringLiteral("/.config")) || !QDir().mkpath(runtime) ||
            !QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            return QStringLiteral("cannot create %1").arg(m_root);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), home);
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // No display: a keyring prompt can never be shown, as on a headless
        // machine; nothing may wait for one.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_KEYRING_CONTROL"})
            m_env.remove(QLatin1String(name));
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

        if (m_kind == Kind::NoBus) {
            m_address = QStringLiteral("unix:path=%1/nobody-listens-here").arg(m_root);
            m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
            return {};
        }
        if (m_kind == Kind::BareXSession) {
            // The test's X display, and no bus anywhere: neither an address
            // nor $XDG_RUNTIME_DIR/bus.
            const QString display = qEnvironmentVariable("DISPLAY");
            if (display.isEmpty())
                return QStringLiteral("a bare X session needs DISPLAY");
            m_env.insert(QStringLiteral("DISPLAY"), display);
            return {};
        }
        m_bus = std::make_unique<QProcess>();
        m_bus->setProcessEnvironment(m_env);
        m_bus->start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_bus->waitForStarted(30000))
            return QStringLiteral("dbus-daemon did not start");
        QDeadlineTimer deadline(30000); // only bounds the wait: a busy machine starts it late
        while (!m_bus->canReadLine() && !deadline.hasExpired())
            m_bus->waitForReadyRead(100);
        m_address = QString::fromUtf8(m_bus->readLine()).trimmed();
        if (m_address.isEmpty())
            return QStringLiteral("dbus-daemon gave no address");
        m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        m_connectionName = QStringLiteral("keyring-session-%1").arg(quintptr(this));
        if (!bus().isConnected())
            return QStringLiteral("cannot connect to %1").arg(m_address);

        if (m_kind == Kind::Keyring)
            return startKeyring();
        if (m_kind == Kind::SilentService)
            return startSilentService();
        return {};
    }

    QProcessEnvironment environment() const { return m_env; }
    QString home() const { return m_env.value(QStringLiteral("HOME")); }
    QString address() const { return m_address; }

    QDBusConnection bus() const
    {
        QDBusConnection connection(m_connectionName);
        if (connection.isConnected())
            return connection;
        return QDBusConnection::connectToBus(m_address, m_connectionName);
    }

    // Stops GNOME Keyring and starts it again on the same files.
    QString restartKeyring()
    {
        stopKeyring();
        return startKeyring();
    }

    bool lockLogin()
    {
        QDBusMessage lock = serviceCall(QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLoginPath)});
        return bus().call(lock, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage && loginLocked() == 1;
    }

    // Unlocks with the login password, the way the desktop's login does,
    // without a prompt.
    bool unlockLogin()
    {
        QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = bus().call(open, QDBus::Block, 5000);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
            return false;
        QDBusArgument secret;
        secret.beginStructure();
        secret << opened.arguments().at(1).value<QDBusObjectPath>() << QByteArray() << QByteArray(kPassword)
               << QStringLiteral("text/plain");
        secret.endStructure();
        QDBusMessage unlock =
            QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/secrets"),
                                           QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                           QStringLiteral("UnlockWithMasterPassword"));
        unlock << QVariant::fromValue(QDBusObjectPath(kLoginPath)) << QVariant::fromValue(secret);
        return bus().call(unlock, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage && loginLocked() == 0;
    }

    // Stores one more entry under the application's attributes without
    // replacing any (what a keyring that does not replace on store leaves
    // after two racing first runs). `value` is the stored text. Returns the
    // item's path, empty on failure.
    QString addEntry(const QByteArray &value)
    {
        QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = bus().call(open, QDBus::Block, 5000);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
            return {};
        QDBusArgument attributes;
        attributes.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
        for (const auto &[name, text] : {std::pair{"xdg:schema", "org.qt.keychain"}, std::pair{"server", "ZodidiVtApp"},
                                         std::pair{"user", "data-protection"}, std::pair{"type", "base64"}}) {
            attributes.beginMapEntry();
            attributes << QString::fromLatin1(name) << QString::fromLatin1(text);
            attributes.endMapEntry();
        }
        attributes.endMap();
        QVariantMap properties;
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"), QStringLiteral("ZodidiVtApp"));
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes));
        QDBusArgument secret;
        secret.beginStructure();
        secret << opened.arguments().at(1).value<QDBusObjectPath>() << QByteArray() << value
               << QStringLiteral("text/plain");
        secret.endStructure();
        QDBusMessage create = QDBusMessage::createMethodCall(
            kService, kLoginPath, QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("CreateItem"));
        create << properties << QVariant::fromValue(secret) << false;
        const QDBusMessage created = bus().call(create, QDBus::Block, 5000);
        if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty())
            return {};
        return created.arguments().constFirst().value<QDBusObjectPath>().path();
    }

    bool deleteEntry(const QString &itemPath)
    {
        const QDBusMessage remove = QDBusMessage::createMethodCall(
            kService, itemPath, QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Delete"));
        return bus().call(remove, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

    // 1 locked, 0 unlocked, -1 no answer.
    int loginLocked()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(
            kService, kLoginPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
        const QDBusMessage reply = bus().call(get, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return -1;
        return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool() ? 1 : 0;
    }

    // Items of the application's keyring entry, locked ones included; -1 when
    // the service does not answer.
    int entryCount()
    {
        QDBusArgument map;
        map.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
        map.beginMapEntry();
        map << QStringLiteral("server") << QStringLiteral("ZodidiVtApp");
        map.endMapEntry();
        map.beginMapEntry();
        map << QStringLiteral("user") << QStringLiteral("data-protection");
        map.endMapEntry();
        map.endMap();
        QDBusMessage search = serviceCall(QStringLiteral("SearchItems"));
        search << QVariant::fromValue(map);
        const QDBusMessage reply = bus().call(search, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
            return -1;
        int count = 0;
        for (const QVariant &list : reply.arguments())
            count += int(qdbus_cast<QList<QDBusObjectPath>>(list.value<QDBusArgument>()).size());
        return count;
    }

    // Processes that run with this session's HOME: whatever a program of the
    // session started and left behind (it inherited the environment), as
    // "pid name".
    QStringList processesLeft() const
    {
        return home().isEmpty() ? QStringList() : processesWithEnvironment("HOME=" + QFile::encodeName(home()));
    }

    void stop()
    {
        stopKeyring();
        if (m_silent) {
            m_silent->kill();
            m_silent->waitForFinished(5000);
            m_silent.reset();
        }
        // A keyring the bus activated is the bus's child, not ours: find it by the name it owns.
        if (m_bus && bus().isConnected() && bus().interface()) {
            const QDBusReply<uint> pid = bus().interface()->servicePid(QString(kService));
            if (pid.isValid() && pid.value() > 0)
                ::kill(pid_t(pid.value()), SIGTERM);
        }
        if (!m_connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_connectionName);
        if (m_bus) {
            m_bus->terminate();
            if (!m_bus->waitForFinished(5000))
                m_bus->kill();
            m_bus->waitForFinished(5000);
            m_bus.reset();
        }
        // What a program of the session left running (a bus it started for
        // itself) ends with the session, found by its HOME.
        endProcesses(processesLeft());
    }

private:
    static constexpr char kService[] = "org.freedesktop.secrets";
    static constexpr char kLoginPath[] = "/org/freedesktop/secrets/collection/login";

    static QDBusMessage serviceCall(const QString &method)
    {
        return QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/secrets"),
                                              QStringLiteral("org.freedesktop.Secret.Service"), method);
    }

    bool serviceOwned() const
    {
        const QDBusConnectionInterface *busInterface = bus().interface();
        return busInterface && busInterface->isServiceRegistered(QString(kService)).value();
    }

    QString startKeyring()
    {
        m_keyring = std::make_unique<QProcess>();
        m_keyring->setProcessEnvironment(m_env);
        m_keyring->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_keyring->start(
            QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_keyring->waitForStarted(30000))
            return QStringLiteral("gnome-keyring-daemon did not start");
        // QProcess writes from the event loop, which nobody runs here.
        m_keyring->write(kPassword);
        m_keyring->waitForBytesWritten(5000);
        m_keyring->closeWriteChannel();
        m_keyring->waitForBytesWritten(5000);
        // Ready once the login collection answers as unlocked.
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if (serviceOwned() && loginLocked() == 0)
                return {};
            QThread::msleep(50);
        }
        return QStringLiteral("gnome-keyring-daemon did not open the login collection");
    }

    void stopKeyring()
    {
        if (!m_keyring)
            return;
        m_keyring->terminate();
        if (!m_keyring->waitForFinished(5000))
            m_keyring->kill();
        m_keyring->waitForFinished(5000);
        m_keyring.reset();
        QDeadlineTimer deadline(5000);
        while (serviceOwned() && !deadline.hasExpired())
            QThread::msleep(20);
    }

    QString startSilentService()
    {
        m_silent = std::make_unique<QProcess>();
        m_silent->setProcessEnvironment(m_env);
        m_silent->setProcessChannelMode(QProcess::ForwardedChannels);
        m_silent->start(helperPath(QStringLiteral("silentsecretservice_helper")), {});
        if (!m_silent->waitForStarted(30000))
            return QStringLiteral("silentsecretservice_helper did not start");
        QDeadlineTimer deadline(30000); // only bounds the wait: a busy machine starts it late
        while (!serviceOwned() && !deadline.hasExpired())
            QThread::msleep(20);
        return serviceOwned() ? QString() : QStringLiteral("the stand-in did not take the Secret Service name");
    }

public:
    // Helpers are built into the tests' folder; benchmarks live beside it.
    static QString helperPath(const QString &name)
    {
        const QString here = QCoreApplication::applicationDirPath();
        for (const QString &folder : {here, here + QStringLiteral("/../tests")}) {
            const QString path = QDir(folder).absoluteFilePath(name);
            if (QFileInfo(path).isExecutable())
                return QDir::cleanPath(path);
        }
        return QDir(here).absoluteFilePath(name);
    }

private:
    QString m_root;
    Kind m_kind;
    QProcessEnvironment m_env;
    QString m_address;
    QString m_connectionName;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    std::unique_ptr<QProcess> m_silent;
};
