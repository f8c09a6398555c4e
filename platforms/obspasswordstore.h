#pragma once

#include <QString>

// The obs-websocket password on disk: "obs-websocket-password.dpapi" in the
// application-data folder, one blob of the data-protection layer holding the
// password's UTF-8 bytes. An older clear-text "obs-websocket-password.txt"
// beside it is taken over once and then deleted.
//
// Nothing here logs or registers the password: the server does both.
class ObsPasswordStore
{
public:
    static constexpr int kLength = 16;
    // A stored password shorter than this is replaced by a new one.
    static constexpr int kMinLength = 12;
    // Far above any password; a larger file is not ours and is not read whole.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;
    // The longest clear-text password taken over: a remote tool's settings
    // field, not a file's worth of bytes.
    static constexpr int kMaxClearTextLength = 256;

    static QString protectedFileName() { return QStringLiteral("obs-websocket-password.dpapi"); }
    static QString clearTextFileName() { return QStringLiteral("obs-websocket-password.txt"); }
    static QString description() { return QStringLiteral("ZodidiVtApp-ObsWebSocket"); }

    // The 56 characters a password is drawn from: no I, O, l, o, 0 or 1, so
    // that it can be read off the screen and typed without doubt.
    static QString alphabet();
    // kLength characters from the system's cryptographic random generator.
    static QString generate();

    struct Loaded
    {
        QString password; // trimmed; empty when none could be had
        // Why the protected file, which exists, does not open now (a locked
        // keyring, a missing key, damage). It is kept: no new password may
        // replace it unless the user asks for one.
        QString sealedUnopened;
        // Why the clear-text file was not taken over (it is kept as it is).
        QString clearTextRefused;
    };

    // The stored password: the protected file's when it opens; else, when
    // there is no protected file, the clear-text file's if it is a plausible
    // password (printable, at most kMaxClearTextLength characters), which is
    // then stored protected and deleted, but only once the protected file is
    // in place (a failed write keeps it, and its password is still used).
    static Loaded load(const QString &folder);

    // Why `text` (trimmed) cannot be a password someone typed; empty when it can.
    static QString implausibility(const QString &text);

    // Replaces the protected file whole (mode 0600) or leaves it as it was,
    // saying why in `why`. Anything but a regular file in its place (a
    // folder, a FIFO, a symbolic link) is left as it is: the password then
    // lasts for the run only.
    static bool save(const QString &folder, const QString &password, QString *why = nullptr);
};
