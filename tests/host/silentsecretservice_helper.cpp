// A Secret Service that never answers: it owns org.freedesktop.secrets on the
// session bus and takes every call without replying, the way a hung keyring
// daemon behaves. Runs until it is killed.
//
//   DBUS_SESSION_BUS_ADDRESS=... silentsecretservice_helper

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {

class SwallowEveryCall : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    // Claimed as handled, so no error reply goes out either.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    SwallowEveryCall swallow;
    if (!bus.registerVirtualObject(QStringLiteral("/"), &swallow, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "cannot take org.freedesktop.secrets\n");
        return 1;
    }
    return app.exec();
}
