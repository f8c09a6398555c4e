// The sign-ins end to end: a real browser (headless Chromium) follows the
// stand-ins' consent redirect to the listener, Twitch on its fixed port 4321
// and YouTube on a free one; the desktop's own road to the default browser
// (xdg-open reading a mimeapps.list) leads Chromium through the sign-in's
// page without the state on any command line; the fixed port already taken
// on either loopback address; and the application loads stored sign-ins and
// checks them with the providers at start and keeps them alive with tokens
// that live only seconds.

#include "platforms/twitchauth.h"
#include "platforms/youtubeauth.h"
#include "tests/googlestandin.h"
#include "tests/platforms/signintestkit.h"
#include "tests/twitchstandin.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using signintest::PrivateFolders;
using Service = OAuthTokenFile::Service;

class TestSignInEndToEnd : public QObject
{
    Q_OBJECT

public slots:
    // The default browser of this process, while a test replaces it: a
    // sign-in's page is read for the address it leads to.
    void openUrl(const QUrl &url) { m_opened.append(url.isLocalFile() ? signintest::forwardedAddress(url) : url); }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void twitchInChromium();
    void youTubeInChromium();
    void noCommandLineHoldsTheState_data();
    void noCommandLineHoldsTheState();
    void twitchPortTaken_data();
    void twitchPortTaken();
    void applicationChecksStoredSignInsAtStart();
    void applicationKeepsShortLivedSignInsAlive();

private:
    void catchBrowser(bool on);
    // Chromium opens the URL and follows every redirect; the final page.
    QByteArray chromium(const QUrl &url);

    std::unique_ptr<PrivateFolders> m_folders;
    std::unique_ptr<TwitchStandIn> m_twitch;
    std::unique_ptr<GoogleStandIn> m_google;
    QList<QUrl> m_opened;
    QStringList m_allSecrets;
};

namespace {

constexpr int kWaitMs = 20000;
// How long the program may take to come up and check its stored sign-ins:
// on two busy cores beside other tests its start alone can pass 20 s.
constexpr int kAppStartMs = 180000;

// A helper program next to this test, started and read line by line.
class HelperProcess
{
public:
    bool start(const QString &name, const QStringList &args)
    {
        m_process.setProgram(QCoreApplication::applicationDirPath() + u'/' + name);
        m_process.setArguments(args);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        return waitFor([](const QJsonObject &line) { return line.contains("listening"); });
    }
    ~HelperProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Reads lines until one satisfies `match`, within the time limit.
    bool waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (m_process.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
                m_lines.append(line);
                if (match(line))
                    return true;
            }
            if (timer.elapsed() > timeoutMs || m_process.state() != QProcess::Running)
                return false;
            m_process.waitForReadyRead(200);
        }
    }
    QJsonObject environment() const
    {
        for (const QJsonObject &line : m_lines) {
            if (line.contains("env"))
                return line.value("env").toObject();
        }
        return {};
    }
    QStringList violations() const
    {
        QStringList found;
        for (const QJsonObject &line : m_lines) {
            if (line.contains("violation"))
                found << line.value("violation").toString();
        }
        return found;
    }

private:
    QProcess m_process;
    QList<QJsonObject> m_lines;
};

// Every process's command line, read again and again on a thread of its own
// from start() to stop(): each distinct one it saw.
class CommandLineWatch
{
public:
    void start()
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                scan();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    QSet<QByteArray> stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_seen;
    }
    ~CommandLineWatch() { stop(); }

private:
    void scan()
    {
        DIR *proc = ::opendir("/proc");
        if (!proc)
            return;
        while (const dirent *entry = ::readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            const QByteArray path = QByteArray("/proc/") + entry->d_name + "/cmdline";
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            QByteArray line;
            char chunk[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
                line.append(chunk, n);
            ::close(fd);
            if (!line.isEmpty())
                m_seen.insert(line.replace('\0', ' '));
        }
        ::closedir(proc);
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    QSet<QByteArray> m_seen; // the watch's own until stop()
};

bool isRequest(const QJsonObject &line, const QString &path, const QByteArray &authorization)
{
    const QJsonObject request = line.value("request").toObject();
    return request.value("path").toString() == path &&
           request.value("headers").toObject().value("authorization").toString().toUtf8() == authorization;
}

} // namespace

void TestSignInEndToEnd::initTestCase()
{
    signintest::MessageWatch::install();
    m_folders = std::make_unique<PrivateFolders>();
    QVERIFY(m_folders->isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty(), "chromium is not installed");
}

void TestSignInEndToEnd::init()
{
    m_twitch = std::make_unique<TwitchStandIn>();
    m_google = std::make_unique<GoogleStandIn>();
    QVERIFY(m_twitch->listen() && m_google->listen());
    qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", m_twitch->oauthBase().toUtf8());
    qputenv("TAVREL_TEST_GOOGLE_OAUTH_BASE", m_google->oauthBase().toUtf8());
    qputenv("TAVREL_TEST_YOUTUBE_API_BASE", m_google->apiBase().toUtf8());
    qputenv("TWITCH_ZODIDIV_CLIENT_ID", m_twitch->clientId().toUtf8());
    qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", m_twitch->clientSecret().toUtf8());
    qputenv("YOUTUBE_TAVREL_CLIENT_ID", m_google->clientId().toUtf8());
    qputenv("YOUTUBE_TAVREL_CLIENT_SECRET", m_google->clientSecret().toUtf8());
    QFile::remove(PrivateFolders::tokenPath(Service::Twitch));
    QFile::remove(PrivateFolders::tokenPath(Service::YouTube));
    m_opened.clear();
    catchBrowser(true);
}

void TestSignInEndToEnd::cleanup()
{
    catchBrowser(false);
    m_allSecrets << m_twitch->secrets() << m_google->secrets();
    const QStringList violations = m_twitch->violations() + m_google->violations();
    m_twitch.reset();
    m_google.reset();
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(u'\n')));
}

void TestSignInEndToEnd::cleanupTestCase()
{
    const QString leak = signintest::MessageWatch::leak(m_allSecrets);
    QVERIFY2(leak.isEmpty(), "a message holds a token, code or client secret");
}

void TestSignInEndToEnd::catchBrowser(bool on)
{
    for (const QString scheme : {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file")}) {
        if (on)
            QDesktopServices::setUrlHandler(scheme, this, "openUrl");
        else
            QDesktopServices::unsetUrlHandler(scheme);
    }
}

QByteArray TestSignInEndToEnd::chromium(const QUrl &url)
{
    QTemporaryDir profile;
    QProcess browser;
    browser.setProgram(QStandardPaths::findExecutable(QStringLiteral("chromium")));
    browser.setArguments({QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                          QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + profile.path(),
                          // Chromium would otherwise wait on the desktop keyring for its own passwords.
                          QStringLiteral("--password-store=basic"), QStringLiteral("--dump-dom"),
                          QString::fromUtf8(url.toEncoded())});
    QByteArray dom;
    connect(&browser, &QProcess::readyReadStandardOutput, &browser, [&] { dom += browser.readAllStandardOutput(); });
    QSignalSpy finished(&browser, &QProcess::finished);
    browser.start();
    // The listener answers from this test's event loop: wait on signals.
    if (!finished.wait(60000))
        browser.kill();
    return dom + browser.readAllStandardOutput();
}

void TestSignInEndToEnd::twitchInChromium()
{
    auto auth = std::make_unique<TwitchAuth>(); // the real port, 4321
    QVERIFY(auth->startSignIn());
    QCOMPARE(m_opened.size(), 1);
    const QUrl url = m_opened.first();
    QCOMPARE(signintest::queryValue(url, "redirect_uri"),
             QStringLiteral("http://localhost:4321/zodidiv/auth/twitch/callback"));
    QCOMPARE(signintest::queryValue(url, "scope").split(u' '), TwitchAuth::requiredScopes());
    QCOMPARE(signintest::queryValue(url, "code_challenge_method"), QStringLiteral("S256"));

    const QByteArray dom = chromium(url);
    QVERIFY2(dom.contains(OAuthCallbackListener::twitch().successText.toUtf8()), dom.constData());
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    QCOMPARE(auth->status(), QStringLiteral("Signed in as tavrelcaster"));
    QCOMPARE(m_twitch->grantCount("authorization_code"), 1);
    QCOMPARE(m_twitch->http().countTo("/oauth2/validate"), 1);

    // Another object in the same home reads the sign-in back.
    qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
    TwitchAuth next;
    qunsetenv("TAVREL_TEST_NO_AUTOVALIDATE");
    QVERIFY(next.signedIn());
    QCOMPARE(next.userId(), m_twitch->account().userId);
    QCOMPARE(next.accessToken(), auth->accessToken());
}

void TestSignInEndToEnd::youTubeInChromium()
{
    auto auth = std::make_unique<YouTubeAuth>();
    QVERIFY(auth->startSignIn());
    QCOMPARE(m_opened.size(), 1);
    const QUrl url = m_opened.first();
    QCOMPARE(QUrl(signintest::queryValue(url, "redirect_uri")).host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(signintest::queryValue(url, "access_type"), QStringLiteral("offline"));
    QCOMPARE(signintest::queryValue(url, "prompt"), QStringLiteral("consent"));
    QCOMPARE(signintest::queryValue(url, "code_challenge_method"), QStringLiteral("S256"));

    const QByteArray dom = chromium(url);
    QVERIFY2(dom.contains(OAuthCallbackListener::youTube().successText.toUtf8()), dom.constData());
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    QCOMPARE(auth->status(), QStringLiteral("Connected to Tavrel Test Channel"));
    QCOMPARE(m_google->grantCount("authorization_code"), 1);
    QCOMPARE(m_google->http().countTo("/youtube/v3/channels"), 1);

    qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
    YouTubeAuth next;
    qunsetenv("TAVREL_TEST_NO_AUTOVALIDATE");
    QVERIFY(next.signedIn());
    QCOMPARE(next.userId(), m_google->account().userId);
    QCOMPARE(next.login(), QStringLiteral("Tavrel Test Channel"));
}

// With no handler of the application's own, Qt hands the sign-in's page to
// xdg-open, which starts the browser the mimeapps.list names for it: here
// headless Chromium, which follows the page to the consent and on to the
// listener. From startSignIn until the sign-in is done, no process's command
// line (/proc/PID/cmdline, which every user of the computer may read) holds
// the attempt's state: the page's path is all that is handed over.
void TestSignInEndToEnd::noCommandLineHoldsTheState_data()
{
    QTest::addColumn<bool>("twitch");
    QTest::addRow("Twitch, at localhost:4321") << true;
    QTest::addRow("YouTube, at 127.0.0.1 on a free port") << false;
}

void TestSignInEndToEnd::noCommandLineHoldsTheState()
{
    QFETCH(bool, twitch);
    catchBrowser(false);
    const QString root = m_folders->root();
    const QString pidFile = root + QStringLiteral("/browser.pid");
    const QString launcher = root + QStringLiteral("/browser.sh");
    QFile script(launcher);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\nexec '" +
                 QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("chromium"))) +
                 "' --headless --no-sandbox --disable-gpu --no-first-run --password-store=basic '--user-data-dir=" +
                 QFile::encodeName(root) + "/profile' \"$1\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QVERIFY(QDir().mkpath(applications));
    QFile desktop(applications + QStringLiteral("/tavrel-browser.desktop"));
    QVERIFY(desktop.open(QIODevice::WriteOnly));
    desktop.write("[Desktop Entry]\nType=Application\nName=Browser\nExec=" + QFile::encodeName(launcher) +
                  " %u\nMimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    desktop.close();
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    QVERIFY(QDir().mkpath(config));
    QFile mimeapps(config + QStringLiteral("/mimeapps.list"));
    QVERIFY(mimeapps.open(QIODevice::WriteOnly));
    mimeapps.write("[Default Applications]\ntext/html=tavrel-browser.desktop\n"
                   "x-scheme-handler/http=tavrel-browser.desktop\nx-scheme-handler/https=tavrel-browser.desktop\n");
    mimeapps.close();
    const auto endBrowser = qScopeGuard([&] {
        QFile pid(pidFile);
        if (!pid.open(QIODevice::ReadOnly))
            return;
        const pid_t browser = pid_t(pid.readAll().trimmed().toInt());
        if (browser <= 0 || ::kill(browser, SIGTERM) != 0)
            return;
        for (int i = 0; i < 100 && ::kill(browser, 0) == 0; ++i)
            QTest::qWait(100);
        ::kill(browser, SIGKILL);
    });

    CommandLineWatch watch;
    watch.start();
    std::unique_ptr<OAuthSignIn> auth;
    if (twitch)
        auth = std::make_unique<TwitchAuth>();
    else
        auth = std::make_unique<YouTubeAuth>();
    QVERIFY2(auth->startSignIn(), qPrintable(auth->status()));
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), 60000);
    const QSet<QByteArray> seen = watch.stop();

    OAuthStandIn &provider = twitch ? static_cast<OAuthStandIn &>(*m_twitch) : *m_google;
    const QList<HttpStandInRequest> consents = provider.http().requestsTo(twitch ? "/oauth2/authorize" : "/authorize");
    QCOMPARE(consents.size(), 1);
    const QByteArray state = consents.first().queryFormValue(QStringLiteral("state")).toUtf8();
    QCOMPARE(state.size(), 32);
    for (const QByteArray &line : seen)
        QVERIFY2(!line.contains(state), line.constData());
    // The watch saw the browser's command line, with the page in it.
    QVERIFY(std::any_of(seen.cbegin(), seen.cend(),
                        [](const QByteArray &line) { return line.contains("tavrelstream-signin-"); }));
}

void TestSignInEndToEnd::twitchPortTaken_data()
{
    QTest::addColumn<QString>("held");
    QTest::addRow("127.0.0.1") << "127.0.0.1";
    // The browser may take either for "localhost": a program there would be
    // handed the code.
    QTest::addRow("::1") << "::1";
    QTest::addRow("every IPv6 address") << "::";
}

void TestSignInEndToEnd::twitchPortTaken()
{
    QFETCH(QString, held);
    QTcpServer squatter;
    QVERIFY2(squatter.listen(QHostAddress(held), TwitchAuth::kDefaultPort), qPrintable(squatter.errorString()));
    TwitchAuth auth;
    QVERIFY(!auth.startSignIn());
    QVERIFY2(auth.status().startsWith(u"Cannot listen on localhost:4321: "), qPrintable(auth.status()));
    QVERIFY(auth.status().size() > QStringLiteral("Cannot listen on localhost:4321: ").size());
    QVERIFY(!auth.busy());
    QVERIFY(m_opened.isEmpty());
}

// The main window holds both sign-ins: stored tokens are loaded and checked
// with the providers as the application starts.
void TestSignInEndToEnd::applicationChecksStoredSignInsAtStart()
{
    const QString app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!app.isEmpty(), "needs TAVREL_APP: run it through ctest");
    // The stand-ins as programs, each told which tokens are valid.
    const QString twitchAccess = QStringLiteral("storedtwitchaccess0123456789ab");
    const QString googleAccess = QStringLiteral("ya29.stored-google-access-0123456789");
    HelperProcess twitch, google;
    QVERIFY(twitch.start(QStringLiteral("twitchstandin_helper"),
                         {QStringLiteral("--token"), twitchAccess + QStringLiteral(":storedtwitchrefresh0123456789")}));
    QVERIFY(google.start(QStringLiteral("googlestandin_helper"),
                         {QStringLiteral("--token"), googleAccess + QStringLiteral(":1//stored-google-refresh")}));
    m_allSecrets << twitchAccess << googleAccess;

    OAuthTokens stored;
    stored.accessToken = twitchAccess;
    stored.refreshToken = QStringLiteral("storedtwitchrefresh0123456789");
    stored.userId = QStringLiteral("604718253");
    stored.login = QStringLiteral("tavrelcaster");
    QVERIFY(signintest::writeTokens(Service::Twitch, stored));
    stored.accessToken = googleAccess;
    stored.refreshToken = QStringLiteral("1//stored-google-refresh");
    stored.userId = QStringLiteral("UCstandin0123456789abcdE");
    stored.login = QStringLiteral("Tavrel Test Channel");
    QVERIFY(signintest::writeTokens(Service::YouTube, stored));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const HelperProcess *helper : {&twitch, &google}) {
        const QJsonObject variables = helper->environment();
        for (auto it = variables.begin(); it != variables.end(); ++it)
            env.insert(it.key(), it.value().toString());
    }
    QProcess application;
    application.setProcessEnvironment(env);
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.setStandardOutputFile(QProcess::nullDevice());
    application.start(app, {QStringLiteral("--no-crash-guard")});
    QVERIFY2(application.waitForStarted(10000), qPrintable(application.errorString()));
    const bool validated = twitch.waitFor(
        [&](const QJsonObject &line) {
            return isRequest(line, QStringLiteral("/oauth2/validate"), "OAuth " + twitchAccess.toUtf8());
        },
        kAppStartMs);
    const bool looked = google.waitFor(
        [&](const QJsonObject &line) {
            return isRequest(line, QStringLiteral("/youtube/v3/channels"), "Bearer " + googleAccess.toUtf8());
        },
        kAppStartMs);
    application.terminate();
    if (!application.waitForFinished(10000))
        application.kill();
    const auto logTail = [] {
        QFile log(PrivateFolders::dataFolder() + QStringLiteral("/tavrelstream.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(3000)) : QStringLiteral("no log");
    };
    QVERIFY2(validated, qPrintable(logTail()));
    QVERIFY2(looked, qPrintable(logTail()));
    QVERIFY2(twitch.violations().isEmpty(), qPrintable(twitch.violations().join(u'\n')));
    QVERIFY2(google.violations().isEmpty(), qPrintable(google.violations().join(u'\n')));

    QFile log(PrivateFolders::dataFolder() + QStringLiteral("/tavrelstream.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains(u"TavrelStream start"));
    QVERIFY2(!text.contains(twitchAccess) && !text.contains(googleAccess), "the log holds a token");
}

// Both providers issue access tokens that live 20 s (and replace the refresh
// token at each refresh, so a refresh token used twice is noted against the
// application). Over three lifetimes the application renews each token once,
// before it ends: the newest token issued works at every look, the stored
// token file follows it, and no API call is refused.
void TestSignInEndToEnd::applicationKeepsShortLivedSignInsAlive()
{
    const QString app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!app.isEmpty(), "needs TAVREL_APP: run it through ctest");
    constexpr int kLifetimeSeconds = 20;
    constexpr int kLifetimes = 3;
    for (OAuthStandIn *standIn :
         {static_cast<OAuthStandIn *>(m_twitch.get()), static_cast<OAuthStandIn *>(m_google.get())}) {
        standIn->setAccessLifetimeSeconds(kLifetimeSeconds);
        standIn->setRotateRefreshTokens(true);
    }
    const qint64 expiresAt = QDateTime::currentSecsSinceEpoch() + kLifetimeSeconds;
    QVERIFY(signintest::storeEarlierSignIn(*m_twitch, Service::Twitch, TwitchAuth::requiredScopes(), true, expiresAt,
                                           m_twitch->account().displayName));
    QVERIFY(signintest::storeEarlierSignIn(*m_google, Service::YouTube, {GoogleStandIn::kYouTubeScope}, true, expiresAt,
                                           m_google->account().login));

    // Every Twitch address of the application points at the stand-in.
    QVERIFY(m_twitch->listenEventSub());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVREL_TEST_TWITCH_HELIX_BASE"), m_twitch->helixBase());
    env.insert(QStringLiteral("TAVREL_TEST_TWITCH_INGESTS_URL"), m_twitch->ingestsUrl());
    env.insert(QStringLiteral("TAVREL_TEST_TWITCH_EVENTSUB_URL"), m_twitch->eventSub().url());
    QProcess application;
    application.setProcessEnvironment(env);
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.setStandardOutputFile(QProcess::nullDevice());
    application.start(app, {QStringLiteral("--no-crash-guard")});
    QVERIFY2(application.waitForStarted(10000), qPrintable(application.errorString()));
    const auto stopApplication = [&] {
        application.terminate();
        if (!application.waitForFinished(10000))
            application.kill();
    };
    auto stop = qScopeGuard(stopApplication);
    // The stored tokens are checked (and, with less life than the margin,
    // renewed) once the window is up.
    QTRY_VERIFY_WITH_TIMEOUT(m_twitch->http().countTo("/oauth2/validate") > 0, kAppStartMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_google->http().countTo("/youtube/v3/channels") > 0 || m_google->grantCount("refresh_token") > 0, kAppStartMs);

    QElapsedTimer run;
    run.start();
    while (run.elapsed() < kLifetimes * kLifetimeSeconds * 1000) {
        QTest::qWait(1000); // checked each second through several lifetimes: the run's length is the case
        QVERIFY2(m_twitch->usableAccessToken(m_twitch->lastAccessToken()),
                 qPrintable(QStringLiteral("after %1 ms the newest Twitch token has expired").arg(run.elapsed())));
        QVERIFY2(m_google->usableAccessToken(m_google->lastAccessToken()),
                 qPrintable(QStringLiteral("after %1 ms the newest Google token has expired").arg(run.elapsed())));
    }
    // About one refresh a lifetime, the first at start for the stored token.
    for (OAuthStandIn *standIn :
         {static_cast<OAuthStandIn *>(m_twitch.get()), static_cast<OAuthStandIn *>(m_google.get())}) {
        const int refreshes = standIn->grantCount(QStringLiteral("refresh_token"));
        QVERIFY2(refreshes >= kLifetimes && refreshes <= kLifetimes + 2, qPrintable(QString::number(refreshes)));
    }
    QTRY_COMPARE(signintest::readTokens(Service::Twitch).accessToken, m_twitch->lastAccessToken());
    QTRY_COMPARE(signintest::readTokens(Service::YouTube).accessToken, m_google->lastAccessToken());
    stop.dismiss();
    stopApplication();

    QFile log(PrivateFolders::dataFolder() + QStringLiteral("/tavrelstream.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY2(!text.contains(u"(401)") && !text.contains(u"Session expired"), qPrintable(text.right(2000)));
}

QTEST_MAIN(TestSignInEndToEnd)
#include "tst_signinendtoend.moc"
