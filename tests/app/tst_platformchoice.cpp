// The platform the window gets, decided before Qt tries one that cannot
// start (its own failure aborts the process with exit 134): XWayland on a
// Wayland desktop, a Wayland platform the user forced that has no Qt plugin
// here falls back to XWayland, and where nothing can show the window one
// line says what to install.
#include "app/platformchoice.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The class tests PlatformChoice without any display: decide() gets its inputs as plain values,
// plus a callback that answers in place of opening the X display.
class TestPlatformChoice : public QObject
{
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
    void applyReplacesTheArgument();
    void pluginFoundWhereQtLooks();
};

// Each row gives what decide() sees and what it should answer. An empty expected platform means
// decide() sets no platform, and "-" means it should give no note.
void TestPlatformChoice::decide_data()
{
    QTest::addColumn<QByteArray>("requested");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QString>("displayError"); // why the X display does not open; empty: it opens
    QTest::addColumn<bool>("waylandSession");
    QTest::addColumn<bool>("plugin"); // Qt's Wayland platform is installed
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<QString>("noteHas"); // "-": no note
    QTest::addColumn<QString>("problem"); // its start; empty: none

    const QByteArray none;
    // On an X11 session whose DISPLAY ":0" opens, nothing is overridden and nothing is reported.
    QTest::addRow("X11 session") << none << QByteArray(":0") << "" << false << false << none << "-"
                                 << "";
    QTest::addRow("X11 session without DISPLAY") << none << none << "" << false << false << none << "-"
                                                 << "No display: DISPLAY is not set";
    QTest::addRow("X display that does not open")
        << none << QByteArray(":9") << "Connection refused" << false << false << none << "-"
        << "Cannot open the display :9: Connection refused";
    // A Wayland session with an XWayland display that opens gets "xcb" silently.
    QTest::addRow("Wayland desktop with XWayland")
        << none << QByteArray(":1") << "" << true << false << QByteArray("xcb") << "-"
        << "";
    QTest::addRow("Wayland desktop without XWayland")
        << none << none << "" << true << false << none << "-"
        << "No display: DISPLAY is not set; on a Wayland desktop TavrelStream's window needs XWayland (package "
           "xwayland)";
    // With no DISPLAY but Qt's Wayland plugin present, decide() picks "wayland" and says so in the
    // note.
    QTest::addRow("Wayland desktop without XWayland, Qt's Wayland there")
        << none << none << "" << true << true << QByteArray("wayland") << "Wayland window"
        << "";
    // A forced "wayland" without its plugin falls back to "xcb", and the note names qt6-wayland.
    // The next row checks that "wayland-egl" counts as Wayland too.
    QTest::addRow("forced Wayland without its plugin")
        << QByteArray("wayland") << QByteArray(":1") << "" << true << false << QByteArray("xcb") << "qt6-wayland"
        << "";
    QTest::addRow("forced Wayland EGL without its plugin")
        << QByteArray("wayland-egl") << QByteArray(":1") << "" << true << false << QByteArray("xcb") << "qt6-wayland"
        << "";
    QTest::addRow("forced Wayland without its plugin or XWayland")
        << QByteArray("wayland") << none << "" << true << false << none << "-"
        << "Cannot show the window: Qt's Wayland platform is not installed (package qt6-wayland), and there is no "
           "XWayland display";
    QTest::addRow("forced Wayland without its plugin, XWayland refuses")
        << QByteArray("wayland") << QByteArray(":1") << "Connection refused" << true << false << none << "-"
        << "Cannot show the window: Qt's Wayland platform is not installed (package qt6-wayland), and the display :1 "
           "cannot be opened: Connection refused";
    // A forced Wayland platform whose plugin is installed is left for Qt to start, so no platform
    // is set.
    QTest::addRow("forced Wayland with its plugin")
        << QByteArray("wayland") << QByteArray(":1") << "" << true << true << none << "-"
        << "";
    // Qt tries the list in order itself.
    QTest::addRow("a list that ends in X11")
        << QByteArray("wayland;xcb") << QByteArray(":1") << "" << true << false << none << "-"
        << "";
    // "xcb:nomousegrab" still counts as X11: without DISPLAY the problem starts like the plain X11
    // one, with the Wayland hint added.
    QTest::addRow("forced X11 with options, no display")
        << QByteArray("xcb:nomousegrab") << none << "" << true << false << none << "-"
        << "No display: DISPLAY is not set; on a Wayland desktop";
    // "offscreen" needs no display, so a missing DISPLAY raises no problem.
    QTest::addRow("a platform without a display")
        << QByteArray("offscreen") << none << "" << false << false << none << "-"
        << "";
}

void TestPlatformChoice::decide()
{
    QFETCH(QByteArray, requested);
    QFETCH(QByteArray, display);
    QFETCH(QString, displayError);
    QFETCH(bool, waylandSession);
    QFETCH(bool, plugin);
    QFETCH(QByteArray, platform);
    QFETCH(QString, noteHas);
    QFETCH(QString, problem);
    PlatformChoice::Inputs in;
    in.requested = requested;
    in.display = display;
    in.waylandSession = waylandSession;
    in.waylandPluginInstalled = plugin;
    QList<QByteArray> opened;
    // The callback records every display name decide() asks to open and returns the row's error.
    // An empty error means the display opens.
    in.x11OpenError = [&](const QByteArray &name) {
        opened.append(name);
        return displayError;
    };
    const PlatformChoice choice = PlatformChoice::decide(in);
    QCOMPARE(choice.platform, platform);
    if (noteHas == u"-")
        QVERIFY2(choice.note.isEmpty(), qPrintable(choice.note));
    else
        QVERIFY2(choice.note.contains(noteHas), qPrintable(choice.note));
    // The problem is matched by its start only, so a row can leave out the rest of the text.
    QVERIFY2(problem.isEmpty() ? choice.problem.isEmpty() : choice.problem.startsWith(problem),
             qPrintable(choice.problem));
    // The X display is opened at most once, and never without a name.
    QVERIFY(opened.size() <= 1);
    QVERIFY(!opened.contains(QByteArray()));
}

// apply() gets argv holding "-platform wayland". It must overwrite the value slot in place, keep
// the later "--record", and set QT_QPA_PLATFORM to the same name.
void TestPlatformChoice::applyReplacesTheArgument()
{
    QByteArray program("tavrelstream"), option("-platform"), value("wayland"), other("--record");
    // The QByteArrays own the writable storage the argv pointers refer to, and they outlive the
    // call. The nullptr ends argv as main's does.
    char *argv[] = {program.data(), option.data(), value.data(), other.data(), nullptr};
    PlatformChoice::apply(4, argv, "xcb");
    QCOMPARE(QByteArray(argv[2]), QByteArray("xcb"));
    QCOMPARE(QByteArray(argv[3]), QByteArray("--record"));
    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("xcb"));
}

void TestPlatformChoice::pluginFoundWhereQtLooks()
{
    // An empty file counts as an installed plugin here, so waylandPluginInstalled() must judge by
    // the file's name and place, not by loading it.
    QTemporaryDir plugins;
    QVERIFY(plugins.isValid());
    // A folder of platforms named in the environment counts as Qt's own do.
    qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", plugins.path().toLocal8Bit());
    QFile plugin(plugins.filePath(QStringLiteral("libqwayland-generic.so")));
    QVERIFY(plugin.open(QIODevice::WriteOnly));
    plugin.close();
    QVERIFY(PlatformChoice::waylandPluginInstalled());
    // The variable is removed again, so later code sees Qt's default plugin path.
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
}

// The guiless main builds only a QCoreApplication, so no platform plugin starts and the tests need
// no display.
QTEST_GUILESS_MAIN(TestPlatformChoice)
#include "tst_platformchoice.moc"
