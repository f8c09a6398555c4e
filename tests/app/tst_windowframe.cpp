// The window's own frame as a person uses it, on an X server of its own:
// dragging the title bar, maximising and restoring, minimising, resizing by
// a corner, quitting with the close button during a recording, the menu
// keys, and how the frame looks with and without a compositing manager.
// With openbox the window manager carries out moves and resizes; without one
// the window follows the pointer itself.
#include "tests/app/applauncher.h"
#include "tests/delivery/mediatestutil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <cstdlib>

namespace {
const QSize kScreen(1600, 900);
const QSize kNormal(1040, 660);
// The body begins this far inside the window; the title bar is its first row.
constexpr int kBodyInsetPx = 8;
constexpr int kTitleBarPx = 36;
constexpr int kWindowButtonPx = 46;
// The menus' and the title bar's surface.
constexpr QRgb kGlass = 0xff120b1c;
// The quit button's face under the pointer.
constexpr QRgb kDangerHover = 0xff8a1f4a;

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

// Whether the window manager holds a window maximised, each time that
// changes, as `xprop -spy` reports the window's _NET_WM_STATE: a maximise
// and a restore are both seen, however quickly one follows the other.
class MaximisedTrail
{
public:
    MaximisedTrail(const AppLauncher &app, const QString &window)
    {
        m_spy.setProcessEnvironment(app.displayEnv());
        QObject::connect(&m_spy, &QProcess::readyReadStandardOutput, &m_spy, [this] { read(); });
        // Line-buffered: xprop's output goes to a pipe, not a terminal.
        m_spy.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("xprop"), QStringLiteral("-spy"),
                                               QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE")});
    }
    ~MaximisedTrail()
    {
        m_spy.kill();
        m_spy.waitForFinished(5000);
    }
    // The first report (the state before anything was done) has come.
    bool started() const { return !m_states.isEmpty(); }
    QList<bool> states() const { return m_states; }
    QString text() const { return m_lines.join(u'\n'); }

private:
    void read()
    {
        m_pending += m_spy.readAllStandardOutput();
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0; m_pending.remove(0, end + 1)) {
            const QString line = QString::fromUtf8(m_pending.left(end));
            if (!line.startsWith(u"_NET_WM_STATE"))
                continue;
            m_lines << line;
            const bool maximised = line.contains(u"_NET_WM_STATE_MAXIMIZED_HORZ");
            if (m_states.isEmpty() || m_states.last() != maximised)
                m_states << maximised;
        }
    }

    QProcess m_spy;
    QByteArray m_pending;
    QStringList m_lines;
    QList<bool> m_states;
};
} // namespace

class TestWindowFrame : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_app.reset(); }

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
    // Starts the application and waits for its window, mapped and settled:
    // the interface is up (its map is written from the running scene), has
    // drawn (the title bar's glass is on screen) and stays where the window
    // manager, if any, placed it. Empty when it did not settle.
    QString readyWindow(const QStringList &args = {})
    {
        const QString window = m_app->open(args);
        if (window.isEmpty())
            return window;
        QRect last;
        const bool settled = QTest::qWaitFor(
            [&] {
                const QRect now = geometry(window);
                const bool still = now == last;
                last = now;
                if (!still || !m_app->shown(QStringLiteral("previewPane")))
                    return false;
                const QImage shot = m_app->grabWindow(window);
                const QPoint middle(shot.width() / 2, kBodyInsetPx + kTitleBarPx / 2);
                return shot.rect().contains(middle) && near(shot.pixel(middle), kGlass, 6);
            },
            AppLauncher::kStartTimeoutMs);
        return settled ? window : QString();
    }
    QRect geometry(const QString &window) const { return m_app->geometry(window); }
    QString xdotool(const QStringList &args) const { return m_app->xdotool(args); }
    // A click with the pointer come over the spot first, as a hand does; the
    // caller waits for its answer.
    void click(const QString &window, QPoint at, int repeat = 1) const
    {
        m_app->hover(window, at);
        m_app->click(window, at, 1, repeat);
    }
    void startWindowManager() { QVERIFY2(m_app->startWindowManager(), m_app->error()); }

    std::unique_ptr<AppLauncher> m_app;
};

void TestWindowFrame::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QVERIFY2(m_app->startDisplay(kScreen), m_app->error());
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
        startWindowManager();
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
    const QRect before = geometry(window);
    QCOMPARE(before.size(), kNormal);

    const QPoint at = from == u"bar"   ? titleBarEmpty(before.width())
                      : from == u"app" ? appMenuTitle()
                                       : windowButton(before.width(), 0);
    const QPoint by(120, 80);
    m_app->drag(window, at, by);
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")}); // a menu the press opened
    // The window manager starts moving once the pointer has passed the drag
    // threshold; the pointer's way up to there is not replayed.
    const int tolerance = openbox ? 16 : 1;
    const auto movedBy = [&] { return geometry(window).topLeft() - before.topLeft(); };
    const auto arrived = [&] {
        const QPoint moved = movedBy();
        return qAbs(moved.x() - by.x()) <= tolerance && qAbs(moved.y() - by.y()) <= tolerance;
    };
    if (moves)
        QTRY_VERIFY_WITH_TIMEOUT(arrived(), 5000);
    else
        QTest::qWait(800); // nothing to wait for: a wrong move, or a quit, would have come by now
    QVERIFY(m_app->isRunning());
    const QRect after = geometry(window);
    QCOMPARE(after.size(), kNormal);
    const QPoint moved = after.topLeft() - before.topLeft();
    if (!moves) {
        QCOMPARE(moved, QPoint());
        return;
    }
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
    startWindowManager();
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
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
    // Maximised: square corners, the rim reaches the screen's corner (once
    // the window has drawn at its new size).
    QImage screen;
    const auto corner = [&] {
        screen = m_app->grabScreen();
        return screen.isNull() ? QRgb(0) : screen.pixel(2, 2);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(near(corner(), qRgb(0x7b, 0x3f, 0xe4), 24), qPrintable(rgbText(corner())), 5000);
    QVERIFY(!screen.isNull());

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
        // Two toggles end where they began: what is waited for is the
        // window manager's record of the window, maximised and then restored.
        MaximisedTrail trail(*m_app, window);
        QTRY_VERIFY2_WITH_TIMEOUT(trail.started(), "xprop -spy did not report the window's state", 30000);
        click(window, button, 2);
        const QList<bool> twoToggles{false, true, false};
        QTRY_VERIFY2_WITH_TIMEOUT(trail.states().size() >= twoToggles.size(), qPrintable(trail.text()), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(geometry(window).size(), kNormal, 30000);
        // Were the double click also read on the title bar, a third toggle
        // would follow. The quit button's hover colour shows that the window
        // has handled every event of the double click (the pointer moves
        // after them), and so has asked for any toggle it was going to.
        const QPoint quit = windowButton(kNormal.width(), 0);
        m_app->hover(window, quit);
        QTRY_VERIFY2_WITH_TIMEOUT(near(m_app->grabWindow(window).pixel(quit + QPoint(0, 10)), kDangerHover, 24),
                                  "the quit button never showed the pointer over it", 30000);
        QVERIFY2(trail.states() == twoToggles, qPrintable(trail.text()));
        QCOMPARE(geometry(window).size(), kNormal);
    }
}

void TestWindowFrame::minimiseIconifies()
{
    startWindowManager();
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
    click(window, windowButton(kNormal.width(), 2));
    const auto state = [&] { return m_app->xprop(window, QStringLiteral("WM_STATE")); };
    QTRY_VERIFY2_WITH_TIMEOUT(state().contains(QStringLiteral("window state: Iconic")), qPrintable(state()), 5000);
    QVERIFY(m_app->isRunning());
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
        startWindowManager();
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
    const QRect before = geometry(window);
    // Inside the bottom-right corner square, outside the body.
    m_app->drag(window, QPoint(before.width() - 3, before.height() - 3), by);
    const auto resized = [&] {
        const QSize size = geometry(window).size();
        return qAbs(size.width() - expected.width()) <= tolerance &&
               qAbs(size.height() - expected.height()) <= tolerance;
    };
    QTRY_VERIFY_WITH_TIMEOUT(resized(), 5000);
    const QRect after = geometry(window);
    QVERIFY2(qAbs(after.width() - expected.width()) <= tolerance &&
                 qAbs(after.height() - expected.height()) <= tolerance,
             qPrintable(QStringLiteral("%1x%2").arg(after.width()).arg(after.height())));
    QCOMPARE(after.topLeft(), before.topLeft());
}

// ---- Quitting -----------------------------------------------------------------------------

void TestWindowFrame::closeButtonFinishesTheRecording()
{
    const QString file = m_app->homePath(QStringLiteral("take.mp4"));
    // Not readyWindow(): the take runs from the start, and its length is
    // bounded below; the button answers once the interface is up.
    const QString window = m_app->open({QStringLiteral("--record"), QStringLiteral("60"), file});
    QVERIFY2(!window.isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("previewPane")), AppLauncher::kStartTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 0, AppLauncher::kStartTimeoutMs);
    // The take's length is what the probe checks below: seconds of recording.
    QTest::qWait(3000);
    click(window, windowButton(kNormal.width(), 0));
    // It may well have ended while the click settled.
    QTRY_VERIFY_WITH_TIMEOUT(!m_app->isRunning(), 20000);
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);
    const mediatest::ProbeResult probe = mediatest::probe(file);
    QVERIFY2(probe.ok, qPrintable(probe.error));
    QVERIFY2(probe.durationSeconds > 2.0 && probe.durationSeconds < 8.0,
             qPrintable(QString::number(probe.durationSeconds)));
}

// ---- Keys ------------------------------------------------------------------------------------

void TestWindowFrame::reloadKeyMakesOneNewWindow()
{
    const QString first = readyWindow();
    QVERIFY2(!first.isEmpty(), m_app->error());
    m_app->pressKeys(first, QStringLiteral("ctrl+r"));
    // A second new window could come at any time of the reload, so every
    // window seen over its whole span counts; no end state tells it is over.
    QSet<QString> seen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 8000) {
        for (const QString &id : m_app->windows())
            seen.insert(id);
        QTest::qWait(100);
    }
    seen.remove(first);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(m_app->windows(), QStringList(*seen.begin()));
    QVERIFY(m_app->isRunning());
}

void TestWindowFrame::quitKey()
{
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
    m_app->pressKeys(window, QStringLiteral("ctrl+q"));
    QVERIFY2(m_app->waitForExit(20000), m_app->error());
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);
}

namespace {
// Whether a compositing manager holds the screen's selection, as the
// application asks at its start.
bool compositorRunning(const QByteArray &display)
{
    xcb_connection_t *conn = xcb_connect(display.constData(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(conn)) {
        const QByteArray name("_NET_WM_CM_S0");
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, name.size(), name.constData()), nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t *owner =
                xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_NONE;
            std::free(owner);
            std::free(atom);
        }
    }
    xcb_disconnect(conn);
    return owned;
}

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
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
    const QRect g = geometry(window);
    // Below the Stream title, where its menu opens.
    const QRect area(g.x() + 300, g.y() + 80, 200, 200);
    const int before = glassPixels(m_app->grabScreen(), area);
    m_app->pressKeys(window, QStringLiteral("alt+s"));
    const auto glassNow = [&] { return glassPixels(m_app->grabScreen(), area); };
    QTRY_VERIFY_WITH_TIMEOUT(glassNow() > area.width() * area.height() / 2, 5000);
    const int open = glassNow();
    QVERIFY2(open > area.width() * area.height() / 2 && open > before * 2,
             qPrintable(QStringLiteral("%1 then %2").arg(before).arg(open)));
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(glassNow() < open / 2, 5000);
}

void TestWindowFrame::openViewerHandsTheLinkToTheBrowser()
{
    // A stand-in browser opener: it writes down what it was given.
    QVERIFY2(m_app->addStub(QStringLiteral("xdg-open")), m_app->error());
    // Tall enough for the whole Stream menu.
    QVERIFY2(m_app->startDisplay(QSize(1400, 1100)), m_app->error());
    const QString window =
        readyWindow({QStringLiteral("--live"), QStringLiteral("--size"), QStringLiteral("1200x1000")});
    QVERIFY2(!window.isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->log().contains(QStringLiteral("Viewer link: http://")), 20000);

    // The Stream title, then the entry: 22 rows of 32 and 4 separators of 13 above it.
    click(window, QPoint(315, kBodyInsetPx + kTitleBarPx / 2));
    // The menu's surface drawn below its title: open, and come to rest.
    const QRect g = geometry(window);
    const QRect below(g.x() + 300, g.y() + 80, 200, 200);
    QTRY_VERIFY_WITH_TIMEOUT(glassPixels(m_app->grabScreen(), below) > below.width() * below.height() / 2, 5000);
    const int menuTop = kBodyInsetPx + kTitleBarPx;
    click(window, QPoint(400, menuTop + 6 + 22 * 32 + 4 * 13 + 16));
    QTRY_VERIFY_WITH_TIMEOUT(!m_app->stubCalls(QStringLiteral("xdg-open")).isEmpty(), 10000);
    const QList<QStringList> calls = m_app->stubCalls(QStringLiteral("xdg-open"));
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().size(), 1);
    const QString link = calls.first().first();
    QVERIFY2(QRegularExpression(QStringLiteral("^http://(localhost|127\\.0\\.0\\.1):8080/")).match(link).hasMatch(),
             qPrintable(link));
}

void TestWindowFrame::restartKeyStartsANewProcess()
{
    const QString window = readyWindow({QStringLiteral("--live")});
    QVERIFY2(!window.isEmpty(), m_app->error());
    const QRegularExpression link(QStringLiteral("Viewer link: http://"));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_app->log().count(link)), 1, 20000);
    m_app->pressKeys(window, QStringLiteral("ctrl+shift+r"));
    QVERIFY2(m_app->waitForExit(20000), m_app->error());
    QCOMPARE(m_app->exitCode(), 0);
    // The new process is no child of the test: its window tells it.
    QString next;
    QTRY_VERIFY_WITH_TIMEOUT(!(next = m_app->windows().value(0)).isEmpty(), AppLauncher::kStartTimeoutMs);
    const qint64 pid = xdotool({QStringLiteral("getwindowpid"), next}).trimmed().toLongLong();
    QVERIFY(pid > 0 && pid != m_app->pid());
    m_app->adopt(pid);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_app->log().count(link)), 2, 20000);
}

// ---- Looks ----------------------------------------------------------------------------------

void TestWindowFrame::snapshotColours()
{
    const QImage image = m_app->snapshot();
    QVERIFY2(!image.isNull(), m_app->error());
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
    if (compositor) {
        QVERIFY2(m_app->startOnDisplay(QStringLiteral("xcompmgr")), m_app->error());
        // The application looks for a compositing manager once, at its start.
        QTRY_VERIFY_WITH_TIMEOUT(compositorRunning(m_app->displayName()), 10000);
    }
    const QString window = readyWindow();
    QVERIFY2(!window.isEmpty(), m_app->error());
    const QRect g = geometry(window);
    QVERIFY2(g.right() < kScreen.width() - 20 || g.bottom() < kScreen.height() - 20, "no desktop beside the window");
    const QImage screen = m_app->grabScreen();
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
