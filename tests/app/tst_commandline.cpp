// The command line: what each argument list gives the main window or which
// one line names the fault; and the program itself answering "--help",
// "--version" and a wrong switch on a terminal with no display at all.
#include "app/commandline.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// This path stands first in every list given to parse, as the program's own name would.
const QString kProgram = QStringLiteral("/usr/bin/tavrelstream");

// The window's switches as they stand when nothing but `json` is given.
QJsonObject windowSwitches(const QByteArray &json)
{
    // These are the defaults for the five service switches. Each key in json replaces its default
    // or is added, so a row lists only what differs.
    QJsonObject expected{
        {"live", false}, {"phonecam", false}, {"obsws", false}, {"webcam", false}, {"twitchTest", false}};
    const QJsonObject given = QJsonDocument::fromJson(json).object();
    for (auto it = given.begin(); it != given.end(); ++it)
        expected.insert(it.key(), it.value());
    return expected;
}
} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void windowSwitches_data();
    void windowSwitches();
    void faults_data();
    void faults();
    void programAnswersWithoutADisplay_data();
    void programAnswersWithoutADisplay();
};

void TestCommandLine::windowSwitches_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("window"); // JSON: what differs from no switches at all

    QTest::newRow("none") << QStringList{} << QByteArray("{}");
    QTest::newRow("all five services")
        << QStringList{"--twitch-test", "--webcam", "--obsws", "--phonecam", "--live"}
        << QByteArray(R"({"live":true,"phonecam":true,"obsws":true,"webcam":true,"twitchTest":true})");
    QTest::newRow("the shell's switches are not the window's")
        << QStringList{"--no-crash-guard", "--show-in-capture"} << QByteArray("{}");

    // --record with nothing after it gives 5 seconds and an empty path, as --record 0 does.
    QTest::newRow("--record last") << QStringList{"--live", "--record"}
                                   << QByteArray(R"({"live":true,"record":{"seconds":5,"path":""}})");
    QTest::newRow("--record 0: 5 s") << QStringList{"--record", "0"}
                                     << QByteArray(R"({"record":{"seconds":5,"path":""}})");
    QTest::newRow("--record 12 p.mp4") << QStringList{"--record", "12", "p.mp4"}
                                       << QByteArray(R"({"record":{"seconds":12,"path":"p.mp4"}})");
    // A word starting with -- is never taken as the record's path; it is read as the next switch.
    QTest::newRow("--record 2 --live: no file named --live")
        << QStringList{"--record", "2", "--live"} << QByteArray(R"({"live":true,"record":{"seconds":2,"path":""}})");
    // For --record, --soak and --size, a repeated switch keeps its first value. For --size, the
    // later value is still checked, as a fault row below shows.
    QTest::newRow("repeated --record: the first counts")
        << QStringList{"--record", "2", "a.mp4", "--record", "9", "b.mp4"}
        << QByteArray(R"({"record":{"seconds":2,"path":"a.mp4"}})");
    QTest::newRow("--soak 3") << QStringList{"--soak", "3"} << QByteArray(R"({"soakMinutes":3})");
    QTest::newRow("repeated --soak") << QStringList{"--soak", "2", "--soak", "7"} << QByteArray(R"({"soakMinutes":2})");
    QTest::newRow("--snapshot p.png") << QStringList{"--snapshot", "p.png"} << QByteArray(R"({"snapshot":"p.png"})");

    QTest::newRow("--size 1280x720") << QStringList{"--size", "1280x720"}
                                     << QByteArray(R"({"size":{"width":1280,"height":720}})");
    // --size raises each side on its own to at least 640 by 400. So 320x200 becomes 640x400, and
    // 2000x100 keeps its width but gets a height of 400.
    QTest::newRow("--size below the minimum")
        << QStringList{"--size", "320x200"} << QByteArray(R"({"size":{"width":640,"height":400}})");
    QTest::newRow("--size one side small")
        << QStringList{"--size", "2000x100"} << QByteArray(R"({"size":{"width":2000,"height":400}})");
    QTest::newRow("repeated --size") << QStringList{"--size", "800x600", "--size", "1920x1080"}
                                     << QByteArray(R"({"size":{"width":800,"height":600}})");
    QTest::newRow("--tab 1") << QStringList{"--tab", "1"} << QByteArray(R"({"tab":1})");
    QTest::newRow("--tab 3") << QStringList{"--tab", "3"} << QByteArray(R"({"tab":3})");
    // --output takes a size only when the next word is one. Otherwise output is an empty object
    // and that word is read as a switch.
    QTest::newRow("--output --live: no size, and live")
        << QStringList{"--output", "--live"} << QByteArray(R"({"output":{},"live":true})");
    QTest::newRow("--output 1280x720") << QStringList{"--output", "1280x720"}
                                       << QByteArray(R"({"output":{"size":"1280x720"}})");
    QTest::newRow("--output last") << QStringList{"--output"} << QByteArray(R"({"output":{}})");
    // Only the digit count of each side is checked here, 3 to 5 digits, so 99999 passes on to the
    // window.
    QTest::newRow("--output beyond its limits: the window limits it")
        << QStringList{"--output", "99999x100"} << QByteArray(R"({"output":{"size":"99999x100"}})");
    QTest::newRow("--browser-source URL") << QStringList{"--browser-source", "http://127.0.0.1:9/x"}
                                          << QByteArray(R"({"browserSource":"http://127.0.0.1:9/x"})");

    // The toolkit's and the web engine's own arguments are theirs.
    QTest::newRow("-platform NAME") << QStringList{"-platform", "offscreen", "--live"}
                                    << QByteArray(R"({"live":true})");
    QTest::newRow("--platform, -display, -reverse")
        << QStringList{"--platform", "xcb", "-display", ":1", "-reverse", "--webcam"}
        << QByteArray(R"({"webcam":true})");
    QTest::newRow("-qmljsdebugger=...") << QStringList{"-qmljsdebugger=port:1234,block"} << QByteArray("{}");
    // Everything after --webEngineArgs belongs to the web engine, so the second --live there is
    // not read.
    QTest::newRow("after --webEngineArgs")
        << QStringList{"--live", "--webEngineArgs", "--remote-debugging-port=9222", "--live"}
        << QByteArray(R"({"live":true})");
}

void TestCommandLine::windowSwitches()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, window);
    const CommandLine line = CommandLine::parse(QStringList{kProgram} + args);
    // A row that runs must carry no error, and its switches, turned into JSON, must equal the
    // defaults with the row's changes.
    QCOMPARE(line.outcome(), CommandLine::Outcome::Run);
    QCOMPARE(line.error(), QString());
    QCOMPARE(QJsonObject::fromVariantMap(line.windowSwitches()), ::windowSwitches(window));
}

void TestCommandLine::faults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");

    // Unknown switches and stray words get a pointer to --help. Faults in a value name the switch
    // and the value instead.
    QTest::newRow("unknown switch") << QStringList{"--live", "--bogus"}
                                    << "unknown switch --bogus (tavrelstream --help lists the switches)";
    QTest::newRow("names are exact") << QStringList{"--Live"}
                                     << "unknown switch --Live (tavrelstream --help lists the switches)";
    // A switch with =value is not split, so --live=1 is unknown as a whole.
    QTest::newRow("no value after =") << QStringList{"--live=1"}
                                      << "unknown switch --live=1 (tavrelstream --help lists the switches)";
    QTest::newRow("--recording is no --record")
        << QStringList{"--recording", "3"} << "unknown switch --recording (tavrelstream --help lists the switches)";
    QTest::newRow("a stray word") << QStringList{"live"}
                                  << "unexpected argument live (tavrelstream --help lists the switches)";
    QTest::newRow("a word after the record's path")
        << QStringList{"--record", "2", "a.mp4", "b.mp4"}
        << "unexpected argument b.mp4 (tavrelstream --help lists the switches)";

    QTest::newRow("--record abc") << QStringList{"--record", "abc", "x.mp4"}
                                  << "--record abc: not a whole number of seconds";
    QTest::newRow("--record 2.5") << QStringList{"--record", "2.5"} << "--record 2.5: not a whole number of seconds";
    // Since -3 starts with a dash, it is not taken as the count. --record keeps its default, and
    // -3 then fails as a switch.
    QTest::newRow("--record -3: no count, and no such switch")
        << QStringList{"--record", "-3"} << "unknown switch -3 (tavrelstream --help lists the switches)";
    QTest::newRow("--soak abc") << QStringList{"--soak", "abc"} << "--soak abc: not a whole number of minutes";
    QTest::newRow("--soak 3x") << QStringList{"--soak", "3x"} << "--soak 3x: not a whole number of minutes";
    // A count too large for a number gets the same message as letters.
    QTest::newRow("--soak beyond a number")
        << QStringList{"--soak", "99999999999"} << "--soak 99999999999: not a whole number of minutes";
    QTest::newRow("--soak last") << QStringList{"--soak"} << "--soak needs a value: N";
    QTest::newRow("--snapshot --live") << QStringList{"--snapshot", "--live"} << "--snapshot --live: not a file name";
    // An empty value is quoted, so the message still shows where it is.
    QTest::newRow("--snapshot empty") << QStringList{"--snapshot", ""} << "--snapshot \"\": not a file name";
    QTest::newRow("--snapshot last") << QStringList{"--snapshot"} << "--snapshot needs a value: PATH";

    const QString notASize = QStringLiteral(": not a window size WxH of two whole numbers, such as 1280x720");
    // The rule rejects an empty side, zero, a sign, a fraction, a third part, an overflowing side
    // and an upper-case X. Each message is built from its value.
    for (const char *value : {"x", "0x500", "-800x600", "12.5x600", "800x600x2", "99999999999x600", "800X600"})
        QTest::addRow("--size %s", value)
            << QStringList{"--size", value} << QStringLiteral("--size ") + QLatin1String(value) + notASize;
    QTest::newRow("--size last") << QStringList{"--size"} << "--size needs a value: WxH";
    QTest::newRow("a later --size is checked too")
        << QStringList{"--size", "800x600", "--size", "big"} << "--size big" + notASize;
    // 4 and 9 are out of range, while -1 and two are not numbers; all get the same message.
    for (const char *value : {"4", "9", "-1", "two"})
        QTest::addRow("--tab %s", value)
            << QStringList{"--tab", value}
            << QStringLiteral("--tab %1: not a tab number from 0 to 3").arg(QLatin1String(value));
    // 99x99 fails on its digit count, two per side, not on any size limit.
    QTest::newRow("--output 99x99") << QStringList{"--output", "99x99"}
                                    << "--output 99x99: not a size WxH of 3 to 5 digits each, such as 1920x1080";
    QTest::newRow("--output big") << QStringList{"--output", "big"}
                                  << "--output big: not a size WxH of 3 to 5 digits each, such as 1920x1080";
    QTest::newRow("--browser-source without a scheme")
        << QStringList{"--browser-source", "example.org/page"}
        << "--browser-source example.org/page: not a web address with its scheme, such as https://example.org/page";
    QTest::newRow("--browser-source --obsws")
        << QStringList{"--browser-source", "--obsws"}
        << "--browser-source --obsws: not a web address with its scheme, such as https://example.org/page";
    QTest::newRow("--browser-source last") << QStringList{"--browser-source"} << "--browser-source needs a value: URL";
    // A line that also holds a fault is not answered with help; the fault is reported.
    QTest::newRow("--help does not hide a fault")
        << QStringList{"--help", "--tab", "7"} << "--tab 7: not a tab number from 0 to 3";
}

void TestCommandLine::faults()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    const CommandLine line = CommandLine::parse(QStringList{kProgram} + args);
    QCOMPARE(line.outcome(), CommandLine::Outcome::Error);
    QCOMPARE(line.error(), error);
    // A failed parse leaves no switches for the window.
    QVERIFY(line.windowSwitches().isEmpty());
}

void TestCommandLine::programAnswersWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // the first line on standard output
    QTest::addColumn<QString>("err"); // the whole of standard error

    // Answers exit 0 with an empty standard error. A fault exits 2 with one prefixed line on
    // standard error and an empty first line on standard output.
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: tavrelstream [SWITCH]..." << QString();
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "TavrelStream 0.1.0" << QString();
    // Toolkit options are skipped before --version as well.
    QTest::newRow("a toolkit option before --version")
        << QStringList{"-platform", "offscreen", "--version"} << 0 << "TavrelStream 0.1.0" << QString();
    QTest::newRow("--bogus") << QStringList{"--bogus"} << 2 << QString()
                             << "tavrelstream: unknown switch --bogus (tavrelstream --help lists the switches)\n";
    QTest::newRow("--record abc") << QStringList{"--record", "abc"} << 2 << QString()
                                  << "tavrelstream: --record abc: not a whole number of seconds\n";
    QTest::newRow("--size x") << QStringList{"--size", "x"} << 2 << QString()
                              << "tavrelstream: --size x: not a window size WxH of two whole numbers, such as "
                                 "1280x720\n";
    QTest::newRow("--tab 9") << QStringList{"--live", "--tab", "9"} << 2 << QString()
                             << "tavrelstream: --tab 9: not a tab number from 0 to 3\n";
    QTest::newRow("--snapshot without a path")
        << QStringList{"--snapshot"} << 2 << QString() << "tavrelstream: --snapshot needs a value: PATH\n";
}

// Run with no display of any kind: nothing here may need one, and nothing
// is written to the data folder (no log of a run that never started).
void TestCommandLine::programAnswersWithoutADisplay()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // The program's path comes from the environment. Without it the test fails with a hint instead
    // of searching for the program.
    const QString app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!app.isEmpty(), "needs TAVREL_APP: run it through scripts/test.sh (ctest)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Every way of finding a display is removed, so a run that needed one would fail.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    // HOME and XDG_DATA_HOME point into a fresh temporary folder, so the data folder can be
    // checked for absence afterwards.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(app, args);
    // 30 seconds bounds a run that hangs, for example while waiting for a display.
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Only the first line of standard output is compared; for faults that line is empty.
    QCOMPARE(standardOutput.section(u'\n', 0, 0), out);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), err);
    // A missing data folder means the run wrote nothing there, not even a log.
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("data"))));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
