#include "core/privatefilewrite.h"

#include <QSaveFile>

#include <sys/stat.h>

bool writePrivateFileAtomically(const QString &path, const QByteArray &bytes, QString *why)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    // Written beside the old file and renamed over it only when every byte is
    // on disk.
    QSaveFile file(path);
    // Unbuffered: a short write (a full disk) shows in write()'s count. Through
    // the buffer, Qt 6.4 reports a partial flush as success and commits a cut
    // file (measured under a file-size limit).
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // The new file would otherwise follow the umask (0644 usually).
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0 || file.write(bytes) != bytes.size()) {
        // errorString() of a short write is empty: the disk took part of it.
        const QString text = file.errorString().isEmpty() || file.error() == QFileDevice::NoError
                                 ? QStringLiteral("the disk took only part of it (full?)")
                                 : file.errorString();
        file.cancelWriting();
        return fail(text);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}
