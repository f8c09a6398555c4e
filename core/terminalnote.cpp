/*
 * Writes lines to standard output only while it is a terminal, and checks this on every call. One
 * static mutex serialises the writes, so lines from two threads never interleave.
 */
#include "core/terminalnote.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <unistd.h>

bool standardOutputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

bool printOnTerminal(const QString &line)
{
    if (!standardOutputIsTerminal())
        return false;
    // Whole lines, even from two threads at once.
    static QMutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker lock(&mutex);
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size());
    std::fflush(stdout);
    return written;
}
