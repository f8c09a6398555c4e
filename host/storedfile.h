#pragma once

#include <QByteArray>
#include <QString>

// The files the application keeps in its data folder, opened so that nothing
// but a regular file is ever read or appended to: a FIFO, a device or a
// folder in a file's place can neither block the process nor feed it without
// end, and a symbolic link is never followed, so no read or write leaves the
// folder. A refused entry is left as it is; `why` names what stood there,
// for the caller's one log line ("it is a FIFO, not a regular file").
//
// Whole files are replaced with writePrivateFileAtomically (core/), which
// holds to the same rules.
class StoredFile
{
public:
    enum class Outcome { Read, Missing, Refused, TooLarge, Failed };

    struct Content
    {
        Outcome outcome = Outcome::Failed;
        QByteArray bytes;     // Read: the whole file
        qint64 sizeBytes = 0; // Read and TooLarge: its size (TooLarge: at least the cap)
        QString why;          // Refused, TooLarge and Failed
        bool isRead() const { return outcome == Outcome::Read; }
    };

    // The whole file when it is a regular file of at most maxBytes, read
    // without following a link and without waiting.
    static Content read(const QString &path, qint64 maxBytes);

    // A descriptor of the regular file at `path`, open for appending (and
    // for reading, to look at what it ends with), created 0600 when missing
    // and emptied first when `truncate`; -1 with `why` when refused. The
    // caller owns it, for example through QFile::open(fd, mode,
    // QFileDevice::AutoCloseHandle).
    static int openForAppending(const QString &path, bool truncate, QString *why);

    // Moves the file at `path` to its ".1" name, the previous part of a log
    // that starts a new one, replacing what stands there: a file, a link or
    // a FIFO goes. A folder there can be replaced by no file and is not ours
    // to delete: it is moved aside whole first, to "<path>.1.moved-<time>",
    // named in `folderMovedTo` for the caller's log line (left empty when no
    // folder was moved). False when the file could not be moved; it stays.
    static bool rotate(const QString &path, QString *folderMovedTo);

    // "it is a FIFO, not a regular file" for an st_mode that is no regular file.
    static QString notRegularText(unsigned int statMode);
};
