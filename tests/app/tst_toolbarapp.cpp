// The toolbar and the status line as the operator uses them in the running
// application: an X server of its own split into monitors, a tone on a sink
// of its own for the Desktop meter, a stand-in browser opener first on PATH,
// and a real viewer on the local stream. What counts is what lands outside
// the window: the audit lines, the settings file, the clipboard, the files in
// ~/Videos and what the opener was handed.
//
// The application starts twice: the first run goes through the controls in
// the order of the slots below (each leaves the application running for the
// next); the second, narrow, run checks what the first saved.
#include "tests/app/applauncher.h"
#include "tests/delivery/mediatestutil.h"
#include "tests/pulsetestkit.h"

#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtTest>

#include <csignal>

namespace {
// Two monitors side by side with different sizes, so the status line tells
// which one is captured; the third comes later.
const QSize kScreen(3840, 1080);
const QString kMonitorRow2 = QStringLiteral("uiRight  1280x1080  (");
constexpr int kUiTimeoutMs = 10000;
const QString kViewerPortTaken = QStringLiteral(
    "Could not go live: port 8080 is in use by another program. Close it, or free the port, then try again.");
} // namespace

class TestToolbarApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Each step leaves the log clean.
    void init() { m_logMark = m_app ? m_app->logSize() : 0; }
    void cleanup();

    // The first run, in this order.
    void secondMonitorStaysChosen();
    void desktopMeterShowsTheTone();
    void qualityPresetIsAudited();
    void goLiveWithItsPortTaken();
    void goLiveCopyAndOpenTheLink();
    void replaySavedThroughTheGovernor();
    void recordStopAndOpenTheFolder();
    void tenSecondRecording();
    void gainChangedJustBeforeQuitIsKept();
    // The second run.
    void narrowWindowAfterRestart();
    // The third.
    void switchesWithTheirPortsTakenAreTold();

private:
    QJsonObject item(const QString &name) const { return m_app->item(name); }
    QString text(const QString &name) const { return item(name).value(u"text").toString(); }
    // The first number a control's text holds where the pattern captures
    // it; -1 while the text does not match.
    int numberIn(const QString &name, const QRegularExpression &pattern) const
    {
        const QRegularExpressionMatch m = pattern.match(text(name));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    bool shown(const QString &name) const { return m_app->shown(name); }
    bool click(const QString &name, int button = 1) { return m_app->clickItem(name, button); }
    // Opens a control's menu and chooses an entry.
    bool choose(const QString &control, const QString &entry);
    // Audit lines written since the mark.
    QList<QJsonObject> auditSince(qsizetype mark) const { return m_app->auditLines().mid(mark); }
    QStringList videos() const
    {
        return QDir(m_app->videosFolder()).entryList({QStringLiteral("*.mp4")}, QDir::Files, QDir::Time);
    }
    double savedDesktopGain() const
    {
        return QSettings(m_app->settingsFile(), QSettings::IniFormat)
            .value(QStringLiteral("audio/desktopGain"), -1.0)
            .toDouble();
    }
    // Moves the Desktop meter's volume slider to a share of its width;
    // the gain it shows then.
    double setDesktopVolume(double share);

    std::unique_ptr<AppLauncher> m_app;
    std::unique_ptr<pulsetest::Module> m_toneSink;
    std::unique_ptr<pulsetest::Module> m_tone;
    std::unique_ptr<QWebSocket> m_viewer;
    qsizetype m_logMark = 0;
    bool m_meterMenuOpened = false;
};

void TestToolbarApp::initTestCase()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QVERIFY2(m_app->startDisplay(kScreen), m_app->error());
    QVERIFY(m_app->display().setMonitors({{QStringLiteral("uiLeft"), QRect(0, 0, 1920, 1080)},
                                          {QStringLiteral("uiRight"), QRect(1920, 0, 1280, 1080)}}));
    QVERIFY2(m_app->addStub(QStringLiteral("xdg-open")), m_app->error());

    // A sine on a sink of this test's own, whose monitor the Desktop meter
    // captures (other tests share the sound server's default sink).
    const QString sink = pulsetest::uniqueName("toolbar_tone");
    m_toneSink = std::make_unique<pulsetest::Module>(
        QStringList{QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sink});
    QVERIFY(m_toneSink->loaded());
    m_tone = std::make_unique<pulsetest::Module>(
        QStringList{QStringLiteral("module-sine"), QStringLiteral("sink=") + sink, QStringLiteral("frequency=440")});
    QVERIFY(m_tone->loaded());
    QVERIFY2(m_app->writeSettings("[audio]\ndesktopDevice=" + sink.toUtf8() + ".monitor\n"), m_app->error());

    QVERIFY2(!m_app->open().isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("liveButton")), AppLauncher::kStartTimeoutMs);
}

void TestToolbarApp::cleanupTestCase()
{
    m_viewer.reset();
    m_app.reset();
    m_tone.reset();
    m_toneSink.reset();
}

void TestToolbarApp::cleanup()
{
    QStringList problems = m_app->logProblems(m_logMark);
    // Known and not yet mended: the meter's menu, opened and used, makes
    // the toolkit's Menu report a binding loop on its list's currentIndex.
    // Shown, not failed, so that any other problem still fails the step.
    if (m_meterMenuOpened) {
        const QStringList known = problems.filter(
            QRegularExpression(QStringLiteral("Menu\\.qml:\\d+:\\d+: QML ListView: Binding loop detected for property "
                                              "\"currentIndex\"")));
        for (const QString &line : known)
            qWarning("known meter-menu binding loop: %s", qPrintable(line));
        problems.removeIf([&](const QString &line) { return known.contains(line); });
    }
    m_meterMenuOpened = false;
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
}

bool TestToolbarApp::choose(const QString &control, const QString &entry)
{
    if (!click(control, 3))
        return false;
    // The menu opens at the pointer with a transition: its entry is clicked
    // where it comes to rest.
    const QRect at = m_app->settledRect(entry, kUiTimeoutMs);
    if (at.isEmpty())
        return false;
    m_app->click(m_app->window(), at.center());
    return true;
}

double TestToolbarApp::setDesktopVolume(double share)
{
    m_meterMenuOpened = true;
    if (!click(QStringLiteral("desktopMeter"), 3))
        return -1;
    // The menu opens with a transition: the slider is clicked where it comes to rest.
    const QRect slider = m_app->settledRect(QStringLiteral("volumeSlider"), kUiTimeoutMs);
    if (slider.isEmpty())
        return -1;
    const QString before = text(QStringLiteral("volumePercent"));
    m_app->click(m_app->window(), QPoint(slider.left() + int(share * slider.width()), slider.center().y()));
    (void)QTest::qWaitFor([&] { return text(QStringLiteral("volumePercent")) != before; }, kUiTimeoutMs);
    return text(QStringLiteral("volumePercent")).chopped(1).toDouble() / 100.0;
}

// Row 2 of the monitor picker captures the second monitor; a monitor added
// later and a refresh of the list leave it there.
void TestToolbarApp::secondMonitorStaysChosen()
{
    QVERIFY2(click(QStringLiteral("monitorPicker")), m_app->error());
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("monitorPickerList1")).startsWith(kMonitorRow2),
                              qPrintable(text(QStringLiteral("monitorPickerList1"))), kUiTimeoutMs);
    QVERIFY2(click(QStringLiteral("monitorPickerList1")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(text(QStringLiteral("monitorPicker")).startsWith(kMonitorRow2), kUiTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("statusLabel")).startsWith(u"Capturing 1280x1080 @ <=30 fps"),
                              qPrintable(text(QStringLiteral("statusLabel"))), kUiTimeoutMs);

    m_app->run(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QStringLiteral("uiThird"),
                                          QStringLiteral("640/100x1080/100+3200+0"), QStringLiteral("none")});
    QVERIFY2(click(QStringLiteral("streamMenuButton")), m_app->error());
    QVERIFY2(click(QStringLiteral("refreshMonitorsEntry")), m_app->error());
    QVERIFY2(click(QStringLiteral("monitorPicker")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(text(QStringLiteral("monitorPickerList2")).startsWith(u"uiThird"), kUiTimeoutMs);
    m_app->xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("monitorPickerList0")), kUiTimeoutMs);
    QVERIFY2(text(QStringLiteral("monitorPicker")).startsWith(kMonitorRow2),
             qPrintable(text(QStringLiteral("monitorPicker"))));
    QTest::qWait(1000); // the capture stays on the second monitor: shown only by waiting
    QVERIFY2(text(QStringLiteral("statusLabel")).startsWith(u"Capturing 1280x1080 @ <=30 fps"),
             qPrintable(text(QStringLiteral("statusLabel"))));
}

// The tone reads in decibels on the Desktop meter; the volume slider writes
// the Desktop gain into the settings.
void TestToolbarApp::desktopMeterShowsTheTone()
{
    static const QRegularExpression decibels(QStringLiteral("^-?\\d+ dB$"));
    QTRY_VERIFY2_WITH_TIMEOUT(decibels.match(text(QStringLiteral("desktopMeter"))).hasMatch(),
                              qPrintable(text(QStringLiteral("desktopMeter"))), kUiTimeoutMs);
    const double gain = setDesktopVolume(0.25);
    QVERIFY2(gain > 0.2 && gain < 0.8, qPrintable(QString::number(gain)));
    m_app->xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    QTRY_COMPARE_WITH_TIMEOUT(savedDesktopGain(), gain, kUiTimeoutMs);
}

// "Crisp" goes through the governor: the ceiling first, then the three
// actions of the preset, each audited with the preset as its reason.
void TestToolbarApp::qualityPresetIsAudited()
{
    const qsizetype mark = m_app->auditLines().size();
    QVERIFY2(click(QStringLiteral("qualityPicker")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("qualityPickerList0")), kUiTimeoutMs);
    // The list's rows reach the interface map one by one as they are laid out.
    const auto crispRow = [this] {
        const QJsonObject map = m_app->map();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it.key().startsWith(u"qualityPickerList") &&
                it.value().toObject().value(u"text").toString() == u"Crisp")
                return it.key();
        }
        return QString();
    };
    QString row;
    QVERIFY2(QTest::qWaitFor([&] { return !(row = crispRow()).isEmpty(); }, kUiTimeoutMs),
             "no Crisp row in the quality picker");
    QVERIFY2(click(row), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("qualityPicker")), QStringLiteral("Quality: Crisp"), kUiTimeoutMs);

    struct Expected
    {
        QString type;
        int value;
    };
    const QList<Expected> actions{{QStringLiteral("SetMaxFps"), 30},
                                  {QStringLiteral("SetBitrate"), 10000},
                                  {QStringLiteral("SetResolution"), 100}};
    QList<QJsonObject> lines;
    QTRY_VERIFY_WITH_TIMEOUT((lines = auditSince(mark), lines.size() >= 4), kUiTimeoutMs);
    qsizetype policy = -1;
    for (qsizetype i = 0; i < lines.size() && policy < 0; ++i) {
        if (lines.at(i).value(u"event").toString() == u"policy" &&
            lines.at(i).value(u"field").toString() == u"bitrateCeilingKbps")
            policy = i;
    }
    QVERIFY2(policy >= 0, "no policy line for the bitrate ceiling");
    QList<QJsonObject> applied;
    for (qsizetype i = policy + 1; i < lines.size(); ++i) {
        if (lines.at(i).value(u"why").toString() == u"quality preset Crisp")
            applied << lines.at(i);
    }
    QCOMPARE(applied.size(), actions.size());
    for (int i = 0; i < actions.size(); ++i) {
        QCOMPARE(applied.at(i).value(u"type").toString(), actions.at(i).type);
        QCOMPARE(applied.at(i).value(u"value").toInt(), actions.at(i).value);
        QCOMPARE(applied.at(i).value(u"verdict").toString(), QStringLiteral("allow"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        QSettings(m_app->settingsFile(), QSettings::IniFormat).value(QStringLiteral("quality/preset")).toString(),
        QStringLiteral("Crisp"), kUiTimeoutMs);
}

// Another program on the viewer's page port: "Go live" says so where it was
// pressed, on the status line and in the button's tooltip, and nothing
// claims to be live.
void TestToolbarApp::goLiveWithItsPortTaken()
{
    QTcpServer other;
    QVERIFY2(other.listen(QHostAddress::Any, 8080), qPrintable(other.errorString()));
    QVERIFY2(click(QStringLiteral("liveButton")), m_app->error());
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("statusLabel")).startsWith(kViewerPortTaken),
                              qPrintable(text(QStringLiteral("statusLabel"))), kUiTimeoutMs);
    QCOMPARE(text(QStringLiteral("liveButton")), QStringLiteral("\u25CB Go live"));
    QVERIFY(!shown(QStringLiteral("linkLabel")));
    m_app->hover(m_app->window(), m_app->itemRect(QStringLiteral("liveButton")).center());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("liveButtonTipText")), kViewerPortTaken, kUiTimeoutMs);
    m_app->hover(m_app->window(), m_app->itemRect(QStringLiteral("statusLabel")).topLeft() + QPoint(20, 5));
}

// Live: the button and the link label; the copied link is the first one
// (with its token), the browser gets the localhost one.
void TestToolbarApp::goLiveCopyAndOpenTheLink()
{
    QCOMPARE(text(QStringLiteral("liveButton")), QStringLiteral("\u25CB Go live"));
    QVERIFY(!shown(QStringLiteral("linkLabel")));
    QVERIFY2(click(QStringLiteral("liveButton")), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("liveButton")), QStringLiteral("\u25C9 Live (0)"), kUiTimeoutMs);
    // The earlier failure went with this start.
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("statusLabel")).startsWith(u"Capturing "),
                              qPrintable(text(QStringLiteral("statusLabel"))), kUiTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!text(QStringLiteral("linkLabel")).isEmpty(), kUiTimeoutMs);
    const QString first = text(QStringLiteral("linkLabel"));
    QVERIFY2(QUrlQuery(QUrl(first)).hasQueryItem(QStringLiteral("t")), qPrintable(first));

    QVERIFY2(choose(QStringLiteral("liveButton"), QStringLiteral("copyLinkEntry")), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(m_app->clipboard(), first, kUiTimeoutMs);

    QVERIFY2(choose(QStringLiteral("liveButton"), QStringLiteral("openViewerEntry")), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(m_app->stubCalls(QStringLiteral("xdg-open")).size(), 1, kUiTimeoutMs);
    const QStringList call = m_app->stubCalls(QStringLiteral("xdg-open")).first();
    QCOMPARE(call.size(), 1);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^http://(localhost|127\\.0\\.0\\.1):8080/")).match(call.first()).hasMatch(),
        qPrintable(call.first()));
    const QString localLink =
        QString::fromUtf8(AppLauncher::fileBytes(m_app->dataFolder() + QStringLiteral("/viewer-test-url.txt")));
    QCOMPARE(call.first(), localLink);
}

// A viewer makes the live encoder run, the replay count rises, and a click
// saves the replay through the governor.
void TestToolbarApp::replaySavedThroughTheGovernor()
{
    const QString link = text(QStringLiteral("linkLabel"));
    const QString token = QUrlQuery(QUrl(link)).queryItemValue(QStringLiteral("t"));
    QVERIFY(!token.isEmpty());
    m_viewer = std::make_unique<QWebSocket>();
    m_viewer->open(QUrl(QStringLiteral("ws://127.0.0.1:8765/?t=") + token));
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("liveButton")).startsWith(u"\u25C9 Live (1)"),
                              qPrintable(text(QStringLiteral("liveButton"))), kUiTimeoutMs);
    static const QRegularExpression count(QStringLiteral("^\u23EA Replay \\((\\d+)s\\)$"));
    const auto seconds = [&] { return numberIn(QStringLiteral("replayButton"), count); };
    QTRY_VERIFY2_WITH_TIMEOUT(seconds() >= 3, qPrintable(text(QStringLiteral("replayButton"))), 30000);

    const qsizetype mark = m_app->auditLines().size();
    const QStringList before = videos();
    QVERIFY2(click(QStringLiteral("replayButton")), m_app->error());
    QJsonObject line;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QJsonObject &each : auditSince(mark)) {
                if (each.value(u"type").toString() == u"SaveReplay")
                    line = each;
            }
            return !line.isEmpty();
        }(),
        kUiTimeoutMs);
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("operator"));
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("allow"));
    QCOMPARE(line.value(u"applied").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(videos().size(), before.size() + 1, kUiTimeoutMs);
    const QString saved = QDir(m_app->videosFolder()).filePath(videos().first());
    QTRY_VERIFY_WITH_TIMEOUT(mediatest::probe(saved).ok, kUiTimeoutMs);
    m_viewer.reset();
}

// A recording from the button: the status line follows the recorder, its
// tooltip names the saved file, and the folder entry opens its folder.
void TestToolbarApp::recordStopAndOpenTheFolder()
{
    const QStringList before = videos();
    QCOMPARE(text(QStringLiteral("recordButton")), QStringLiteral("\u25CF Record"));
    QVERIFY2(click(QStringLiteral("recordButton")), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("recordButton")), QStringLiteral("\u25A0 Stop rec"), kUiTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("statusLabel")).startsWith(u"Recording with "),
                              qPrintable(text(QStringLiteral("statusLabel"))), kUiTimeoutMs);
    static const QRegularExpression counts(QStringLiteral("  (\\d+) frames, \\d+\\.\\d MB$"));
    const auto frames = [&] { return numberIn(QStringLiteral("statusLabel"), counts); };
    QTRY_VERIFY_WITH_TIMEOUT(frames() > 0, kUiTimeoutMs);
    const int early = frames();
    QTRY_VERIFY_WITH_TIMEOUT(frames() > early, kUiTimeoutMs);

    QVERIFY2(click(QStringLiteral("recordButton")), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("recordButton")), QStringLiteral("\u25CF Record"), kUiTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(videos().size(), before.size() + 1, kUiTimeoutMs);
    const QString file = QDir(m_app->videosFolder()).filePath(videos().first());
    m_app->hover(m_app->window(), m_app->itemRect(QStringLiteral("statusLabel")).topLeft() + QPoint(20, 5));
    QTRY_VERIFY2_WITH_TIMEOUT(text(QStringLiteral("statusTipText")).startsWith(u"Saved "),
                              qPrintable(text(QStringLiteral("statusTipText"))), kUiTimeoutMs);
    QVERIFY2(text(QStringLiteral("statusTipText")).contains(QFileInfo(file).fileName()),
             qPrintable(text(QStringLiteral("statusTipText"))));

    const qsizetype opened = m_app->stubCalls(QStringLiteral("xdg-open")).size();
    QVERIFY2(click(QStringLiteral("recordButton"), 3), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("recordFolderEntry")), QStringLiteral("Open Recording Folder"),
                              kUiTimeoutMs);
    QVERIFY2(click(QStringLiteral("recordFolderEntry")), m_app->error());
    // No file manager answers on the test's session bus: the folder goes to
    // the opener.
    QTRY_COMPARE_WITH_TIMEOUT(m_app->stubCalls(QStringLiteral("xdg-open")).size(), opened + 1, 15000);
    const QStringList call = m_app->stubCalls(QStringLiteral("xdg-open")).last();
    QCOMPARE(call, QStringList{QUrl::fromLocalFile(m_app->videosFolder()).toString()});
}

// "Record 10 Seconds" stops by itself at ten seconds of video.
void TestToolbarApp::tenSecondRecording()
{
    const QStringList before = videos();
    QVERIFY2(choose(QStringLiteral("recordButton"), QStringLiteral("record10Entry")), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("recordButton")), QStringLiteral("\u25A0 Stop rec"), kUiTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("recordButton")), QStringLiteral("\u25CF Record"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(videos().size(), before.size() + 1, kUiTimeoutMs);
    const mediatest::ProbeResult probe = mediatest::probe(QDir(m_app->videosFolder()).filePath(videos().first()));
    QVERIFY2(probe.ok, qPrintable(probe.error));
    QVERIFY2(probe.durationSeconds >= 9.5 && probe.durationSeconds <= 10.5,
             qPrintable(QString::number(probe.durationSeconds)));
}

// The settings are written a while after a change, and at the latest when
// the application quits: a step of the slider 20 ms before the quit is not
// lost.
void TestToolbarApp::gainChangedJustBeforeQuitIsKept()
{
    const double gain = setDesktopVolume(0.75);
    QVERIFY2(gain > 1.2 && gain < 1.8, qPrintable(QString::number(gain)));
    QTRY_COMPARE_WITH_TIMEOUT(savedDesktopGain(), gain, kUiTimeoutMs);
    // The clicked slider has the keys: one step down.
    m_app->xdotool({QStringLiteral("key"), QStringLiteral("Left")});
    QTest::qWait(20); // the quit comes this soon after the step: the short span is the case
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
    QCOMPARE(savedDesktopGain(), gain - 0.05);
}

// The second run: the saved preset is applied again, and at 700 pixels the
// toolbar wraps with both meters in one cell.
void TestToolbarApp::narrowWindowAfterRestart()
{
    const qsizetype mark = m_app->auditLines().size();
    QVERIFY2(!m_app->open({QStringLiteral("--size"), QStringLiteral("700x600")}).isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("meters")), AppLauncher::kStartTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("qualityPicker")), QStringLiteral("Quality: Crisp"), kUiTimeoutMs);
    QStringList reapplied;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            reapplied.clear();
            for (const QJsonObject &line : auditSince(mark)) {
                if (line.value(u"why").toString() == u"quality preset Crisp")
                    reapplied << line.value(u"type").toString();
            }
            return reapplied.size() >= 3;
        }(),
        20000);
    QCOMPARE(reapplied,
             (QStringList{QStringLiteral("SetMaxFps"), QStringLiteral("SetBitrate"), QStringLiteral("SetResolution")}));

    const QRect first = m_app->itemRect(QStringLiteral("streamButton"));
    const QRect meters = m_app->itemRect(QStringLiteral("meters"));
    QVERIFY2(meters.top() > first.bottom(), "the toolbar did not wrap");
    const QRect desktop = m_app->itemRect(QStringLiteral("desktopMeter"));
    const QRect mic = m_app->itemRect(QStringLiteral("micMeter"));
    QCOMPARE(desktop.x(), mic.x());
    QVERIFY(mic.top() > desktop.bottom());
}

// The third run, started with "--live --obsws --phonecam" while other
// programs hold the viewer's stream port, obs-websocket's and the phone
// camera's: the status line tells all three, with their ports, at once.
void TestToolbarApp::switchesWithTheirPortsTakenAreTold()
{
    QVERIFY2(m_app->stop(), m_app->error());
    std::vector<std::unique_ptr<QTcpServer>> others;
    for (const quint16 port : {8765, 4455, 8443}) {
        others.push_back(std::make_unique<QTcpServer>());
        QVERIFY2(others.back()->listen(QHostAddress::Any, port), qPrintable(others.back()->errorString()));
    }
    QVERIFY2(
        !m_app->open({QStringLiteral("--live"), QStringLiteral("--obsws"), QStringLiteral("--phonecam")}).isEmpty(),
        m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("statusLabel")), AppLauncher::kStartTimeoutMs);
    const QString inUse = QStringLiteral(" is in use by another program");
    const QStringList told{QStringLiteral("Could not go live: port 8765") + inUse,
                           QStringLiteral("Could not start obs-websocket: port 4455") + inUse,
                           QStringLiteral("Could not start the phone camera: port 8443") + inUse};
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            for (const QString &words : told) {
                if (!text(QStringLiteral("statusLabel")).contains(words))
                    return false;
            }
            return true;
        }(),
        qPrintable(text(QStringLiteral("statusLabel"))), kUiTimeoutMs);
    QVERIFY(text(QStringLiteral("statusLabel")).startsWith(told.first()));
    QCOMPARE(text(QStringLiteral("liveButton")), QStringLiteral("\u25CB Go live"));
    QVERIFY(!shown(QStringLiteral("linkLabel")));
    QVERIFY(!shown(QStringLiteral("phoneSwitch")));
}

QTEST_GUILESS_MAIN(TestToolbarApp)
#include "tst_toolbarapp.moc"
