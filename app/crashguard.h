#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The crash guard: after a fatal crash on any thread it leaves a report
// "crash-<ms>.dmp" and one line in "crashes.log" in the dump folder, and
// starts the program again with the same arguments unless it has crashed
// too often lately (see recentCrashCount) or its X display is gone (a copy
// would only die at once).

// Creates the folder, reads the crash list and installs the handler. The
// arguments are those of the new process, without the program path. Paths
// or arguments too long for the handler's fixed buffers leave the program
// unguarded: false.
bool installCrashGuard(const QString &folder, const QStringList &arguments);

// The leading times of the lines of "crashes.log" in the folder, in file
// order; lines that do not begin with a number are skipped.
QList<qint64> readCrashTimes(const QString &folder);

constexpr qint64 kCrashWindowMs = 300000;
constexpr int kCrashLoopCount = 3;
constexpr int kRememberedCrashes = 64;

// This crash plus the earlier ones at or before now and less than
// kCrashWindowMs before it. At kCrashLoopCount or more the program is not
// started again. Async-signal-safe.
int recentCrashCount(const qint64 *earlierMs, int count, qint64 nowMs) noexcept;

enum class CrashOutcome {
    Relaunched, // "relaunched"
    CrashLoop,  // "crash-loop: not relaunched"
    NoDisplay,  // "display gone: not relaunched"
};

// One crash-list line, "<time> 0x<code as 8 upper-case hex digits> <outcome>\n",
// written into `out` (terminated); returns its length without the terminator.
// Async-signal-safe.
int formatCrashLine(char *out, int capacity, qint64 timeMs, quint32 code, CrashOutcome outcome) noexcept;
