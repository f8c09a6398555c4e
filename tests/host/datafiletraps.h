#pragma once

// Things that are not the files the application expects, planted where it
// keeps its data: a FIFO (opening it waits for a writer; reading it waits for
// bytes), a symbolic link to a file outside the data folder (a write through
// it lands there), a link to /dev/zero (endless bytes), a folder and 100 KB
// of random bytes. A test plants them, lets the code under test run, then
// asks whether each is still there as it was and whether anything outside
// the folder changed. Names of the traps are the table's row names.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace datafiletraps {

enum class Trap { Fifo, SymlinkOut, SymlinkToDevZero, Folder, RandomBytes };

inline QList<Trap> allTraps()
{
    return {Trap::Fifo, Trap::SymlinkOut, Trap::SymlinkToDevZero, Trap::Folder, Trap::RandomBytes};
}

inline QString trapName(Trap trap)
{
    switch (trap) {
    case Trap::Fifo:
        return QStringLiteral("FIFO");
    case Trap::SymlinkOut:
        return QStringLiteral("symlink out of the folder");
    case Trap::SymlinkToDevZero:
        return QStringLiteral("symlink to /dev/zero");
    case Trap::Folder:
        return QStringLiteral("folder");
    case Trap::RandomBytes:
        return QStringLiteral("100 KB of random bytes");
    }
    return {};
}

// The permission bits of what `path` names; -1 when nothing is there.
inline mode_t modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : mode_t(-1);
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Traps
{
public:
    Traps() { m_outside.setAutoRemove(true); }

    bool isValid() const { return m_outside.isValid(); }
    QString outsideFolder() const { return m_outside.path(); }

    // Plants `trap` at `path` (its folder is made); false when it could not.
    bool plant(const QString &path, Trap trap)
    {
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        Planted planted{path, trap, {}, {}};
        const QByteArray native = QFile::encodeName(path);
        bool ok = false;
        switch (trap) {
        case Trap::Fifo:
            ok = ::mkfifo(native.constData(), 0600) == 0;
            break;
        case Trap::SymlinkOut: {
            // The file a write through the link would change.
            planted.target = m_outside.filePath(QStringLiteral("outside-") + QFileInfo(path).fileName());
            QFile target(planted.target);
            ok = target.open(QIODevice::WriteOnly) && target.write("outside the data folder\n") > 0;
            target.close();
            ok = ok && QFile::link(planted.target, path);
            break;
        }
        case Trap::SymlinkToDevZero:
            planted.target = QStringLiteral("/dev/zero");
            ok = QFile::link(planted.target, path);
            break;
        case Trap::Folder:
            ok = QDir().mkdir(path);
            break;
        case Trap::RandomBytes: {
            planted.bytes.resize(100 * 1024);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(planted.bytes.data()),
                                                  planted.bytes.size() / 4);
            QFile file(path);
            ok = file.open(QIODevice::WriteOnly) && file.write(planted.bytes) == planted.bytes.size();
            break;
        }
        }
        m_planted << planted;
        snapshotOutside();
        return ok;
    }

    // Empty when every planted thing is still there as planted; else what is not.
    // Random bytes count as kept when a file of their folder starts with them
    // (appended to, or moved aside under another name).
    QString keptProblem() const
    {
        for (const Planted &planted : m_planted) {
            if (const QString problem = keptProblem(planted); !problem.isEmpty())
                return planted.path + QStringLiteral(": ") + problem;
        }
        return {};
    }

    // Empty when the files outside the folder are as they were; else which changed.
    QString outsideProblem() const
    {
        const QMap<QString, QByteArray> now = outsideFiles();
        if (now.keys() != m_outsideBefore.keys())
            return QStringLiteral("files outside the folder: %1, were %2")
                .arg(now.keys().join(u' '), m_outsideBefore.keys().join(u' '));
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (it.value() != m_outsideBefore.value(it.key()))
                return QStringLiteral("written outside the folder: ") + it.key();
        }
        return {};
    }

    QStringList fifos() const
    {
        QStringList paths;
        for (const Planted &planted : m_planted) {
            if (planted.trap == Trap::Fifo)
                paths << planted.path;
        }
        return paths;
    }

private:
    struct Planted
    {
        QString path;
        Trap trap;
        QByteArray bytes;
        QString target;
    };

    static QString keptProblem(const Planted &planted)
    {
        struct stat info = {};
        const bool there = ::lstat(QFile::encodeName(planted.path).constData(), &info) == 0;
        switch (planted.trap) {
        case Trap::Fifo:
            return there && S_ISFIFO(info.st_mode) ? QString() : QStringLiteral("the FIFO is gone");
        case Trap::SymlinkOut:
        case Trap::SymlinkToDevZero:
            return there && S_ISLNK(info.st_mode) && QFileInfo(planted.path).symLinkTarget() == planted.target
                       ? QString()
                       : QStringLiteral("the link is gone");
        case Trap::Folder:
            if (!there || !S_ISDIR(info.st_mode))
                return QStringLiteral("the folder is gone");
            return QDir(planted.path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                       ? QString()
                       : QStringLiteral("something was written into the folder");
        case Trap::RandomBytes: {
            QDirIterator it(QFileInfo(planted.path).absolutePath(), QDir::Files | QDir::Hidden);
            while (it.hasNext()) {
                if (readAll(it.next()).startsWith(planted.bytes))
                    return {};
            }
            return QStringLiteral("no file holds the random bytes any more");
        }
        }
        return {};
    }

    QMap<QString, QByteArray> outsideFiles() const
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(m_outside.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.insert(path, readAll(path));
        }
        return files;
    }

    void snapshotOutside() { m_outsideBefore = outsideFiles(); }

    QTemporaryDir m_outside;
    QList<Planted> m_planted;
    QMap<QString, QByteArray> m_outsideBefore;
};

// Runs `work` on this thread. When it is still running after `timeoutMs`
// (waiting on one of `fifos`), a helper opens those FIFOs from the other end
// until it returns, so that the test can fail instead of hanging; false then.
inline bool finishesWithoutWaiting(const std::function<void()> &work, const QStringList &fifos, int timeoutMs = 5000)
{
    std::atomic<bool> done{false};
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        QElapsedTimer clock;
        clock.start();
        while (!done.load()) {
            if (clock.elapsed() > timeoutMs) {
                released.store(true);
                // Both ends at once: a waiting reader gets a writer and a
                // waiting writer a reader; closing it ends a waiting read.
                for (const QString &fifo : fifos) {
                    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
                    if (fd >= 0) {
                        QThread::msleep(20);
                        ::close(fd);
                    }
                }
            }
            QThread::msleep(20);
        }
    });
    work();
    done.store(true);
    releaser.join();
    return !released.load();
}

} // namespace datafiletraps
