// The output window as other programs see it: the application on an X server
// of its own (with the openbox window manager where window states matter),
// looked at with xdotool, xprop and ffmpeg's X11 window grab. Its size is in
// device pixels at any scale, a second run comes back where the first ended,
// pinning and full screen reach the window manager, and the window carries
// the composed picture, browser source included, while the main window is
// minimised. On a laptop's 1366x768 screen a 1920x1080 output window opens
// smaller, inside the screen, clear of the main window's controls, and its
// menu stays on it. A screen that changes to a smaller mode brings both
// windows back onto it.
#include "tests/app/applauncher.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {
const QString kOutputTitle = AppLauncher::outputTitle();

// Serves one page on a free loopback port.
class PageServer : public QObject
{
public:
    bool start(const QByteArray &html)
    {
        m_html = html;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                                  "Content-Length: " +
                                  QByteArray::number(m_html.size()) + "\r\nConnection: close\r\n\r\n" + m_html);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/widget.html").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_html;
};

bool near(QRgb a, QRgb b, int tolerance = 60)
{
    return qAbs(qRed(a) - qRed(b)) < tolerance && qAbs(qGreen(a) - qGreen(b)) < tolerance &&
           qAbs(qBlue(a) - qBlue(b)) < tolerance;
}
} // namespace

class TestOutputWindowX11 : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_app.reset(); }

    void sizeInDevicePixels_data();
    void sizeInDevicePixels();
    void secondRunRestores();
    void pinReachesWindowManager_data();
    void pinReachesWindowManager();
    void doubleClickGoesFullScreen();
    void composedPictureWhileMainWindowMinimised();
    void smallScreen_data();
    void smallScreen();
    void screenShrinks_data();
    void screenShrinks();

private:
    void startDisplay(QSize sizePx, bool windowManager)
    {
        QVERIFY2(m_app->startDisplay(sizePx), m_app->error());
        if (windowManager)
            QVERIFY2(m_app->startWindowManager(), m_app->error());
    }
    QString waitForWindow(const QString &title) { return m_app->waitForWindow(title); }
    QRect geometry(const QString &window) const { return m_app->geometry(window); }
    QString netWmState(const QString &window) const { return m_app->xprop(window, QStringLiteral("_NET_WM_STATE")); }
    QImage grabWindow(const QString &window) const;
    void writeOutputSettings(const QVariantMap &values) const;
    // The main window's items that are not within `area` (screen
    // coordinates), as "name x,y wxh"; `window` is where the main window is.
    QStringList itemsOutside(const QStringList &names, QRect window, QRect area) const;

    std::unique_ptr<AppLauncher> m_app;
};

void TestOutputWindowX11::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
}

// The window's own picture as another program takes it.
QImage TestOutputWindowX11::grabWindow(const QString &window) const
{
    const QString png = m_app->homePath(QStringLiteral("grab.png"));
    QFile::remove(png);
    m_app->run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                QStringLiteral("-window_id"), window, QStringLiteral("-i"), QString::fromLatin1(m_app->displayName()),
                QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-y"), png},
               20000);
    return QImage(png);
}

void TestOutputWindowX11::writeOutputSettings(const QVariantMap &values) const
{
    QSettings settings(m_app->settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("output"));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

QStringList TestOutputWindowX11::itemsOutside(const QStringList &names, QRect window, QRect area) const
{
    QStringList outside;
    for (const QString &name : names) {
        const QRect item = m_app->settledRect(name).translated(window.topLeft());
        if (item.isEmpty() || !area.contains(item))
            outside << QStringLiteral("%1 %2,%3 %4x%5")
                           .arg(name)
                           .arg(item.x())
                           .arg(item.y())
                           .arg(item.width())
                           .arg(item.height());
    }
    return outside;
}

// ---- Size and position ------------------------------------------------------

void TestOutputWindowX11::sizeInDevicePixels_data()
{
    QTest::addColumn<QString>("scale");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QSize>("devicePx");
    // 1920x1080 at 1.5 is a logical 1280x720 window of 1920x1080 X pixels.
    QTest::addRow("ratio 1.5, stored default") << "1.5" << QStringList{"--output"} << QSize(1920, 1080);
    // 1366 / 1.25 = 1092.8 takes 1093 logical pixels (1366.25 X pixels); 1092 would give 1365.
    QTest::addRow("ratio 1.25, 1366 wide") << "1.25" << QStringList{"--output", "1366x768"} << QSize(1366, -1);
    QTest::addRow("ratio 1, a size") << "1" << QStringList{"--output", "1280x720"} << QSize(1280, 720);
    // "--live" is no size: the stored (default) size, and the viewer still starts.
    QTest::addRow("ratio 1, another switch after it") << "1" << QStringList{"--output", "--live"} << QSize(1920, 1080);
}

void TestOutputWindowX11::sizeInDevicePixels()
{
    QFETCH(QString, scale);
    QFETCH(QStringList, args);
    QFETCH(QSize, devicePx);
    startDisplay(QSize(2560, 1440), false);
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    QVERIFY2(m_app->start(args, env), m_app->error());
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width(), devicePx.width(), 10000);
    if (devicePx.height() > 0)
        QCOMPARE(geometry(window).height(), devicePx.height());
    if (args.contains(QStringLiteral("--live"))) {
        const auto viewerListens = [] {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), 8080);
            return socket.waitForConnected(2000);
        };
        QTRY_VERIFY_WITH_TIMEOUT(viewerListens(), 20000);
    }
}

void TestOutputWindowX11::secondRunRestores()
{
    startDisplay(QSize(1920, 1080), false);
    QVERIFY2(m_app->start({QStringLiteral("--output"), QStringLiteral("1280x720")}), m_app->error());
    QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    m_app->xdotool(
        {QStringLiteral("windowmove"), QStringLiteral("--sync"), window, QStringLiteral("300"), QStringLiteral("200")});
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).x(), 300, 10000);
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
    {
        QSettings settings(m_app->settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("output"));
        QCOMPARE(settings.value(QStringLiteral("x")).toInt(), 300);
        QCOMPARE(settings.value(QStringLiteral("y")).toInt(), 200);
        QCOMPARE(settings.value(QStringLiteral("pixelWidth")).toInt(), 1280);
        QCOMPARE(settings.value(QStringLiteral("pixelHeight")).toInt(), 720);
        QVERIFY(!settings.contains(QStringLiteral("clickThrough")));
    }

    QVERIFY2(m_app->start({QStringLiteral("--output")}), m_app->error());
    window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).x(), 300, 10000);
    QCOMPARE(geometry(window), QRect(300, 200, 1280, 720));
}

// ---- Under a window manager ------------------------------------------------

void TestOutputWindowX11::pinReachesWindowManager_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<bool>("above");
    QTest::addRow("pinned by default") << QVariantMap{} << true;
    QTest::addRow("unpinned last run") << QVariantMap{{"pinned", false}} << false;
}

void TestOutputWindowX11::pinReachesWindowManager()
{
    QFETCH(QVariantMap, stored);
    QFETCH(bool, above);
    startDisplay(QSize(1920, 1080), true);
    writeOutputSettings(stored);
    QVERIFY2(m_app->start({QStringLiteral("--output"), QStringLiteral("960x540")}), m_app->error());
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(netWmState(window).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), above, 10000);
    QTest::qWait(500); // and it stays so: a late change of the pin has no state to wait for
    QCOMPARE(netWmState(window).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), above);
}

// The move starts only once the pointer travels, so the second click of a
// double click still reaches the window.
void TestOutputWindowX11::doubleClickGoesFullScreen()
{
    startDisplay(QSize(1920, 1080), true);
    QVERIFY2(m_app->start({QStringLiteral("--output"), QStringLiteral("960x540")}), m_app->error());
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width(), 960, 10000);
    const auto doubleClick = [&] {
        m_app->xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("200"),
                        QStringLiteral("200"), QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                        QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    };
    doubleClick();
    QTRY_VERIFY_WITH_TIMEOUT(netWmState(window).contains(QStringLiteral("_NET_WM_STATE_FULLSCREEN")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width(), 1920, 10000);
    doubleClick();
    QTRY_VERIFY_WITH_TIMEOUT(!netWmState(window).contains(QStringLiteral("_NET_WM_STATE_FULLSCREEN")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width(), 960, 10000);
    QCOMPARE(geometry(window).height(), 540);
}

// Another program grabs the output window and sees the composed picture: a
// browser source's fixed square at its place and its animated square still
// changing while the main window is minimised.
void TestOutputWindowX11::composedPictureWhileMainWindowMinimised()
{
    PageServer page;
    QVERIFY(
        page.start("<!doctype html><html><head><style>html,body{margin:0;background:transparent;overflow:hidden}"
                   "div{position:absolute;top:10%;width:15%;height:20%}</style></head><body>"
                   "<div id=fixed style='left:60%;background:#ff00ff'></div><div id=moving style='left:80%'></div>"
                   "<script>let n=0;function step(){n=(n+7)%256;"
                   "document.getElementById('moving').style.background='rgb(0,'+n+',255)';requestAnimationFrame(step)}"
                   "step()</script></body></html>"));
    startDisplay(QSize(1920, 1080), true);
    // Bottom left, away from the squares (the window is filmed too).
    writeOutputSettings({{"x", 0}, {"y", 540}});
    QVERIFY2(m_app->start({QStringLiteral("--browser-source"), page.url(), QStringLiteral("--output"),
                           QStringLiteral("960x540")}),
             m_app->error());
    const QString output = waitForWindow(kOutputTitle);
    QVERIFY(!output.isEmpty());
    const QString main = waitForWindow(AppLauncher::mainTitle());
    QVERIFY(!main.isEmpty());

    const QPoint fixedAt(int(0.675 * 960), int(0.20 * 540));
    const QPoint movingAt(int(0.875 * 960), int(0.20 * 540));
    QImage picture;
    QTRY_VERIFY_WITH_TIMEOUT(
        (picture = grabWindow(output), !picture.isNull() && near(picture.pixel(fixedAt), qRgb(255, 0, 255))), 30000);
    QCOMPARE(picture.size(), QSize(960, 540));

    m_app->xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), main});
    QTRY_VERIFY_WITH_TIMEOUT(m_app->xprop(main, QStringLiteral("WM_STATE")).contains(QStringLiteral("Iconic")), 10000);
    // A page stopped with the main window would stop once the minimise has
    // gone through; no state tells it, so the grabs begin a moment later.
    QTest::qWait(500);
    // Three grabs apart in time: the animated square keeps changing. The
    // pauses are the animation's time to move, what is checked.
    QList<QRgb> moving;
    for (int i = 0; i < 3; ++i) {
        const QImage grab = grabWindow(output);
        QVERIFY(!grab.isNull());
        QVERIFY2(near(grab.pixel(fixedAt), qRgb(255, 0, 255)), "the fixed square stays on air");
        moving << grab.pixel(movingAt);
        QTest::qWait(700);
    }
    QVERIFY2(moving.at(0) != moving.at(1) || moving.at(1) != moving.at(2),
             "the page froze while the main window was minimised");
}

// ---- A laptop's screen -------------------------------------------------------

void TestOutputWindowX11::smallScreen_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QRect>("expected");
    // Half the screen in each direction, in the top right corner: openbox
    // puts the main window (1040x660) in the middle, and a corner covers a
    // quarter of it, where the middle of the screen would cover 38 %.
    QTest::addRow("1920x1080, the default") << QStringList{"--output"} << QVariantMap{} << QRect(683, 0, 683, 384);
    QTest::addRow("vertical 1080x1920") << QStringList{"--output", "1080x1920"} << QVariantMap{}
                                        << QRect(1150, 0, 216, 384);
    // 1280x720 fits as it is; stored half below the screen, it is moved in.
    QTest::addRow("1280x720 stored half off the screen")
        << QStringList{"--output"} << QVariantMap{{"x", 200}, {"y", 500}, {"pixelWidth", 1280}, {"pixelHeight", 720}}
        << QRect(86, 48, 1280, 720);
}

// The window opens inside the screen, scaled down where the chosen size does
// not fit, clear of the main window's menus, toolbar and status line where
// it has not been placed before, and a right click near its bottom opens
// the menu whole on the screen, down to "Close output".
void TestOutputWindowX11::smallScreen()
{
    QFETCH(QStringList, args);
    QFETCH(QVariantMap, stored);
    QFETCH(QRect, expected);
    startDisplay(QSize(1366, 768), true);
    writeOutputSettings(stored);
    QVERIFY2(m_app->start(args), m_app->error());
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window), expected, 10000);

    const QRect screen(0, 0, 1366, 768);
    const QRect at = geometry(window);
    if (stored.isEmpty()) {
        const QString main = waitForWindow(AppLauncher::mainTitle());
        QVERIFY(!main.isEmpty());
        const QRect mainAt = geometry(main);
        for (const QString &name : {QStringLiteral("streamMenuButton"), QStringLiteral("recordButton"),
                                    QStringLiteral("liveButton"), QStringLiteral("statusLabel")}) {
            const QRect item = m_app->settledRect(name).translated(mainAt.topLeft());
            QVERIFY2(!item.isEmpty() && !item.intersects(at),
                     qPrintable(name + QStringLiteral(" is under the output window")));
        }
    }
    m_app->click(window, QPoint(at.width() / 2, at.height() - 8), 3);
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("outputClose")), 10000);
    const QStringList entries{QStringLiteral("outputSize1280x720"), QStringLiteral("outputPin"),
                              QStringLiteral("outputClickThrough"), QStringLiteral("outputFullScreen"),
                              QStringLiteral("outputClose")};
    for (const QString &name : entries) {
        const QRect entry = m_app->settledRect(name);
        QVERIFY2(!entry.isEmpty(), qPrintable(name + QStringLiteral(" is not on the map")));
        QCOMPARE(m_app->item(name).value(u"window").toString(), QStringLiteral("output"));
        const QRect onScreen = entry.translated(at.topLeft());
        QVERIFY2(screen.contains(onScreen), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 is off the screen")
                                                           .arg(name)
                                                           .arg(onScreen.x())
                                                           .arg(onScreen.y())
                                                           .arg(onScreen.width())
                                                           .arg(onScreen.height())));
    }
}

// ---- A screen that shrinks ---------------------------------------------------

void TestOutputWindowX11::screenShrinks_data()
{
    QTest::addColumn<bool>("windowManager");
    QTest::addColumn<QSize>("smallerPx");
    QTest::addColumn<bool>("maximise");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QRect>("mainAfter");
    QTest::addColumn<QRect>("outputAfter"); // null: no output window
    // The main window was at 440,210 (the middle of 1920x1080), 1040x660.
    QTest::addRow("1024x768 on a bare X server: narrower than the window")
        << false << QSize(1024, 768) << false << QStringList() << QRect(0, 108, 1024, 660) << QRect();
    QTest::addRow("1280x1024 under openbox: the right edge was off")
        << true << QSize(1280, 1024) << false << QStringList() << QRect(240, 210, 1040, 660) << QRect();
    QTest::addRow("maximised under openbox: stays maximised")
        << true << QSize(1024, 768) << true << QStringList() << QRect(0, 0, 1024, 768) << QRect();
    // 1280x720 at 600,300: larger than the smaller screen, it takes half of
    // it in the same shape (512x288), moved in.
    QTest::addRow("the output window too") << false << QSize(1024, 768) << false << QStringList{"--output"}
                                           << QRect(0, 108, 1024, 660) << QRect(512, 300, 512, 288);
}

// The screen changes to a smaller mode under the running program (xrandr,
// as a resolution change or a projector does): the main window comes back
// inside it, at most as large as the screen, with its toolbar and status
// line in sight; the output window does too.
void TestOutputWindowX11::screenShrinks()
{
    QFETCH(bool, windowManager);
    QFETCH(QSize, smallerPx);
    QFETCH(bool, maximise);
    QFETCH(QStringList, args);
    QFETCH(QRect, mainAfter);
    QFETCH(QRect, outputAfter);
    startDisplay(QSize(1920, 1080), windowManager);
    QVERIFY(m_app->display().addMode(smallerPx));
    if (!outputAfter.isNull())
        writeOutputSettings({{"x", 600}, {"y", 300}, {"pixelWidth", 1280}, {"pixelHeight", 720}});
    QVERIFY2(m_app->start(args), m_app->error());
    const QString main = waitForWindow(AppLauncher::mainTitle());
    QVERIFY(!main.isEmpty());
    QString output;
    if (!outputAfter.isNull()) {
        output = waitForWindow(kOutputTitle);
        QVERIFY(!output.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(geometry(output), QRect(600, 300, 1280, 720), 10000);
    }
    m_app->xdotool(
        {QStringLiteral("windowmove"), QStringLiteral("--sync"), main, QStringLiteral("440"), QStringLiteral("210")});
    QTRY_COMPARE_WITH_TIMEOUT(geometry(main), QRect(440, 210, 1040, 660), 10000);
    if (maximise) {
        // A double click on the title bar, between the menus and the buttons.
        m_app->click(main, QPoint(700, 24), 1, 2);
        QTRY_VERIFY_WITH_TIMEOUT(netWmState(main).contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_HORZ")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(geometry(main), QRect(0, 0, 1920, 1080), 10000);
    }

    QVERIFY(m_app->display().setMode(smallerPx));
    QTRY_COMPARE_WITH_TIMEOUT(geometry(main), mainAfter, 20000);
    if (maximise)
        QVERIFY2(netWmState(main).contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_HORZ")), "no longer maximised");
    const QRect screen(QPoint(0, 0), smallerPx);
    const QStringList outside =
        itemsOutside({QStringLiteral("recordButton"), QStringLiteral("liveButton"), QStringLiteral("statusLabel"),
                      QStringLiteral("windowButton_quit"), QStringLiteral("rightRail")},
                     geometry(main), screen);
    QVERIFY2(outside.isEmpty(), qPrintable(QStringLiteral("off the screen: ") + outside.join(QStringLiteral("; "))));
    if (!outputAfter.isNull())
        QTRY_COMPARE_WITH_TIMEOUT(geometry(output), outputAfter, 20000);
}

QTEST_GUILESS_MAIN(TestOutputWindowX11)
#include "tst_outputwindowx11.moc"
