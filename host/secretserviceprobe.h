#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QString>

// Questions to the desktop's Secret Service (org.freedesktop.secrets) that
// QtKeychain does not answer: whether an item exists but is locked, whether
// there is an unlocked collection to store a new item in, and the values of
// several items that share the same attributes. None of them shows a prompt.
//
// Every call blocks its thread for at most `timeoutMs`; a service that does
// not answer in time counts as absent. Used on the keyring worker thread.
class SecretServiceProbe
{
public:
    explicit SecretServiceProbe(const QDBusConnection &bus) : m_bus(bus) {}

    enum class Collection { Usable, Missing, Locked, NoAnswer };
    // The collection that new items go to (the "default" alias).
    Collection defaultCollection(int timeoutMs) const;

    struct Items
    {
        bool answered = false;
        QList<QDBusObjectPath> unlocked;
        QList<QDBusObjectPath> locked;
    };
    Items search(const QMap<QString, QString> &attributes, int timeoutMs) const;

    // The stored values of unlocked items, read over a "plain" session (the
    // session bus is this user's own); empty when the service refuses.
    QList<QByteArray> secrets(const QList<QDBusObjectPath> &items, int timeoutMs) const;

    // Whether QtKeychain stores its items through the Secret Service here
    // rather than in KWallet: it follows the desktop, as QtKeychain 0.13 does.
    static bool keychainUsesSecretService(const QDBusConnection &bus);

private:
    QDBusConnection m_bus;
};
