// ctest: run serial
// The output window as other programs see it: the application on an X server
// of its own (with the openbox window manager where window states matter),
// looked at with xdotool, xprop and ffmpeg's X11 window grab. Its size is in
// device pixels at any scale, a second run comes back where the first ended,
// pinning and full screen reach the window manager, and the window carries
// the composed picture, browser source included, while the main window is
// minimised.
#include "tests/capture/privatexserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include <csignal>

namespace {
constexpr int kStartTimeoutMs = 60000;
const QString kOutputTitle = QStringLiteral("TavrelStream Output");
const QString kMainTitle = QStringLiteral("TavrelStream");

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

struct Geometry
{
    int x = 0, y = 0, width = 0, height = 0;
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
    void initTestCase();
    void init();
    void cleanup();

    void sizeInDevicePixels_data();
    void sizeInDevicePixels();
    void secondRunRestores();
    void pinReachesWindowManager_data();
    void pinReachesWindowManager();
    void doubleClickGoesFullScreen();
    void composedPictureWhileMainWindowMinimised();

private:
    void startDisplay(QSize sizePx, bool windowManager);
    void start(const QStringList &args, const QProcessEnvironment &extra = {});
    void stopApp();
    QString run(const QString &program, const QStringList &args, int timeoutMs = 15000) const;
    QString waitForWindow(const QString &title) const;
    Geometry geometry(const QString &window) const;
    QString netWmState(const QString &window) const;
    QImage grabWindow(const QString &window) const;
    QString settingsFile() const { return m_dataHome + QStringLiteral("/ZodidiVtApp/settings.ini"); }
    void writeOutputSettings(const QVariantMap &values) const;

    QString m_app;
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_dataHome;
    std::unique_ptr<PrivateXServer> m_display;
    std::unique_ptr<QProcess> m_windowManager;
    std::unique_ptr<QProcess> m_process;
};

void TestOutputWindowX11::initTestCase()
{
    m_app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!m_app.isEmpty() && qEnvironmentVariableIsSet("PULSE_SERVER"),
             "needs TAVREL_APP and the test sound server: run it through scripts/test.sh (ctest)");
}

void TestOutputWindowX11::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_dataHome = m_home->filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(m_home->filePath(QStringLiteral("Videos"))));
}

void TestOutputWindowX11::cleanup()
{
    for (auto *process : {m_process.get(), m_windowManager.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    m_process.reset();
    m_windowManager.reset();
    m_display.reset();
}

void TestOutputWindowX11::startDisplay(QSize sizePx, bool windowManager)
{
    m_display = std::make_unique<PrivateXServer>();
    QVERIFY(m_display->start(sizePx));
    if (!windowManager)
        return;
    m_windowManager = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    m_windowManager->setProcessEnvironment(env);
    m_windowManager->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager->setStandardOutputFile(QProcess::nullDevice());
    m_windowManager->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_windowManager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY2(m_windowManager->waitForStarted(5000), "openbox");
    // The window manager is in charge once it announces itself on the root window.
    QTRY_VERIFY_WITH_TIMEOUT(
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
            .contains(QStringLiteral("window id")),
        10000);
}

void TestOutputWindowX11::start(const QStringList &args, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dataHome);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVREL_TEST_NO_AUTOLOAD"), QStringLiteral("1"));
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_home->path());
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(m_app, QStringList{QStringLiteral("--no-crash-guard")} + args);
    QVERIFY2(m_process->waitForStarted(10000), qPrintable(m_process->errorString()));
}

void TestOutputWindowX11::stopApp()
{
    ::kill(pid_t(m_process->processId()), SIGTERM);
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitCode(), 128 + SIGTERM);
}

QString TestOutputWindowX11::run(const QString &program, const QStringList &args, int timeoutMs) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(timeoutMs))
        process.kill();
    process.waitForFinished(1000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString TestOutputWindowX11::waitForWindow(const QString &title) const
{
    const QStringList search{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                             u'^' + QRegularExpression::escape(title) + u'$'};
    QElapsedTimer timer;
    timer.start();
    QString found = run(QStringLiteral("xdotool"), search).section(u'\n', 0, 0).trimmed();
    while (found.isEmpty() && timer.elapsed() < kStartTimeoutMs && m_process->state() == QProcess::Running) {
        QTest::qWait(200);
        found = run(QStringLiteral("xdotool"), search).section(u'\n', 0, 0).trimmed();
    }
    return found;
}

Geometry TestOutputWindowX11::geometry(const QString &window) const
{
    Geometry g;
    const QString out =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    for (const QString &line : out.split(u'\n')) {
        const QString key = line.section(u'=', 0, 0), value = line.section(u'=', 1);
        if (key == u"X")
            g.x = value.toInt();
        else if (key == u"Y")
            g.y = value.toInt();
        else if (key == u"WIDTH")
            g.width = value.toInt();
        else if (key == u"HEIGHT")
            g.height = value.toInt();
    }
    return g;
}

QString TestOutputWindowX11::netWmState(const QString &window) const
{
    return run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE")});
}

// The window's own picture as another program takes it.
QImage TestOutputWindowX11::grabWindow(const QString &window) const
{
    const QString png = m_home->filePath(QStringLiteral("grab.png"));
    QFile::remove(png);
    QProcess ffmpeg;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    ffmpeg.setProcessEnvironment(env);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                  QStringLiteral("-window_id"), window, QStringLiteral("-i"),
                  QString::fromLatin1(m_display->displayName()), QStringLiteral("-frames:v"), QStringLiteral("1"),
                  QStringLiteral("-y"), png});
    if (!ffmpeg.waitForFinished(20000))
        ffmpeg.kill();
    return QImage(png);
}

void TestOutputWindowX11::writeOutputSettings(const QVariantMap &values) const
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("output"));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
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
    start(args, env);
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width, devicePx.width(), 10000);
    if (devicePx.height() > 0)
        QCOMPARE(geometry(window).height, devicePx.height());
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
    start({QStringLiteral("--output"), QStringLiteral("1280x720")});
    QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowmove"), QStringLiteral("--sync"), window, QStringLiteral("300"), QStringLiteral("200")});
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).x, 300, 10000);
    stopApp();
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("output"));
        QCOMPARE(settings.value(QStringLiteral("x")).toInt(), 300);
        QCOMPARE(settings.value(QStringLiteral("y")).toInt(), 200);
        QCOMPARE(settings.value(QStringLiteral("pixelWidth")).toInt(), 1280);
        QCOMPARE(settings.value(QStringLiteral("pixelHeight")).toInt(), 720);
        QVERIFY(!settings.contains(QStringLiteral("clickThrough")));
    }

    start({QStringLiteral("--output")});
    window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).x, 300, 10000);
    const Geometry g = geometry(window);
    QCOMPARE(g.y, 200);
    QCOMPARE(g.width, 1280);
    QCOMPARE(g.height, 720);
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
    start({QStringLiteral("--output"), QStringLiteral("960x540")});
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(netWmState(window).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), above, 10000);
    QTest::qWait(500);
    QCOMPARE(netWmState(window).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), above);
}

// The move starts only once the pointer travels, so the second click of a
// double click still reaches the window.
void TestOutputWindowX11::doubleClickGoesFullScreen()
{
    startDisplay(QSize(1920, 1080), true);
    start({QStringLiteral("--output"), QStringLiteral("960x540")});
    const QString window = waitForWindow(kOutputTitle);
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width, 960, 10000);
    const auto doubleClick = [&] {
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("200"),
             QStringLiteral("200"), QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
             QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    };
    doubleClick();
    QTRY_VERIFY_WITH_TIMEOUT(netWmState(window).contains(QStringLiteral("_NET_WM_STATE_FULLSCREEN")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width, 1920, 10000);
    doubleClick();
    QTRY_VERIFY_WITH_TIMEOUT(!netWmState(window).contains(QStringLiteral("_NET_WM_STATE_FULLSCREEN")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(geometry(window).width, 960, 10000);
    QCOMPARE(geometry(window).height, 540);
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
    start({QStringLiteral("--browser-source"), page.url(), QStringLiteral("--output"), QStringLiteral("960x540")});
    const QString output = waitForWindow(kOutputTitle);
    QVERIFY(!output.isEmpty());
    const QString main = waitForWindow(kMainTitle);
    QVERIFY(!main.isEmpty());

    const QPoint fixedAt(int(0.675 * 960), int(0.20 * 540));
    const QPoint movingAt(int(0.875 * 960), int(0.20 * 540));
    QImage picture;
    QTRY_VERIFY_WITH_TIMEOUT(
        (picture = grabWindow(output), !picture.isNull() && near(picture.pixel(fixedAt), qRgb(255, 0, 255))), 30000);
    QCOMPARE(picture.size(), QSize(960, 540));

    run(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"), main});
    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("xprop"), {QStringLiteral("-id"), main, QStringLiteral("WM_STATE")})
                                 .contains(QStringLiteral("Iconic")),
                             10000);
    QTest::qWait(500);
    // Three grabs apart in time: the animated square keeps changing.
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

QTEST_GUILESS_MAIN(TestOutputWindowX11)
#include "tst_outputwindowx11.moc"
