// The Twitch tab of the running application, used as the operator uses it:
// the program runs on an X server of its own with a fresh home folder,
// against the Twitch stand-in (OAuth, Helix, EventSub) and nginx as the
// ingest, with a stub browser first on its PATH. The test clicks and types
// with xdotool where the window's map (ui-map.json) says the controls are,
// each click after a look at the pixels there, and judges by what lands
// outside the program: the browser's record, the stand-in's requests, the
// ingest's sessions, the audit file, the token file, the settings file, the
// log and the pixels on screen. One start of the program serves the whole
// story, in order: sign in, go live, a test stream seen from the AI tab,
// chat, sign out while on air, sign in again, three interface reloads and a
// restart with the stored sign-in.
#include "platforms/oauthtokenfile.h"
#include "tests/app/applauncher.h"
#include "tests/app/twitchappstandins.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
// Only bound the waits: a busy machine takes minutes to start the program
// and seconds for each step.
constexpr int kStartTimeoutMs = AppLauncher::kStartTimeoutMs;
constexpr int kStepTimeoutMs = 30000;
const QSize kScreen(1600, 900);

const QRgb kNeon = qRgb(0xb5, 0x7c, 0xff);
const QRgb kDim = qRgb(0x9a, 0x8c, 0xb8);
const QRgb kSheen = qRgb(0x2a, 0x18, 0x40);
const QRgb kTwitch = qRgb(0x91, 0x46, 0xff);

// The rails of an earlier run: open.
const QByteArray kRails = "[rails]\nleft=true\nright=true\n";

bool closeTo(QRgb a, QRgb b, int tolerance)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
           qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString colourName(QRgb rgb)
{
    return QColor(rgb).name();
}
} // namespace

class TestTwitchApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void signInThroughTheBrowser();
    void goLiveIsAuditedAndMarksTheTab();
    void testStreamMarksTheTabUnderTheAiTab();
    void chatTypedAndSent();
    void signOutWhileOnAirEndsEverything();
    void reloadsKeepTheSignIn();
    void restartGrantsWhatTheSignInHolds();
    void settingsUntouchedAndLogClean();

private:
    QString dataPath(const QString &name) const { return m_app->dataFolder() + u'/' + name; }
    QString tokenPath() const { return dataPath(OAuthTokenFile::fileName(OAuthTokenFile::Service::Twitch)); }
    QImage windowImage() const { return m_app->grabWindow(m_app->window()); }
    QJsonObject map() const { return m_app->map(); }

    // ---- The story's steps ---------------------------------------------------
    QJsonObject item(const QString &name) const { return map().value(name).toObject(); }
    QString textOf(const QString &name) const { return item(name).value(u"text").toString(); }
    // The enabled panel button `name` is on screen where the map says (its
    // plate's colour just inside the border), then a real click on it.
    void clickButton(const QString &name);
    // A click on any named item, after it is on the map.
    void clickItem(const QString &name);
    // The colour in the middle of a named item on screen.
    QRgb colourAt(const QString &name) const;
    // Waits until the middle of the item shows `colour` (a pulsing item
    // passes through it).
    bool showsColour(const QString &name, QRgb colour, int tolerance, int timeoutMs, QRgb *last) const;
    // The named item pulses in `colour`: over a few grabs its middle is
    // always that colour at some opacity over the background just left of
    // it, at times nearly whole and at times faint.
    bool pulsesIn(const QString &name, QRgb colour) const;
    // Actions of this type in the audit file, in order.
    QList<QJsonObject> audited(const QString &type) const;
    void signIn();
    // Starts the program with the arguments and environment of the first start.
    void openWindow();

    TwitchAppStandIns m_outside;
    std::unique_ptr<AppLauncher> m_app;
    QString m_streamKey;
    QByteArray m_settings;
    QProcessEnvironment m_env;
};

void TestTwitchApp::initTestCase()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QString why;
    QVERIFY2(m_outside.start(&why), qPrintable(why));
    QVERIFY2(m_app->startDisplay(kScreen), m_app->error());
    QVERIFY(m_app->writeSettings(kRails));
    // A reload loads the stored sign-in again, as after a restart.
    m_app->setLoadStoredSignIns(true);
    m_env = m_outside.environment();
    m_env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    m_env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    openWindow();
    // The program writes every setting it has no value for at start; what
    // is there once that has settled is what it must keep.
    QByteArray settled;
    QElapsedTimer timer;
    timer.start();
    do {
        settled = AppLauncher::fileBytes(m_app->settingsFile());
        // No write marks the last: settled is a pause longer than the
        // settings' write delay without a change.
        QTest::qWait(1500);
    } while (settled != AppLauncher::fileBytes(m_app->settingsFile()) && timer.elapsed() < kStepTimeoutMs);
    m_settings = settled;
    QVERIFY2(m_settings.contains("[rails]\nleft=true\nright=true\n"), m_settings.constData());
}

void TestTwitchApp::cleanupTestCase()
{
    m_app.reset();
}

void TestTwitchApp::openWindow()
{
    const QString window = m_app->open(
        {QStringLiteral("--size"), QStringLiteral("1280x800"), QStringLiteral("--tab"), QStringLiteral("2")}, m_env);
    QVERIFY2(!window.isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("signInButton")), AppLauncher::kStartTimeoutMs);
}

// ---- Steps -------------------------------------------------------------------

void TestTwitchApp::clickItem(const QString &name)
{
    QVERIFY2(m_app->clickItem(name), m_app->error());
}

void TestTwitchApp::clickButton(const QString &name)
{
    QTRY_VERIFY2_WITH_TIMEOUT(map().contains(name), qPrintable(name), kStepTimeoutMs);
    // An enabled button's plate is drawn at full strength; a disabled one is
    // faded into the rail's glass. Its place is read again with each grab: in
    // a section that has just opened, the buttons may still be moving.
    QPoint plate;
    QRgb seen = 0;
    QElapsedTimer timer;
    timer.start();
    // Polled until the plate shows or the deadline passes; a grab is slow, so
    // not more often than every 200 ms.
    do {
        const QRect button = AppLauncher::rectOf(item(name));
        QVERIFY2(button.width() > 20 && button.height() > 20, qPrintable(name));
        plate = QPoint(button.left() + 4, button.center().y());
        seen = windowImage().pixel(plate);
    } while (!closeTo(seen, kSheen, 3) && timer.elapsed() < kStepTimeoutMs && (QTest::qWait(200), true));
    QVERIFY2(closeTo(seen, kSheen, 3), qPrintable(QStringLiteral("%1 is not drawn as an enabled button: %2 at %3,%4")
                                                      .arg(name, colourName(seen))
                                                      .arg(plate.x())
                                                      .arg(plate.y())));
    clickItem(name);
}

QRgb TestTwitchApp::colourAt(const QString &name) const
{
    return windowImage().pixel(AppLauncher::rectOf(item(name)).center());
}

bool TestTwitchApp::showsColour(const QString &name, QRgb colour, int tolerance, int timeoutMs, QRgb *last) const
{
    return QTest::qWaitFor(
        [&] {
            if (!map().contains(name))
                return false;
            *last = colourAt(name);
            return closeTo(*last, colour, tolerance);
        },
        timeoutMs);
}

bool TestTwitchApp::pulsesIn(const QString &name, QRgb colour) const
{
    if (!map().contains(name)) {
        qWarning("%s is not on the map", qPrintable(name));
        return false;
    }
    const QRect rect = AppLauncher::rectOf(item(name));
    double strongest = 0, faintest = 1;
    QElapsedTimer timer;
    timer.start();
    // Grabs are slow on a loaded machine: as many as it takes to see both.
    // The pause after each moves the next grab to another point of the
    // pulse's 1.3 s beat, so that grabs that take about half a beat (or a
    // whole one) do not see the same two opacities over and over.
    for (int grab = 0; (strongest < 0.8 || faintest > 0.6) && timer.elapsed() < 60000; ++grab) {
        const QImage image = windowImage();
        const QRgb seen = image.pixel(rect.center());
        const QRgb under = image.pixel(rect.left() - 3, rect.center().y());
        // The opacity that the red channel tells; green and blue must agree.
        const double alpha = double(qRed(seen) - qRed(under)) / (qRed(colour) - qRed(under));
        const auto blended = [&](int over, int base) { return qRound(base + alpha * (over - base)); };
        if (qAbs(blended(qGreen(colour), qGreen(under)) - qGreen(seen)) > 4 ||
            qAbs(blended(qBlue(colour), qBlue(under)) - qBlue(seen)) > 4 || alpha > 1.02) {
            qWarning("%s shows %s over %s: not %s at any opacity", qPrintable(name), qPrintable(colourName(seen)),
                     qPrintable(colourName(under)), qPrintable(colourName(colour)));
            return false;
        }
        strongest = qMax(strongest, alpha);
        faintest = qMin(faintest, alpha);
        QTest::qWait(37 + grab * 211 % 1300);
    }
    if (strongest < 0.8 || faintest > 0.6)
        qWarning("%s at opacity %.2f..%.2f: no pulse", qPrintable(name), faintest, strongest);
    return strongest >= 0.8 && faintest <= 0.6;
}

QList<QJsonObject> TestTwitchApp::audited(const QString &type) const
{
    QList<QJsonObject> found;
    for (const QJsonObject &line : m_app->auditLines()) {
        if (line.value(u"event").toString() == u"action" && line.value(u"type").toString() == type)
            found << line;
    }
    return found;
}

void TestTwitchApp::signIn()
{
    const qsizetype before = m_outside.consentPages().size();
    QCOMPARE(textOf(QStringLiteral("signInButton")), QStringLiteral("Connect"));
    clickButton(QStringLiteral("signInButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_outside.consentPages().size(), before + 1, kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("signInButton")), QStringLiteral("Sign out"), kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("twitchTitle")), m_outside.twitch().account().login,
                              kStepTimeoutMs);
}

// Connect opens Twitch's consent page in the browser; the browser comes back
// to the program's loopback listener, and the program is signed in: the
// header's dot turns from dim to neon and the tokens are on disk.
void TestTwitchApp::signInThroughTheBrowser()
{
    QCOMPARE(textOf(QStringLiteral("twitchTitle")), QStringLiteral("Twitch studio"));
    QRgb dot = 0;
    QVERIFY2(showsColour(QStringLiteral("twitchDot"), kDim, 2, kStepTimeoutMs, &dot), qPrintable(colourName(dot)));
    signIn();

    const QList<QUrl> pages = m_outside.consentPages();
    QCOMPARE(pages.size(), 1);
    const QUrlQuery query(pages.first());
    QCOMPARE(query.queryItemValue(QStringLiteral("client_id")), m_outside.twitch().clientId());
    const QString back = QUrl(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).host();
    QVERIFY2(back == u"localhost" || back == u"127.0.0.1", qPrintable(pages.first().toString()));
    QVERIFY2(m_outside.twitch().violations().isEmpty(), qPrintable(m_outside.twitch().violations().join(u'\n')));
    QVERIFY2(showsColour(QStringLiteral("twitchDot"), kNeon, 2, kStepTimeoutMs, &dot), qPrintable(colourName(dot)));
    QVERIFY(QFile::exists(tokenPath()));
}

// Go live is the operator's action to the governor: one allowed
// StartPublish for "twitch", the picture reaches nginx under the channel's
// stream key, and the Twitch tab shows its pulsing dot in Twitch's colour.
void TestTwitchApp::goLiveIsAuditedAndMarksTheTab()
{
    QCOMPARE(textOf(QStringLiteral("publishButton")), QStringLiteral("Go live"));
    clickButton(QStringLiteral("publishButton"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("publishButton")), QStringLiteral("Stop broadcast"),
                              kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        textOf(QStringLiteral("publisherStatus")).startsWith(u"Live on Twitch via Stand-in: nginx"), kStepTimeoutMs);
    const QList<QJsonObject> starts = audited(QStringLiteral("StartPublish"));
    QCOMPARE(starts.size(), 1);
    QCOMPARE(starts.first().value(u"target").toString(), QStringLiteral("twitch"));
    QCOMPARE(starts.first().value(u"verdict").toString(), QStringLiteral("allow"));
    QCOMPARE(starts.first().value(u"origin").toString(), QStringLiteral("operator"));
    QCOMPARE(starts.first().value(u"applied").toBool(), true);

    const QStringList keys = m_outside.twitch().streamKeys();
    QCOMPARE(keys.size(), 1);
    m_streamKey = keys.first();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_outside.ingest().recordingOf(m_streamKey)).size() > 50000, kStepTimeoutMs);

    QVERIFY(pulsesIn(QStringLiteral("onAirDot"), kTwitch));

    // The test box cannot change while on air: a click leaves it as it is.
    clickItem(QStringLiteral("testModeBox"));
    QTest::qWait(500); // a click that changes nothing has no answer to wait for
    QCOMPARE(item(QStringLiteral("testModeBox")).value(u"checked").toBool(), false);

    clickButton(QStringLiteral("publishButton"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("publishButton")), QStringLiteral("Go live"), kStepTimeoutMs);
    const QList<QJsonObject> stops = audited(QStringLiteral("StopPublish"));
    QCOMPARE(stops.size(), 1);
    QCOMPARE(stops.first().value(u"target").toString(), QStringLiteral("twitch"));
    QCOMPARE(stops.first().value(u"verdict").toString(), QStringLiteral("allow"));
    QTRY_COMPARE_WITH_TIMEOUT(m_outside.ingestSessions(m_streamKey).size(), 1, kStepTimeoutMs);
    QVERIFY2(!m_outside.ingestSessions(m_streamKey).first().contains(u"bandwidthtest"),
             qPrintable(m_outside.ingestSessions(m_streamKey).first()));
    QVERIFY(!map().contains(u"onAirDot"));
}

// A test stream (Twitch's bandwidth test) is on air too: with the AI tab
// open, the Twitch tab keeps its 2-pixel bar in Twitch's colour, next to the
// AI tab's own bar; the ingest sees "bandwidthtest=true".
void TestTwitchApp::testStreamMarksTheTabUnderTheAiTab()
{
    clickItem(QStringLiteral("testModeBox"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("testModeBox")).value(u"checked").toBool(), kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("publishButton")), QStringLiteral("Start test stream"),
                              kStepTimeoutMs);
    clickButton(QStringLiteral("publishButton"));
    QTRY_VERIFY_WITH_TIMEOUT(textOf(QStringLiteral("publisherStatus")).startsWith(u"Test stream reaching Twitch via"),
                             kStepTimeoutMs);

    clickItem(QStringLiteral("sideTab0"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("sideTab0")).value(u"checked").toBool(), kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!map().contains(u"twitchPanel"), kStepTimeoutMs);
    const QRect ai = AppLauncher::rectOf(item(QStringLiteral("sideTab0")));
    const QRect governor = AppLauncher::rectOf(item(QStringLiteral("sideTab1")));
    const QRect twitch = AppLauncher::rectOf(item(QStringLiteral("sideTab2")));
    const QRect youtube = AppLauncher::rectOf(item(QStringLiteral("sideTab3")));
    // The bars are the tabs' two bottom rows; sampled across the middle half.
    const auto barColours = [](const QImage &image, const QRect &tab) {
        QSet<QRgb> colours;
        for (int y = tab.bottom() - 1; y <= tab.bottom(); ++y) {
            for (int x = tab.left() + tab.width() / 4; x < tab.right() - tab.width() / 4; ++x)
                colours.insert(image.pixel(x, y) & 0xffffff);
        }
        return colours;
    };
    QImage image;
    QElapsedTimer timer;
    timer.start();
    // Polled until the bar shows or the deadline passes, a slow grab every 200 ms.
    do {
        image = windowImage();
    } while (barColours(image, twitch) != QSet<QRgb>{kTwitch & 0xffffff} && timer.elapsed() < kStepTimeoutMs &&
             (QTest::qWait(200), true));
    QCOMPARE(barColours(image, twitch), QSet<QRgb>{kTwitch & 0xffffff});
    QCOMPARE(barColours(image, ai), QSet<QRgb>{kNeon & 0xffffff});
    QVERIFY(!barColours(image, governor).contains(kNeon & 0xffffff));
    QVERIFY(!barColours(image, youtube).contains(kTwitch & 0xffffff));

    clickItem(QStringLiteral("sideTab2"));
    QTRY_VERIFY_WITH_TIMEOUT(map().contains(u"twitchPanel"), kStepTimeoutMs);
}

// Chat connects over EventSub; a line typed into the entry and sent with
// Enter reaches Twitch as typed (through the governor), and the entry clears.
void TestTwitchApp::chatTypedAndSent()
{
    QCOMPARE(textOf(QStringLiteral("chatButton")), QStringLiteral("Connect chat"));
    clickButton(QStringLiteral("chatButton"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("chatButton")), QStringLiteral("Disconnect chat"), kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_outside.twitch().eventSub().liveSessionId().isEmpty(), kStepTimeoutMs);

    const QString line = QStringLiteral("hello from the rail & co");
    clickItem(QStringLiteral("chatEntry"));
    m_app->typeText(m_app->window(), line);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("chatEntry")), line, kStepTimeoutMs);
    m_app->pressKeys(m_app->window(), QStringLiteral("Return"));
    QTRY_COMPARE_WITH_TIMEOUT(m_outside.twitch().http().countTo("/helix/chat/messages"), 1, kStepTimeoutMs);
    const QJsonObject sent =
        QJsonDocument::fromJson(m_outside.twitch().http().requestsTo("/helix/chat/messages").first().body).object();
    QCOMPARE(sent.value(u"message").toString(), line);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("chatEntry")), QString(), kStepTimeoutMs);
    const QList<QJsonObject> chats = audited(QStringLiteral("SendTwitchChat"));
    QCOMPARE(chats.size(), 1);
    QCOMPARE(chats.first().value(u"target").toString(), line);
    QCOMPARE(chats.first().value(u"verdict").toString(), QStringLiteral("allow"));
}

// Sign out while publishing and chatting: the stream stops (its ingest
// session ends, a bandwidth test), chat closes normally (1000), the tokens
// are gone from disk and the header's dot is dim again.
void TestTwitchApp::signOutWhileOnAirEndsEverything()
{
    QCOMPARE(textOf(QStringLiteral("publishButton")), QStringLiteral("Stop broadcast"));
    QCOMPARE(textOf(QStringLiteral("chatButton")), QStringLiteral("Disconnect chat"));
    QVERIFY(QFile::exists(tokenPath()));
    clickButton(QStringLiteral("signInButton"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("signInButton")), QStringLiteral("Connect"), kStepTimeoutMs);
    QCOMPARE(textOf(QStringLiteral("twitchTitle")), QStringLiteral("Twitch studio"));
    QTRY_COMPARE_WITH_TIMEOUT(m_outside.ingestSessions(m_streamKey).size(), 2, kStepTimeoutMs);
    QVERIFY2(m_outside.ingestSessions(m_streamKey).last().contains(u"bandwidthtest=true"),
             qPrintable(m_outside.ingestSessions(m_streamKey).last()));
    QTRY_VERIFY_WITH_TIMEOUT(m_outside.twitch().eventSub().clientCloseCodes().contains(1000), kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(tokenPath()), kStepTimeoutMs);
    QRgb dot = 0;
    QVERIFY2(showsColour(QStringLiteral("twitchDot"), kDim, 2, kStepTimeoutMs, &dot), qPrintable(colourName(dot)));
    QVERIFY(!map().contains(u"onAirDot"));
}

// Signed in again, then three interface reloads (Ctrl+R): each rebuilds the
// window and its backend, which loads the stored sign-in; the rebuilt tab is
// signed in and its chat connects.
void TestTwitchApp::reloadsKeepTheSignIn()
{
    signIn();
    QCOMPARE(m_outside.consentPages().size(), 2);
    for (int reload = 1; reload <= 3; ++reload) {
        const QString previous = m_app->window();
        m_app->forgetMap();
        m_app->pressKeys(previous, QStringLiteral("ctrl+r"));
        QTRY_VERIFY2_WITH_TIMEOUT(map().contains(u"twitchPanel"), qPrintable(QString::number(reload)), kStartTimeoutMs);
        QVERIFY(m_app->isRunning());
        QVERIFY2(!m_app->waitForNewWindow(previous).isEmpty(), m_app->error());
        QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("twitchTitle")), m_outside.twitch().account().login,
                                  kStepTimeoutMs);
    }
    QRgb dot = 0;
    QVERIFY2(showsColour(QStringLiteral("twitchDot"), kNeon, 2, kStepTimeoutMs, &dot), qPrintable(colourName(dot)));
    const qsizetype sessions = m_outside.twitch().http().countTo("/helix/eventsub/subscriptions");
    clickButton(QStringLiteral("chatButton"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("chatButton")), QStringLiteral("Disconnect chat"), kStepTimeoutMs);
    QCOMPARE(m_outside.twitch().http().countTo("/helix/eventsub/subscriptions"), sessions + 1);
}

// Quit and start again: the stored sign-in, checked with Twitch at start,
// holds every scope, and the pages show it: no "reconnect" note, and the
// controls that need a scope are enabled ("Save title / category" once a
// title is in its entry).
void TestTwitchApp::restartGrantsWhatTheSignInHolds()
{
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
    QVERIFY(QFile::exists(tokenPath()));
    const qsizetype validations = m_outside.twitch().http().countTo("/oauth2/validate");
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("twitchTitle")), m_outside.twitch().account().login,
                              kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_outside.twitch().http().countTo("/oauth2/validate") > validations, kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("channelStatus")), QStringLiteral("Channel refreshed"),
                              kStepTimeoutMs);
    QCOMPARE(textOf(QStringLiteral("signInButton")), QStringLiteral("Sign out"));

    clickItem(QStringLiteral("streamSection"));
    QTRY_VERIFY_WITH_TIMEOUT(map().contains(u"saveChannelButton"), kStepTimeoutMs);
    QVERIFY(!map().contains(u"broadcastScopeNote"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("useTitleButton")).value(u"enabled").toBool(), kStepTimeoutMs);
    clickButton(QStringLiteral("useTitleButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!textOf(QStringLiteral("titleEntry")).isEmpty(), kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("saveChannelButton")).value(u"enabled").toBool(), kStepTimeoutMs);
    QVERIFY(!map().contains(u"broadcastScopeNote"));

    clickItem(QStringLiteral("toolsSection"));
    QTRY_VERIFY_WITH_TIMEOUT(map().contains(u"markerButton"), kStepTimeoutMs);
    QVERIFY(!map().contains(u"chatScopeNote"));
    for (const QString &name : {QStringLiteral("markerButton"), QStringLiteral("clipButton"),
                                QStringLiteral("mode_slow_mode"), QStringLiteral("cancelRaidButton")})
        QVERIFY2(item(name).value(u"enabled").toBool(), qPrintable(name));
    clickItem(QStringLiteral("chatSection"));
}

// A clean stop; the settings file is byte for byte what it was, the log
// holds no script error, binding loop, interface warning, secret or word of
// the sign-in, and the stand-in saw nothing Twitch would refuse.
void TestTwitchApp::settingsUntouchedAndLogClean()
{
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
    QCOMPARE(AppLauncher::fileBytes(m_app->settingsFile()), m_settings);

    QVERIFY2(m_app->logProblems().isEmpty(), qPrintable(m_app->logProblems().join(u'\n')));
    const QString log = m_app->log();
    QVERIFY(log.contains(u"TavrelStream start"));
    // The sign-in wrote nothing: none of the statuses it showed on the way.
    const QStringList signInStatuses{QStringLiteral("Complete Twitch sign-in in your browser..."),
                                     QStringLiteral("Signed in as ") + m_outside.twitch().account().login,
                                     QStringLiteral("Not signed in to Twitch")};
    for (const QString &line : log.split(u'\n')) {
        for (const QString &secret : m_outside.twitch().secrets())
            QVERIFY2(secret.size() < 8 || !line.contains(secret), qPrintable(line));
        for (const QString &status : signInStatuses)
            QVERIFY2(!line.contains(status), qPrintable(line));
    }
    QVERIFY2(m_outside.twitch().violations().isEmpty(), qPrintable(m_outside.twitch().violations().join(u'\n')));
}

QTEST_GUILESS_MAIN(TestTwitchApp)
#include "tst_twitchapp.moc"
