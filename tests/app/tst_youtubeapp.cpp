// The YouTube tab in the running application, driven as a person drives it:
// real pointer clicks where the window's map says the controls are, dialogs
// answered with Return. The Google stand-in plays OAuth and the YouTube Data
// API, nginx behind TLS the RTMPS ingest, and a stand-in xdg-open the
// browser: it writes down what it is asked to open and follows the consent
// page's redirect back to the application, as a browser would. One run goes
// through sign-in, load, select, start sending, preview, go live and
// complete, and checks the badge's and the tab dot's pixels, the audit, the
// stand-in's record, the settings file and the log.
//
// With TAVREL_KEEP_SNAPSHOTS naming a folder, the window is kept there at
// every step (youtube-*.png), signed in, for a look by hand.
#include "tests/app/applauncher.h"
#include "tests/delivery/rtmpingest.h"
#include "tests/googlestandin.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int kWaitMs = 30000;
const QRgb kAccent = qRgb(0xff, 0x00, 0x33);
const QString kChannel = QStringLiteral("Tavrel Test Channel");
const QString kBroadcastTitle = QStringLiteral("Friday build stream");

bool isAccent(QRgb pixel)
{
    return (pixel & 0xffffff) == (kAccent & 0xffffff);
}

// How much of a 1-pixel accent line crosses the 7 pixels around `at`, going
// along `step`, over the ground at `at - 5 * step`: 1 for a whole line, split
// between two neighbours when the line lies at a fractional place.
double accentLineAt(const QImage &image, QPoint at, QPoint step)
{
    const int ground = qRed(image.pixel(at - step * 5));
    double coverage = 0;
    for (int i = -3; i <= 3; ++i)
        coverage += std::max(0, qRed(image.pixel(at + step * i)) - ground) / double(qRed(kAccent) - ground);
    return coverage;
}

} // namespace

class TestYouTubeApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void wholeFlow();

private:
    // Waits for the named item in the window's map to satisfy `ok`; its entry.
    QJsonObject waitForItem(const QString &name, const std::function<bool(const QJsonObject &)> &ok,
                            int timeoutMs = kWaitMs);
    QString textOf(const QString &name) const { return m_app->item(name).value(u"text").toString(); }
    // Where the named item stands once it stands still: two maps written
    // one after the other agree (a page may still be gliding after a wheel
    // step). Empty when the map does not show it within the wait.
    // Scrolls the panel's page until the named item lies inside it, then
    // clicks its middle.
    bool clickInPage(const QString &name);
    // Clicks a tab of the panel's bar ("Setup", "Broadcast", "Chat" in
    // thirds) and waits for the map to show the page's `marker`.
    bool showSection(int index, const QString &marker);
    // Waits for the confirmation dialog asking about the broadcast, then
    // answers it with Return (the dialog holds the keys while open).
    bool answerDialog(const QString &title, const QString &snapshot);
    void keep(const QString &name);
    QList<QJsonObject> requests(const QByteArray &path, const QByteArray &method) const;

    QTemporaryDir m_dir;
    std::unique_ptr<GoogleStandIn> m_google;
    std::unique_ptr<rtmptest::TestCertificates> m_certs;
    std::unique_ptr<rtmptest::NginxIngest> m_ingest;
    std::unique_ptr<AppLauncher> m_app;
};

void TestYouTubeApp::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_google = std::make_unique<GoogleStandIn>();
    QVERIFY(m_google->listen());
    m_certs = std::make_unique<rtmptest::TestCertificates>(m_dir.path());
    QVERIFY(m_certs->ok());
    m_ingest = std::make_unique<rtmptest::NginxIngest>();
    QVERIFY(m_ingest->start({{m_certs->certFile("good"), m_certs->keyFile("good")}}));
    m_google->live().rtmpsIngestionAddress = QStringLiteral("rtmps://localhost:%1/live2").arg(m_ingest->tlsPort(0));
    m_google->setChannels({{QStringLiteral("UCstandin0123456789abcdE"), kChannel, {}}});
}

void TestYouTubeApp::cleanup()
{
    m_app.reset();
}

QJsonObject TestYouTubeApp::waitForItem(const QString &name, const std::function<bool(const QJsonObject &)> &ok,
                                        int timeoutMs)
{
    QJsonObject found;
    (void)QTest::qWaitFor(
        [&] {
            const QJsonObject map = m_app->map();
            if (map.contains(name) && ok(map.value(name).toObject()))
                found = map.value(name).toObject();
            return !found.isEmpty() || !m_app->isRunning();
        },
        timeoutMs);
    return found;
}

bool TestYouTubeApp::clickInPage(const QString &name)
{
    for (int attempt = 0; attempt < 12; ++attempt) {
        const QRect target = m_app->settledRect(name, kWaitMs);
        const QRect page(m_app->itemRect(QStringLiteral("youtubeSections")).bottomLeft(),
                         m_app->itemRect(QStringLiteral("youtubePanel")).bottomRight());
        if (target.isEmpty() || page.isEmpty())
            return false;
        // Clicked once the page shows it whole, as a person scrolls a
        // half-hidden button into view before pressing it.
        if (page.contains(target)) {
            // A disabled button ignores the click: wait until it takes one.
            if (waitForItem(name, [](const QJsonObject &e) { return e.value(u"enabled").toBool(); }).isEmpty())
                return false;
            return m_app->clickItem(name);
        }
        // Three wheel steps toward the item, then a fresh map. The pointer
        // rests near the page's right edge, low and high by turns: the
        // microphone box keeps a wheel turned over it from the page.
        const QPoint over = QPoint(page.right() - 30, attempt % 2 ? page.top() + 12 : page.bottom() - 12);
        m_app->click(m_app->window(), over, target.bottom() > page.bottom() ? 5 : 4, 3);
    }
    return false;
}

bool TestYouTubeApp::showSection(int index, const QString &marker)
{
    const QRect bar = m_app->itemRect(QStringLiteral("youtubeSections"));
    if (bar.isEmpty())
        return false;
    m_app->click(m_app->window(), QPoint(bar.left() + bar.width() * (2 * index + 1) / 6, bar.center().y()));
    m_app->forgetMap();
    return !waitForItem(marker, [](const QJsonObject &) { return true; }).isEmpty();
}

bool TestYouTubeApp::answerDialog(const QString &title, const QString &snapshot)
{
    m_app->forgetMap();
    const QJsonObject question = waitForItem(QStringLiteral("confirmQuestion"), [](const QJsonObject &e) {
        return e.value(u"text").toString() == kBroadcastTitle;
    });
    if (question.isEmpty() || m_app->item(QStringLiteral("confirmTitle")).value(u"text").toString() != title)
        return false;
    keep(snapshot);
    m_app->pressKeys(m_app->window(), QStringLiteral("Return"));
    return true;
}

void TestYouTubeApp::keep(const QString &name)
{
    const QString folder = qEnvironmentVariable("TAVREL_KEEP_SNAPSHOTS");
    if (!folder.isEmpty())
        m_app->grabWindow(m_app->window()).save(QDir(folder).filePath(QStringLiteral("youtube-%1.png").arg(name)));
}

QList<QJsonObject> TestYouTubeApp::requests(const QByteArray &path, const QByteArray &method) const
{
    QList<QJsonObject> found;
    for (const HttpStandInRequest &request : m_google->http().requestsTo(path)) {
        if (request.method != method)
            continue;
        QJsonObject query;
        for (const auto &[name, value] : request.queryForm())
            query.insert(name, value);
        found << QJsonObject{{"query", query}};
    }
    return found;
}

void TestYouTubeApp::wholeFlow()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    // The browser: writes down what it is handed, reads the sign-in's page
    // for the address it leads to (written down too), and walks the consent
    // page's redirect back to the application's listener.
    QVERIFY2(m_app->addStub(QStringLiteral("xdg-open")), m_app->error());
    const QString targets = m_app->homePath(QStringLiteral("xdg-open-targets.txt"));
    {
        QFile stub(m_app->homePath(QStringLiteral("bin/xdg-open")));
        QVERIFY(stub.open(QIODevice::Append));
        stub.write(kFollowSignInPage);
        stub.write("printf '%s\\n' \"$target\" >> '" + QFile::encodeName(targets) + "'\n");
        stub.write("case \"$target\" in http://127.0.0.1:*) curl -s -o /dev/null --max-time 10 --max-redirs 3 -L "
                   "\"$target\" & ;; esac\n");
    }
    const QString broadcastId =
        m_google->live()
            .insertBroadcast(
                {{"snippet", QJsonObject{{"title", kBroadcastTitle},
                                         {"scheduledStartTime",
                                          QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs)}}},
                 {"status", QJsonObject{{"privacyStatus", "unlisted"}}}},
                m_google->live().channelId)
            .value("id")
            .toString();
    // The broadcast's life cycle as the stand-in holds it.
    const auto lifeCycle = [&] {
        return m_google->live().broadcast(broadcastId)->value("status").toObject().value("lifeCycleStatus").toString();
    };
    const QString streamId =
        m_google->live()
            .insertStream(
                {{"snippet", QJsonObject{{"title", kBroadcastTitle}}},
                 {"cdn",
                  QJsonObject{{"ingestionType", "rtmp"}, {"resolution", "variable"}, {"frameRate", "variable"}}}})
            .value("id")
            .toString();
    m_google->live().bind(broadcastId, streamId);

    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST_GOOGLE_OAUTH_BASE"), m_google->oauthBase());
    env.insert(QStringLiteral("TAVREL_TEST_YOUTUBE_API_BASE"), m_google->apiBase());
    env.insert(QStringLiteral("YOUTUBE_TAVREL_CLIENT_ID"), m_google->clientId());
    env.insert(QStringLiteral("YOUTUBE_TAVREL_CLIENT_SECRET"), m_google->clientSecret());
    env.insert(QStringLiteral("TAVREL_TEST_YOUTUBE_INGEST"), QStringLiteral("localhost:%1").arg(m_ingest->tlsPort(0)));
    env.insert(QStringLiteral("TAVREL_TEST_YOUTUBE_CA_FILE"), m_certs->caFile());
    const QString window = m_app->open(
        {QStringLiteral("--size"), QStringLiteral("1280x800"), QStringLiteral("--tab"), QStringLiteral("3")}, env);
    QVERIFY2(!window.isEmpty(), m_app->error());
    QVERIFY2(!waitForItem(QStringLiteral("signInButton"), [](const QJsonObject &) { return true; }).isEmpty(),
             "the YouTube panel is not shown");
    // The program writes every setting it has no value for at start; what
    // is there once that has settled is what it must keep.
    QByteArray settingsAtStart;
    {
        QElapsedTimer timer;
        timer.start();
        do {
            settingsAtStart = AppLauncher::fileBytes(m_app->settingsFile());
            // No write marks the last: settled is a pause longer than the
            // settings' write delay without a change.
            QTest::qWait(1500);
        } while (settingsAtStart != AppLauncher::fileBytes(m_app->settingsFile()) && timer.elapsed() < kWaitMs);
    }
    keep(QStringLiteral("signed-out"));

    // ---- Sign in ------------------------------------------------------------------
    QCOMPARE(textOf(QStringLiteral("signInButton")), QStringLiteral("Connect"));
    QVERIFY2(m_app->clickItem(QStringLiteral("signInButton")), m_app->error());
    QVERIFY2(!waitForItem(QStringLiteral("youtubeTitle"),
                          [](const QJsonObject &e) { return e.value(u"text").toString() == kChannel; })
                  .isEmpty(),
             qPrintable(textOf(QStringLiteral("authStatus"))));
    QCOMPARE(textOf(QStringLiteral("signInButton")), QStringLiteral("Sign out"));
    // Handed a page, never the consent page's address with its state.
    const QList<QStringList> opened = m_app->stubCalls(QStringLiteral("xdg-open"));
    QCOMPARE(opened.size(), 1);
    QVERIFY2(opened.first().value(0).contains(u"tavrelstream-signin-"), qPrintable(opened.first().join(u' ')));
    const QString led = QString::fromUtf8(AppLauncher::fileBytes(targets)).trimmed();
    QVERIFY2(led.startsWith(m_google->oauthBase()), qPrintable(led));

    // ---- Load, select ------------------------------------------------------------------
    QVERIFY(showSection(0, QStringLiteral("loadButton")));
    QVERIFY(m_app->clickItem(QStringLiteral("loadButton")));
    QVERIFY2(!waitForItem(QStringLiteral("serviceStatus"),
                          [](const QJsonObject &e) { return e.value(u"text").toString().startsWith(u"Loaded 1 "); })
                  .isEmpty(),
             qPrintable(textOf(QStringLiteral("serviceStatus"))));
    QVERIFY(!waitForItem(QStringLiteral("selectButton"), [](const QJsonObject &e) {
                 return e.value(u"enabled").toBool();
             }).isEmpty());
    keep(QStringLiteral("setup"));
    QVERIFY(m_app->clickItem(QStringLiteral("selectButton")));
    QVERIFY(showSection(1, QStringLiteral("broadcastHeading")));
    QVERIFY2(!waitForItem(QStringLiteral("broadcastHeading"),
                          [](const QJsonObject &e) { return e.value(u"text").toString() == kBroadcastTitle; })
                  .isEmpty(),
             qPrintable(textOf(QStringLiteral("serviceStatus"))));

    // ---- Start sending --------------------------------------------------------------
    const qsizetype auditBefore = m_app->auditLines().size();
    QVERIFY2(!waitForItem(QStringLiteral("sendButton"),
                          [](const QJsonObject &e) { return e.value(u"text").toString() == u"Start sending"; })
                  .isEmpty(),
             "no Start sending");
    QVERIFY(clickInPage(QStringLiteral("sendButton")));
    QVERIFY2(!waitForItem(QStringLiteral("onAirLabel"),
                          [](const QJsonObject &e) { return e.value(u"text").toString() == u"SENDING"; })
                  .isEmpty(),
             qPrintable(textOf(QStringLiteral("publisherStatus"))));
    QJsonObject start;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QJsonObject &line : m_app->auditLines().mid(auditBefore)) {
                if (line.value("type").toString() == u"StartPublish")
                    start = line;
            }
            return !start.isEmpty();
        }(),
        kWaitMs);
    QCOMPARE(start.value("target").toString(), QStringLiteral("youtube"));
    QCOMPARE(start.value("verdict").toString(), QStringLiteral("allow"));
    const QString recording = m_ingest->recordingOf(m_google->live().lastStreamName());
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(recording).size() > 20000,
                              qPrintable(textOf(QStringLiteral("publisherStatus"))), kWaitMs);

    // SENDING: an accent outline round a clear middle; the YouTube tab's dot
    // in the accent.
    {
        const QRect badge = m_app->itemRect(QStringLiteral("onAirBadge"));
        QVERIFY(badge.width() > 40 && badge.height() == 22);
        const QImage image = m_app->grabWindow(window);
        for (const auto &[at, step] : {std::pair{QPoint(badge.center().x(), badge.top()), QPoint(0, 1)},
                                       std::pair{QPoint(badge.center().x(), badge.bottom()), QPoint(0, 1)},
                                       std::pair{QPoint(badge.left(), badge.center().y()), QPoint(1, 0)},
                                       std::pair{QPoint(badge.right(), badge.center().y()), QPoint(1, 0)}}) {
            const double line = accentLineAt(image, at, step);
            QVERIFY2(line > 0.85 && line < 1.15, qPrintable(QStringLiteral("%1 of a line").arg(line)));
        }
        const QRgb inside = image.pixel(badge.left() + 4, badge.center().y());
        const QRgb outside = image.pixel(badge.left() - 4, badge.center().y());
        QVERIFY2(
            !isAccent(inside) && inside == outside,
            qPrintable(QStringLiteral("%1 inside, %2 outside").arg(QColor(inside).name(), QColor(outside).name())));
        keep(QStringLiteral("sending"));
    }
    {
        // The dot sits left of the tab's label (the last "tabLabel" of the
        // map is the YouTube tab's) and pulses: its middle is the accent
        // over the tab's ground at the opacity of the moment.
        const QRect label = m_app->itemRect(QStringLiteral("tabLabel"));
        QVERIFY(!label.isEmpty());
        const QImage image = m_app->grabWindow(window);
        const QRect dotArea(label.left() - 16, label.center().y() - 6, 14, 13);
        QPoint middle = dotArea.topLeft();
        for (int y = dotArea.top(); y <= dotArea.bottom(); ++y) {
            for (int x = dotArea.left(); x <= dotArea.right(); ++x) {
                if (qRed(image.pixel(x, y)) > qRed(image.pixel(middle)))
                    middle = QPoint(x, y);
            }
        }
        const QRgb ground = image.pixel(dotArea.topLeft());
        const QRgb dot = image.pixel(middle);
        const double opacity = double(qRed(dot) - qRed(ground)) / (qRed(kAccent) - qRed(ground));
        const auto blend = [&](int accent, int under) { return int(std::lround(under + opacity * (accent - under))); };
        QVERIFY2(opacity >= 0.2 && qAbs(qGreen(dot) - blend(qGreen(kAccent), qGreen(ground))) <= 3 &&
                     qAbs(qBlue(dot) - blend(qBlue(kAccent), qBlue(ground))) <= 3,
                 qPrintable(QStringLiteral("dot %1 over %2").arg(QColor(dot).name(), QColor(ground).name())));
    }

    // ---- Health, preview ------------------------------------------------------------
    m_google->live().setStreamActive(true);
    QElapsedTimer timer;
    timer.start();
    while (textOf(QStringLiteral("ingestLine")) != u"Ingest: active" && timer.elapsed() < kWaitMs) {
        clickInPage(QStringLiteral("healthButton"));
        // Asked again when no answer has come within a second.
        (void)QTest::qWaitFor([&] { return textOf(QStringLiteral("ingestLine")) == u"Ingest: active"; }, 1000);
    }
    QCOMPARE(textOf(QStringLiteral("ingestLine")), QStringLiteral("Ingest: active"));
    QCOMPARE(textOf(QStringLiteral("healthLine")), QStringLiteral("Health: good"));
    QVERIFY(clickInPage(QStringLiteral("previewButton")));
    QTRY_COMPARE_WITH_TIMEOUT(lifeCycle(), QStringLiteral("testing"), kWaitMs);
    keep(QStringLiteral("broadcast"));

    // ---- Go live through the dialog ----------------------------------------------------
    QVERIFY(clickInPage(QStringLiteral("goLiveButton")));
    QVERIFY2(answerDialog(QStringLiteral("Go live on YouTube?"), QStringLiteral("dialog-live")),
             "no dialog asks to go live");
    QTRY_COMPARE_WITH_TIMEOUT(lifeCycle(), QStringLiteral("live"), kWaitMs);
    QVERIFY2(!waitForItem(QStringLiteral("onAirLabel"),
                          [](const QJsonObject &e) { return e.value(u"text").toString() == u"LIVE"; })
                  .isEmpty(),
             "the badge does not read LIVE");
    {
        // Filled: the accent at both ends, once the window has drawn it.
        const QRect badge = m_app->settledRect(QStringLiteral("onAirBadge"), kWaitMs);
        QVERIFY(!badge.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QImage image = m_app->grabWindow(window);
                return isAccent(image.pixel(badge.left() + 4, badge.center().y())) &&
                       isAccent(image.pixel(badge.right() - 4, badge.center().y()));
            }(),
            5000);
        keep(QStringLiteral("live"));
    }
    QVERIFY(showSection(2, QStringLiteral("chatButton")));
    keep(QStringLiteral("chat"));
    QVERIFY(showSection(1, QStringLiteral("broadcastHeading")));

    // ---- Complete ---------------------------------------------------------------------
    QVERIFY(clickInPage(QStringLiteral("completeButton")));
    QVERIFY2(answerDialog(QStringLiteral("Complete this broadcast?"), QStringLiteral("dialog-complete")),
             "no dialog asks to complete");
    QTRY_COMPARE_WITH_TIMEOUT(lifeCycle(), QStringLiteral("complete"), kWaitMs);
    QVERIFY2(!waitForItem(QStringLiteral("sendButton"),
                          [](const QJsonObject &e) { return e.value(u"text").toString() == u"Start sending"; })
                  .isEmpty(),
             "the feed did not stop");
    QTRY_VERIFY_WITH_TIMEOUT(!m_app->shown(QStringLiteral("onAirBadge")), 5000);

    QStringList transitions;
    for (const QJsonObject &request : requests("/youtube/v3/liveBroadcasts/transition", "POST"))
        transitions << request.value("query").toObject().value("broadcastStatus").toString();
    QCOMPARE(transitions, (QStringList{"testing", "live", "complete"}));
    QCOMPARE(m_google->violations(), QStringList());

    // ---- A clean end ----------------------------------------------------------------------
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(AppLauncher::fileBytes(m_app->settingsFile()), settingsAtStart);
    QCOMPARE(m_app->logProblems(), QStringList());
}

QTEST_GUILESS_MAIN(TestYouTubeApp)
#include "tst_youtubeapp.moc"
