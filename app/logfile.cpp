#include "app/logfile.h"

#include "app/logthrottle.h"
#include "core/logcategories.h"
#include "core/secrets.h"
#include "host/storedfile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstdio>

namespace {

// Lock order: this mutex, then the secret registry's (inside redactSecrets).
QMutex g_logMutex;
// Lives until the process ends, closed only to move it to its ".1" name: a
// message emitted during static destruction must still find a valid file.
QFile *g_logFile = nullptr;
QString g_logPath; // a file opened by its descriptor does not keep its name
qint64 g_logFileBytes = 0;
// What a flood leaves out; guarded by g_logMutex like the file, and made
// before either handler is installed. Never freed, like the file.
LogThrottle *g_throttle = nullptr;
QElapsedTimer g_clock;

QChar levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return u'D';
    case QtInfoMsg:
        return u'I';
    case QtWarningMsg:
        return u'W';
    case QtCriticalMsg:
        return u'E';
    default:
        return u'F';
    }
}

qint64 clockMs()
{
    if (!g_clock.isValid())
        g_clock.start();
    return g_clock.elapsed();
}

QString logPathIn(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("tavrelstream.log"));
}

// The log moves to its ".1" name, replacing an older one. Failures leave
// the file where it is. The line that says a folder was moved out of the
// way (see StoredFile::rotate); empty when none was.
QString rotate(const QString &path)
{
    QString aside;
    StoredFile::rotate(path, &aside);
    if (aside.isEmpty())
        return {};
    return QStringLiteral("A folder stood where the log's previous part goes (%1); it was moved to %2 so that the "
                          "log can start a new part")
        .arg(QDir::toNativeSeparators(path + QStringLiteral(".1")), QDir::toNativeSeparators(aside));
}

// A new log is created readable by its owner only: it may hold paths and
// ids. Only a regular file is appended to: a link in its place would carry
// the lines elsewhere, and a FIFO would hold every thread that logs.
bool openForAppending(QFile *file, const QString &path, QString *why = nullptr)
{
    const int fd = StoredFile::openForAppending(path, false, why);
    return fd >= 0 &&
           file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle);
}

void writeLine(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Called with g_logMutex held. A long run does not grow the log past
// kLogRotateBytes: it starts a new file as the start-up does.
void rotateWhileRunning()
{
    if (g_logFileBytes <= kLogRotateBytes)
        return;
    g_logFile->close();
    const QString folderMoved = rotate(g_logPath);
    g_logFileBytes = 0;
    if (openForAppending(g_logFile, g_logPath))
        g_logFileBytes = g_logFile->size(); // not 0 when the rename failed
    // Written as it stands: the handler that would take it holds the log's mutex.
    if (!folderMoved.isEmpty())
        writeLine(QtWarningMsg, QMessageLogContext(), folderMoved);
}

void writeLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = (formatLogLine(type, context, message) + u'\n').toUtf8();
    if (!g_logFile) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        return;
    }
    if (g_logFile->write(line) > 0)
        g_logFileBytes += line.size();
    g_logFile->flush(); // a line written before a crash must be on disk
    rotateWhileRunning();
}

void writeCounts(const QList<LogThrottle::Line> &due)
{
    const QMessageLogContext noLocation;
    for (const LogThrottle::Line &count : due)
        writeLine(count.type, noLocation, count.text);
}

// Called with g_logMutex held; g_logFile null means standard error.
void throttledWrite(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QList<LogThrottle::Line> due;
    const bool admitted = g_throttle->admit(type, message, clockMs(), &due);
    writeCounts(due);
    if (admitted)
        writeLine(type, context, message);
}

void stderrHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    throttledWrite(type, context, message);
}

} // namespace

QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString text = redactSecrets(message);
    const QString location =
        context.file ? QStringLiteral("%1:%2 ").arg(QString::fromUtf8(context.file)).arg(context.line) : QString();
    return QStringLiteral("%1 %2 %3%4")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")), QString(levelLetter(type)),
             location, text);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    if (!g_logFile)
        return;
    throttledWrite(type, context, message);
}

void flushLogCounts()
{
    QMutexLocker lock(&g_logMutex);
    if (g_throttle)
        writeCounts(g_throttle->takeDue(clockMs()));
}

bool openLogFileIn(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = logPathIn(folder);
    // What is no regular file of ours is left where it is, not moved aside.
    const QFileInfo info(path);
    const QString folderMoved =
        info.isFile() && !info.isSymLink() && info.size() > kLogRotateBytes ? rotate(path) : QString();

    {
        // A new log starts with every budget whole.
        QMutexLocker lock(&g_logMutex);
        if (g_throttle)
            *g_throttle = LogThrottle();
        else
            g_throttle = new LogThrottle;
    }
    auto *file = new QFile;
    QString why;
    if (!openForAppending(file, path, &why)) {
        delete file;
        {
            QMutexLocker lock(&g_logMutex);
            g_logFile = nullptr; // an earlier file object, if any, is leaked on purpose
        }
        qInstallMessageHandler(stderrHandler);
        if (!folderMoved.isEmpty())
            qCWarning(lcShell, "%s", qPrintable(folderMoved));
        qCWarning(lcShell, "Log file %s cannot be written (%s); it is left as it is and log lines go to standard error",
                  qPrintable(QDir::toNativeSeparators(path)), qPrintable(why));
        return false;
    }
    {
        QMutexLocker lock(&g_logMutex);
        g_logFile = file; // an earlier file object, if any, is leaked on purpose
        g_logPath = path;
        g_logFileBytes = file->size();
    }
    qInstallMessageHandler(logMessageHandler);
    if (!folderMoved.isEmpty())
        qCWarning(lcShell, "%s", qPrintable(folderMoved));
    return true;
}

void openLogFile()
{
    openLogFileIn(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}
