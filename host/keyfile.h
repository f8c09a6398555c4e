#pragma once

#include "host/datakey.h"

#include <QString>

#include <optional>

// The fallback home of the data-protection key when the desktop keyring is
// not usable: "data-protection.key" in the per-user configuration folder, so
// a copied data folder never carries its key along.
//
// The folder is kept at 0700 and the file at 0600, owned by this user; a key
// file that others could read, or that another user owns, is refused rather
// than used or replaced. An existing key is never replaced by a new one:
// every blob sealed under it would be lost.
class KeyFile
{
public:
    // ~/.config/<application name>/data-protection.key
    static QString path();
    static QString folder();

    // Creates the folder (0700) when missing and checks that it is this
    // user's and closed to others (a looser mode is tightened).
    static bool prepareFolder(QString *why);

    // The key when the file holds one that may be trusted; nothing otherwise
    // (missing included), with the reason in `why`.
    static std::optional<DataKey> load(QString *why);

    // As load, but a missing file is created first, exclusively: when another
    // process creates it at the same moment, both end up with the same key.
    static std::optional<DataKey> loadOrCreate(QString *why);
};
