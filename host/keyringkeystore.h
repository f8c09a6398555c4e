#pragma once

#include "host/datakey.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The data-protection key in the desktop keyring, through QtKeychain: one
// entry, service "ZodidiVtApp" (the application's name) and key
// "data-protection". QtKeychain speaks the Secret Service (GNOME Keyring,
// KeePassXC...) through libsecret, or KWallet on KDE desktops. Its insecure
// plain-text fallback is off: the key file is our own fallback.
//
// Keyring jobs run on a worker thread of their own; the caller waits at most
// kTimeoutMs and a keyring that has not answered by then counts as
// unavailable. While a request that timed out is still unanswered, further
// requests fail at once instead of waiting again.
//
// Without a session bus that the session names (host/sessionbus.h) the
// keyring counts as unavailable at once: no bus is started for it.
//
// Nothing here shows a prompt: a locked item or collection is reported as
// unavailable. A new key is made only when the keyring answers that no such
// entry exists, in an unlocked collection: a failed lookup, a time-out or a
// locked item must never replace the key, which would cost every file
// sealed under it.
class KeyringKeyStore
{
public:
    static constexpr int kTimeoutMs = 3000;

    // The stored key with this id. When several entries exist (two first runs
    // on another keyring that raced), the one with this id is chosen.
    static std::optional<DataKey> keyWithId(const QByteArray &keyId, QString *why);

    // The stored key; a new one is made and stored first when the keyring
    // really holds none.
    static std::optional<DataKey> currentOrNewKey(QString *why);

    // "ZodidiVtApp": the service name of the entry.
    static QString serviceName();
    static QString entryKey() { return QStringLiteral("data-protection"); }
};
