// The privacy rule against real windows on a private X server, with the
// openbox window manager activating them and without a window manager (the
// keyboard focus decides), and the window-title reader underneath it.
#include "../capture/privatexserver.h"
#include "governance/governor.h"
#include "governance/privacywatch.h"
#include "governortestkit.h"
#include "host/foregroundwindow.h"
#include "windowdesk.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonObject>
#include <QStandardPaths>
#include <QVideoSink>
#include <QtTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// openbox on the private display, ended with the test.
class WindowManager
{
public:
    bool start(const QByteArray &display, WindowDesk &desk)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!m_process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([&] { return desk.windowManagerRunning(); }, 10000);
    }
    ~WindowManager()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

QJsonObject lastAction(const Governor &governor)
{
    const QList<QJsonObject> lines = actionLines(governor.auditPath());
    return lines.isEmpty() ? QJsonObject() : lines.last();
}

QString describe(const QJsonObject &line)
{
    return QStringLiteral("%1 %2 %3")
        .arg(line.value(u"type").toString(), line.value(u"origin").toString(), line.value(u"why").toString());
}

// When each frame left the capture and whether it was nothing but the
// privacy fill; written on the capture thread.
class MaskLog
{
public:
    struct Frame
    {
        qint64 atMs; // on the test's clock
        bool masked;
    };

    explicit MaskLog(const QElapsedTimer &clock) : m_clock(clock) {}

    FrameSink sink()
    {
        return [this](const uchar *bits, int bytesPerLine, int width, int height, qint64) {
            bool masked = true;
            for (int y = 0; y < height && masked; ++y) {
                const auto *row = reinterpret_cast<const quint32 *>(bits + qsizetype(y) * bytesPerLine);
                masked = std::all_of(row, row + width, [](quint32 p) { return (p & 0xFFFFFF) == 0x0B0712; });
            }
            QMutexLocker lock(&m_mutex);
            m_frames.append({m_clock.elapsed(), masked});
        };
    }
    QList<Frame> frames()
    {
        QMutexLocker lock(&m_mutex);
        return m_frames;
    }
    bool lastMasked()
    {
        QMutexLocker lock(&m_mutex);
        return !m_frames.isEmpty() && m_frames.last().masked;
    }
    bool lastUnmasked()
    {
        QMutexLocker lock(&m_mutex);
        return !m_frames.isEmpty() && !m_frames.last().masked;
    }

private:
    const QElapsedTimer &m_clock;
    QMutex m_mutex;
    QList<Frame> m_frames;
};

// What the privacy rule is handed; "<unreadable>" when nothing.
QString read(ForegroundWindow &window)
{
    return window.title().value_or(QStringLiteral("<unreadable>"));
}

} // namespace

class TestGovernorPrivacy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void privacyRule_data();
    void privacyRule();
    void maskWithoutGuiThread_data();
    void maskWithoutGuiThread();
    void foregroundTitle_data();
    void foregroundTitle();
    void titleReaderReconnects();
    void unreadableWindowKeepsTheMask();
    void waylandIsNamedOnce();
};

void TestGovernorPrivacy::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestGovernorPrivacy::privacyRule_data()
{
    QTest::addColumn<bool>("windowManager");
    QTest::addRow("openbox") << true;
    QTest::addRow("no window manager") << false;
}

void TestGovernorPrivacy::privacyRule()
{
    QFETCH(bool, windowManager);
    PrivateXServer display;
    QVERIFY(display.start(QSize(640, 480)));
    qputenv("DISPLAY", display.displayName());
    WindowDesk desk(display.displayName());
    QVERIFY(desk.isValid());
    WindowManager openbox;
    if (windowManager)
        QVERIFY(openbox.start(display.displayName(), desk));

    TestHome home;
    auto clock = std::make_shared<FakeClock>();
    DesktopDuplicator capture; // the mask is a property; the capture need not run
    auto governor = makeGovernor(clock);
    governor->setCapture(&capture);
    // openbox may still be starting up when the first request comes, and
    // then lets it pass: ask again until the window is active.
    const auto bringToFront = [&](xcb_window_t window) {
        bool active = false;
        for (int attempt = 0; attempt < 10 && !active; ++attempt) {
            desk.activate(window);
            active = !windowManager || QTest::qWaitFor([&] { return desk.activeWindow() == window; }, 500);
        }
        QVERIFY2(active, qPrintable(QStringLiteral("window %1 not active").arg(window)));
    };
    const auto tick = [&] {
        clock->advance(Governor::kTickIntervalMs);
        governor->tick();
    };

    const xcb_window_t notes = desk.open("Notes — Tavrel", "Notes");
    bringToFront(notes);
    tick();
    QVERIFY(!capture.privacyMask());

    // A protected window in front is masked between ticks (the timer is
    // stopped); the audit follows once this thread hears of it.
    const xcb_window_t vault = desk.open("Bitwarden – Vault");
    bringToFront(vault);
    QTRY_VERIFY_WITH_TIMEOUT(capture.privacyMask(), 1000);
    QTRY_COMPARE(describe(lastAction(*governor)), QStringLiteral("MaskScreen rule:privacy protected window in front"));

    // Another title: lifted at the next tick, not before.
    bringToFront(notes);
    QTest::qWait(200); // not before: a lift between ticks would come within this
    QVERIFY(capture.privacyMask());
    tick();
    QVERIFY(!capture.privacyMask());
    QCOMPARE(describe(lastAction(*governor)),
             QStringLiteral("UnmaskScreen rule:privacy protected window left the foreground"));

    // The front window's title turns protected.
    desk.setName(notes, "Online Bank — Login");
    QTRY_VERIFY_WITH_TIMEOUT(capture.privacyMask(), 1000);
    // The operator lifts the mask while it is still in front: back at the next tick.
    governor->operatorAction(QStringLiteral("UnmaskScreen"));
    QVERIFY(!capture.privacyMask());
    tick();
    QVERIFY(capture.privacyMask());
    desk.setName(notes, "Notes");
    tick();
    QVERIFY(!capture.privacyMask());

    // A mask the operator set is never lifted by the rule.
    governor->operatorAction(QStringLiteral("MaskScreen"));
    const qsizetype lines = actionLines(governor->auditPath()).size();
    bringToFront(vault);
    // The mask is on already, so nothing shows that the watch's own thread
    // has seen the window come to the front: time for that reading to run
    // and, as it must, record nothing.
    QTest::qWait(200);
    tick();
    bringToFront(notes);
    tick();
    tick();
    QVERIFY(capture.privacyMask());
    QCOMPARE(actionLines(governor->auditPath()).size(), lines);
    governor->operatorAction(QStringLiteral("UnmaskScreen"));

    // Titles far beyond any limit, and titles that are not valid UTF-8.
    const xcb_window_t huge = desk.open("Password safe " + QByteArray(9000, 'x'));
    bringToFront(huge);
    QTRY_VERIFY_WITH_TIMEOUT(capture.privacyMask(), 1000);
    bringToFront(notes);
    tick();
    QVERIFY(!capture.privacyMask());
    const xcb_window_t late = desk.open(QByteArray(600, 'y') + " password");
    bringToFront(late);
    tick();
    QVERIFY2(!capture.privacyMask(), "a keyword past the first 510 units is not seen");
    const xcb_window_t broken = desk.open(QByteArray("\xff\xfe secret \xc3"));
    bringToFront(broken);
    QTRY_VERIFY_WITH_TIMEOUT(capture.privacyMask(), 1000);
}

void TestGovernorPrivacy::maskWithoutGuiThread_data()
{
    privacyRule_data();
}

// The GUI thread can stand still for seconds (a huge text laid out, a slow
// handler); capture and recording go on meanwhile, and so must the mask.
void TestGovernorPrivacy::maskWithoutGuiThread()
{
    QFETCH(bool, windowManager);
    PrivateXServer display;
    QVERIFY(display.start(QSize(320, 240)));
    qputenv("DISPLAY", display.displayName());
    WindowDesk desk(display.displayName());
    QVERIFY(desk.isValid());
    WindowManager openbox;
    if (windowManager)
        QVERIFY(openbox.start(display.displayName(), desk));

    TestHome home;
    QElapsedTimer testClock;
    testClock.start();
    MaskLog log(testClock);
    QVideoSink preview;
    DesktopDuplicator capture;
    auto clock = std::make_shared<FakeClock>();
    auto governor = makeGovernor(clock);
    governor->setCapture(&capture);
    const xcb_window_t notes = desk.open("Notes — Tavrel", "Notes");
    const xcb_window_t vault = desk.open("Passwords.kdbx - KeePassXC");
    // A window manager hands the focus to a newly mapped window, at a moment
    // of its own: let that happen before the notes are brought to the front.
    if (windowManager)
        (void)QTest::qWaitFor([&] { return desk.activeWindow() == vault; }, 2000);
    for (int attempt = 0; attempt < 10 && desk.activeWindow() != notes; ++attempt) {
        desk.activate(notes);
        if (!windowManager)
            break;
        (void)QTest::qWaitFor([&] { return desk.activeWindow() == notes; }, 500);
    }
    clock->advance(Governor::kTickIntervalMs);
    governor->tick();
    capture.setFrameSink(&log, log.sink());
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    capture.setActive(true);
    // Should the window manager still hand the vault the focus after the
    // notes came to the front, the rule masks: bring the notes back and let
    // the rule look again until the picture is clear.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (desk.activeWindow() != notes)
                desk.activate(notes);
            if (capture.privacyMask()) {
                clock->advance(Governor::kTickIntervalMs);
                governor->tick();
            }
            return log.frames().size() >= 3 && log.lastUnmasked();
        }(),
        10000);
    const qsizetype framesOfSetUp = log.frames().size();
    const qsizetype linesBefore = actionLines(governor->auditPath()).size();
    QSignalSpy maskChanges(&capture, &DesktopDuplicator::privacyMaskChanged);

    // The user brings the password manager to the front one second into a
    // three-second stall of the GUI thread: one tick before it ends.
    std::atomic<qint64> focusedAtMs{-1};
    std::thread user([&] {
        WindowDesk ownDesk(display.displayName());
        QThread::msleep(1000);
        focusedAtMs = testClock.elapsed();
        ownDesk.activate(vault);
    });
    QThread::msleep(3000);
    const qint64 releasedAtMs = testClock.elapsed();
    user.join();

    bool masked = false;
    qint64 maskedAtMs = -1;
    for (const MaskLog::Frame &frame : log.frames().mid(framesOfSetUp)) {
        if (frame.atMs > releasedAtMs)
            break;
        if (frame.masked && !masked)
            maskedAtMs = frame.atMs;
        QVERIFY2(!masked || frame.masked, "a frame went out unmasked after the first masked one");
        QVERIFY2(!frame.masked || frame.atMs >= focusedAtMs, "masked before the window came to the front");
        masked = frame.masked;
    }
    QVERIFY2(maskedAtMs >= 0, qPrintable(QStringLiteral("no masked frame in the %1 ms the GUI thread stood still "
                                                        "after the focus change")
                                             .arg(releasedAtMs - focusedAtMs)));

    // Afterwards the GUI thread hears of it: the property and the audit as ever, once.
    QTRY_COMPARE(maskChanges.size(), 1);
    QVERIFY(capture.privacyMask());
    QTRY_COMPARE(actionLines(governor->auditPath()).size(), linesBefore + 1);
    QCOMPARE(describe(lastAction(*governor)), QStringLiteral("MaskScreen rule:privacy protected window in front"));
    QCOMPARE(lastAction(*governor).value(u"verdict").toString(), QStringLiteral("allow"));

    // The tick lifts it once the window has gone, and the frames show the desktop again.
    for (int attempt = 0; attempt < 10 && desk.activeWindow() != notes; ++attempt) {
        desk.activate(notes);
        if (!windowManager)
            break;
        (void)QTest::qWaitFor([&] { return desk.activeWindow() == notes; }, 500);
    }
    clock->advance(Governor::kTickIntervalMs);
    governor->tick();
    QVERIFY(!capture.privacyMask());
    QTRY_VERIFY_WITH_TIMEOUT(log.lastUnmasked(), 5000);
    QCOMPARE(describe(lastAction(*governor)),
             QStringLiteral("UnmaskScreen rule:privacy protected window left the foreground"));
    capture.setFrameSink(&log, FrameSink());
}

void TestGovernorPrivacy::foregroundTitle_data()
{
    QTest::addColumn<QByteArray>("netName");    // null: not set
    QTest::addColumn<QByteArray>("legacyName"); // null: not set
    QTest::addColumn<bool>("focusChild");       // the focus sits on an unnamed child window
    QTest::addColumn<QString>("title");
    QTest::addRow("_NET_WM_NAME first") << QByteArray("Net — name") << QByteArray("Legacy") << false
                                        << QStringLiteral("Net — name");
    QTest::addRow("WM_NAME is Latin-1") << QByteArray() << QByteArray("Caf\xe9") << false << QStringLiteral("Café");
    QTest::addRow("empty _NET_WM_NAME") << QByteArray("") << QByteArray("Legacy") << false << QStringLiteral("Legacy");
    QTest::addRow("unnamed child of the focus")
        << QByteArray("Parent") << QByteArray() << true << QStringLiteral("Parent");
    QTest::addRow("9000 characters") << QByteArray(9000, 'a') << QByteArray() << false << QString(510, u'a');
    QTest::addRow("invalid UTF-8") << QByteArray("\xff token \xc3", 9) << QByteArray() << false
                                   << QStringLiteral("\ufffd token \ufffd");
    // 510 units end inside a pair: the half character is dropped.
    QTest::addRow("no half character") << ("b" + QByteArray("\xf0\x9f\x98\x80").repeated(300)) << QByteArray() << false
                                       << (u"b"_qs + QString::fromUtf8("\xf0\x9f\x98\x80").repeated(254));
}

void TestGovernorPrivacy::foregroundTitle()
{
    QFETCH(QByteArray, netName);
    QFETCH(QByteArray, legacyName);
    QFETCH(bool, focusChild);
    QFETCH(QString, title);
    PrivateXServer display;
    QVERIFY(display.start(QSize(640, 480)));
    WindowDesk desk(display.displayName());
    ForegroundWindow foreground(display.displayName());
    QCOMPARE(read(foreground), QString());
    const xcb_window_t window = desk.open(netName, legacyName);
    desk.activate(focusChild ? desk.open({}, {}, window) : window);
    QCOMPARE(read(foreground), title);
    desk.focusNothing();
    QCOMPARE(read(foreground), QString());
}

void TestGovernorPrivacy::titleReaderReconnects()
{
    PrivateXServer display;
    QVERIFY(display.startOnHighNumber(QSize(320, 240)));
    ForegroundWindow foreground(display.displayName());
    {
        WindowDesk desk(display.displayName());
        desk.activate(desk.open("Before"));
        QCOMPARE(read(foreground), QStringLiteral("Before"));
    }
    display.stop();
    QCOMPARE(read(foreground), QStringLiteral("<unreadable>"));
    QVERIFY(display.restart());
    WindowDesk desk(display.displayName());
    desk.activate(desk.open("After"));
    QTRY_COMPARE_WITH_TIMEOUT(read(foreground), QStringLiteral("After"), 5000);
}

// The window in front cannot be read for a while (the X server, or sway, too
// busy to answer in time, or gone): the rule does not take that for the
// protected window having left, and lifts nothing until a read answers.
void TestGovernorPrivacy::unreadableWindowKeepsTheMask()
{
    PrivateXServer display;
    QVERIFY(display.startOnHighNumber(QSize(320, 240)));
    PrivacyWatch watch(60000, display.displayName());
    watch.stopPolling();
    auto mask = std::make_shared<std::atomic<bool>>(false);
    watch.setTarget(mask, {QStringLiteral("keepass")});
    {
        WindowDesk desk(display.displayName());
        desk.activate(desk.open("Passwords.kdbx - KeePassXC"));
        watch.checkNow(false);
        QVERIFY(mask->load());
    }
    // Said once while it lasts, whichever look finds it first (the watch also
    // looks when the server reports a change, as it goes down).
    QTest::ignoreMessage(QtWarningMsg, "Privacy rule: cannot read the window in front; the mask stays as it is");
    display.stop();
    watch.checkNow(true);
    QVERIFY2(mask->load(), "the mask was lifted while the window in front could not be read");
    watch.checkNow(true);
    QVERIFY(mask->load());
    QVERIFY(display.restart());
    WindowDesk desk(display.displayName());
    desk.activate(desk.open("Notes"));
    // The watch connects again after a pause of its own.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            watch.checkNow(true);
            return !mask->load();
        }(),
        10000);
    const QList<PrivacyWatch::Outcome> outcomes = watch.takeOutcomes();
    QCOMPARE(outcomes.size(), 2);
    QCOMPARE(outcomes.at(0).change, PrivacyWatch::Change::Masked);
    QCOMPARE(outcomes.at(1).change, PrivacyWatch::Change::Unmasked);
}

void TestGovernorPrivacy::waylandIsNamedOnce()
{
    qputenv("XDG_SESSION_TYPE", "wayland");
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Privacy rule: it cannot see windows on this desktop")));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Wayland")));
    ForegroundWindow first(QByteArrayLiteral(":9999"));
    ForegroundWindow second(QByteArrayLiteral(":9999"));
    QCOMPARE(read(second), QStringLiteral("<unreadable>")); // no such display: no crash
    qunsetenv("XDG_SESSION_TYPE");
}

int main(int argc, char **argv)
{
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestGovernorPrivacy test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_governorprivacy.moc"
