#include "host/mprisplayers.h"

#include <QAtomicInteger>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <optional>

namespace {

const QString kNamePrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

QAtomicInteger<int> connectionSerial;

// QtDBus hands nested containers over as QDBusArgument; plain values come as themselves.
QVariantMap toMap(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

QVariant unwrap(const QVariant &value)
{
    return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
}

QStringList toStringList(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QStringList>(value.value<QDBusArgument>());
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    return value.toStringList();
}

// Players send their times as int64 as the interface says, but some use
// uint64, int32 or double.
qint64 toMicroseconds(const QVariant &value)
{
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    if (ok)
        return n;
    const double d = value.toDouble(&ok);
    return ok ? qint64(d) : 0;
}

struct PlayerProperties
{
    QString busName;
    QVariantMap properties;
    QString status() const { return properties.value(QStringLiteral("PlaybackStatus")).toString(); }
};

} // namespace

struct MprisPlayers::Private
{
    int callTimeoutMs = 1000;
    QString connectionName;
    QString lastChoice;
    bool connected = false;

    QDBusConnection bus() const { return QDBusConnection(connectionName); }

    bool ensureConnected()
    {
        if (connected && bus().isConnected())
            return true;
        if (connected)
            QDBusConnection::disconnectFromBus(connectionName);
        connected = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName).isConnected();
        if (!connected)
            QDBusConnection::disconnectFromBus(connectionName);
        return connected;
    }

    // The reply's arguments, or nothing when the call failed or timed out.
    std::optional<QList<QVariant>> call(const QString &service, const QString &path, const QString &interface,
                                        const QString &method, const QList<QVariant> &arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = bus().call(message, QDBus::Block, callTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return std::nullopt;
        return reply.arguments();
    }

    std::optional<QStringList> playerNames()
    {
        const auto reply = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
        if (!reply || reply->isEmpty())
            return std::nullopt;
        QStringList names;
        for (const QString &name : reply->first().toStringList()) {
            if (name.startsWith(kNamePrefix) && name.size() > kNamePrefix.size())
                names << name;
        }
        names.sort();
        return names;
    }

    // The player's desktop entry, else its bus name's end; nothing when the
    // question itself failed (no answer in time, the player gone, an error
    // of its own). A player that simply has no entry says so with one of the
    // errors for an unknown property.
    std::optional<QString> appOf(const QString &busName)
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(busName, kObjectPath, kPropertiesInterface, QStringLiteral("Get"));
        message.setArguments({kRootInterface, QStringLiteral("DesktopEntry")});
        const QDBusMessage reply = bus().call(message, QDBus::Block, callTimeoutMs);
        QString entry;
        if (reply.type() == QDBusMessage::ReplyMessage) {
            if (!reply.arguments().isEmpty())
                entry = unwrap(reply.arguments().first()).toString();
        } else {
            static const QStringList noSuchProperty{QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                    QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                    QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                                                    QStringLiteral("org.freedesktop.DBus.Error.NotSupported")};
            if (!noSuchProperty.contains(reply.errorName()))
                return std::nullopt;
        }
        return entry.isEmpty() ? busName.mid(kNamePrefix.size()) : entry;
    }

    int choose(const QList<PlayerProperties> &players) const
    {
        const auto find = [&](auto predicate) {
            const auto it = std::find_if(players.cbegin(), players.cend(), predicate);
            return it == players.cend() ? -1 : int(it - players.cbegin());
        };
        const auto isLast = [this](const PlayerProperties &p) { return p.busName == lastChoice; };
        const auto playing = [](const PlayerProperties &p) { return p.status() == QLatin1String("Playing"); };
        if (const int last = find(isLast); last >= 0 && playing(players.at(last)))
            return last;
        if (const int first = find(playing); first >= 0)
            return first;
        if (const int last = find(isLast); last >= 0)
            return last;
        return find([](const PlayerProperties &p) { return p.status() == QLatin1String("Paused"); });
    }
};

MprisPlayers::MprisPlayers(int callTimeoutMs) : d(std::make_unique<Private>())
{
    d->callTimeoutMs = callTimeoutMs;
    d->connectionName = QStringLiteral("tavrel-mpris-%1").arg(connectionSerial.fetchAndAddRelaxed(1));
}

MprisPlayers::~MprisPlayers()
{
    if (d->connected)
        QDBusConnection::disconnectFromBus(d->connectionName);
}

MediaSessionReading MprisPlayers::readCurrent(const std::atomic<bool> &stop)
{
    MediaSessionReading reading;
    reading.outcome = MediaSessionReading::Outcome::Failed;
    if (!d->ensureConnected())
        return reading;
    const std::optional<QStringList> names = d->playerNames();
    if (!names)
        return reading;

    QList<PlayerProperties> players;
    for (const QString &name : *names) {
        if (stop.load())
            return reading;
        const auto reply =
            d->call(name, kObjectPath, kPropertiesInterface, QStringLiteral("GetAll"), {kPlayerInterface});
        if (reply && !reply->isEmpty())
            players.append({name, toMap(reply->first())});
    }
    const int chosen = d->choose(players);
    if (chosen < 0) {
        d->lastChoice.clear();
        reading.outcome = MediaSessionReading::Outcome::NoSession;
        return reading;
    }
    const PlayerProperties &player = players.at(chosen);
    d->lastChoice = player.busName;
    if (stop.load())
        return reading;

    // What the player's GetAll answered is read; its desktop entry takes a
    // call of its own, which may still fail and leave the reading partial.
    const QVariantMap metadata = toMap(unwrap(player.properties.value(QStringLiteral("Metadata"))));
    reading.title = unwrap(metadata.value(QStringLiteral("xesam:title"))).toString();
    reading.artist = toStringList(unwrap(metadata.value(QStringLiteral("xesam:artist")))).join(QStringLiteral(", "));
    reading.playing = player.status() == QLatin1String("Playing");
    reading.durationMs = toMicroseconds(unwrap(metadata.value(QStringLiteral("mpris:length")))) / 1000;
    reading.positionMs = toMicroseconds(unwrap(player.properties.value(QStringLiteral("Position")))) / 1000;
    reading.artUrl = unwrap(metadata.value(QStringLiteral("mpris:artUrl"))).toString();
    const std::optional<QString> app = d->appOf(player.busName);
    if (!app)
        return reading;
    reading.app = *app;
    reading.outcome = MediaSessionReading::Outcome::Complete;
    return reading;
}
