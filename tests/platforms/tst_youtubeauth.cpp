// The YouTube sign-in against the Google stand-in: the browser sign-in
// (consent walked with plain HTTP), the channel lookup as validation, the
// refresh margin before requests, refresh and lookup failures, replies of
// abandoned attempts, and secrets kept out of the status and every message.

#include "platforms/youtubeauth.h"
#include "tests/googlestandin.h"
#include "tests/platforms/lifetimerun.h"
#include "tests/platforms/signintestkit.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using signintest::PrivateFolders;
using Service = OAuthTokenFile::Service;
Q_DECLARE_METATYPE(HttpStandInReply)

class TestYouTubeAuth : public QObject, private signintest::SignInCase
{
    Q_OBJECT

public slots:
    // The default browser of this process.
    void openUrl(const QUrl &url) { browse(url); }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void signInThroughTheBrowser();
    void laterSignInsReuseThePort();
    void redirectNamesTheAddressItHolds();
    void wrongCallbackLeavesTheSignInWaiting();
    void readyForRequestMargin_data();
    void readyForRequestMargin();
    void sessionOutlivesItsTokens_data();
    void sessionOutlivesItsTokens();
    void channelLookup_data();
    void channelLookup();
    void rejectedLookup_data();
    void rejectedLookup();
    void refreshFailure_data();
    void refreshFailure();
    void scopeForms_data();
    void scopeForms();
    void cancelDropsTheExchange();
    void startSignInDropsTheRefresh();
    void statusRedactsTheSecret();

private:
    std::unique_ptr<YouTubeAuth> makeAuth();
    std::unique_ptr<YouTubeAuth> storedSignIn(bool withRefreshToken = true, qint64 expiresAt = 0);

    std::unique_ptr<GoogleStandIn> m_google;
};

namespace {

constexpr int kWaitMs = 10000;
const QString kLookupFailed = QStringLiteral("YouTube channel lookup failed; check API access and account eligibility");
const QString kNoChannel = QStringLiteral("This Google account has no accessible YouTube channel");

bool tokenFileExists()
{
    return QFile::exists(PrivateFolders::tokenPath(Service::YouTube));
}

} // namespace

void TestYouTubeAuth::initTestCase()
{
    QVERIFY(startCase(this));
}

void TestYouTubeAuth::init()
{
    QVERIFY2(startTest(m_google, Service::YouTube), qPrintable(m_google->errorString()));
    qputenv("TAVREL_TEST_GOOGLE_OAUTH_BASE", m_google->oauthBase().toUtf8());
    qputenv("TAVREL_TEST_YOUTUBE_API_BASE", m_google->apiBase().toUtf8());
    qputenv("YOUTUBE_TAVREL_CLIENT_ID", m_google->clientId().toUtf8());
    qputenv("YOUTUBE_TAVREL_CLIENT_SECRET", m_google->clientSecret().toUtf8());
}

void TestYouTubeAuth::cleanup()
{
    const QStringList violations = endTest(m_google);
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(u'\n')));
}

void TestYouTubeAuth::cleanupTestCase()
{
    QVERIFY2(endCase().isEmpty(), "a message holds a token, code or client secret");
    // The sign-in writes nothing to the log.
    const QStringList logged = signintest::MessageWatch::fromCategory(QStringLiteral("tavrel.signin"));
    QVERIFY2(logged.isEmpty(), qPrintable(logged.join(u'\n')));
}

std::unique_ptr<YouTubeAuth> TestYouTubeAuth::makeAuth()
{
    auto auth = std::make_unique<YouTubeAuth>();
    auth->setTransferTimeoutMsForTesting(5000);
    return auth;
}

// A channel has one title: it is stored as the login and the display name.
std::unique_ptr<YouTubeAuth> TestYouTubeAuth::storedSignIn(bool withRefreshToken, qint64 expiresAt)
{
    if (!signintest::storeEarlierSignIn(*m_google, Service::YouTube, {GoogleStandIn::kYouTubeScope}, withRefreshToken,
                                        expiresAt, m_google->account().login))
        return nullptr;
    return makeAuth();
}

// ---- The browser sign-in ------------------------------------------------------

void TestYouTubeAuth::signInThroughTheBrowser()
{
    auto auth = makeAuth();
    QCOMPARE(auth->status(), QStringLiteral("Not signed in to YouTube"));
    QSignalSpy updated(auth.get(), &YouTubeAuth::tokenUpdated);
    QVERIFY(auth->startSignIn());
    QCOMPARE(auth->status(), QStringLiteral("Complete YouTube sign-in in your browser..."));
    QCOMPARE(m_opened.size(), 1);
    const QUrl url = m_opened.first();
    QCOMPARE(url.toString(QUrl::RemoveQuery), m_google->oauthBase() + QStringLiteral("/authorize"));
    QStringList names;
    for (const auto &item : signintest::queryItems(url))
        names << item.first;
    QCOMPARE(names, (QStringList{"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                                 "code_challenge_method", "access_type", "prompt"}));
    QCOMPARE(signintest::queryValue(url, "scope"), GoogleStandIn::kYouTubeScope);
    QCOMPARE(signintest::queryValue(url, "access_type"), QStringLiteral("offline"));
    QCOMPARE(signintest::queryValue(url, "prompt"), QStringLiteral("consent"));
    QCOMPARE(signintest::queryValue(url, "code_challenge_method"), QStringLiteral("S256"));
    QCOMPARE(signintest::queryValue(url, "redirect_uri"),
             QStringLiteral("http://127.0.0.1:%1/zodidiv/auth/youtube/callback").arg(auth->port()));
    QVERIFY(auth->port() != 0);

    const signintest::Page page = signintest::consent(url);
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains(OAuthCallbackListener::youTube().successText.toUtf8()));
    QVERIFY(updated.wait(kWaitMs));
    QVERIFY(auth->signedIn());
    QVERIFY(!auth->busy());
    QCOMPARE(auth->status(), QStringLiteral("Connected to Tavrel Test Channel"));
    QCOMPARE(auth->userId(), m_google->account().userId);
    QCOMPARE(auth->login(), QStringLiteral("Tavrel Test Channel"));
    QCOMPARE(auth->displayName(), QStringLiteral("Tavrel Test Channel"));
    QCOMPARE(auth->scopes(), QStringList{GoogleStandIn::kYouTubeScope}); // from a space-separated string
    QVERIFY(auth->readyForRequest());

    // Google's code holds a "/": it must arrive escaped, as must the redirect.
    const QList<HttpStandInRequest> exchanges = m_google->http().requestsTo("/token");
    QCOMPARE(exchanges.size(), 1);
    QVERIFY(exchanges.first().body.contains("code=4%2F0A"));
    const QList<HttpStandInRequest> lookups = m_google->http().requestsTo("/youtube/v3/channels");
    QCOMPARE(lookups.size(), 1);
    QCOMPARE(lookups.first().header("authorization"), "Bearer " + m_google->lastAccessToken().toUtf8());

    const OAuthTokens stored = signintest::readTokens(Service::YouTube);
    QCOMPARE(stored.refreshToken, m_google->lastRefreshToken());
    QCOMPARE(stored.userId, m_google->account().userId);
    auth.reset();
    qunsetenv("TAVREL_TEST_NO_AUTOVALIDATE");
    auto next = makeAuth();
    QVERIFY(next->signedIn());
    QCOMPARE(next->status(), QStringLiteral("Signed in as Tavrel Test Channel"));
    QSignalSpy nextUpdated(next.get(), &YouTubeAuth::tokenUpdated);
    QVERIFY(nextUpdated.wait(kWaitMs));
    QCOMPARE(next->status(), QStringLiteral("Connected to Tavrel Test Channel"));
}

// The first sign-in takes any free port; later ones ask for it again, and a
// port taken meanwhile is reported with its number.
void TestYouTubeAuth::laterSignInsReuseThePort()
{
    auto auth = makeAuth();
    QVERIFY(auth->startSignIn());
    const quint16 port = auth->port();
    auth->cancelSignIn();
    QCOMPARE(auth->status(), QStringLiteral("Sign-in cancelled"));
    QVERIFY(auth->startSignIn());
    QCOMPARE(auth->port(), port);
    QCOMPARE(QUrl(signintest::queryValue(m_opened.last(), "redirect_uri")).port(), int(port));
    auth->cancelSignIn();

    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, port));
    QVERIFY(!auth->startSignIn());
    QVERIFY(auth->status().startsWith(QStringLiteral("Cannot listen on localhost:%1: ").arg(port)));
    QVERIFY(auth->status().size() > QStringLiteral("Cannot listen on localhost:%1: ").arg(port).size());
    QVERIFY(!auth->busy());
}

// The redirect names 127.0.0.1 itself, the one address the listener holds:
// a program at the same port on ::1 is never reached.
void TestYouTubeAuth::redirectNamesTheAddressItHolds()
{
    QTcpServer squatter;
    QVERIFY2(squatter.listen(QHostAddress::LocalHostIPv6, 0), qPrintable(squatter.errorString()));
    auto auth = makeAuth();
    auth->setPortForTesting(squatter.serverPort());
    QVERIFY2(auth->startSignIn(), qPrintable(auth->status()));
    const QUrl redirect(signintest::queryValue(m_opened.first(), "redirect_uri"));
    QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(redirect.port(), int(squatter.serverPort()));
    QCOMPARE(signintest::consent(m_opened.first()).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    QVERIFY(!squatter.hasPendingConnections());
}

// A callback with a wrong state is refused and ends nothing: the browser's
// real redirect still signs in.
void TestYouTubeAuth::wrongCallbackLeavesTheSignInWaiting()
{
    auto auth = makeAuth();
    QVERIFY(auth->startSignIn());
    const QUrl url = m_opened.first();
    QUrl forged(signintest::queryValue(url, "redirect_uri"));
    forged.setQuery(QStringLiteral("code=forged&state=wrong"));
    const signintest::Page refused = signintest::fetch(forged);
    QCOMPARE(refused.status, 400);
    QVERIFY(refused.body.contains("State mismatch"));
    QCOMPARE(auth->status(), QStringLiteral("Complete YouTube sign-in in your browser..."));
    QVERIFY(auth->busy());

    QSignalSpy updated(auth.get(), &YouTubeAuth::tokenUpdated);
    QCOMPARE(signintest::consent(url).status, 200);
    QVERIFY(updated.wait(kWaitMs));
    QVERIFY(auth->signedIn());
    QCOMPARE(m_google->http().requestsTo("/token").size(), 1);
}

// ---- Before each request --------------------------------------------------------

void TestYouTubeAuth::readyForRequestMargin_data()
{
    QTest::addColumn<qint64>("secondsLeft"); // 0: no expiry recorded
    QTest::addColumn<bool>("ready");
    QTest::addRow("no expiry recorded") << qint64(0) << true;
    QTest::addRow("an hour left") << qint64(3600) << true;
    // A few seconds above the margin: a second boundary crossed while the
    // sign-in loads must not turn the row into "120 s left".
    QTest::addRow("123 s left") << qint64(123) << true;
    QTest::addRow("120 s left") << qint64(120) << false;
    QTest::addRow("100 s left") << qint64(100) << false;
    QTest::addRow("expired") << qint64(-10) << false;
}

void TestYouTubeAuth::readyForRequestMargin()
{
    QFETCH(qint64, secondsLeft);
    QFETCH(bool, ready);
    auto auth = storedSignIn(true, secondsLeft == 0 ? 0 : QDateTime::currentSecsSinceEpoch() + secondsLeft);
    QVERIFY(auth);
    m_google->http().delayNext("/token", 300);
    QCOMPARE(auth->readyForRequest(), ready);
    // Asked again while the refresh runs: no second refresh.
    QCOMPARE(auth->readyForRequest(), ready);
    QTRY_COMPARE_WITH_TIMEOUT(m_google->grantCount("refresh_token"), ready ? 0 : 1, kWaitMs);
    if (!ready) {
        QSignalSpy updated(auth.get(), &YouTubeAuth::tokenUpdated);
        QVERIFY(updated.wait(kWaitMs));
        QVERIFY(auth->readyForRequest());
        QCOMPARE(auth->accessToken(), m_google->lastAccessToken());
    }
    QTest::qWait(100); // no second refresh: absence can only be shown by waiting
    QCOMPARE(m_google->grantCount("refresh_token"), ready ? 0 : 1);
}

// Tokens of any lifetime, some shorter than the two minutes before their end
// at which a token is refreshed: over three lifetimes on a test clock, with
// the broadcast service asking before each request and the lookup every
// minute, the sign-in stays connected and its token works at every step;
// each token is renewed once shortly before its end (a new token is not
// renewed at once, and with rotating refresh tokens none is used twice).
void TestYouTubeAuth::sessionOutlivesItsTokens_data()
{
    QTest::addColumn<int>("lifetimeSeconds");
    QTest::addRow("120 s") << 120;
    QTest::addRow("600 s") << 600;
    QTest::addRow("3600 s") << 3600;
}

void TestYouTubeAuth::sessionOutlivesItsTokens()
{
    QFETCH(int, lifetimeSeconds);
    m_google->setAccessLifetimeSeconds(lifetimeSeconds);
    m_google->setRotateRefreshTokens(true);
    auto auth = makeAuth();
    signintest::LifetimeRun run(*auth, *m_google);
    QSignalSpy updated(auth.get(), &YouTubeAuth::tokenUpdated);
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QVERIFY(updated.wait(kWaitMs));
    QCOMPARE(m_google->grantCount("refresh_token"), 0);

    // A request of the broadcast service: sent now, or held while the token is
    // renewed.
    run.use = [&] { auth->readyForRequest(); };
    run.check = [&](QString *why) {
        *why = auth->status();
        return auth->status() == u"Connected to Tavrel Test Channel";
    };
    const QString failure = run.run(lifetimeSeconds, 3);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(m_google->grantCount("refresh_token"), 3); // one a lifetime
    QTRY_COMPARE_WITH_TIMEOUT(auth->accessToken(), m_google->lastAccessToken(), kWaitMs);
    QVERIFY(auth->readyForRequest());
}

// ---- The channel lookup ------------------------------------------------------------

void TestYouTubeAuth::channelLookup_data()
{
    QTest::addColumn<HttpStandInReply>("reply"); // status 0: the stand-in's own answer
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("signedIn");
    const HttpStandInReply own = HttpStandInReply::raw({}, 0);
    QTest::addRow("a channel") << own << "Connected to Tavrel Test Channel" << true;
    QTest::addRow("no channel: items left out")
        << HttpStandInReply::json(googlewire::channelList({})) << kNoChannel << false;
    QJsonObject emptyItems = googlewire::channelList({});
    emptyItems.insert("items", QJsonArray());
    QTest::addRow("no channel: empty items") << HttpStandInReply::json(emptyItems) << kNoChannel << false;
    QTest::addRow("403") << googlewire::forbidden() << kLookupFailed << true;
    QTest::addRow("503") << HttpStandInReply::raw("unavailable", 503) << kLookupFailed << true;
    QTest::addRow("a portal's page with 200")
        << HttpStandInReply::raw("<html>Wi-Fi login</html>", 200, "text/html") << kLookupFailed << true;
    QTest::addRow("redirect") << HttpStandInReply::redirect("/youtube/v3/elsewhere") << kLookupFailed << true;
}

void TestYouTubeAuth::channelLookup()
{
    QFETCH(HttpStandInReply, reply);
    QFETCH(QString, status);
    QFETCH(bool, signedIn);
    auto auth = storedSignIn();
    QVERIFY(auth);
    if (reply.status != 0)
        m_google->http().scriptNext("/youtube/v3/channels", reply);
    QSignalSpy invalidated(auth.get(), &YouTubeAuth::tokenInvalidated);
    auth->validateNow();
    QTRY_COMPARE_WITH_TIMEOUT(auth->status(), status, kWaitMs);
    QCOMPARE(auth->signedIn(), signedIn);
    QCOMPARE(tokenFileExists(), signedIn);
    QCOMPARE(invalidated.size(), 0);
    QCOMPARE(m_google->grantCount("refresh_token"), 0);
    QCOMPARE(m_google->http().countTo("/youtube/v3/elsewhere"), 0);
}

void TestYouTubeAuth::rejectedLookup_data()
{
    QTest::addColumn<bool>("withRefreshToken");
    QTest::addRow("with a refresh token") << true;
    QTest::addRow("without one") << false;
}

// A 401 from the lookup ends the sign-in at once, refresh token or not: no
// refresh is tried, the file (and the refresh token in it) is gone, and the
// user is asked to connect again.
void TestYouTubeAuth::rejectedLookup()
{
    QFETCH(bool, withRefreshToken);
    auto auth = storedSignIn(withRefreshToken);
    QVERIFY(auth);
    m_google->revokeAccessTokens();
    QSignalSpy invalidated(auth.get(), &YouTubeAuth::tokenInvalidated);
    auth->validateNow();
    QVERIFY(invalidated.wait(kWaitMs));
    const QString status = QStringLiteral("Google session expired; connect again");
    QCOMPARE(invalidated.first().first().toString(), status);
    QCOMPARE(auth->status(), status);
    QVERIFY(!auth->signedIn());
    QVERIFY(!tokenFileExists());
    QVERIFY(!auth->readyForRequest());
    QCOMPARE(m_google->grantCount("refresh_token"), 0);
    QCOMPARE(m_google->http().countTo("/youtube/v3/channels"), 1);
    QCOMPARE(invalidated.size(), 1);
}

// ---- Refresh --------------------------------------------------------------------

void TestYouTubeAuth::refreshFailure_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("status"); // a prefix when it ends in ": "
    QTest::addColumn<bool>("signedOut");
    QTest::addRow("400 invalid_grant") << "400"
                                       << "YouTube refresh token revoked; sign in again" << true;
    // Only an answer that says the grant is gone ends the sign-in: a refused
    // client is this application's fault, not the user's sign-in.
    QTest::addRow("401 invalid_client") << "401"
                                        << "Token refresh error: " << false;
    QTest::addRow("400 with a captive portal's page") << "portal"
                                                      << "Token refresh error: " << false;
    QTest::addRow("400 invalid_request") << "invalid_request"
                                         << "Token refresh error: " << false;
    QTest::addRow("503") << "503"
                         << "Token refresh error: " << false;
    QTest::addRow("no answer") << "stall"
                               << "Token refresh error: " << false;
    QTest::addRow("no refresh token") << "none"
                                      << "YouTube session expired; sign in again" << true;
}

void TestYouTubeAuth::refreshFailure()
{
    QFETCH(QString, answer);
    QFETCH(QString, status);
    QFETCH(bool, signedOut);
    auto auth = storedSignIn(answer != u"none");
    QVERIFY(auth);
    const QString before = auth->accessToken();
    if (answer == u"400")
        m_google->revokeRefreshTokens();
    else if (answer == u"401")
        m_google->http().scriptNext(
            "/token", HttpStandInReply::json(googlewire::oauthError("invalid_client", "Unauthorized"), 401));
    else if (answer == u"503")
        m_google->http().scriptNext("/token", HttpStandInReply::raw("backend error", 503));
    else if (answer == u"portal")
        m_google->http().scriptNext("/token",
                                    HttpStandInReply::raw("<html><body>Sign in to the hotel Wi-Fi</body></html>", 400,
                                                          "text/html; charset=utf-8"));
    else if (answer == u"invalid_request")
        m_google->http().scriptNext(
            "/token", HttpStandInReply::json(googlewire::oauthError("invalid_request", "Bad Request"), 400));
    else if (answer == u"stall")
        m_google->http().scriptNext("/token", HttpStandInReply::of(HttpStandInReply::Mode::Stall));
    auth->setTransferTimeoutMsForTesting(500);
    QSignalSpy invalidated(auth.get(), &YouTubeAuth::tokenInvalidated);
    auth->refreshNow();
    QTRY_VERIFY_WITH_TIMEOUT(auth->status().startsWith(status), kWaitMs);
    if (status.endsWith(u": "))
        QVERIFY(auth->status().size() > status.size());
    QCOMPARE(auth->signedIn(), !signedOut);
    QCOMPARE(tokenFileExists(), !signedOut);
    QCOMPARE(invalidated.size(), signedOut ? 1 : 0);
    if (!signedOut) {
        QCOMPARE(auth->accessToken(), before);
        QVERIFY(auth->readyForRequest()); // the failed refresh holds nothing up
    }
}

void TestYouTubeAuth::scopeForms_data()
{
    QTest::addColumn<QJsonValue>("scope");
    QTest::addColumn<QStringList>("scopes");
    const QStringList stored{GoogleStandIn::kYouTubeScope};
    QTest::addRow("space-separated string") << QJsonValue("a b  c") << QStringList{"a", "b", "c"};
    QTest::addRow("array") << QJsonValue(QJsonArray{"x", "y"}) << QStringList{"x", "y"};
    QTest::addRow("missing: unchanged") << QJsonValue(QJsonValue::Undefined) << stored;
    QTest::addRow("a number: unchanged") << QJsonValue(7) << stored;
}

void TestYouTubeAuth::scopeForms()
{
    QFETCH(QJsonValue, scope);
    QFETCH(QStringList, scopes);
    auto auth = storedSignIn();
    QVERIFY(auth);
    QJsonObject reply{{"access_token", "ya29.scripted-token-0123456789"}, {"expires_in", 3599}};
    if (!scope.isUndefined())
        reply.insert("scope", scope);
    m_google->http().scriptNext("/token", HttpStandInReply::json(reply));
    m_google->http().scriptNext("/youtube/v3/channels", HttpStandInReply::of(HttpStandInReply::Mode::Stall));
    auth->refreshNow();
    QTRY_COMPARE_WITH_TIMEOUT(auth->accessToken(), QStringLiteral("ya29.scripted-token-0123456789"), kWaitMs);
    QCOMPARE(auth->scopes(), scopes);
    QCOMPARE(signintest::readTokens(Service::YouTube).scopes, scopes);
}

// ---- Abandoned attempts ------------------------------------------------------------

void TestYouTubeAuth::cancelDropsTheExchange()
{
    auto auth = makeAuth();
    m_google->http().delayNext("/token", 400);
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(m_google->grantCount("authorization_code"), 1, kWaitMs);
    QVERIFY(auth->busy());
    auth->cancelSignIn();
    QVERIFY(!auth->busy());
    QCOMPARE(auth->status(), QStringLiteral("Sign-in cancelled"));
    QTest::qWait(800); // past the held answer (400 ms): its having no effect is shown only by waiting
    QVERIFY(!auth->signedIn());
    QVERIFY(auth->accessToken().isEmpty());
    QVERIFY(!tokenFileExists());
    QCOMPARE(m_google->http().countTo("/youtube/v3/channels"), 0);
}

void TestYouTubeAuth::startSignInDropsTheRefresh()
{
    auto auth = storedSignIn(true, QDateTime::currentSecsSinceEpoch() + 60);
    QVERIFY(auth);
    const QString before = auth->accessToken();
    m_google->http().delayNext("/token", 400);
    QVERIFY(!auth->readyForRequest());
    QTRY_COMPARE_WITH_TIMEOUT(m_google->grantCount("refresh_token"), 1, kWaitMs);
    QVERIFY(auth->startSignIn());
    QTest::qWait(800); // past the held answer (400 ms): its having no effect is shown only by waiting
    QCOMPARE(auth->accessToken(), before); // the refresh's answer was dropped
    // Nothing is left outstanding: the next request may refresh again.
    QVERIFY(!auth->readyForRequest());
    QTRY_COMPARE_WITH_TIMEOUT(auth->accessToken(), m_google->lastAccessToken(), kWaitMs);
    QCOMPARE(m_google->grantCount("refresh_token"), 2);
    auth->cancelSignIn();
}

// ---- Secrets ------------------------------------------------------------------------

void TestYouTubeAuth::statusRedactsTheSecret()
{
    m_google->setClient(m_google->clientId(), QStringLiteral("a+b/c=d: é"));
    qputenv("YOUTUBE_TAVREL_CLIENT_SECRET", "a+b/c=d: é");
    auto auth = makeAuth();
    m_google->http().scriptNext(
        "/token", HttpStandInReply::json({{"error", "invalid_client"}, {"message", "bad secret a+b/c=d: é"}}, 401));
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(auth->status(), QStringLiteral("Token exchange failed: bad secret [REDACTED]"), kWaitMs);
    QVERIFY(!auth->busy());
    QVERIFY(m_google->http().requestsTo("/token").first().body.contains("client_secret=a%2Bb%2Fc%3Dd%3A%20%C3%A9&"));
}

QTEST_MAIN(TestYouTubeAuth)
#include "tst_youtubeauth.moc"
