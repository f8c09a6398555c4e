/*
 * Guards the process against fatal crashes. installCrashGuard reads the earlier crash times from
 * "crashes.log", keeps the newest ones in a fixed global array, prepares the display probe and
 * hands the fatal signal guard a setup whose decide callback is decideAfterCrash. When a crash
 * comes, that callback runs inside the signal handler, chooses between relaunching, a crash loop
 * and a lost display, and formats the list line with formatCrashLine. The array must be filled
 * before installation, because the handler only reads it.
 */
#include "app/crashguard.h"

#include "core/logcategories.h"
#include "host/displayprobe.h"
#include "host/fatalsignalguard.h"
#include "host/storedfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

// Far more than the lines of every crash the guard ever needs to count.
constexpr qint64 kMaxCrashListBytes = 1024 * 1024;

const char kRelaunched[] = "relaunched";
const char kCrashLoop[] = "crash-loop: not relaunched";
const char kNoDisplay[] = "display gone: not relaunched";

// Filled before the handler is installed, read only by it.
qint64 g_earlierCrashes[kRememberedCrashes];
// Never more than kRememberedCrashes, so the handler reads only filled slots.
int g_earlierCrashCount = 0;

// Runs inside the signal handler: the crash-loop and display rules and the
// list line, nothing else.
bool decideAfterCrash(qint64 nowMs, int signalNumber, char *line, int capacity, int *lineLength)
{
    CrashOutcome outcome = CrashOutcome::Relaunched;
    // The display is checked first, so a crash after the display is gone is recorded as NoDisplay
    // even when it would also be a crash loop.
    if (displayGone())
        outcome = CrashOutcome::NoDisplay;
    else if (recentCrashCount(g_earlierCrashes, g_earlierCrashCount, nowMs) >= kCrashLoopCount)
        outcome = CrashOutcome::CrashLoop;
    *lineLength = formatCrashLine(line, capacity, nowMs, quint32(signalNumber), outcome);
    return outcome == CrashOutcome::Relaunched;
}

} // namespace

int recentCrashCount(const qint64 *earlierMs, int count, qint64 nowMs) noexcept
{
    // Starts at one for the crash being handled. With a 300000 ms window, earlier times at
    // now-10000, now-200000 and now-400000 give 1+2 = 3, which reaches kCrashLoopCount; times
    // later than now are not counted.
    int recent = 1;
    for (int i = 0; i < count; ++i) {
        // Written as a comparison with now - window, so a wild time cannot overflow a subtraction.
        if (earlierMs[i] <= nowMs && earlierMs[i] > nowMs - kCrashWindowMs)
            ++recent;
    }
    return recent;
}

int formatCrashLine(char *out, int capacity, qint64 timeMs, quint32 code, CrashOutcome outcome) noexcept
{
    // The line is built here first; put drops characters past 160 bytes, which a sign, 19 digits,
    // the hex code and the longest outcome text never reach.
    char line[160];
    int n = 0;
    const auto put = [&](char c) {
        if (n < int(sizeof line))
            line[n++] = c;
    };

    char digits[24];
    int d = 0;
    const bool negative = timeMs < 0;
    // Digits come out lowest first. For a negative time the remainder is negative and is negated
    // per digit, so timeMs itself is never negated; -45 gives '5', then '4', and then "-45".
    do {
        const int digit = int(timeMs % 10);
        digits[d++] = char('0' + (negative ? -digit : digit));
        timeMs /= 10;
    } while (timeMs != 0);
    if (negative)
        put('-');
    while (d > 0)
        put(digits[--d]);

    put(' ');
    put('0');
    put('x');
    // Eight hex digits, top nibble first: signal 11 becomes "0000000B".
    for (int shift = 28; shift >= 0; shift -= 4)
        put("0123456789ABCDEF"[(code >> shift) & 0xf]);
    put(' ');
    const char *text = outcome == CrashOutcome::Relaunched  ? kRelaunched
                       : outcome == CrashOutcome::CrashLoop ? kCrashLoop
                                                            : kNoDisplay;
    for (const char *s = text; *s; ++s)
        put(*s);
    put('\n');

    if (capacity <= 0)
        return 0;
    // Truncated to leave room for the terminator; a capacity of 0 writes nothing at all.
    const int length = qMin(n, capacity - 1);
    for (int i = 0; i < length; ++i)
        out[i] = line[i];
    out[length] = '\0';
    return length;
}

QList<qint64> readCrashTimes(const QString &folder)
{
    QList<qint64> times;
    const QString path = QDir(folder).filePath(QStringLiteral("crashes.log"));
    // The read is bounded, so a huge or corrupt list cannot use unbounded memory.
    const StoredFile::Content list = StoredFile::read(path, kMaxCrashListBytes);
    if (list.outcome == StoredFile::Outcome::Missing)
        return times;
    // An unreadable list yields no times, so the guard runs as if no crash had happened before.
    if (!list.isRead()) {
        qCWarning(lcShell, "crash guard: cannot read %s (%s); it is left as it is",
                  qPrintable(QDir::toNativeSeparators(path)), qPrintable(list.why));
        return times;
    }
    for (const QByteArray &line : list.bytes.split('\n')) {
        bool ok = false;
        // Only the first space-separated field counts, so "123 0x0000000B relaunched" gives 123;
        // the empty piece after the final newline fails to parse and is skipped.
        const qint64 time = line.split(' ').constFirst().trimmed().toLongLong(&ok);
        if (ok)
            times.append(time);
    }
    return times;
}

bool installCrashGuard(const QString &folder, const QStringList &arguments)
{
    QDir().mkpath(folder);
    // Reports and the list tell where the program was; they are the user's alone.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QList<qint64> times = readCrashTimes(folder);
    // Keeps the newest entries in file order: with 70 lines, mid(6) keeps the last 64.
    const QList<qint64> kept = times.mid(qMax<qsizetype>(0, times.size() - kRememberedCrashes));
    g_earlierCrashCount = int(kept.size());
    for (int i = 0; i < g_earlierCrashCount; ++i)
        g_earlierCrashes[i] = kept[i];

    FatalSignalGuardSetup setup;
    // Paths and arguments are turned into bytes now, so the handler has nothing to convert.
    setup.dumpFolder = QFile::encodeName(QDir(folder).absolutePath());
    setup.reportPrefix = "crash-";
    setup.reportSuffix = ".dmp";
    setup.listFileName = "crashes.log";
    setup.executable = QFile::encodeName(QCoreApplication::applicationFilePath());
    for (const QString &argument : arguments)
        setup.arguments.append(argument.toLocal8Bit());
    setup.decide = decideAfterCrash;
    // Prepared before the handler is installed, because decideAfterCrash calls displayGone from
    // inside it.
    prepareDisplayProbe();
    return installFatalSignalGuard(setup);
}
