// The log file: line format, redaction, rotation, concurrency and fallback.
#include "app/logfile.h"
#include "app/logthrottle.h"
#include "core/secrets.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {
// The time stamp "hh:mm:ss.zzz" is 12 characters and is followed by one space, so every mid(13) in
// these tests starts at the level letter.
const QRegularExpression kLinePattern(QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d{3} [DIWEF] )"));

// Returns an empty list when the file cannot be opened, so a missing log shows up as a wrong line
// count rather than a crash.
QStringList readLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the empty piece after the final newline, so the list size equals the
    // number of written lines; a message holding its own newline would count as two.
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Letters only, different for every n: lines that differ only in digits
// are one repeated line to the log, and it limits those.
QString letters(int n)
{
    // Base-26 digits, least significant first: 0 gives "a", 26 gives "ab" (0 then 1), 27 gives
    // "bb".
    QString text;
    do {
        text += QChar(u'a' + n % 26);
        n /= 26;
    } while (n > 0);
    return text;
}

void writeBytes(const QString &path, qint64 size, char fill)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.write(QByteArray(size, fill)) == size);
}
} // namespace

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void lineFormat_data();
    void lineFormat();
    void ownMessagesCarryNoLocation();
    void linesAreRedacted();
    void newFileIsOwnerOnly();
    void rotationAtTheBoundary_data();
    void rotationAtTheBoundary();
    void wholeLinesFromSeveralThreads();
    void repeatedLinesAreLimited();
    void rotatesWhileRunning();
    void folderInThePreviousPlaceIsMovedAside_data();
    void folderInThePreviousPlaceIsMovedAside();
    void unopenableLogStillRedactsToStandardError();

private:
    // openLogFileIn is given the folder and the tests expect it to write this name inside it, with
    // ".1" beside it for the previous part.
    QString logPath() const { return m_dir->filePath(QStringLiteral("tavrelstream.log")); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLogFile::init()
{
    // Runs before every test, so each one opens the log in an empty folder; replacing the pointer
    // destroys the previous QTemporaryDir, which removes its folder.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestLogFile::cleanupTestCase()
{
    // After openLogFileIn, Qt's own messages land in the log (see ownMessagesCarryNoLocation);
    // nullptr puts Qt's default handler back once the tests are done.
    qInstallMessageHandler(nullptr);
}

void TestLogFile::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expectedTail"); // everything after the time stamp

    QTest::addRow("debug") << int(QtDebugMsg) << QByteArray() << 0 << "hello"
                           << "D hello";
    QTest::addRow("info") << int(QtInfoMsg) << QByteArray() << 0 << "hello"
                          << "I hello";
    QTest::addRow("warning") << int(QtWarningMsg) << QByteArray() << 0 << "hello"
                             << "W hello";
    QTest::addRow("critical") << int(QtCriticalMsg) << QByteArray() << 0 << "hello"
                              << "E hello";
    QTest::addRow("fatal") << int(QtFatalMsg) << QByteArray() << 0 << "hello"
                           << "F hello";
    // A context with a file puts "file:line " between the level letter and the text.
    QTest::addRow("QML location") << int(QtWarningMsg) << QByteArray("qrc:/qt/qml/Tavrel/App/Main.qml") << 42 << "oops"
                                  << "W qrc:/qt/qml/Tavrel/App/Main.qml:42 oops";
    // A newline inside the text is written as is, neither escaped nor split into two lines.
    QTest::addRow("multi-line stays as is") << int(QtInfoMsg) << QByteArray() << 0 << "a\nb"
                                            << "I a\nb";
}

void TestLogFile::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, text);
    QFETCH(QString, expectedTail);
    QVERIFY(openLogFileIn(m_dir->path()));
    // An empty file column becomes a null file name, meaning no location at all, as in the first
    // five rows.
    const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), line, nullptr, nullptr);
    // Fatal is only formatted, never handed to the handler, so the file check below is skipped for
    // it as well.
    if (type != QtFatalMsg)
        logMessageHandler(QtMsgType(type), context, text);
    const QString formatted = formatLogLine(QtMsgType(type), context, text);
    QVERIFY2(kLinePattern.match(formatted).hasMatch(), qPrintable(formatted));
    QCOMPARE(formatted.mid(13), expectedTail);
    if (type != QtFatalMsg) {
        QFile f(logPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(f.readAll());
        QVERIFY2(kLinePattern.match(written).hasMatch(), qPrintable(written));
        // The folder is new for each row, so the file holds exactly this one line and its newline.
        QCOMPARE(written.mid(13), expectedTail + u'\n');
    }
}

void TestLogFile::ownMessagesCarryNoLocation()
{
    QVERIFY(openLogFileIn(m_dir->path()));
    // Whatever location Qt attaches to a C++ call, the expected text has none, unlike the QML row
    // of lineFormat.
    qWarning("disk at %d%%", 93);
    qInfo("second");
    const QStringList lines = readLines(logPath());
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].mid(13), QStringLiteral("W disk at 93%"));
    QCOMPARE(lines[1].mid(13), QStringLiteral("I second"));
}

void TestLogFile::linesAreRedacted()
{
    // The secret is registered before the log is opened; the stream-key-like word below is
    // replaced with no registration at all.
    registerSecret(QStringLiteral("oauth-access-token-xyz"));
    QVERIFY(openLogFileIn(m_dir->path()));
    qWarning("token oauth-access-token-xyz key live_987_Zq_1 done");
    const QStringList lines = readLines(logPath());
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].mid(13), QStringLiteral("W token [REDACTED] key [REDACTED_STREAM_KEY] done"));
}

void TestLogFile::newFileIsOwnerOnly()
{
    QVERIFY(openLogFileIn(m_dir->path()));
    // Checked straight after opening, before any line is written, so the file exists from the
    // moment of opening.
    const auto perms = QFile::permissions(logPath());
    QVERIFY(perms & QFileDevice::ReadOwner);
    QVERIFY(!(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
}

void TestLogFile::rotationAtTheBoundary_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("rotated");
    // Rotation needs strictly more than kLogRotateBytes; equal is not enough.
    QTest::addRow("exactly 5 MiB stays") << kLogRotateBytes << false;
    QTest::addRow("one byte more rotates") << kLogRotateBytes + 1 << true;
    QTest::addRow("small file stays") << qint64(10) << false;
}

void TestLogFile::rotationAtTheBoundary()
{
    QFETCH(qint64, size);
    QFETCH(bool, rotated);
    writeBytes(logPath(), size, 'a');
    // A 3-byte ".1" shows whether the older generation was replaced: after rotation it has the old
    // log's size instead.
    writeBytes(logPath() + QStringLiteral(".1"), 3, 'o'); // an older generation
    QVERIFY(openLogFileIn(m_dir->path()));
    // Looked at before anything is logged: a line that takes the file over
    // the size rotates it while running (rotatesWhileRunning).
    if (rotated) {
        QCOMPARE(QFile(logPath() + QStringLiteral(".1")).size(), size); // replaced the older one
        qInfo("after");
        // After rotation the log starts empty, so only the new line is in it.
        QCOMPARE(readLines(logPath()).size(), 1);
    } else {
        QCOMPARE(QFile(logPath() + QStringLiteral(".1")).size(), qint64(3));
        QCOMPARE(QFile(logPath()).size(), size); // kept, not truncated
    }
}

void TestLogFile::wholeLinesFromSeveralThreads()
{
    QVERIFY(openLogFileIn(m_dir->path()));
    // 6 × 400 = 2400 lines written at the same time into one file.
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 400;
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is below 26, so the thread tag is one letter, which the regex below requires; the
        // lines differ in letters, so the throttle treats them as different and keeps them all.
        threads << QThread::create([t] {
            for (int i = 0; i < kLinesEach; ++i)
                qInfo("thread %s line %s %s", qPrintable(letters(t)), qPrintable(letters(i)),
                      "padding-padding-padding-padding-padding-padding");
        });
        threads.last()->start();
    }
    for (QThread *th : threads) {
        // Thirty seconds per thread; a hang fails the test instead of blocking it.
        QVERIFY(th->wait(30000));
        delete th;
    }
    const QStringList lines = readLines(logPath());
    // The exact count and the whole-line pattern together show that no line was lost, merged or
    // split across threads.
    QCOMPARE(lines.size(), kThreads * kLinesEach);
    const QRegularExpression whole(QStringLiteral(
        R"(^\d\d:\d\d:\d\d\.\d{3} I thread [a-z] line [a-z]+ padding-padding-padding-padding-padding-padding$)"));
    for (const QString &line : lines)
        QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
}

// A peer refused thousands of times: the log keeps the first lines of that
// shape, and other lines still get through.
void TestLogFile::repeatedLinesAreLimited()
{
    QVERIFY(openLogFileIn(m_dir->path()));
    for (int i = 0; i < 5000; ++i)
        qInfo("viewer: join from 10.0.0.%d refused: bad token", i % 250);
    qWarning("something else");
    const QStringList lines = readLines(logPath());
    // Only the burst and the warning: no count line of what was left out has come due yet.
    QCOMPARE(lines.size(), LogThrottle::kBurstLines + 1);
    // A different level and different words make a different shape, which passes despite the
    // flood.
    QVERIFY(lines.last().endsWith(u" W something else"));
}

// The file never grows far past the rotation size while the program runs:
// the line that crosses it is the old file's last.
void TestLogFile::rotatesWhileRunning()
{
    writeBytes(logPath(), kLogRotateBytes, 'a'); // not over: kept at start
    writeBytes(logPath() + QStringLiteral(".1"), 3, 'o');
    // At exactly the limit the file is kept at start, so the first line below is what crosses it.
    QVERIFY(openLogFileIn(m_dir->path()));
    qInfo("crosses the line");
    qInfo("first of the new file");
    const QString previous = logPath() + QStringLiteral(".1");
    // Over the limit because the crossing line was appended before the file moved to ".1".
    QVERIFY(QFile(previous).size() > kLogRotateBytes);
    QFile old(previous);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QVERIFY(old.readAll().endsWith(" I crosses the line\n"));
    const QStringList lines = readLines(logPath());
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].endsWith(u" I first of the new file"));
    // The file started after rotation is owner-only too, like one made at open.
    QVERIFY(!(QFile::permissions(logPath()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
}

void TestLogFile::folderInThePreviousPlaceIsMovedAside_data()
{
    QTest::addColumn<bool>("atStart"); // the log is over the size when opened, or grows over it
    QTest::addRow("at start") << true;
    QTest::addRow("while running") << false;
}

// A folder where the previous part goes cannot be replaced by the log: it is
// moved aside with what it holds, said in the new part, and the log starts
// that new part instead of growing without end.
void TestLogFile::folderInThePreviousPlaceIsMovedAside()
{
    QFETCH(bool, atStart);
    const QString previous = logPath() + QStringLiteral(".1");
    QVERIFY(QDir().mkpath(previous));
    writeBytes(previous + QStringLiteral("/kept.txt"), 3, 'k');
    // One byte over rotates at open; exactly the limit waits for the first line.
    writeBytes(logPath(), atStart ? kLogRotateBytes + 1 : kLogRotateBytes, 'a');
    QVERIFY(openLogFileIn(m_dir->path()));
    qInfo("after"); // at start the new part's second line, else the old part's last
    // The ".1" folder is gone and the old log now stands there as a file.
    QVERIFY(QFileInfo(previous).isFile());
    QVERIFY(QFileInfo(previous).size() > kLogRotateBytes);
    const QStringList lines = readLines(logPath());
    // At start the new part holds the warning and then "after"; while running "after" went into
    // the old part, so the new part holds only the warning.
    QCOMPARE(lines.size(), atStart ? 2 : 1);
    QVERIFY2(lines.first().contains(u" W A folder stood where the log's previous part goes"),
             qPrintable(lines.first()));
    // The folder keeps its name with ".moved-" and a suffix appended; exactly one such folder must
    // exist, with its file inside.
    const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("tavrelstream.log.1.moved-*")}, QDir::Dirs);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(QFileInfo(m_dir->filePath(aside.first() + QStringLiteral("/kept.txt"))).size(), qint64(3));
}

void TestLogFile::unopenableLogStillRedactsToStandardError()
{
    // A regular file where the folder should be: the log cannot be created.
    const QString blocker = m_dir->filePath(QStringLiteral("not-a-folder"));
    writeBytes(blocker, 1, 'x');
    registerSecret(QStringLiteral("refresh-token-abc"));

    const QString capture = m_dir->filePath(QStringLiteral("stderr.txt"));
    // Flushed first so output buffered earlier goes to the real standard error, not into the
    // capture file.
    fflush(stderr);
    // The saved copy restores standard error later; fd is closed once dup2 has copied it onto
    // STDERR_FILENO.
    const int saved = dup(STDERR_FILENO);
    const int fd = ::open(capture.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Nothing can be created under a regular file, so this open fails.
    const bool opened = openLogFileIn(blocker + QStringLiteral("/sub"));
    qWarning("refresh-token-abc expired");
    // Flushed before restoring so everything written so far reaches the capture file.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    ::close(saved);

    // Checked only after standard error is back, so a failing check cannot leave the redirection
    // in place.
    QVERIFY(!opened);
    QFile f(capture);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString out = QString::fromUtf8(f.readAll());
    // The fallback still uses the level letter and redacts the secret.
    QVERIFY2(out.contains(u"W [REDACTED] expired"), qPrintable(out));
    QVERIFY(!out.contains(u"refresh-token-abc"));
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
