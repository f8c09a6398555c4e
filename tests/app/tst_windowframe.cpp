// ctest: run serial
// The window's own frame as a person uses it, on an X server of its own:
// dragging the title bar, maximising and restoring, minimising, resizing by
// a corner, quitting with the close button during a recording, the menu
// keys, and how the frame looks with and without a compositing manager.
// With openbox the window manager carries out moves and resizes; without one
// the window follows the pointer itself.
#include "tests/capture/privatexserver.h"
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
constexpr int kStartTimeoutMs = 60000;
const QString kTitle = QStringLiteral("TavrelStream");
const QSize kScreen(1600, 900);
const QSize kNormal(1040, 660);
// The body begins this far inside the window; the title bar is its first row.
constexpr int kBodyInsetPx = 8;
constexpr int kTitleBarPx = 36;
constexpr int kWindowButtonPx = 46;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Colours compared channel by channel, with room for gradients and blending.
bool near(QRgb a, QRgb b, int tolerance = 3)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
           qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString rgbText(QRgb c)
{
    return QStringLiteral("#%1").arg(c & 0xffffff, 6, 16, QLatin1Char('0'));
}
} // namespace

class TestWindowFrame : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dragTitleBar_data();
    void dragTitleBar();
    void maximiseAndRestore_data();
    void maximiseAndRestore();
    void minimiseIconifies();
    void cornerGripResizes_data();
    void cornerGripResizes();
    void closeButtonFinishesTheRecording();
    void reloadKeyMakesOneNewWindow();
    void quitKey();
    void streamMenuMnemonic();
    void openViewerHandsTheLinkToTheBrowser();
    void restartKeyStartsANewProcess();
    void snapshotColours();
    void cornersFollowTheCompositor_data();
    void cornersFollowTheCompositor();

private:
    void start(const QStringList &args, const QProcessEnvironment &extra = {});
    QProcessEnvironment displayEnv() const;
    QString xdotool(const QStringList &args) const;
    QStringList windows() const;
    QString waitForWindow(int timeoutMs = kStartTimeoutMs) const;
    QRect geometry(const QString &window) const;
    // Starts a helper program on the test's display (openbox, xcompmgr),
    // ended in cleanup().
    void startOnDisplay(const QString &program, const QStringList &args);
    QImage grabScreen() const;
    // A press at `from` (window coordinates), ten steps to `from + by`, a release.
    void drag(const QString &window, QPoint from, QPoint by) const;
    void click(const QString &window, QPoint at, int repeat = 1) const;
    // The window's top-left in screen coordinates, once it is mapped and settled.
    QString readyWindow();
    QString dataFolder() const { return m_home->filePath(QStringLiteral("data/ZodidiVtApp")); }
    QString readLog() const { return QString::fromUtf8(fileBytes(dataFolder() + QStringLiteral("/tavrelstream.log"))); }

    QString m_app;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<PrivateXServer> m_display;
    std::unique_ptr<QProcess> m_process;
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    QList<qint64> m_extraPids; // processes the application started itself
};

void TestWindowFrame::initTestCase()
{
    m_app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!m_app.isEmpty() && qEnvironmentVariableIsSet("PULSE_SERVER"),
             "needs TAVREL_APP and the test sound server: run it through scripts/test.sh (ctest)");
}

void TestWindowFrame::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(QDir().mkpath(m_home->filePath(QStringLiteral("Videos"))));
    QVERIFY(QDir().mkpath(m_home->filePath(QStringLiteral("work"))));
    m_display = std::make_unique<PrivateXServer>();
    QVERIFY(m_display->start(kScreen));
}

void TestWindowFrame::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    for (qint64 pid : std::as_const(m_extraPids))
        ::kill(pid_t(pid), SIGKILL);
    m_extraPids.clear();
    for (auto &helper : m_helpers) {
        helper->terminate();
        if (!helper->waitForFinished(5000))
            helper->kill();
        helper->waitForFinished(5000);
    }
    m_helpers.clear();
    m_display.reset();
}

QProcessEnvironment TestWindowFrame::displayEnv() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    return env;
}

void TestWindowFrame::start(const QStringList &args, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = displayEnv();
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVREL_TEST_NO_AUTOLOAD"), QStringLiteral("1"));
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_home->filePath(QStringLiteral("work")));
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(m_app, QStringList{QStringLiteral("--no-crash-guard")} + args);
    QVERIFY2(m_process->waitForStarted(10000), qPrintable(m_process->errorString()));
}

void TestWindowFrame::startOnDisplay(const QString &program, const QStringList &args)
{
    auto helper = std::make_unique<QProcess>();
    helper->setProcessEnvironment(displayEnv());
    helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper->setStandardOutputFile(QProcess::nullDevice());
    helper->start(program, args);
    QVERIFY2(helper->waitForStarted(10000), qPrintable(program));
    m_helpers.push_back(std::move(helper));
    // Both take their selections (WM_S0, _NET_WM_CM_S0) within moments.
    QTest::qWait(1000);
}

QString TestWindowFrame::xdotool(const QStringList &args) const
{
    QProcess xdotool;
    xdotool.setProcessEnvironment(displayEnv());
    xdotool.start(QStringLiteral("xdotool"), args);
    xdotool.waitForFinished(10000);
    return QString::fromLatin1(xdotool.readAllStandardOutput());
}

QStringList TestWindowFrame::windows() const
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    u'^' + kTitle + u'$'})
        .split(u'\n', Qt::SkipEmptyParts);
}

QString TestWindowFrame::waitForWindow(int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QStringList found = windows();
    while (found.isEmpty() && timer.elapsed() < timeoutMs) {
        QTest::qWait(100);
        found = windows();
    }
    return found.value(0);
}

QRect TestWindowFrame::geometry(const QString &window) const
{
    const QString out = xdotool({QStringLiteral("getwindowgeometry"), window});
    const QRegularExpressionMatch pos = QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+)")).match(out);
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(out);
    if (!pos.hasMatch() || !size.hasMatch())
        return {};
    return {pos.captured(1).toInt(), pos.captured(2).toInt(), size.captured(1).toInt(), size.captured(2).toInt()};
}

QString TestWindowFrame::readyWindow()
{
    const QString window = waitForWindow();
    if (window.isEmpty())
        return {};
    // The interface has drawn and the window manager has placed it.
    QTest::qWait(2500);
    return window;
}

QImage TestWindowFrame::grabScreen() const
{
    const QString file = m_home->filePath(QStringLiteral("screen.png"));
    QFile::remove(file);
    QProcess import;
    import.setProcessEnvironment(displayEnv());
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
    import.waitForFinished(20000);
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

void TestWindowFrame::drag(const QString &window, QPoint from, QPoint by) const
{
    const QRect g = geometry(window);
    const QPoint start = g.topLeft() + from;
    xdotool({QStringLiteral("mousemove"), QString::number(start.x()), QString::number(start.y())});
    QTest::qWait(200);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    QTest::qWait(200);
    constexpr int steps = 10;
    for (int i = 1; i <= steps; ++i) {
        const QPoint at = start + by * i / steps;
        xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        QTest::qWait(60);
    }
    QTest::qWait(200);
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    QTest::qWait(500);
}

void TestWindowFrame::click(const QString &window, QPoint at, int repeat) const
{
    const QPoint p = geometry(window).topLeft() + at;
    xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())});
    QTest::qWait(200);
    xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(repeat), QStringLiteral("--delay"),
             QStringLiteral("80"), QStringLiteral("1")});
    QTest::qWait(800);
}

namespace {
// Points of the title bar in window coordinates, for a window of this width.
QPoint titleBarEmpty(int widthPx)
{
    return {widthPx / 2 + 100, kBodyInsetPx + kTitleBarPx / 2};
}
QPoint appMenuTitle()
{
    // Dot, icon, the name and the divider come first; "App" is the first title.
    return {262, kBodyInsetPx + kTitleBarPx / 2};
}
QPoint windowButton(int widthPx, int fromRight)
{
    return {widthPx - kBodyInsetPx - 1 - kWindowButtonPx * fromRight - kWindowButtonPx / 2,
            kBodyInsetPx + kTitleBarPx / 2};
}
} // namespace

// ---- Moving -----------------------------------------------------------------------

void TestWindowFrame::dragTitleBar_data()
{
    QTest::addColumn<bool>("openbox");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("moves");
    QTest::addRow("no window manager: the window follows the pointer") << false << "bar" << true;
    QTest::addRow("openbox: the window manager moves it") << true << "bar" << true;
    QTest::addRow("from the App title: no move") << true << "app" << false;
    QTest::addRow("from the close button: no move, no quit") << true << "close" << false;
    QTest::addRow("from the close button without a window manager") << false << "close" << false;
}

void TestWindowFrame::dragTitleBar()
{
    QFETCH(bool, openbox);
    QFETCH(QString, from);
    QFETCH(bool, moves);
    if (openbox)
        startOnDisplay(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    const QRect before = geometry(window);
    QCOMPARE(before.size(), kNormal);

    const QPoint at = from == u"bar"   ? titleBarEmpty(before.width())
                      : from == u"app" ? appMenuTitle()
                                       : windowButton(before.width(), 0);
    const QPoint by(120, 80);
    drag(window, at, by);
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")}); // a menu the press opened
    QTest::qWait(300);
    QCOMPARE(m_process->state(), QProcess::Running);
    const QRect after = geometry(window);
    QCOMPARE(after.size(), kNormal);
    const QPoint moved = after.topLeft() - before.topLeft();
    if (!moves) {
        QCOMPARE(moved, QPoint());
        return;
    }
    // The window manager starts moving once the pointer has passed the drag
    // threshold; the pointer's way up to there is not replayed.
    const int tolerance = openbox ? 16 : 1;
    QVERIFY2(qAbs(moved.x() - by.x()) <= tolerance && qAbs(moved.y() - by.y()) <= tolerance,
             qPrintable(QStringLiteral("moved by %1,%2").arg(moved.x()).arg(moved.y())));
}

// ---- Maximising, minimising, resizing ---------------------------------------------------

void TestWindowFrame::maximiseAndRestore_data()
{
    QTest::addColumn<QString>("how");
    QTest::addRow("double click on the title bar") << "title";
    QTest::addRow("the middle window button") << "button";
}

void TestWindowFrame::maximiseAndRestore()
{
    QFETCH(QString, how);
    startOnDisplay(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    const QRect normal = geometry(window);
    QCOMPARE(normal.size(), kNormal);

    const auto toggle = [&] {
        if (how == u"title")
            click(window, titleBarEmpty(geometry(window).width()), 2);
        else
            click(window, windowButton(geometry(window).width(), 1));
    };
    toggle();
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).size(), kScreen, 5000);
    // Maximised: square corners, the rim reaches the screen's corner.
    QTest::qWait(500);
    const QImage screen = grabScreen();
    QVERIFY(!screen.isNull());
    const QRgb corner = screen.pixel(2, 2);
    QVERIFY2(near(corner, qRgb(0x7b, 0x3f, 0xe4), 24), qPrintable(rgbText(corner)));

    toggle();
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).size(), kNormal, 5000);

    if (how == u"button") {
        // Placed so that the button stays under the pointer when the window
        // grows to the whole screen: a double click there is two toggles, and
        // not also a double click on the title bar.
        const QPoint button = windowButton(kNormal.width(), 1);
        const QPoint maximisedButton = windowButton(kScreen.width(), 1);
        xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), window,
                 QString::number(maximisedButton.x() - button.x()), QStringLiteral("0")});
        QTRY_COMPARE_WITH_TIMEOUT(geometry(window).topLeft(), QPoint(maximisedButton.x() - button.x(), 0), 5000);
        click(window, button, 2);
        QTest::qWait(1000);
        QCOMPARE(geometry(window).size(), kNormal);
    }
}

void TestWindowFrame::minimiseIconifies()
{
    startOnDisplay(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    click(window, windowButton(kNormal.width(), 2));
    const auto state = [&] {
        QProcess xprop;
        xprop.setProcessEnvironment(displayEnv());
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
        xprop.waitForFinished(10000);
        return QString::fromLatin1(xprop.readAllStandardOutput());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(state().contains(QStringLiteral("window state: Iconic")), qPrintable(state()), 5000);
    QCOMPARE(m_process->state(), QProcess::Running);
}

void TestWindowFrame::cornerGripResizes_data()
{
    QTest::addColumn<bool>("openbox");
    QTest::addColumn<QPoint>("by");
    QTest::addColumn<QSize>("expected");
    QTest::addColumn<int>("tolerance");
    QTest::addRow("openbox: larger on both axes") << true << QPoint(150, 90) << QSize(1190, 750) << 16;
    QTest::addRow("openbox: never below 640x400") << true << QPoint(-700, -500) << QSize(640, 400) << 0;
    QTest::addRow("no window manager: larger on both axes") << false << QPoint(150, 90) << QSize(1190, 750) << 1;
    QTest::addRow("no window manager: never below 640x400") << false << QPoint(-700, -500) << QSize(640, 400) << 0;
}

void TestWindowFrame::cornerGripResizes()
{
    QFETCH(bool, openbox);
    QFETCH(QPoint, by);
    QFETCH(QSize, expected);
    QFETCH(int, tolerance);
    if (openbox)
        startOnDisplay(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    const QRect before = geometry(window);
    // Inside the bottom-right corner square, outside the body.
    drag(window, QPoint(before.width() - 3, before.height() - 3), by);
    QTest::qWait(500);
    const QRect after = geometry(window);
    QVERIFY2(qAbs(after.width() - expected.width()) <= tolerance &&
                 qAbs(after.height() - expected.height()) <= tolerance,
             qPrintable(QStringLiteral("%1x%2").arg(after.width()).arg(after.height())));
    QCOMPARE(after.topLeft(), before.topLeft());
}

// ---- Quitting -----------------------------------------------------------------------------

void TestWindowFrame::closeButtonFinishesTheRecording()
{
    const QString file = m_home->filePath(QStringLiteral("take.mp4"));
    start({QStringLiteral("--record"), QStringLiteral("60"), file});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 0, kStartTimeoutMs);
    QTest::qWait(3000);
    click(window, windowButton(kNormal.width(), 0));
    // It may well have ended while the click settled.
    QTRY_COMPARE_WITH_TIMEOUT(m_process->state(), QProcess::NotRunning, 20000);
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    const mediatest::ProbeResult probe = mediatest::probe(file);
    QVERIFY2(probe.ok, qPrintable(probe.error));
    QVERIFY2(probe.durationSeconds > 2.0 && probe.durationSeconds < 8.0,
             qPrintable(QString::number(probe.durationSeconds)));
}

// ---- Keys ------------------------------------------------------------------------------------

void TestWindowFrame::reloadKeyMakesOneNewWindow()
{
    start({});
    const QString first = readyWindow();
    QVERIFY(!first.isEmpty());
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), first});
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+r")});
    QSet<QString> seen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 8000) {
        for (const QString &id : windows())
            seen.insert(id);
        QTest::qWait(100);
    }
    seen.remove(first);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(windows(), QStringList(*seen.begin()));
    QCOMPARE(m_process->state(), QProcess::Running);
}

void TestWindowFrame::quitKey()
{
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")});
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
}

namespace {
// Pixels of exactly the menus' surface colour in a rectangle of the screen.
int glassPixels(const QImage &screen, const QRect &area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if ((screen.pixel(x, y) & 0xffffff) == 0x120b1c)
                ++count;
        }
    }
    return count;
}
} // namespace

void TestWindowFrame::streamMenuMnemonic()
{
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    const QRect g = geometry(window);
    // Below the Stream title, where its menu opens.
    const QRect area(g.x() + 300, g.y() + 80, 200, 200);
    const int before = glassPixels(grabScreen(), area);
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    xdotool({QStringLiteral("key"), QStringLiteral("alt+s")});
    QTest::qWait(800);
    const int open = glassPixels(grabScreen(), area);
    QVERIFY2(open > area.width() * area.height() / 2 && open > before * 2,
             qPrintable(QStringLiteral("%1 then %2").arg(before).arg(open)));
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    QTest::qWait(800);
    QVERIFY(glassPixels(grabScreen(), area) < open / 2);
}

void TestWindowFrame::openViewerHandsTheLinkToTheBrowser()
{
    // A stand-in browser opener: it writes down what it was given.
    const QString bin = m_home->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString opened = m_home->filePath(QStringLiteral("opened.txt"));
    QFile script(bin + QStringLiteral("/xdg-open"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.toUtf8() + "'\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), bin + u':' + qEnvironmentVariable("PATH"));

    // Tall enough for the whole Stream menu.
    m_display.reset();
    m_display = std::make_unique<PrivateXServer>();
    QVERIFY(m_display->start(QSize(1400, 1100)));
    start({QStringLiteral("--live"), QStringLiteral("--size"), QStringLiteral("1200x1000")}, env);
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(QStringLiteral("Viewer link: http://")), 20000);

    // The Stream title, then the entry: 22 rows of 32 and 4 separators of 13 above it.
    click(window, QPoint(315, kBodyInsetPx + kTitleBarPx / 2));
    const int menuTop = kBodyInsetPx + kTitleBarPx;
    click(window, QPoint(400, menuTop + 6 + 22 * 32 + 4 * 13 + 16));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(opened), 10000);
    const QStringList links = QString::fromUtf8(fileBytes(opened)).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(links.size(), 1);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^http://(localhost|127\\.0\\.0\\.1):8080/")).match(links.first()).hasMatch(),
        qPrintable(links.first()));
}

void TestWindowFrame::restartKeyStartsANewProcess()
{
    start({QStringLiteral("--live")});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    const QRegularExpression link(QStringLiteral("Viewer link: http://"));
    QTRY_COMPARE_WITH_TIMEOUT(int(readLog().count(link)), 1, 20000);
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+r")});
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitCode(), 0);
    const QString next = waitForWindow();
    QVERIFY(!next.isEmpty());
    const qint64 pid = xdotool({QStringLiteral("getwindowpid"), next}).trimmed().toLongLong();
    QVERIFY(pid > 0 && pid != m_process->processId());
    m_extraPids << pid;
    QTRY_COMPARE_WITH_TIMEOUT(int(readLog().count(link)), 2, 20000);
}

// ---- Looks ----------------------------------------------------------------------------------

void TestWindowFrame::snapshotColours()
{
    const QString shot = m_home->filePath(QStringLiteral("shot.png"));
    start({QStringLiteral("--snapshot"), shot});
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitCode(), 0);
    const QImage image = QImage(shot).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!image.isNull());
    // The body's 1 px border and the column's margin come first.
    const int y = 1 + kTitleBarPx / 2 + 8;
    const QRgb sheen = qRgb(0x2a, 0x18, 0x40), glass = qRgb(0x12, 0x0b, 0x1c), edge = qRgb(0x7b, 0x3f, 0xe4);
    const QRgb left = image.pixel(2, y), right = image.pixel(image.width() - 3, y);
    const QRgb middle = image.pixel(image.width() / 2, y);
    QVERIFY2(near(left, sheen), qPrintable(rgbText(left)));
    QVERIFY2(near(right, sheen), qPrintable(rgbText(right)));
    QVERIFY2(near(middle, glass), qPrintable(rgbText(middle)));
    // The line under the bar: the rim's violet at 70 % over the bar.
    const QRgb line = image.pixel(image.width() / 2, kTitleBarPx);
    const QRgb expected = qRgb(int(0.7 * qRed(edge) + 0.3 * qRed(glass)), int(0.7 * qGreen(edge) + 0.3 * qGreen(glass)),
                               int(0.7 * qBlue(edge) + 0.3 * qBlue(glass)));
    QVERIFY2(near(line, expected, 4), qPrintable(rgbText(line) + u' ' + rgbText(expected)));
}

void TestWindowFrame::cornersFollowTheCompositor_data()
{
    QTest::addColumn<bool>("compositor");
    QTest::addRow("xcompmgr: rounded, the desktop shows") << true;
    QTest::addRow("no compositor: square") << false;
}

void TestWindowFrame::cornersFollowTheCompositor()
{
    QFETCH(bool, compositor);
    if (compositor)
        startOnDisplay(QStringLiteral("xcompmgr"), {});
    start({});
    const QString window = readyWindow();
    QVERIFY(!window.isEmpty());
    const QRect g = geometry(window);
    QVERIFY2(g.right() < kScreen.width() - 20 || g.bottom() < kScreen.height() - 20, "no desktop beside the window");
    const QImage screen = grabScreen();
    QVERIFY(!screen.isNull());
    // The desktop: a point right of or below the window.
    const QRgb desktop = g.right() < kScreen.width() - 20 ? screen.pixel(kScreen.width() - 5, g.y() + 5)
                                                          : screen.pixel(g.x() + 5, kScreen.height() - 5);
    const QRgb corner = screen.pixel(g.x() + 1, g.y() + 1);
    if (compositor) {
        QVERIFY2(corner == desktop, qPrintable(rgbText(corner) + u' ' + rgbText(desktop)));
    } else {
        // Opaque and square: the window's own deepest colour at its corner.
        QVERIFY2(near(corner, qRgb(0x07, 0x05, 0x0b), 2), qPrintable(rgbText(corner)));
    }
}

QTEST_GUILESS_MAIN(TestWindowFrame)
#include "tst_windowframe.moc"
