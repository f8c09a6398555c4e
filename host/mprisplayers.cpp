#include "host/mprisplayers.h"

#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "host/sessionbus.h"

#include <QAtomicInteger>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QHash>
#include <QStringList>
#include <QVariantMap>

#include <dlfcn.h>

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

// QtDBus reads a whole message before it looks at it, however large the bus
// lets it be (the session bus: up to a gigabyte). libdbus, under QtDBus, can
// refuse a larger one as it arrives, once its size is announced, before its
// body is read: it then closes the connection. QtDBus does not offer the
// setting; the connection it hands out is libdbus's own.
// https://dbus.freedesktop.org/doc/api/html/group__DBusConnection.html
bool capIncomingMessages(void *connection, long maxBytes)
{
    using SetMaxMessageSize = void (*)(void *, long);
    static const SetMaxMessageSize setMaxMessageSize = [] {
        void *library = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD);
        return library ? reinterpret_cast<SetMaxMessageSize>(::dlsym(library, "dbus_connection_set_max_message_size"))
                       : nullptr;
    }();
    if (!setMaxMessageSize || !connection)
        return false;
    setMaxMessageSize(connection, maxBytes);
    return true;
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
    bool capWarned = false;
    // Players that sent an answer over the cap, until they are asked again.
    QHash<QString, QDeadlineTimer> oversized;

    QDBusConnection bus() const { return QDBusConnection(connectionName); }

    bool ensureConnected()
    {
        if (connected && bus().isConnected())
            return true;
        if (connected)
            QDBusConnection::disconnectFromBus(connectionName);
        // Without a bus the session names there are no players to ask, and
        // connecting would start a bus that outlives the program.
        if (!sessionbus::isNamed()) {
            connected = false;
            return false;
        }
        const QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        connected = connection.isConnected();
        if (!connected) {
            QDBusConnection::disconnectFromBus(connectionName);
            return false;
        }
        if (!capIncomingMessages(connection.internalPointer(), kMaxMessageBytes) && !capWarned) {
            capWarned = true;
            qCWarning(lcCapture, "now playing: the size of the players' answers cannot be capped (libdbus not found)");
        }
        return true;
    }

    // Whether the connection closed during the call to `busName` that just
    // failed. Short of the bus itself going away, only the cap closes it, on
    // that call's answer (no other answer can come on it, see ask()): the
    // player is left out for a while.
    bool connectionLost(const QString &busName)
    {
        if (!connected || bus().isConnected())
            return false;
        oversized.insert(busName, QDeadlineTimer(kOversizedPlayerPauseMs));
        qCWarning(lcCapture,
                  "now playing: the media player %s sent an answer larger than %ld bytes; it is left out for %d s",
                  qPrintable(busName), kMaxMessageBytes, kOversizedPlayerPauseMs / 1000);
        return true;
    }

    bool leftOut(const QString &busName)
    {
        const auto it = oversized.constFind(busName);
        if (it == oversized.constEnd())
            return false;
        if (!it->hasExpired())
            return true;
        oversized.erase(it);
        return false;
    }

    // The answer to a call, within the time-out. After a time-out the
    // connection is given up: the late answer must not arrive on the one
    // the next call uses, where it could not be told from that call's.
    QDBusMessage ask(const QDBusMessage &message)
    {
        if (!ensureConnected())
            return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no session bus"));
        const QDBusMessage reply = bus().call(message, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage &&
            (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
             reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout")) &&
            bus().isConnected()) {
            QDBusConnection::disconnectFromBus(connectionName);
            connected = false;
        }
        return reply;
    }

    // The reply's arguments, or nothing when the call failed or timed out.
    std::optional<QList<QVariant>> call(const QString &service, const QString &path, const QString &interface,
                                        const QString &method, const QList<QVariant> &arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = ask(message);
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
        const QDBusMessage reply = ask(message);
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
        return entry.isEmpty() ? busName.mid(kNamePrefix.size()) : outsidetext::line(entry);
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
        if (d->leftOut(name))
            continue;
        const auto reply =
            d->call(name, kObjectPath, kPropertiesInterface, QStringLiteral("GetAll"), {kPlayerInterface});
        if (reply && !reply->isEmpty())
            players.append({name, toMap(reply->first())});
        else
            d->connectionLost(name); // the next call asks on a new connection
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
    reading.title = outsidetext::line(unwrap(metadata.value(QStringLiteral("xesam:title"))).toString());
    const QStringList artists = toStringList(unwrap(metadata.value(QStringLiteral("xesam:artist"))));
    reading.artist = outsidetext::line(artists.mid(0, kMaxArtists).join(QStringLiteral(", ")));
    reading.playing = player.status() == QLatin1String("Playing");
    reading.durationMs = toMicroseconds(unwrap(metadata.value(QStringLiteral("mpris:length")))) / 1000;
    reading.positionMs = toMicroseconds(unwrap(player.properties.value(QStringLiteral("Position")))) / 1000;
    reading.artUrl = unwrap(metadata.value(QStringLiteral("mpris:artUrl"))).toString();
    const std::optional<QString> app = d->appOf(player.busName);
    if (!app) {
        d->connectionLost(player.busName);
        return reading;
    }
    reading.app = *app;
    reading.outcome = MediaSessionReading::Outcome::Complete;
    return reading;
}
