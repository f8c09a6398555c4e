#include "host/keyfile.h"

#include "core/privatefilewrite.h"
#include "host/privatefolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kFileName[] = "data-protection.key";

enum class ReadOutcome { Loaded, Missing, Refused };

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Every missing folder on the way is made 0700; the last one (ours) is
// tightened to 0700 when it is looser and refused when another user owns it.
bool ensureFolder(const QString &folder, QString *why)
{
    const PrivateFolder::State state = PrivateFolder::prepare(folder);
    if (state.exists && state.ownedByOther)
        *why = QStringLiteral("%1 belongs to another user").arg(folder);
    else if (!state.error.isEmpty())
        *why = state.error;
    else
        return true;
    return false;
}

ReadOutcome readKey(const QString &path, std::optional<DataKey> &key, QString *why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadOutcome::Missing;
        *why = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                              : QStringLiteral("cannot open %1: %2").arg(path, errnoText(errno));
        return ReadOutcome::Refused;
    }
    struct stat info
    {
    };
    QByteArray bytes;
    ReadOutcome outcome = ReadOutcome::Refused;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (info.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1 belongs to another user").arg(path);
    } else if ((info.st_mode & 0077) != 0) {
        *why = QStringLiteral("%1 can be read by other users (mode %2)").arg(path).arg(info.st_mode & 0777, 3, 8);
    } else if (info.st_size != DataKey::kSerializedBytes) {
        *why = QStringLiteral("%1 is damaged").arg(path);
    } else {
        bytes.resize(DataKey::kSerializedBytes);
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        key = done == bytes.size() ? DataKey::parse(bytes) : std::nullopt;
        if (key)
            outcome = ReadOutcome::Loaded;
        else
            *why = QStringLiteral("%1 is damaged").arg(path);
    }
    DataKey::wipe(bytes);
    ::close(fd);
    return outcome;
}

// Writes the key into a file that has no name yet, then gives it its name
// with link(), which never replaces an existing file: of two processes that
// create the key at once exactly one wins, and nobody sees half a key.
// Returns false with `why` set on failure; an existing file is not a failure
// (the caller reads the winner's key).
bool publishKey(const QString &folder, const QString &path, const DataKey &key, QString *why)
{
    QByteArray bytes = key.serialize();
    const QByteArray nativePath = QFile::encodeName(path);
    bool ok = false;
    int linkError = 0;

    // An unnamed file (O_TMPFILE) leaves nothing behind if we are killed.
    int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(fd);
        if (::fchmod(fd, 0600) == 0 && writeAllToDescriptor(fd, bytes) && ::fsync(fd) == 0) {
            ok = ::linkat(AT_FDCWD, procPath.constData(), AT_FDCWD, nativePath.constData(), AT_SYMLINK_FOLLOW) == 0;
            linkError = ok ? 0 : errno;
        }
        ::close(fd);
    }
    if (!ok && linkError != EEXIST) {
        // File systems without unnamed files: a named temporary, linked, then unlinked.
        QByteArray temp = nativePath + ".XXXXXX";
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            *why = QStringLiteral("cannot create a file in %1: %2").arg(folder, errnoText(errno));
            DataKey::wipe(bytes);
            return false;
        }
        if (::fchmod(fd, 0600) == 0 && writeAllToDescriptor(fd, bytes) && ::fsync(fd) == 0) {
            ok = ::link(temp.constData(), nativePath.constData()) == 0;
            linkError = ok ? 0 : errno;
        } else {
            linkError = errno;
        }
        ::close(fd);
        ::unlink(temp.constData());
    }
    DataKey::wipe(bytes);
    if (!ok && linkError != EEXIST) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, errnoText(linkError));
        return false;
    }
    // The new name must survive a power cut as well as the bytes do.
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

QString folderPath()
{
    if (!QCoreApplication::applicationName().isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/ZodidiVtApp");
}

} // namespace

QString KeyFile::path()
{
    return folderPath() + u'/' + QLatin1String(kFileName);
}

QString KeyFile::folder()
{
    return folderPath();
}

bool KeyFile::prepareFolder(QString *why)
{
    return ensureFolder(folderPath(), why);
}

std::optional<DataKey> KeyFile::load(QString *why)
{
    std::optional<DataKey> key;
    switch (readKey(path(), key, why)) {
    case ReadOutcome::Loaded:
        return key;
    case ReadOutcome::Missing:
        *why = QStringLiteral("%1 does not exist").arg(path());
        return std::nullopt;
    case ReadOutcome::Refused:
        break;
    }
    return std::nullopt;
}

std::optional<DataKey> KeyFile::loadOrCreate(QString *why)
{
    const QString folder = folderPath();
    const QString file = path();
    if (!ensureFolder(folder, why))
        return std::nullopt;
    std::optional<DataKey> key;
    const ReadOutcome first = readKey(file, key, why);
    if (first != ReadOutcome::Missing)
        return key;
    const std::optional<DataKey> fresh = DataKey::generate();
    if (!fresh) {
        *why = QStringLiteral("the random generator failed");
        return std::nullopt;
    }
    if (!publishKey(folder, file, *fresh, why))
        return std::nullopt;
    // Whoever won the race, the file now holds the key everyone uses.
    if (readKey(file, key, why) == ReadOutcome::Missing)
        *why = QStringLiteral("%1 vanished after it was written").arg(file);
    return key;
}
