#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Seals small secrets (sign-in tokens, pass phrases) for the current user, so
// that a file holding them is of no use to anyone else or on another machine.
//
// AES-256-GCM under one 256-bit key per user with a fresh random nonce for
// every blob. The key lives in the desktop keyring when that is usable (see
// KeyringKeyStore), else in a key file closed to other users (see KeyFile).
// A blob names the source and the id of its key, so it opens with exactly
// that key wherever the current one comes from.
//
// Blob: "TVDP", version 1, key source (1 keyring, 2 key file), key id (8),
// nonce (12), description length (2, big-endian) and the description in
// UTF-8, then the ciphertext and the 16-byte tag. Everything before the
// ciphertext is authenticated with it. The description is kept for people
// looking at a file and is never checked.
//
// Both calls may block the calling thread for up to three seconds while the
// keyring answers. They are thread-safe (one call at a time).
class DataProtection
{
public:
    enum class KeySource : quint8 { Keyring = 1, KeyFile = 2 };

    // The blob, or nothing when no key could be had (see the log).
    static std::optional<QByteArray> protect(const QByteArray &plaintext, const QString &description);

    // Why a blob did not open. A key that is not available now (a locked or
    // absent keyring, a missing key file) may be there later: a file holding
    // such a blob is kept and tried again, never replaced by a new secret.
    struct OpenFailure
    {
        bool keyUnavailable = false;
        QString why; // names no content, e.g. "the keyring is locked"
    };

    // The plaintext, or nothing when the blob is damaged, not ours, or its
    // key is not available here; `failure`, when given, says which.
    static std::optional<QByteArray> unprotect(const QByteArray &blob, OpenFailure *failure = nullptr);

    // The key source a blob names; nothing when it is no blob of ours.
    static std::optional<KeySource> sourceOf(const QByteArray &blob);
    static QString sourceName(KeySource source);

    static constexpr int kMaxDescriptionBytes = 1024;
    static constexpr int kMaxPlaintextBytes = 16 * 1024 * 1024;
};
