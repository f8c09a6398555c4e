#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` whole with `bytes`, readable and writable by
// its owner only (mode 0600, whatever the umask), or leaves the previous file
// as it was. True when the new file is in place. The folder must exist. On
// failure `why`, when given, says what the system refused (for a status text
// or a log line; it names no content).
//
// For what the application keeps on disk and the user would miss (sealed
// tokens, passwords, learned preferences): a reader never sees half a file,
// and a full disk or a killed process keeps the previous contents.
bool writePrivateFileAtomically(const QString &path, const QByteArray &bytes, QString *why = nullptr);
