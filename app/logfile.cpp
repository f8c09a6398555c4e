#include "app/logfile.h"

#include "core/secrets.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstdio>

namespace {

// Lock order: this mutex, then the secret registry's (inside redactSecrets).
QMutex g_logMutex;
// Lives until the process ends and is never closed: a message emitted during
// static destruction must still find a valid file.
QFile *g_logFile = nullptr;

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

void stderrHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = (formatLogLine(type, context, message) + u'\n').toUtf8();
    QMutexLocker lock(&g_logMutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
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
    const QByteArray line = (formatLogLine(type, context, message) + u'\n').toUtf8();
    g_logFile->write(line);
    g_logFile->flush(); // a line written before a crash must be on disk
}

bool openLogFileIn(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("tavrelstream.log"));
    const QFileInfo info(path);
    if (info.exists() && info.size() > kLogRotateBytes) {
        const QString previous = path + QStringLiteral(".1");
        QFile::remove(previous);
        QFile::rename(path, previous);
    }

    auto *file = new QFile(path);
    // A new log is created readable by its owner only: it may hold paths and ids.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        delete file;
        qInstallMessageHandler(stderrHandler);
        return false;
    }
    {
        QMutexLocker lock(&g_logMutex);
        g_logFile = file; // an earlier file object, if any, is leaked on purpose
    }
    qInstallMessageHandler(logMessageHandler);
    return true;
}

void openLogFile()
{
    openLogFileIn(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}
