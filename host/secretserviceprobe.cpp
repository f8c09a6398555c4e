/*
 * Asks the Secret Service on a given D-Bus connection three things without showing a prompt: where
 * the "default" alias points and whether that collection is locked, which items match some
 * attributes (split into unlocked and locked), and the stored values of given items. Each question
 * is a blocking method call with the caller's timeout. A reply that is not a ReplyMessage, or that
 * carries too few arguments, is reported as no answer. Secrets are read in three steps: open a
 * plain session, call GetSecrets with it, then close that session whatever GetSecrets returned. A
 * static check works out from desktop variables, and from the bus, whether items are kept here at
 * all.
 */
#include "host/secretserviceprobe.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

// The Secret Service API: https://specifications.freedesktop.org/secret-service-spec/latest/

namespace {

// Every call goes to this bus name; only the collection's property Get and the session's Close use
// object paths other than kServicePath.
const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");

QDBusMessage serviceCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface, method);
}

// Array replies may still be marshalled as a QDBusArgument or may already be demarshalled into a
// list, so both forms are turned into a list of paths.
QList<QDBusObjectPath> objectPaths(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QList<QDBusObjectPath>>(value.value<QDBusArgument>());
    return value.value<QList<QDBusObjectPath>>();
}

QDBusObjectPath objectPath(const QVariant &value)
{
    return value.value<QDBusObjectPath>();
}

} // namespace

SecretServiceProbe::Collection SecretServiceProbe::defaultCollection(int timeoutMs) const
{
    QDBusMessage alias = serviceCall(QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    // A timeout, an error reply or an absent service all give a non-reply message, which counts as
    // NoAnswer rather than Missing.
    const QDBusMessage aliasReply = m_bus.call(alias, QDBus::Block, timeoutMs);
    if (aliasReply.type() != QDBusMessage::ReplyMessage || aliasReply.arguments().isEmpty())
        return Collection::NoAnswer;
    const QString path = objectPath(aliasReply.arguments().constFirst()).path();
    // ReadAlias returns "/" when no collection has the alias, and an empty path is treated the
    // same way.
    if (path.isEmpty() || path == QStringLiteral("/"))
        return Collection::Missing;

    QDBusMessage locked = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    locked << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage lockedReply = m_bus.call(locked, QDBus::Block, timeoutMs);
    if (lockedReply.type() != QDBusMessage::ReplyMessage || lockedReply.arguments().isEmpty())
        return Collection::NoAnswer;
    // Properties.Get wraps the value in a variant; a value that is not a bool converts to false
    // and so reads as Usable.
    const bool isLocked = lockedReply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    return isLocked ? Collection::Locked : Collection::Usable;
}

SecretServiceProbe::Items SecretServiceProbe::search(const QMap<QString, QString> &attributes, int timeoutMs) const
{
    // The attributes go out as a string-to-string D-Bus map, built entry by entry in the QMap's
    // key order.
    QDBusArgument map;
    map.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        map.beginMapEntry();
        map << it.key() << it.value();
        map.endMapEntry();
    }
    map.endMap();
    QDBusMessage message = serviceCall(QStringLiteral("SearchItems"));
    message << QVariant::fromValue(map);

    Items items;
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, timeoutMs);
    // SearchItems answers with two lists, unlocked first, then locked. A shorter reply leaves
    // answered false and both lists empty.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return items;
    items.answered = true;
    items.unlocked = objectPaths(reply.arguments().at(0));
    items.locked = objectPaths(reply.arguments().at(1));
    return items;
}

QList<QByteArray> SecretServiceProbe::secrets(const QList<QDBusObjectPath> &items, int timeoutMs) const
{
    QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
    // The "plain" algorithm takes an empty variant as its input and returns values unencrypted.
    // The second reply argument is the new session's path.
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage openReply = m_bus.call(open, QDBus::Block, timeoutMs);
    if (openReply.type() != QDBusMessage::ReplyMessage || openReply.arguments().size() < 2)
        return {};
    const QDBusObjectPath session = objectPath(openReply.arguments().at(1));

    QDBusMessage get = serviceCall(QStringLiteral("GetSecrets"));
    get << QVariant::fromValue(items) << QVariant::fromValue(session);
    const QDBusMessage reply = m_bus.call(get, QDBus::Block, timeoutMs);

    // Values follow the order of the reply's map, not the order of `items`. An item the service
    // leaves out adds nothing, so the list can be shorter than the request.
    QList<QByteArray> values;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
        reply.arguments().constFirst().canConvert<QDBusArgument>()) {
        // a{o(oayays)}: item -> (session, parameters, value, content type)
        const QDBusArgument map = reply.arguments().constFirst().value<QDBusArgument>();
        map.beginMap();
        while (!map.atEnd()) {
            QDBusObjectPath item, secretSession;
            QByteArray parameters, value;
            QString contentType;
            map.beginMapEntry();
            map >> item;
            map.beginStructure();
            map >> secretSession >> parameters >> value >> contentType;
            map.endStructure();
            map.endMapEntry();
            values << value;
        }
        map.endMap();
    }
    // Close is sent whatever GetSecrets returned, so the session is not left open on the service;
    // its reply is not looked at.
    const QDBusMessage close = QDBusMessage::createMethodCall(
        kService, session.path(), QStringLiteral("org.freedesktop.Secret.Session"), QStringLiteral("Close"));
    m_bus.call(close, QDBus::Block, timeoutMs);
    return values;
}

// The tests run in order: XDG_CURRENT_DESKTOP, then DESKTOP_SESSION, then the two session-id
// variables. For example, DESKTOP_SESSION "kde" with KDE_SESSION_VERSION "5" and no kwalletd5
// registered or activatable gives true.
bool SecretServiceProbe::keychainUsesSecretService(const QDBusConnection &bus)
{
    // QtKeychain prefers KWallet on KDE desktops and the Secret Service
    // (through libsecret) everywhere else; this follows its desktop test.
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    const QByteArray session = qgetenv("DESKTOP_SESSION");
    bool kde = false;
    if (desktop == "GNOME" || desktop == "Unity" || desktop == "XFCE")
        kde = false;
    else if (desktop == "KDE")
        kde = true;
    else if (session == "gnome" || session.contains("xfce") || session == "xubuntu")
        kde = false;
    else if (session == "kde" || session == "kde4")
        kde = true;
    else
        kde =
            qEnvironmentVariableIsEmpty("GNOME_DESKTOP_SESSION_ID") && !qEnvironmentVariableIsEmpty("KDE_FULL_SESSION");
    if (!kde)
        return true;
    // A KDE 4 session means KWallet, so the answer is false. Any version other than 4 or 5,
    // including an unset one, gives true.
    const QByteArray version = session == "kde4" ? QByteArray("4") : qgetenv("KDE_SESSION_VERSION");
    if (version == "4")
        return false;
    if (version != "5")
        return true;
    // Under KDE 5, kwalletd5 decides: if it is registered now or can be started on demand, items
    // go to KWallet. With no bus interface to ask, the answer is true.
    const QDBusConnectionInterface *busInterface = bus.interface();
    if (!busInterface)
        return true;
    const QString kwallet = QStringLiteral("org.kde.kwalletd5");
    return !busInterface->isServiceRegistered(kwallet).value() &&
           !busInterface->activatableServiceNames().value().contains(kwallet);
}
