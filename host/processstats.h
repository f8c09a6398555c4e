#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// The process figures the governor samples every tick, read from /proc (the
// Linux counterparts of a working set, private bytes, a handle count and a
// thread snapshot). A figure whose read fails is left empty.
struct ProcessStats
{
    std::optional<double> workingSetMB; // VmRSS: resident memory
    std::optional<double> privateMB;    // RssAnon + VmSwap: memory no other process shares
    std::optional<int> handles;         // open file descriptors
    std::optional<int> threads;
};

// procDir is the process's own /proc directory; other values are for tests.
// About 10 µs: one small read and one directory listing, no allocation beyond them.
ProcessStats readProcessStats(const QByteArray &procDir = QByteArrayLiteral("/proc/self"));

// The soft limit on open descriptors (RLIMIT_NOFILE), which the descriptor
// count runs into long before any fixed figure; nullopt when unlimited or
// unknown.
std::optional<qint64> openFileSoftLimit();
