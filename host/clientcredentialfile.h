#pragma once

#include <QString>

// OAuth client credentials that the user keeps in a file of their own. A
// program started from the desktop's application menu does not see the
// variables a terminal sets, so this file is how it learns the user's Twitch
// and Google application credentials: "client-credentials.conf" in the
// per-user configuration folder (~/.config/ZodidiVtApp/, beside the
// data-protection key's fallback file).
//
// One NAME=value a line, NAME being a credential's variable name
// (TWITCH_ZODIDIV_CLIENT_ID, ...), also accepted with the prefix "TAVREL_"
// as in the environment; white space around both is dropped and so is one
// pair of quotes around the value. Blank lines, lines starting with "#" and
// lines without "=" are skipped; of two lines for one name the later counts.
//
// The file holds secrets: it is read only when it is a regular file of at
// most kMaxFileBytes that belongs to this user and that no other user may
// read or write (mode 0600 or 0400), as ssh does with its keys.
class ClientCredentialFile
{
public:
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

    static QString path();

    // The value for `name`, or for "TAVREL_" + name when the file has no line
    // for `name` itself. Empty when the file is missing or names neither;
    // also empty when the file exists but may not be used, and then `why`
    // says why (otherwise `why` is cleared).
    static QString value(const QString &name, QString *why);
};
