// The crash guard, end to end through crashguard_helper (a plain program: a
// QtTest binary installs crash handlers of its own), plus its pure rules.

#include "app/crashguard.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using TimeList = QList<qint64>;

// Registers CrashOutcome with the meta-type system, so a QTest data column can carry it through
// QFETCH in crashLineFormat.
Q_DECLARE_METATYPE(CrashOutcome)

class TestCrashGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void crashIsRecordedAndRelaunched_data();
    void crashIsRecordedAndRelaunched();
    void crashListDecidesRelaunch_data();
    void crashListDecidesRelaunch();
    void noRelaunchWithoutTheDisplay_data();
    void noRelaunchWithoutTheDisplay();
    void argumentsTooLongLeaveProgramUnguarded();
    void crashWindowRule_data();
    void crashWindowRule();
    void crashLineFormat_data();
    void crashLineFormat();
    void readCrashTimesSkipsBadLines_data();
    void readCrashTimesSkipsBadLines();
    void unusableCrashListIsNamed_data();
    void unusableCrashListIsNamed();

private:
    // What one helper run left behind, gathered after the process has exited; the fields keep
    // their defaults when the helper did not finish in time.
    struct Crash
    {
        QProcess::ExitStatus exitStatus = QProcess::NormalExit;
        int exitCode = 0;
        // Non-empty lines of crashes.log, one per recorded crash, shaped like "<ms since epoch>
        // 0x<eight hex digits> <outcome>".
        QStringList listLines;
        QStringList reports;
        // One parsed JSON array per non-empty line of runs.log. The tests compare each one with
        // the folder plus the arguments, so a second entry means a relaunched copy started.
        QList<QJsonArray> runs;
        // Copies reaped after the helper exited, or -1 when one was still running after 20
        // seconds.
        int relaunched = 0;
        // The helper's standard error, where unusableCrashListIsNamed looks for the guard's
        // message.
        QByteArray standardError;
    };
    Crash runHelper(const QString &folder, const QStringList &args, const QProcessEnvironment &env = {});

    // Absolute path of crashguard_helper, which sits in the test binary's own folder; set in
    // initTestCase.
    QString m_helper;
};

namespace {

// Arguments that a command line would need to quote; they must come back unchanged.
const QStringList kAwkwardArguments{QStringLiteral("with blank"), QString(), QStringLiteral("quo\"te"),
                                    QStringLiteral("plain")};

// Gives an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// We are the relaunched copy's subreaper: when the crashed helper is gone,
// any copy it started is our child. Reaps them all; -1 when one hangs.
int reapRelaunchedCopies()
{
    int reaped = 0;
    const bool allGone = QTest::qWaitFor(
        [&reaped] {
            int status = 0;
            pid_t pid = 0;
            // With WNOHANG, waitpid collects every child that has already exited without blocking.
            // It returns 0 while some child is still running, and -1 with ECHILD once no child
            // remains.
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
                ++reaped;
            // Done only when no child at all is left. A 0 from waitpid means one is still alive,
            // and qWaitFor polls again.
            return pid < 0 && errno == ECHILD;
        },
        20000);
    // For example, one relaunched copy that has exited gives 1. A copy still alive after 20
    // seconds gives -1, which matches no expected count.
    return allGone ? reaped : -1;
}

QString listLine(qint64 timeMs)
{
    // Builds a line in the format the guard writes, with code 0x0000000B (11, as
    // crashLineFormat_data shows for a segmentation fault) and the outcome "relaunched".
    return QStringLiteral("%1 0x0000000B relaunched").arg(timeMs);
}

} // namespace

void TestCrashGuard::initTestCase()
{
    m_helper = QCoreApplication::applicationDirPath() + QStringLiteral("/crashguard_helper");
    QVERIFY2(QFileInfo(m_helper).isExecutable(), qPrintable(m_helper));
    // Makes this test process the subreaper for its descendants, so a copy started by a crashed
    // helper is re-parented here and waitpid can count it; prctl returns 0 on success.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

TestCrashGuard::Crash TestCrashGuard::runHelper(const QString &folder, const QStringList &args,
                                                const QProcessEnvironment &env)
{
    Crash crash;
    QProcess helper;
    if (!env.isEmpty())
        helper.setProcessEnvironment(env);
    // Standard output goes straight through to the test's output, while standard error stays
    // captured for the checks and is echoed by hand below.
    helper.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    helper.start(m_helper, QStringList{folder} + args);
    // A helper still running after 30 seconds is killed and a default Crash is returned. Its
    // NormalExit status makes every crash test fail instead of hang.
    if (!helper.waitForFinished(30000)) {
        helper.kill();
        helper.waitForFinished();
        return crash;
    }
    crash.standardError = helper.readAllStandardError();
    // Echoes the captured standard error so it still shows in the test log.
    std::fwrite(crash.standardError.constData(), 1, size_t(crash.standardError.size()), stderr);
    crash.exitStatus = helper.exitStatus();
    crash.exitCode = helper.exitCode();
    // Reaped only after the helper is gone, because its copies become children of this process
    // only once their parent has exited.
    crash.relaunched = reapRelaunchedCopies();

    // A FIFO there would hold this read.
    const QFileInfo listFile(QDir(folder).filePath(QStringLiteral("crashes.log")));
    // Only a regular file that is not a symlink is read, so in unusableCrashListIsNamed the link
    // and folder cases read as an empty list.
    const QString list =
        listFile.isFile() && !listFile.isSymLink() ? QString::fromUtf8(readAll(listFile.filePath())) : QString();
    // SkipEmptyParts drops the empty piece that follows the final newline.
    crash.listLines = list.split(u'\n', Qt::SkipEmptyParts);
    crash.reports = QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    const QList<QByteArray> runLines = readAll(QDir(folder).filePath(QStringLiteral("runs.log"))).split('\n');
    for (const QByteArray &line : runLines) {
        // Skips blank pieces such as the one after a trailing newline, which would otherwise add
        // an empty array as a phantom run.
        if (!line.isEmpty())
            crash.runs.append(QJsonDocument::fromJson(line).array());
    }
    return crash;
}

void TestCrashGuard::crashIsRecordedAndRelaunched_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signalNumber");
    // Each row gives a helper mode and the signal number the process must still die of.
    QTest::addRow("fault on the main thread") << QStringLiteral("segv-main") << SIGSEGV;
    QTest::addRow("fault on a worker thread") << QStringLiteral("segv-worker") << SIGSEGV;
    QTest::addRow("fatal Qt message on a worker") << QStringLiteral("abort-worker") << SIGABRT;
    QTest::addRow("stack overflow on the main thread") << QStringLiteral("overflow-main") << SIGSEGV;
    QTest::addRow("two threads fault at once") << QStringLiteral("two-threads") << SIGSEGV;
}

void TestCrashGuard::crashIsRecordedAndRelaunched()
{
    QFETCH(QString, mode);
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("crashes"));

    // The awkward arguments follow the mode, so the relaunch check shows that empty, blank-holding
    // and quote-holding arguments survive.
    const QStringList args = QStringList{mode} + kAwkwardArguments;
    const Crash crash = runHelper(folder, args);

    // The process still dies of its signal, as it would have unguarded.
    QCOMPARE(crash.exitStatus, QProcess::CrashExit);
    // For a CrashExit, QProcess reports the terminating signal's number as the exit code.
    QCOMPARE(crash.exitCode, signalNumber);

    QCOMPARE(crash.listLines.size(), 1);
    static const QRegularExpression linePattern(QStringLiteral("^(\\d+) 0x([0-9A-F]{8}) relaunched$"));
    const QRegularExpressionMatch match = linePattern.match(crash.listLines.first());
    QVERIFY2(match.hasMatch(), qPrintable(crash.listLines.first()));
    // The code field is the signal number in hex. For example, SIGSEGV (11) reads 0000000B, and
    // toUInt with base 16 gives back 11.
    QCOMPARE(match.captured(2).toUInt(nullptr, 16), uint(signalNumber));
    const qint64 timeMs = match.captured(1).toLongLong();
    // The recorded time must lie within a minute of now, in milliseconds since the epoch.
    QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - timeMs) < 60000);

    // The report is named after the same millisecond time as its list line, which ties the two
    // together.
    QCOMPARE(crash.reports, QStringList{QStringLiteral("crash-%1.dmp").arg(timeMs)});
    const QString reportPath = QDir(folder).filePath(crash.reports.first());
    const QByteArray report = readAll(reportPath);
    QVERIFY(report.contains(QStringLiteral("signal: %1 ").arg(signalNumber).toLatin1()));
    QVERIFY(report.contains("\nbacktrace:\n"));
    QVERIFY(report.contains("\nmemory map:\n"));
    QVERIFY(report.contains("crashguard_helper")); // the map names the mapped program
    QVERIFY(!report.contains("HelperSecretMustNotLeak"));
    // Read and write for the owner only. Qt reports the owner bits for the current user's own file
    // both as Owner and as User flags, hence all four.
    const auto userOnly =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
    QCOMPARE(QFileInfo(reportPath).permissions(), userOnly);
    QCOMPARE(QFileInfo(QDir(folder).filePath(QStringLiteral("crashes.log"))).permissions(), userOnly);

    // Exactly one copy was started, with the arguments exactly as given.
    QCOMPARE(crash.relaunched, 1);
    // Two runs.log lines, from the original start and from the copy. They are compared as whole
    // JSON arrays, so any argument that changed on the way would show.
    QCOMPARE(crash.runs.size(), 2);
    QCOMPARE(crash.runs.at(1), crash.runs.at(0));
    QCOMPARE(crash.runs.at(1), QJsonArray::fromStringList(QStringList{folder} + args));
}

void TestCrashGuard::crashListDecidesRelaunch_data()
{
    // Earlier lines of the list, as offsets from now in ms; a null entry is a line of junk.
    QTest::addColumn<QList<qint64>>("earlierOffsetsMs");
    QTest::addColumn<QString>("outcome");
    // The smallest qint64 marks a junk line; the test writes "no time here" in its place.
    const qint64 junk = std::numeric_limits<qint64>::min();
    // A million seconds (about eleven and a half days) back, far outside the 300000 ms window that
    // crashWindowRule pins down.
    const qint64 longAgo = -1000000000;
    // Two earlier crashes inside the window plus the new one make three recent crashes and so a
    // loop. With one earlier crash the count is two, and the guard still relaunches.
    QTest::addRow("two recent crashes: a loop") << TimeList{-1000, -10} << QStringLiteral("crash-loop: not relaunched");
    QTest::addRow("one recent crash") << TimeList{-1000} << QStringLiteral("relaunched");
    QTest::addRow("old crashes only") << TimeList{longAgo, longAgo, longAgo} << QStringLiteral("relaunched");
    QTest::addRow("junk lines do not hide a loop")
        << TimeList{junk, -1000, junk, -10} << QStringLiteral("crash-loop: not relaunched");
    // Thirty-six recent lines followed by sixty-four old ones. If only the last 64 are read, they
    // are all old, the count is just the new crash, and the guard relaunches; counting all 100
    // would see a loop.
    TimeList hundred(36, -1000);
    hundred += TimeList(64, longAgo);
    QTest::addRow("only the last 64 lines count") << hundred << QStringLiteral("relaunched");
}

void TestCrashGuard::crashListDecidesRelaunch()
{
    QFETCH(QList<qint64>, earlierOffsetsMs);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("crashes"));
    // The folder must exist before the list is written, because the helper reads the list at its
    // start.
    QVERIFY(QDir().mkpath(folder));
    QFile list(QDir(folder).filePath(QStringLiteral("crashes.log")));
    QVERIFY(list.open(QIODevice::WriteOnly));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const qint64 offset : earlierOffsetsMs)
        list.write(
            (offset == std::numeric_limits<qint64>::min() ? QStringLiteral("no time here") : listLine(now + offset))
                .toUtf8() +
            '\n');
    list.close();

    const Crash crash = runHelper(folder, {QStringLiteral("segv-main")});
    QCOMPARE(crash.exitStatus, QProcess::CrashExit);
    // The guard appends exactly one line and keeps every earlier one, junk included.
    QCOMPARE(crash.listLines.size(), earlierOffsetsMs.size() + 1);
    // The outcome text is the line's suffix after the code.
    QVERIFY2(crash.listLines.last().endsWith(u' ' + outcome), qPrintable(crash.listLines.last()));
    QCOMPARE(crash.reports.size(), 1);
    const bool relaunched = outcome == u"relaunched";
    QCOMPARE(crash.relaunched, relaunched ? 1 : 0);
    // Without a relaunch, runs.log holds only the original start.
    QCOMPARE(crash.runs.size(), relaunched ? 2 : 1);
}

void TestCrashGuard::noRelaunchWithoutTheDisplay_data()
{
    // DISPLAY for the helper: "gone" names a display nobody serves.
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("outcome");
    QTest::addRow("display gone") << "gone" << QStringLiteral("display gone: not relaunched");
    QTest::addRow("display gone, screen number") << "gone.0" << QStringLiteral("display gone: not relaunched");
    QTest::addRow("no display named") << QString() << QStringLiteral("relaunched");
    // A display with a host part is not probed, so the guard relaunches as if the display were
    // there.
    QTest::addRow("remote display: not asked") << "192.0.2.1:7" << QStringLiteral("relaunched");
    QTest::addRow("the test display") << qEnvironmentVariable("DISPLAY") << QStringLiteral("relaunched");
}

void TestCrashGuard::noRelaunchWithoutTheDisplay()
{
    QFETCH(QString, display);
    QFETCH(QString, outcome);
    // Without DISPLAY in the test's environment, this row would repeat the no-display row, so it
    // fails with a hint instead.
    if (QTest::currentDataTag() == QByteArrayLiteral("the test display"))
        QVERIFY2(!display.isEmpty(), "needs the test display (run through scripts/test.sh)");
    // A display number with no server behind it, on either kind of socket.
    int unused = 900;
    // Starts at 900 and takes the first number with no X socket file. For example, if X900 exists
    // and X901 does not, "gone" becomes ":901" and "gone.0" becomes ":901.0".
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused)))
        ++unused;
    display.replace(QStringLiteral("gone"), QStringLiteral(":%1").arg(unused));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("crashes"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An empty value removes the variable, so the helper sees no DISPLAY at all rather than an
    // empty one.
    if (display.isEmpty())
        env.remove(QStringLiteral("DISPLAY"));
    else
        env.insert(QStringLiteral("DISPLAY"), display);
    const Crash crash = runHelper(folder, {QStringLiteral("segv-main")}, env);
    QCOMPARE(crash.exitStatus, QProcess::CrashExit);
    QCOMPARE(crash.listLines.size(), 1);
    QVERIFY2(crash.listLines.first().endsWith(u' ' + outcome), qPrintable(crash.listLines.first()));
    const bool relaunched = outcome == u"relaunched";
    QCOMPARE(crash.relaunched, relaunched ? 1 : 0);
    QCOMPARE(crash.runs.size(), relaunched ? 2 : 1);
}

void TestCrashGuard::argumentsTooLongLeaveProgramUnguarded()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("crashes"));
    // A 9000-character argument leaves the program unguarded: the helper still dies of SIGSEGV,
    // but no list line, no report and no copy appear.
    const Crash crash = runHelper(folder, {QStringLiteral("segv-main"), QString(9000, u'x')});
    QCOMPARE(crash.exitStatus, QProcess::CrashExit);
    QCOMPARE(crash.exitCode, SIGSEGV);
    QVERIFY(crash.listLines.isEmpty());
    QVERIFY(crash.reports.isEmpty());
    QCOMPARE(crash.relaunched, 0);
}

void TestCrashGuard::crashWindowRule_data()
{
    // The window is 300000 ms, and a time counts when it lies after now minus 300000 and not after
    // now. The new crash itself adds one in every row. In "mixed", the times 400000 ms back and
    // 5000 ms ahead are out, while 200000 ms and 10 ms back are in, giving 3.
    QTest::addColumn<QList<qint64>>("earlierMs");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<int>("recent");
    const qint64 now = 1700000000000;
    QTest::addRow("no earlier crash") << TimeList{} << now << 1;
    QTest::addRow("just inside the window and just now") << TimeList{now - 299999, now - 1} << now << 3;
    QTest::addRow("exactly the window ago does not count") << TimeList{now - 300000} << now << 1;
    QTest::addRow("a time after now does not count") << TimeList{now + 1} << now << 1;
    QTest::addRow("the same millisecond counts") << TimeList{now} << now << 2;
    // Subtracting this value from now would overflow, and the row requires that it simply not be
    // counted.
    QTest::addRow("a wild negative time does not count") << TimeList{std::numeric_limits<qint64>::min()} << now << 1;
    QTest::addRow("mixed") << TimeList{now - 400000, now - 200000, now + 5000, now - 10} << now << 3;
}

void TestCrashGuard::crashWindowRule()
{
    QFETCH(QList<qint64>, earlierMs);
    QFETCH(qint64, nowMs);
    QFETCH(int, recent);
    // The earlier times are handed over as a plain pointer and count, with no container.
    QCOMPARE(recentCrashCount(earlierMs.constData(), int(earlierMs.size()), nowMs), recent);
}

void TestCrashGuard::crashLineFormat_data()
{
    // Each line reads "<decimal ms> 0x<eight uppercase hex digits> <outcome text>" plus a newline.
    // For example, code 6 prints as 0x00000006, and 0xC0000005 fills all eight digits.
    QTest::addColumn<qint64>("timeMs");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<CrashOutcome>("outcome");
    QTest::addColumn<QByteArray>("line");
    QTest::addRow("segmentation fault") << qint64(1700000000123) << quint32(11) << CrashOutcome::Relaunched
                                        << QByteArray("1700000000123 0x0000000B relaunched\n");
    QTest::addRow("crash loop") << qint64(5) << quint32(6) << CrashOutcome::CrashLoop
                                << QByteArray("5 0x00000006 crash-loop: not relaunched\n");
    QTest::addRow("display gone") << qint64(7) << quint32(11) << CrashOutcome::NoDisplay
                                  << QByteArray("7 0x0000000B display gone: not relaunched\n");
    QTest::addRow("all code digits") << qint64(0) << quint32(0xC0000005) << CrashOutcome::Relaunched
                                     << QByteArray("0 0xC0000005 relaunched\n");
    // The most negative time prints all twenty characters including its sign, so formatting the
    // extreme must not overflow.
    QTest::addRow("most negative time") << std::numeric_limits<qint64>::min() << quint32(4) << CrashOutcome::Relaunched
                                        << QByteArray("-9223372036854775808 0x00000004 relaunched\n");
}

void TestCrashGuard::crashLineFormat()
{
    QFETCH(qint64, timeMs);
    QFETCH(quint32, code);
    QFETCH(CrashOutcome, outcome);
    QFETCH(QByteArray, line);
    char buffer[160];
    const int length = formatCrashLine(buffer, sizeof buffer, timeMs, code, outcome);
    QCOMPARE(QByteArray(buffer, length), line);
    // The buffer is NUL-terminated, and the returned length counts the characters before the
    // terminator.
    QCOMPARE(int(qstrlen(buffer)), length);

    // A short buffer is cut, never overrun.
    char small[8];
    // With 8 bytes, seven characters and the terminating NUL fit. The result is the first seven
    // characters of the full line, for example "1700000" for the first row.
    QCOMPARE(formatCrashLine(small, sizeof small, timeMs, code, outcome), 7);
    QCOMPARE(QByteArray(small), line.left(7));
}

void TestCrashGuard::readCrashTimesSkipsBadLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<qint64>>("times");
    QTest::addRow("empty file") << QByteArray() << TimeList{};
    QTest::addRow("well-formed lines") << QByteArray("100 0x0000000B relaunched\n200 0x00000006 crash-loop: "
                                                     "not relaunched\n")
                                       << TimeList{100, 200};
    // A time comes only from a line that starts with a decimal number, which may be negative.
    // Lines starting with spaces, with letters glued to the digits, or with a number too large for
    // qint64 yield nothing, while a last line without a newline still counts.
    QTest::addRow("junk, blank and odd lines")
        << QByteArray("junk\n\n100 x\n  300 leading blanks\n12abc x\n-5 x\n99999999999999999999 x\n\t400 tab\n"
                      "500")
        << TimeList{100, -5, 400, 500};
    // A carriage return ending the number, or right after it, does not spoil the line.
    QTest::addRow("carriage returns") << QByteArray("100 x\r\n200\r\n") << TimeList{100, 200};
    // An explicit size is passed because the literal holds a NUL byte.
    QTest::addRow("binary garbage") << QByteArray("\xff\xfe\x00\x01 7\n8 ok\n", 14) << TimeList{8};
}

void TestCrashGuard::readCrashTimesSkipsBadLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<qint64>, times);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(readCrashTimes(dir.path()), TimeList{}); // no list yet
    QFile list(dir.filePath(QStringLiteral("crashes.log")));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write(content);
    list.close();
    QCOMPARE(readCrashTimes(dir.path()), times);
}

// Something other than a file where the list belongs is left as it is,
// waited on by nothing, and named: at the start that reads the list, in the
// log, and at a crash that cannot be listed, on standard error with the line
// it would have had.
void TestCrashGuard::unusableCrashListIsNamed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("FIFO") << "FIFO";
    QTest::addRow("link out of the folder") << "link";
    QTest::addRow("folder") << "folder";
}

void TestCrashGuard::unusableCrashListIsNamed()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("crashes"));
    const QString list = QDir(folder).filePath(QStringLiteral("crashes.log"));
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    QVERIFY(QDir().mkpath(folder));
    if (kind == u"FIFO") {
        QCOMPARE(::mkfifo(QFile::encodeName(list).constData(), 0600), 0);
    } else if (kind == u"link") {
        QFile target(outside);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("100 0x0000000B relaunched\n");
        target.close();
        // A symlink inside the folder pointing to a file outside it that holds one valid line.
        // Following the link would yield the time 100, yet the expected result is empty.
        QVERIFY(QFile::link(outside, list));
    } else {
        QVERIFY(QDir().mkpath(list));
    }

    // readCrashTimes must warn with this text, naming the path. ignoreMessage also fails the test
    // if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^crash guard: cannot read %1 \\(it is .*; it is "
                                                           "left as it is$")
                                                .arg(QRegularExpression::escape(list))));
    QCOMPARE(readCrashTimes(folder), TimeList{});

    const Crash crash = runHelper(folder, {QStringLiteral("segv-main")});
    QCOMPARE(crash.exitStatus, QProcess::CrashExit);
    // The relaunch still happens even though the crash could not be written to the list.
    QCOMPARE(crash.relaunched, 1);
    QCOMPARE(crash.reports.size(), 1);
    static const QRegularExpression told(QStringLiteral("crash guard: cannot append to (.*) \\(not a regular file\\); "
                                                        "the crash: \\d+ 0x0000000B relaunched\n"));
    // The whole message must appear in standard error, with the line the list would have received.
    const QRegularExpressionMatch match = told.match(QString::fromUtf8(crash.standardError));
    QVERIFY2(match.hasMatch(), crash.standardError.constData());
    QCOMPARE(match.captured(1), list);
    // Kept as it was.
    const QFileInfo after(list);
    // Each planted thing must still be what it was: the FIFO is neither a file, a folder nor a
    // link, the link is still a link, and the folder is still a folder.
    QCOMPARE(kind == u"FIFO", after.exists() && !after.isSymLink() && !after.isFile() && !after.isDir());
    QCOMPARE(kind == u"link", after.isSymLink());
    QCOMPARE(kind == u"folder", after.isDir() && !after.isSymLink());
    // The target's text is unchanged, so nothing was appended through the link.
    if (kind == u"link")
        QCOMPARE(readAll(outside), QByteArray("100 0x0000000B relaunched\n"));
}

// Only a QCoreApplication is created, which is all initTestCase needs to find the helper through
// applicationDirPath.
QTEST_GUILESS_MAIN(TestCrashGuard)
#include "tst_crashguard.moc"
