/*
 * Reads memory, thread and descriptor figures for one process from its /proc directory with plain
 * system calls, and the descriptor soft limit from getrlimit. readProcessStats reads the status
 * file once and picks three fields from it, then counts the fd folder. Each figure stays empty on
 * its own when its source cannot be read or parsed.
 */
#include "host/processstats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kKibPerMib = 1024.0;

// The whole of a small /proc file; empty when it cannot be read.
QByteArray readSmallFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray content;
    char buffer[4096];
    // Loops until read returns 0, retrying on EINTR; any other error drops what was read, so a
    // partial file is never parsed.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            content.clear();
        break;
    }
    ::close(fd);
    return content;
}

// The number after "Name:" in /proc/<pid>/status (kB for the memory lines).
std::optional<long long> statusField(const QByteArray &status, const char *name)
{
    const QByteArray key = QByteArray(name) + ':';
    qsizetype at = 0;
    // A key matches only at the start of a line, never the tail of a longer field name.
    if (!status.startsWith(key)) {
        at = status.indexOf('\n' + key);
        if (at < 0)
            return std::nullopt;
        ++at; // past the line break
    }
    const char *value = status.constData() + at + key.size();
    char *end = nullptr;
    errno = 0;
    // strtoll skips the whitespace after the colon; unparsable or negative values give nullopt.
    const long long number = std::strtoll(value, &end, 10);
    if (end == value || errno != 0 || number < 0)
        return std::nullopt;
    return number;
}

// Entries of the fd folder, not counting the descriptor the listing itself holds.
std::optional<int> countDescriptors(const QByteArray &folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return std::nullopt;
    // opendir holds a descriptor of its own that shows up in the listing, so its number, as text,
    // is skipped.
    const QByteArray own = QByteArray::number(::dirfd(dir));
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || own == name)
            continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

} // namespace

ProcessStats readProcessStats(const QByteArray &procDir)
{
    ProcessStats stats;
    const QByteArray status = readSmallFile(procDir + "/status");
    if (!status.isEmpty()) {
        // Values are in kB, so dividing by 1024 gives MiB: a VmRSS of 204800 kB gives 200.0.
        if (const auto rss = statusField(status, "VmRSS"))
            stats.workingSetMB = double(*rss) / kKibPerMib;
        // Kernels without swap support have no VmSwap line: nothing is swapped.
        if (const auto anon = statusField(status, "RssAnon"))
            stats.privateMB = double(*anon + statusField(status, "VmSwap").value_or(0)) / kKibPerMib;
        if (const auto threads = statusField(status, "Threads"))
            stats.threads = int(*threads);
    }
    // Counted even when the status file could not be read.
    stats.handles = countDescriptors(procDir + "/fd");
    return stats;
}

std::optional<qint64> openFileSoftLimit()
{
    rlimit limit{};
    // An unlimited soft limit gives nullopt, just like a failed call.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return qint64(limit.rlim_cur);
}
