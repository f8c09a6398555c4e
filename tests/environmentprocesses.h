#pragma once

// The processes that carry one entry in their environment ("HOME=/tmp/x"):
// whatever a program started with that environment left running, daemons
// that detached from it included (they inherit the environment, not the
// process group). Each as "pid name"; this process is left out.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <dirent.h>

#include <csignal>

inline QStringList processesWithEnvironment(const QByteArray &entry)
{
    QStringList found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *dir = ::readdir(proc)) {
        bool number = false;
        const qint64 pid = QByteArray(dir->d_name).toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid())
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(entry))
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QString();
        found << QStringLiteral("%1 %2").arg(pid).arg(name);
    }
    ::closedir(proc);
    return found;
}

// Ends what processesWithEnvironment() found.
inline void endProcesses(const QStringList &processes)
{
    for (const QString &process : processes)
        ::kill(pid_t(process.section(u' ', 0, 0).toLongLong()), SIGTERM);
}
