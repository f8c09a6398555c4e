// The Twitch sign-in against the Twitch stand-in: the browser sign-in
// (consent walked with plain HTTP), the token file, validation and refresh
// with their failures, the races between them, and secrets kept out of the
// status and every log message.

#include "host/clientcredentialfile.h"
#include "host/dataprotection.h"
#include "host/keyfile.h"
#include "platforms/twitchauth.h"
#include "tests/endlesshttp.h"
#include "tests/platforms/lifetimerun.h"
#include "tests/platforms/signintestkit.h"
#include "tests/twitchstandin.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using signintest::PrivateFolders;
using Service = OAuthTokenFile::Service;
Q_DECLARE_METATYPE(HttpStandInReply)

class TestTwitchAuth : public QObject, private signintest::SignInCase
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
    void formBodiesCarryTheSecretExactly_data();
    void formBodiesCarryTheSecretExactly();
    void validationLifetime_data();
    void validationLifetime();
    void sessionOutlivesItsTokens_data();
    void sessionOutlivesItsTokens();
    void failedRenewalIsTriedAgain();
    void rejectedToken_data();
    void rejectedToken();
    void refreshFailure_data();
    void refreshFailure();
    void endlessTokenReplyIsCutWhileTheGuiThreadStands();
    void tokenResponseMembers_data();
    void tokenResponseMembers();
    void callbackOutcomes_data();
    void callbackOutcomes();
    void wrongCallbacksLeaveTheSignInWaiting();
    void cancelKeepsASignedInUser();
    void consentPageIsTheUsersAlone();
    void localhostIsHeldOnEveryLoopbackAddress_data();
    void localhostIsHeldOnEveryLoopbackAddress();
    void signInTimesOut();
    void missingClientIdOpensNothing();
    void guideIsTheInstalledOneWhereItIs();
    void credentialsFromTheUsersFile_data();
    void credentialsFromTheUsersFile();
    void credentialFileIsReadAtEveryConnect_data();
    void credentialFileIsReadAtEveryConnect();
    void unexpectedValidationReplyKeepsTheSignIn_data();
    void unexpectedValidationReplyKeepsTheSignIn();
    void twoRejectionsRefreshOnce_data();
    void twoRejectionsRefreshOnce();
    void refreshedTokenRejectedEndsTheSession();
    void signOutDropsThePendingRefresh();
    void statusRedactsTheToken();
    void signInWritesNothingToTheLog();
    void unusableTokenFileSaysWhy_data();
    void unusableTokenFileSaysWhy();
    void failedSaveShowsInTheStatus();

private:
    std::unique_ptr<TwitchAuth> makeAuth();
    // A sign-in of an earlier run, stored in the token file; validation is
    // left to the test.
    std::unique_ptr<TwitchAuth> storedSignIn(bool withRefreshToken = true, qint64 expiresAt = 0);

    std::unique_ptr<TwitchStandIn> m_twitch;
};

namespace {

constexpr int kWaitMs = 10000;

bool tokenFileExists()
{
    return QFile::exists(PrivateFolders::tokenPath(Service::Twitch));
}

// The user's credentials file with this content and mode; an empty content
// puts a folder in its place.
bool writeCredentialFile(const QByteArray &content, int mode)
{
    const QString path = ClientCredentialFile::path();
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    if (content.isEmpty()) {
        if (!QDir().mkdir(path))
            return false;
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            return false;
    }
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

void removeCredentialFile()
{
    const QString path = ClientCredentialFile::path();
    QFile::remove(path);
    QDir().rmdir(path);
}

// What "Connect" says when no client id is found anywhere.
QString missingTwitchClientId()
{
    return QStringLiteral("Missing TWITCH_ZODIDIV_CLIENT_ID: put it in %1 (or the environment); docs/twitch.md in "
                          "TavrelStream's source shows how")
        .arg(ClientCredentialFile::path());
}

} // namespace

void TestTwitchAuth::initTestCase()
{
    QVERIFY(startCase(this));
}

void TestTwitchAuth::init()
{
    QVERIFY2(startTest(m_twitch, Service::Twitch), qPrintable(m_twitch->errorString()));
    qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", m_twitch->oauthBase().toUtf8());
    qputenv("TWITCH_ZODIDIV_CLIENT_ID", m_twitch->clientId().toUtf8());
    qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", m_twitch->clientSecret().toUtf8());
}

void TestTwitchAuth::cleanup()
{
    const QStringList violations = endTest(m_twitch);
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(u'\n')));
}

void TestTwitchAuth::cleanupTestCase()
{
    QVERIFY2(endCase().isEmpty(), "a message holds a token, code or client secret");
    const QStringList logged = signintest::MessageWatch::fromCategory(QStringLiteral("tavrel.signin"));
    QVERIFY2(logged.isEmpty(), qPrintable(logged.join(u'\n')));
}

std::unique_ptr<TwitchAuth> TestTwitchAuth::makeAuth()
{
    auto auth = std::make_unique<TwitchAuth>();
    auth->setPortForTesting(0);
    auth->setTransferTimeoutMsForTesting(5000);
    return auth;
}

std::unique_ptr<TwitchAuth> TestTwitchAuth::storedSignIn(bool withRefreshToken, qint64 expiresAt)
{
    if (!signintest::storeEarlierSignIn(*m_twitch, Service::Twitch, TwitchAuth::requiredScopes(), withRefreshToken,
                                        expiresAt, m_twitch->account().displayName))
        return nullptr;
    return makeAuth();
}

// ---- The browser sign-in ------------------------------------------------------

void TestTwitchAuth::signInThroughTheBrowser()
{
    auto auth = makeAuth();
    QCOMPARE(auth->status(), QStringLiteral("Not signed in to Twitch"));
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    QVERIFY(auth->startSignIn());
    QVERIFY(auth->busy());
    QCOMPARE(auth->status(), QStringLiteral("Complete Twitch sign-in in your browser..."));

    // The consent URL: every item in its place, the PKCE values well formed.
    QCOMPARE(m_opened.size(), 1);
    const QUrl url = m_opened.first();
    QCOMPARE(url.toString(QUrl::RemoveQuery), m_twitch->oauthBase() + QStringLiteral("/authorize"));
    QStringList names;
    for (const auto &item : signintest::queryItems(url))
        names << item.first;
    QCOMPARE(names, (QStringList{"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                                 "code_challenge_method"}));
    QCOMPARE(signintest::queryValue(url, "scope").split(u' '), TwitchAuth::requiredScopes());
    QCOMPARE(signintest::queryValue(url, "scope").split(u' ').size(), 11);
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(signintest::queryValue(url, "state")).hasMatch());
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(signintest::queryValue(url, "code_challenge")).hasMatch());
    QCOMPARE(signintest::queryValue(url, "code_challenge_method"), QStringLiteral("S256"));
    const QUrl redirect(signintest::queryValue(url, "redirect_uri"));
    QCOMPARE(redirect.host(), QStringLiteral("localhost"));
    QCOMPARE(redirect.path(), QStringLiteral("/zodidiv/auth/twitch/callback"));

    const signintest::Page page = signintest::consent(url);
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains(OAuthCallbackListener::twitch().successText.toUtf8()));
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    QCOMPARE(auth->status(), QStringLiteral("Signed in as tavrelcaster"));
    QVERIFY(!auth->busy());
    QCOMPARE(auth->userId(), m_twitch->account().userId);
    QCOMPARE(auth->login(), m_twitch->account().login);
    QCOMPARE(auth->displayName(), m_twitch->account().login); // none stored: the login stands in
    QCOMPARE(auth->scopes(), TwitchAuth::requiredScopes());
    QCOMPARE(auth->accessToken(), m_twitch->lastAccessToken());
    QCOMPARE(auth->clientId(), m_twitch->clientId());
    QCOMPARE(updated.size(), 1);

    // One exchange, its members in their fixed order, then one validation.
    const QList<HttpStandInRequest> exchanges = m_twitch->http().requestsTo("/oauth2/token");
    QCOMPARE(exchanges.size(), 1);
    QStringList members;
    for (const auto &pair : exchanges.first().form())
        members << pair.first;
    QCOMPARE(members,
             (QStringList{"client_id", "client_secret", "code", "grant_type", "redirect_uri", "code_verifier"}));
    const QList<HttpStandInRequest> validations = m_twitch->http().requestsTo("/oauth2/validate");
    QCOMPARE(validations.size(), 1);
    QCOMPARE(validations.first().header("authorization"), "OAuth " + m_twitch->lastAccessToken().toUtf8());

    // The next run finds the sign-in in the file and checks it at once.
    const OAuthTokens stored = signintest::readTokens(Service::Twitch);
    QCOMPARE(stored.accessToken, m_twitch->lastAccessToken());
    QCOMPARE(stored.refreshToken, m_twitch->lastRefreshToken());
    auth.reset();
    qunsetenv("TAVREL_TEST_NO_AUTOVALIDATE");
    auto next = makeAuth();
    QVERIFY(next->signedIn());
    QCOMPARE(next->status(), QStringLiteral("Signed in as tavrelcaster"));
    QSignalSpy nextUpdated(next.get(), &TwitchAuth::tokenUpdated);
    QVERIFY(nextUpdated.wait(kWaitMs));
    QCOMPARE(m_twitch->http().countTo("/oauth2/validate"), 2);
    QCOMPARE(next->clientId(), m_twitch->clientId());
}

void TestTwitchAuth::formBodiesCarryTheSecretExactly_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QByteArray>("wire"); // the client_secret member as sent; empty: none
    QTest::addRow("reserved and non-ASCII characters")
        << QStringLiteral("a+b/c=d: é") << QByteArray("client_secret=a%2Bb%2Fc%3Dd%3A%20%C3%A9&");
    QTest::addRow("public client") << QString() << QByteArray();
}

// The stand-in decodes bodies as Twitch does, so a "+" left as it is would be
// read as a space and the secret refused.
void TestTwitchAuth::formBodiesCarryTheSecretExactly()
{
    QFETCH(QString, secret);
    QFETCH(QByteArray, wire);
    m_twitch->setClient(m_twitch->clientId(), secret);
    qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", secret.toUtf8());
    auto auth = makeAuth();
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    const QString firstRefreshToken = m_twitch->lastRefreshToken();
    auth->refreshNow();
    QTRY_COMPARE_WITH_TIMEOUT(m_twitch->http().countTo("/oauth2/validate"), 2, kWaitMs);
    QTRY_VERIFY(!auth->busy() && auth->status().startsWith(u"Signed in as"));

    const QList<HttpStandInRequest> bodies = m_twitch->http().requestsTo("/oauth2/token");
    QCOMPARE(bodies.size(), 2);
    for (const HttpStandInRequest &request : bodies) {
        QVERIFY(request.body.startsWith("client_id=" + m_twitch->clientId().toUtf8() + '&'));
        if (wire.isEmpty())
            QVERIFY(!request.hasFormValue("client_secret"));
        else
            QVERIFY2(request.body.contains(wire), request.body.constData());
    }
    QCOMPARE(bodies.last().body.mid(bodies.last().body.indexOf("grant_type=")),
             "grant_type=refresh_token&refresh_token=" + firstRefreshToken.toUtf8());
}

// ---- Validation -----------------------------------------------------------------

void TestTwitchAuth::validationLifetime_data()
{
    QTest::addColumn<QJsonValue>("expiresIn");
    QTest::addColumn<bool>("refreshes");
    QTest::addColumn<bool>("expiryMoves");
    QTest::addRow("899 s: refreshed at once") << QJsonValue(899) << true << true;
    QTest::addRow("900 s: kept") << QJsonValue(900) << false << true;
    QTest::addRow("0: nothing recorded") << QJsonValue(0) << false << false;
    QTest::addRow("missing") << QJsonValue(QJsonValue::Undefined) << false << false;
}

void TestTwitchAuth::validationLifetime()
{
    QFETCH(QJsonValue, expiresIn);
    QFETCH(bool, refreshes);
    QFETCH(bool, expiryMoves);
    const qint64 storedExpiry = QDateTime::currentSecsSinceEpoch() + 5000;
    auto auth = storedSignIn(true, storedExpiry);
    QVERIFY(auth);
    m_twitch->http().scriptNext(
        "/oauth2/validate", HttpStandInReply::json(twitchwire::validateReply(m_twitch->clientId(), m_twitch->account(),
                                                                             TwitchAuth::requiredScopes(), expiresIn)));
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    auth->validateNow();
    QVERIFY(updated.wait(kWaitMs));
    QCOMPARE(auth->status(), QStringLiteral("Signed in as tavrelcaster"));
    if (expiryMoves) {
        QVERIFY(auth->expiresAt() >= before + expiresIn.toInteger());
        QVERIFY(auth->expiresAt() <= QDateTime::currentSecsSinceEpoch() + expiresIn.toInteger());
    } else {
        QCOMPARE(auth->expiresAt(), storedExpiry);
    }
    if (refreshes) {
        // The refreshed token is validated in turn (with its full lifetime).
        QVERIFY(updated.wait(kWaitMs));
        QCOMPARE(auth->accessToken(), m_twitch->lastAccessToken());
    } else {
        QTest::qWait(200); // no refresh: absence can only be shown by waiting
    }
    QCOMPARE(m_twitch->grantCount("refresh_token"), refreshes ? 1 : 0);
}

// Tokens of any lifetime, some far shorter than the 15 minutes under which a
// validated token is refreshed: over three lifetimes on a test clock the
// sign-in stays usable and reads "Signed in as" at every step, renewing each
// token once shortly before its end (a new token is not renewed at once, and
// with rotating refresh tokens none is used twice), whatever the hourly
// validation does.
void TestTwitchAuth::sessionOutlivesItsTokens_data()
{
    QTest::addColumn<int>("lifetimeSeconds");
    QTest::addRow("120 s") << 120;
    QTest::addRow("600 s") << 600;
    QTest::addRow("3600 s") << 3600;
}

void TestTwitchAuth::sessionOutlivesItsTokens()
{
    QFETCH(int, lifetimeSeconds);
    m_twitch->setAccessLifetimeSeconds(lifetimeSeconds);
    m_twitch->setRotateRefreshTokens(true);
    auto auth = makeAuth();
    signintest::LifetimeRun run(*auth, *m_twitch);
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QVERIFY(updated.wait(kWaitMs));
    QCOMPARE(m_twitch->grantCount("refresh_token"), 0);

    run.check = [&](QString *why) {
        *why = auth->status();
        return auth->status() == u"Signed in as tavrelcaster";
    };
    const QString failure = run.run(lifetimeSeconds, 3);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(m_twitch->grantCount("refresh_token"), 3); // one a lifetime
    QCOMPARE(auth->accessToken(), m_twitch->lastAccessToken());
    QCOMPARE(signintest::readTokens(Service::Twitch).accessToken, m_twitch->lastAccessToken());
}

// A renewal that meets a server error is tried again before the token runs
// out; meanwhile the panel reads the refresh error, not "Signed in as".
void TestTwitchAuth::failedRenewalIsTriedAgain()
{
    m_twitch->setAccessLifetimeSeconds(600);
    auto auth = makeAuth();
    signintest::LifetimeRun run(*auth, *m_twitch);
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QVERIFY(updated.wait(kWaitMs));
    m_twitch->http().scriptNext("/oauth2/token", HttpStandInReply::raw("upstream down", 503));
    QStringList statuses;
    const QTimer *renewTimer = auth->findChild<QTimer *>(QStringLiteral("renewTimer"));
    QVERIFY(renewTimer);
    run.check = [&](QString *why) {
        *why = auth->status();
        if (statuses.value(statuses.size() - 1) != auth->status())
            statuses << auth->status();
        if (auth->status().startsWith(u"Token refresh error: ")) {
            // Tried again on the real clock too, well within the token's life.
            *why = QStringLiteral("no renewal planned after the error");
            // The interval, not remainingTime(): a coarse timer may report
            // up to 5 % more than it was set to.
            return renewTimer->isActive() && renewTimer->interval() <= OAuthSignIn::kRenewRetryMs;
        }
        return auth->status() == u"Signed in as tavrelcaster";
    };
    const QString failure = run.run(600, 1);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The code exchange, the renewal answered with the error, and the one tried again.
    QCOMPARE(m_twitch->http().countTo("/oauth2/token"), 3);
    QCOMPARE(m_twitch->grantCount("refresh_token"), 1); // the stand-in's own answers only
    QCOMPARE(statuses.size(), 3);
    QVERIFY(statuses[1].startsWith(u"Token refresh error: "));
    QCOMPARE(statuses[2], QStringLiteral("Signed in as tavrelcaster"));
}

void TestTwitchAuth::rejectedToken_data()
{
    QTest::addColumn<bool>("withRefreshToken");
    QTest::addRow("with a refresh token: refreshed") << true;
    QTest::addRow("without: signed out") << false;
}

void TestTwitchAuth::rejectedToken()
{
    QFETCH(bool, withRefreshToken);
    auto auth = storedSignIn(withRefreshToken);
    QVERIFY(auth);
    const QString rejected = auth->accessToken();
    m_twitch->revokeAccessTokens();
    QSignalSpy invalidated(auth.get(), &TwitchAuth::tokenInvalidated);
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    auth->validateNow();
    if (withRefreshToken) {
        QVERIFY(updated.wait(kWaitMs));
        QVERIFY(auth->signedIn());
        QVERIFY(auth->accessToken() != rejected);
        QCOMPARE(m_twitch->grantCount("refresh_token"), 1);
        QCOMPARE(signintest::readTokens(Service::Twitch).accessToken, auth->accessToken());
        QCOMPARE(invalidated.size(), 0);
    } else {
        QVERIFY(invalidated.wait(kWaitMs));
        QCOMPARE(invalidated.first().first().toString(), QStringLiteral("Twitch token expired or revoked"));
        QCOMPARE(auth->status(), QStringLiteral("Twitch token expired or revoked"));
        QVERIFY(!auth->signedIn());
        QVERIFY(!tokenFileExists());
        QCOMPARE(m_twitch->grantCount("refresh_token"), 0);
    }
}

// ---- Refresh ----------------------------------------------------------------------

void TestTwitchAuth::refreshFailure_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("status"); // expected; a prefix when it ends in ": "
    QTest::addColumn<bool>("signedOut");
    QTest::addRow("400: refresh token refused") << "400"
                                                << "Twitch refresh token revoked; sign in again" << true;
    QTest::addRow("401") << "401"
                         << "Twitch refresh token revoked; sign in again" << true;
    QTest::addRow("503") << "503"
                         << "Token refresh error: " << false;
    // Only an answer that says the refresh token is gone ends the sign-in.
    QTest::addRow("400 with a captive portal's page") << "portal"
                                                      << "Token refresh error: " << false;
    QTest::addRow("400 with another error") << "other 400"
                                            << "Token refresh error: " << false;
    QTest::addRow("no answer") << "stall"
                               << "Token refresh error: " << false;
    QTest::addRow("no refresh token") << "none"
                                      << "Twitch session expired; sign in again" << true;
}

void TestTwitchAuth::refreshFailure()
{
    QFETCH(QString, answer);
    QFETCH(QString, status);
    QFETCH(bool, signedOut);
    auto auth = storedSignIn(answer != u"none");
    QVERIFY(auth);
    const QString before = auth->accessToken();
    if (answer == u"400")
        m_twitch->revokeRefreshTokens();
    else if (answer == u"401")
        m_twitch->http().scriptNext("/oauth2/token",
                                    HttpStandInReply::json(twitchwire::error(401, "invalid refresh token"), 401));
    else if (answer == u"503")
        m_twitch->http().scriptNext("/oauth2/token", HttpStandInReply::raw("upstream down", 503));
    else if (answer == u"portal")
        m_twitch->http().scriptNext("/oauth2/token",
                                    HttpStandInReply::raw("<html><body>Sign in to the hotel Wi-Fi</body></html>", 400,
                                                          "text/html; charset=utf-8"));
    else if (answer == u"other 400")
        m_twitch->http().scriptNext("/oauth2/token",
                                    HttpStandInReply::json(twitchwire::error(400, "missing client id"), 400));
    else if (answer == u"stall")
        m_twitch->http().scriptNext("/oauth2/token", HttpStandInReply::of(HttpStandInReply::Mode::Stall));
    auth->setTransferTimeoutMsForTesting(500);
    QSignalSpy invalidated(auth.get(), &TwitchAuth::tokenInvalidated);
    auth->refreshNow();
    QTRY_VERIFY_WITH_TIMEOUT(auth->status().startsWith(status), kWaitMs);
    if (status.endsWith(u": "))
        QVERIFY(auth->status().size() > status.size());
    QCOMPARE(auth->signedIn(), !signedOut);
    QCOMPARE(tokenFileExists(), !signedOut);
    QCOMPARE(invalidated.size(), signedOut ? 1 : 0);
    if (!signedOut)
        QCOMPARE(auth->accessToken(), before);
}

// A token answer without end, sent as fast as loopback takes it while the
// GUI thread stands still: the read stops near the cap, the status says why,
// and the sign-in is kept (an answer too large says nothing of the grant).
void TestTwitchAuth::endlessTokenReplyIsCutWhileTheGuiThreadStands()
{
    EndlessHttp::Reply endless;
    endless.start = R"({"access_token":")";
    endless.limitBytes = qint64(4) << 30;
    endless.answerDelayMs = 300;
    EndlessHttp server(endless);
    QVERIFY(server.listen());
    qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", (server.url() + QStringLiteral("/oauth2")).toUtf8());
    auto auth = storedSignIn();
    QVERIFY(auth);
    const QString before = auth->accessToken();
    auth->refreshNow();
    // Stands still from before the answer begins until long after.
    QTRY_VERIFY(server.requestsRead() >= 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    QTRY_VERIFY_WITH_TIMEOUT(auth->status().startsWith(u"Token refresh error: "), kWaitMs);
    // Once the client has let go: the cap, and what loopback's socket buffers hold beyond it.
    const bool ended = QTest::qWaitFor([&] { return server.idle(); }, 10000);
    QVERIFY2(ended && server.sentBytes() < 16 * 1024 * 1024, qPrintable(QString::number(server.sentBytes())));
    QCOMPARE(auth->status(), QStringLiteral("Token refresh error: the reply was larger than 65536 bytes"));
    QVERIFY(auth->signedIn());
    QCOMPARE(auth->accessToken(), before);
}

void TestTwitchAuth::tokenResponseMembers_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("keepsRefreshToken");
    QTest::addColumn<qint64>("lifetimeSeconds");
    QTest::addColumn<QStringList>("scopes"); // empty: unchanged
    const QString token = QStringLiteral("newaccesstoken0123456789abcdef");
    QTest::addRow("complete") << QJsonObject{{"access_token", token},
                                             {"refresh_token", "newrefreshtoken0123456789"},
                                             {"expires_in", 1234},
                                             {"scope", QJsonArray{"user:bot"}}}
                              << false << qint64(1234) << QStringList{"user:bot"};
    QTest::addRow("no refresh_token: the old one stays")
        << QJsonObject{{"access_token", token}, {"expires_in", 1234}} << true << qint64(1234) << QStringList();
    QTest::addRow("no expires_in: four hours")
        << QJsonObject{{"access_token", token}} << true << qint64(14400) << QStringList();
    QTest::addRow("fractional expires_in: four hours")
        << QJsonObject{{"access_token", token}, {"expires_in", 12.5}} << true << qint64(14400) << QStringList();
    QTest::addRow("scope as a string: unchanged")
        << QJsonObject{{"access_token", token}, {"scope", "user:bot clips:edit"}} << true << qint64(14400)
        << QStringList();
}

void TestTwitchAuth::tokenResponseMembers()
{
    QFETCH(QJsonObject, reply);
    QFETCH(bool, keepsRefreshToken);
    QFETCH(qint64, lifetimeSeconds);
    QFETCH(QStringList, scopes);
    auto auth = storedSignIn();
    QVERIFY(auth);
    const QString oldRefreshToken = m_twitch->lastRefreshToken();
    m_twitch->http().scriptNext("/oauth2/token", HttpStandInReply::json(reply));
    // Held up, so the validation cannot replace what the token response set.
    m_twitch->http().scriptNext("/oauth2/validate", HttpStandInReply::of(HttpStandInReply::Mode::Stall));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    auth->refreshNow();
    QTRY_COMPARE_WITH_TIMEOUT(auth->accessToken(), reply.value("access_token").toString(), kWaitMs);
    QVERIFY(auth->expiresAt() >= before + lifetimeSeconds);
    QVERIFY(auth->expiresAt() <= QDateTime::currentSecsSinceEpoch() + lifetimeSeconds);
    QCOMPARE(auth->scopes(), scopes.isEmpty() ? TwitchAuth::requiredScopes() : scopes);
    const OAuthTokens stored = signintest::readTokens(Service::Twitch);
    QCOMPARE(stored.accessToken, reply.value("access_token").toString());
    QCOMPARE(stored.refreshToken, keepsRefreshToken ? oldRefreshToken : reply.value("refresh_token").toString());
}

// ---- The callback -------------------------------------------------------------------

void TestTwitchAuth::callbackOutcomes_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("status");
    QTest::addRow("denied with a description") << "access_denied"
                                               << "The user denied you access"
                                               << "Twitch sign-in denied: The user denied you access";
    QTest::addRow("denied without") << "access_denied"
                                    << ""
                                    << "Twitch sign-in denied: access_denied";
}

void TestTwitchAuth::callbackOutcomes()
{
    QFETCH(QString, error);
    QFETCH(QString, description);
    QFETCH(QString, status);
    auto auth = makeAuth();
    m_twitch->denyNextConsent(error, description);
    const signintest::Page page = signInWithConsent(*auth);
    QCOMPARE(page.status, 400);
    QVERIFY(page.body.contains(OAuthCallbackListener::twitch().failureText.toUtf8()));
    QCOMPARE(auth->status(), status);
    QVERIFY(!auth->busy());
    QCOMPARE(m_twitch->grantCount("authorization_code"), 0);
}

// A callback whose state is not this attempt's (the first browser tab's, a
// forged one, none) is refused with the state-mismatch page and changes
// nothing: anything on this computer can send one. The listener keeps
// waiting, and the browser's real redirect still signs in.
void TestTwitchAuth::wrongCallbacksLeaveTheSignInWaiting()
{
    auto auth = makeAuth();
    QVERIFY(auth->startSignIn());
    const QUrl first = m_opened.takeFirst();
    QVERIFY(auth->startSignIn());
    const QUrl second = m_opened.first();
    QVERIFY(signintest::queryValue(first, "state") != signintest::queryValue(second, "state"));
    const QString waiting = auth->status();
    QCOMPARE(waiting, QStringLiteral("Complete Twitch sign-in in your browser..."));
    // The first tab's consent, and forged ones, land on the second listener.
    QUrl late(signintest::queryValue(second, "redirect_uri"));
    for (const QString &query : {QStringLiteral("code=lateCode&state=") + signintest::queryValue(first, "state"),
                                 QStringLiteral("code=forged&state=wrong"), QStringLiteral("code=forged")}) {
        late.setQuery(query);
        const signintest::Page page = signintest::fetch(late);
        QCOMPARE(page.status, 400);
        QVERIFY(page.body.contains("State mismatch"));
        QCOMPARE(auth->status(), waiting);
        QVERIFY(auth->busy());
    }
    QCOMPARE(m_twitch->grantCount("authorization_code"), 0);

    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    QCOMPARE(signintest::consent(second).status, 200);
    QVERIFY(updated.wait(kWaitMs));
    QVERIFY(auth->signedIn());
    QVERIFY(!auth->busy());
    QCOMPARE(m_twitch->grantCount("authorization_code"), 1);
}

void TestTwitchAuth::cancelKeepsASignedInUser()
{
    auto auth = storedSignIn();
    QVERIFY(auth);
    QVERIFY(auth->startSignIn());
    QVERIFY(auth->busy());
    auth->cancelSignIn();
    QVERIFY(!auth->busy());
    QVERIFY(auth->signedIn());
    QCOMPARE(auth->status(), QStringLiteral("Signed in as tavrelcaster"));
    QVERIFY(tokenFileExists());

    auth->signOut();
    QCOMPARE(auth->status(), QStringLiteral("Not signed in to Twitch"));
    QVERIFY(auth->startSignIn());
    auth->cancelSignIn();
    QCOMPARE(auth->status(), QStringLiteral("Sign-in cancelled"));
}

// The consent page's address, state and all, is handed over in a page that
// only this user can read; the page goes with the sign-in.
void TestTwitchAuth::consentPageIsTheUsersAlone()
{
    auto auth = makeAuth();
    QVERIFY(auth->startSignIn());
    QCOMPARE(m_pages.size(), 1);
    const QString page = m_pages.first().toLocalFile();
    const QString state = signintest::queryValue(m_opened.first(), QStringLiteral("state"));
    QCOMPARE(m_opened.first().toString(QUrl::RemoveQuery), m_twitch->oauthBase() + QStringLiteral("/authorize"));
    QVERIFY(!page.contains(state));
    struct stat file = {};
    struct stat folder = {};
    QCOMPARE(::lstat(QFile::encodeName(page).constData(), &file), 0);
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(page).absolutePath()).constData(), &folder), 0);
    QVERIFY(S_ISREG(file.st_mode));
    QCOMPARE(file.st_mode & 07777, mode_t(0600));
    QCOMPARE(folder.st_mode & 07777, mode_t(0700));
    QCOMPARE(file.st_uid, ::geteuid());
    QCOMPARE(folder.st_uid, ::geteuid());

    auth->cancelSignIn();
    QVERIFY(!QFile::exists(page));
    QVERIFY(auth->startSignIn());
    QCOMPARE(m_pages.size(), 2);
    QVERIFY(QFile::exists(m_pages.last().toLocalFile()));
    QCOMPARE(signintest::consent(m_opened.last()).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    QVERIFY(!QFile::exists(m_pages.last().toLocalFile()));
}

// "localhost" is 127.0.0.1 and ::1 to a browser: the listener holds its port
// on both, or the sign-in does not start, since a program on the other one
// would be handed the code.
void TestTwitchAuth::localhostIsHeldOnEveryLoopbackAddress_data()
{
    QTest::addColumn<QString>("held"); // what another program holds at the port first; empty: nothing
    QTest::addRow("nothing held: the redirect arrives on ::1") << QString();
    QTest::addRow("::1 held") << "::1";
    QTest::addRow("127.0.0.1 held") << "127.0.0.1";
}

void TestTwitchAuth::localhostIsHeldOnEveryLoopbackAddress()
{
    QFETCH(QString, held);
    auto auth = makeAuth();
    QTcpServer squatter;
    if (!held.isEmpty()) {
        QVERIFY2(squatter.listen(QHostAddress(held), 0), qPrintable(squatter.errorString()));
        auth->setPortForTesting(squatter.serverPort());
        QVERIFY(!auth->startSignIn());
        QVERIFY2(
            auth->status().startsWith(QStringLiteral("Cannot listen on localhost:%1: ").arg(squatter.serverPort())),
            qPrintable(auth->status()));
        QVERIFY2(auth->status().contains(held), qPrintable(auth->status()));
        QVERIFY(!auth->busy());
        QVERIFY(m_opened.isEmpty());
        QVERIFY(m_pages.isEmpty());
        return;
    }

    QVERIFY(auth->startSignIn());
    QCOMPARE(m_opened.size(), 1);
    // The provider's answer to the consent, followed by hand to ::1.
    QNetworkAccessManager network;
    QNetworkRequest request(m_opened.first());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> consent(network.get(request));
    QTRY_VERIFY_WITH_TIMEOUT(consent->isFinished(), kWaitMs);
    QUrl callback = consent->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    QCOMPARE(callback.host(), QStringLiteral("localhost"));
    callback.setHost(QStringLiteral("::1"));
    const signintest::Page page = signintest::fetch(callback);
    QCOMPARE(page.status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
}

void TestTwitchAuth::signInTimesOut()
{
    auto auth = makeAuth();
    auth->findChild<QTimer *>(QStringLiteral("signInTimer"))->setInterval(200);
    QVERIFY(auth->startSignIn());
    QTRY_COMPARE_WITH_TIMEOUT(auth->status(), QStringLiteral("Twitch sign-in timed out"), kWaitMs);
    QVERIFY(!auth->busy());
    QVERIFY(!signintest::accepts(QUrl(signintest::queryValue(m_opened.first(), "redirect_uri")).port()));
}

void TestTwitchAuth::missingClientIdOpensNothing()
{
    qunsetenv("TWITCH_ZODIDIV_CLIENT_ID");
    auto auth = makeAuth();
    QVERIFY(!auth->startSignIn());
    QCOMPARE(auth->status(), missingTwitchClientId());
    QVERIFY(!auth->busy());
    QVERIFY(m_opened.isEmpty());
}

// The missing-id text points a packaged program's user at the guide the
// package installed; the source's docs folder only where none is installed
// (a program run from the build tree).
void TestTwitchAuth::guideIsTheInstalledOneWhereItIs()
{
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QString programDir = prefix.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(programDir));
    QCOMPARE(OAuthSignIn::guideLocation(QStringLiteral("twitch.md"), programDir),
             QStringLiteral("docs/twitch.md in TavrelStream's source"));

    const QString docs = prefix.filePath(QStringLiteral("share/doc/tavrelstream"));
    QVERIFY(QDir().mkpath(docs));
    QVERIFY(QDir().mkpath(docs + QStringLiteral("/youtube.md"))); // a folder is no guide
    QFile guide(docs + QStringLiteral("/twitch.md"));
    QVERIFY(guide.open(QIODevice::WriteOnly));
    guide.close();
    QCOMPARE(OAuthSignIn::guideLocation(QStringLiteral("twitch.md"), programDir), guide.fileName());
    QCOMPARE(OAuthSignIn::guideLocation(QStringLiteral("youtube.md"), programDir),
             QStringLiteral("docs/youtube.md in TavrelStream's source"));
}

// A program started from the desktop menu has none of a terminal's variables:
// the credentials come from the user's own file, which is used only while
// no other user may open it.
void TestTwitchAuth::credentialsFromTheUsersFile_data()
{
    QTest::addColumn<QByteArray>("content"); // %1 the client id, %2 the secret
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("signsIn");
    QTest::addColumn<QString>("why"); // after "Missing TWITCH_ZODIDIV_CLIENT_ID; <path>"

    const QByteArray plain = "TWITCH_ZODIDIV_CLIENT_ID=%1\nTWITCH_ZODIDIV_CLIENT_SECRET=%2\n";
    QTest::addRow("two lines") << plain << 0600 << true << QString();
    QTest::addRow("read-only, prefixed, quoted, comments, CRLF")
        << QByteArray("# my application\r\n\r\n  TAVREL_TWITCH_ZODIDIV_CLIENT_ID = \"%1\"\r\n"
                      "TAVREL_TWITCH_ZODIDIV_CLIENT_SECRET='%2'\r\n")
        << 0400 << true << QString();
    QTest::addRow("the later line counts, other names do not")
        << QByteArray("TWITCH_ZODIDIV_CLIENT_ID=stale\nTWITCH_ZODIDIV_CLIENT_ID=%1\nTWITCH_ZODIDIV_CLIENT_ID_OLD=x\n"
                      "no equals sign\n=%1\nTWITCH_ZODIDIV_CLIENT_SECRET=%2")
        << 0600 << true << QString();
    QTest::addRow("no client id in it") << QByteArray("TWITCH_ZODIDIV_CLIENT_SECRET=%2\n") << 0600 << false
                                        << QString();
    QTest::addRow("readable by others") << plain << 0644 << false
                                        << QStringLiteral(" is open to other users (mode 644): chmod 600 it");
    QTest::addRow("writable by the group")
        << plain << 0620 << false << QStringLiteral(" is open to other users (mode 620): chmod 600 it");
    QTest::addRow("a folder in its place") << QByteArray() << 0700 << false << QStringLiteral(" is not a regular file");
    QTest::addRow("larger than 64 KiB") << plain + QByteArray(ClientCredentialFile::kMaxFileBytes, '#') << 0600 << false
                                        << QStringLiteral(" is larger than 65536 bytes");
}

void TestTwitchAuth::credentialsFromTheUsersFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(bool, signsIn);
    QFETCH(QString, why);
    qunsetenv("TWITCH_ZODIDIV_CLIENT_ID");
    qunsetenv("TWITCH_ZODIDIV_CLIENT_SECRET");
    const auto removeFile = qScopeGuard([] { removeCredentialFile(); });
    QVERIFY(writeCredentialFile(
        content.replace("%1", m_twitch->clientId().toUtf8()).replace("%2", m_twitch->clientSecret().toUtf8()), mode));

    auto auth = makeAuth();
    if (signsIn) {
        QCOMPARE(signInWithConsent(*auth).status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
        QCOMPARE(auth->clientId(), m_twitch->clientId());
        return; // the stand-in notes a wrong client secret in the exchange
    }
    QVERIFY(!auth->startSignIn());
    QCOMPARE(auth->status(),
             why.isEmpty() ? missingTwitchClientId()
                           : QStringLiteral("Missing TWITCH_ZODIDIV_CLIENT_ID; ") + ClientCredentialFile::path() + why);
    QVERIFY(m_opened.isEmpty());
}

void TestTwitchAuth::credentialFileIsReadAtEveryConnect_data()
{
    QTest::addColumn<QByteArray>("before"); // %1 the client id, %2 the secret
    QTest::addColumn<QString>("beforeId");  // sent by the first Connect, %1 the client id
    QTest::addColumn<QByteArray>("after");  // empty: the file removed
    QTest::addColumn<int>("afterMode");
    QTest::addColumn<QString>("afterStatus"); // empty: the second Connect signs in

    const QByteArray good = "TWITCH_ZODIDIV_CLIENT_ID=%1\nTWITCH_ZODIDIV_CLIENT_SECRET=%2\n";
    QTest::addRow("a typo fixed") << QByteArray("TWITCH_ZODIDIV_CLIENT_ID=typo-%1\nTWITCH_ZODIDIV_CLIENT_SECRET=%2\n")
                                  << "typo-%1" << good << 0600 << QString();
    QTest::addRow("opened to others since")
        << good << "%1" << good << 0644
        << QStringLiteral("Missing TWITCH_ZODIDIV_CLIENT_ID; ") + ClientCredentialFile::path() +
               QStringLiteral(" is open to other users (mode 644): chmod 600 it");
    QTest::addRow("removed since") << good << "%1" << QByteArray() << 0 << missingTwitchClientId();
}

// The file is read afresh at each "Connect", with its checks: what was
// corrected, opened to others or removed since the last one counts now.
void TestTwitchAuth::credentialFileIsReadAtEveryConnect()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, beforeId);
    QFETCH(QByteArray, after);
    QFETCH(int, afterMode);
    QFETCH(QString, afterStatus);
    qunsetenv("TWITCH_ZODIDIV_CLIENT_ID");
    qunsetenv("TWITCH_ZODIDIV_CLIENT_SECRET");
    const auto removeFile = qScopeGuard([] { removeCredentialFile(); });
    const auto filled = [this](QByteArray content) {
        return content.replace("%1", m_twitch->clientId().toUtf8()).replace("%2", m_twitch->clientSecret().toUtf8());
    };
    QVERIFY(writeCredentialFile(filled(before), 0600));

    auto auth = makeAuth();
    QVERIFY(auth->startSignIn());
    QCOMPARE(m_opened.size(), 1);
    QCOMPARE(signintest::queryValue(m_opened.first(), "client_id"), beforeId.arg(m_twitch->clientId()));
    auth->cancelSignIn();

    if (after.isEmpty())
        removeCredentialFile();
    else
        QVERIFY(writeCredentialFile(filled(after), afterMode));
    if (afterStatus.isEmpty()) {
        QCOMPARE(signInWithConsent(*auth).status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
        QCOMPARE(auth->clientId(), m_twitch->clientId());
        return;
    }
    m_opened.clear();
    QVERIFY(!auth->startSignIn());
    QCOMPARE(auth->status(), afterStatus);
    QVERIFY(m_opened.isEmpty());
}

// ---- Replies that are not Twitch's ----------------------------------------------

void TestTwitchAuth::unexpectedValidationReplyKeepsTheSignIn_data()
{
    QTest::addColumn<HttpStandInReply>("reply");
    QTest::addRow("a portal's page with 200") << HttpStandInReply::raw("<html>Log in to the Wi-Fi</html>", 200);
    QTest::addRow("500") << HttpStandInReply::json(twitchwire::error(500, "Internal Server Error"), 500);
    QTest::addRow("redirect") << HttpStandInReply::redirect("/oauth2/elsewhere");
    QTest::addRow("dropped connection") << HttpStandInReply::of(HttpStandInReply::Mode::Drop);
}

void TestTwitchAuth::unexpectedValidationReplyKeepsTheSignIn()
{
    QFETCH(HttpStandInReply, reply);
    auto auth = storedSignIn();
    QVERIFY(auth);
    const QString token = auth->accessToken();
    m_twitch->http().scriptNext("/oauth2/validate", reply);
    // Qt sends a GET once more when the connection closed before any answer.
    if (reply.mode == HttpStandInReply::Mode::Drop)
        m_twitch->http().scriptNext("/oauth2/validate", reply);
    auth->validateNow();
    QTRY_VERIFY_WITH_TIMEOUT(auth->status().startsWith(u"Token validation error: "), kWaitMs);
    QVERIFY(auth->signedIn());
    QCOMPARE(auth->accessToken(), token);
    QCOMPARE(auth->userId(), m_twitch->account().userId);
    QCOMPARE(signintest::readTokens(Service::Twitch).userId, m_twitch->account().userId);
    QCOMPARE(m_twitch->http().countTo("/oauth2/elsewhere"), 0);
}

// ---- Races ------------------------------------------------------------------------------

void TestTwitchAuth::twoRejectionsRefreshOnce_data()
{
    QTest::addColumn<bool>("secondAnswerLate");
    QTest::addRow("both rejections before the refresh answers") << false;
    QTest::addRow("the second rejection after it") << true;
}

// The hourly check and "Check session" both hear 401: one refresh only, or
// the loser's rotated-out refresh token would sign the user out.
void TestTwitchAuth::twoRejectionsRefreshOnce()
{
    QFETCH(bool, secondAnswerLate);
    auto auth = storedSignIn();
    QVERIFY(auth);
    m_twitch->revokeAccessTokens();
    if (secondAnswerLate) {
        m_twitch->http().delayNext("/oauth2/validate", 0);
        m_twitch->http().delayNext("/oauth2/validate", 1000);
    } else {
        m_twitch->http().delayNext("/oauth2/token", 500);
    }
    QSignalSpy invalidated(auth.get(), &TwitchAuth::tokenInvalidated);
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    auth->validateNow();
    auth->validateNow();
    QVERIFY(updated.wait(kWaitMs));
    QTest::qWait(1200); // every late answer (up to 1 s) has arrived and changed nothing
    QCOMPARE(m_twitch->grantCount("refresh_token"), 1);
    QVERIFY(auth->signedIn());
    QCOMPARE(invalidated.size(), 0);
    QCOMPARE(auth->accessToken(), m_twitch->lastAccessToken());
    const OAuthTokens stored = signintest::readTokens(Service::Twitch);
    QCOMPARE(stored.accessToken, m_twitch->lastAccessToken());
    QCOMPARE(stored.refreshToken, m_twitch->lastRefreshToken());
}

void TestTwitchAuth::refreshedTokenRejectedEndsTheSession()
{
    auto auth = storedSignIn();
    QVERIFY(auth);
    m_twitch->revokeAccessTokens();
    // The token the refresh brings is refused as well.
    m_twitch->http().delayNext("/oauth2/validate", 0);
    m_twitch->http().scriptNext("/oauth2/validate",
                                HttpStandInReply::json(twitchwire::error(401, "invalid access token"), 401));
    QSignalSpy invalidated(auth.get(), &TwitchAuth::tokenInvalidated);
    auth->validateNow();
    QVERIFY(invalidated.wait(kWaitMs));
    QCOMPARE(invalidated.first().first().toString(), QStringLiteral("Twitch token expired or revoked"));
    QTest::qWait(300); // no second refresh: absence can only be shown by waiting
    QCOMPARE(m_twitch->grantCount("refresh_token"), 1);
    QCOMPARE(m_twitch->http().countTo("/oauth2/validate"), 2);
    QVERIFY(!auth->signedIn());
    QVERIFY(!tokenFileExists());
}

void TestTwitchAuth::signOutDropsThePendingRefresh()
{
    auto auth = storedSignIn();
    QVERIFY(auth);
    m_twitch->http().delayNext("/oauth2/token", 400);
    auth->refreshNow();
    QTRY_COMPARE_WITH_TIMEOUT(m_twitch->grantCount("refresh_token"), 1, kWaitMs);
    auth->signOut();
    QSignalSpy changed(auth.get(), &TwitchAuth::authChanged);
    QSignalSpy updated(auth.get(), &TwitchAuth::tokenUpdated);
    QTest::qWait(1000); // past the held answer (400 ms): its having no effect is shown only by waiting
    QVERIFY(!auth->signedIn());
    QVERIFY(auth->accessToken().isEmpty());
    QVERIFY(!tokenFileExists());
    QCOMPARE(changed.size(), 0);
    QCOMPARE(updated.size(), 0);
    QCOMPARE(m_twitch->http().countTo("/oauth2/validate"), 0);
}

// ---- Secrets --------------------------------------------------------------------------

// The provider's message quoting the token is shown with the token blanked.
void TestTwitchAuth::statusRedactsTheToken()
{
    auto auth = storedSignIn();
    QVERIFY(auth);
    const QString token = auth->accessToken();
    m_twitch->http().scriptNext(
        "/oauth2/token",
        HttpStandInReply::json(twitchwire::error(400, "code issued to another session than " + token), 400));
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(auth->status().startsWith(u"Token exchange failed: "), kWaitMs);
    QCOMPARE(auth->status(), QStringLiteral("Token exchange failed: code issued to another session than [REDACTED]"));
    QVERIFY(!auth->busy());
    QVERIFY(auth->signedIn()); // a failed exchange keeps the earlier sign-in
    QCOMPARE(auth->accessToken(), token);
}

// What the sign-in has to say is in its status, never in the log: not a
// denied consent, a sign-in, a refresh or a refused refresh token.
void TestTwitchAuth::signInWritesNothingToTheLog()
{
    const qsizetype before = signintest::MessageWatch::messages().size();
    auto auth = makeAuth();
    QStringList shown;
    connect(auth.get(), &TwitchAuth::authChanged, auth.get(), [&shown, &auth] {
        if (!shown.contains(auth->status()))
            shown << auth->status();
    });
    m_twitch->denyNextConsent(QStringLiteral("access_denied"));
    QCOMPARE(signInWithConsent(*auth).status, 400);
    QCOMPARE(signInWithConsent(*auth).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn() && !auth->busy(), kWaitMs);
    auth->refreshNow();
    QTRY_COMPARE_WITH_TIMEOUT(m_twitch->http().countTo("/oauth2/validate"), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!auth->busy() && auth->status().startsWith(u"Signed in as"), kWaitMs);
    m_twitch->revokeRefreshTokens();
    auth->refreshNow();
    QTRY_COMPARE_WITH_TIMEOUT(auth->status(), QStringLiteral("Twitch refresh token revoked; sign in again"), kWaitMs);

    QVERIFY2(shown.size() >= 4, qPrintable(shown.join(u'\n')));
    const QStringList written = signintest::MessageWatch::messages().mid(before);
    for (const QString &message : written) {
        for (const QString &status : std::as_const(shown))
            QVERIFY2(!message.contains(status), qPrintable(message));
    }
}

// ---- Token file trouble ---------------------------------------------------------

void TestTwitchAuth::unusableTokenFileSaysWhy_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason"); // a part of the status and the log line
    QTest::addRow("not a sealed file") << "garbage"
                                       << "not a sealed file";
    QTest::addRow("empty") << "empty"
                           << "it is empty";
    QTest::addRow("bytes flipped") << "flipped"
                                   << "it is damaged";
    QTest::addRow("sealed, without an access token") << "no access token"
                                                     << "holds no access token";
    QTest::addRow("key file gone (comes back)") << "no key file"
                                                << "key file is not available";
}

// The sign-in starts signed out, as before, but says why, logs it (without a
// token), and keeps the file; one whose key is missing opens once it is back.
void TestTwitchAuth::unusableTokenFileSaysWhy()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    QVERIFY(signintest::storeEarlierSignIn(*m_twitch, Service::Twitch, TwitchAuth::requiredScopes(), true, 0,
                                           m_twitch->account().displayName));
    const QString path = PrivateFolders::tokenPath(Service::Twitch);
    QFile stored(path);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QByteArray bytes = stored.readAll();
    stored.close();
    QFile keyFile(KeyFile::path());
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray key = keyFile.readAll();
    keyFile.close();
    if (damage == u"garbage")
        bytes = "{\"access_token\":\"in clear\"}";
    else if (damage == u"empty")
        bytes.clear();
    else if (damage == u"flipped")
        bytes[bytes.size() - 20] = char(bytes[bytes.size() - 20] ^ 0x5A);
    else if (damage == u"no access token")
        bytes = DataProtection::protect(R"({"refresh_token":"a-refresh-token-but-no-access-token","user_id":"1"})",
                                        QStringLiteral("test"))
                    .value();
    else if (damage == u"no key file")
        QVERIFY(QFile::remove(KeyFile::path()));
    QVERIFY(stored.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(stored.write(bytes), bytes.size());
    stored.close();

    const qsizetype logged = signintest::MessageWatch::fromCategory(QStringLiteral("tavrel.data")).size();
    auto auth = makeAuth();
    QVERIFY(!auth->signedIn());
    QVERIFY2(auth->status().startsWith(u"Twitch sign-in not restored: the stored one cannot be used ("),
             qPrintable(auth->status()));
    QVERIFY2(auth->status().contains(reason), qPrintable(auth->status()));
    const QStringList lines = signintest::MessageWatch::fromCategory(QStringLiteral("tavrel.data")).mid(logged);
    QVERIFY2(!lines.filter(u"twitch-auth.dpapi").filter(reason).isEmpty(), qPrintable(lines.join(u'\n')));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), bytes);
    stored.close();
    if (damage != u"no key file")
        return;

    QVERIFY2(auth->status().contains(u"tried again"), qPrintable(auth->status()));
    auth->setReloadMsForTesting(50);
    QTest::qWait(200); // several tries, none of which may touch the file
    QVERIFY(!auth->signedIn());
    QVERIFY(keyFile.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    QCOMPARE(keyFile.write(key), key.size());
    QVERIFY(keyFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    keyFile.close();
    QTRY_VERIFY_WITH_TIMEOUT(auth->signedIn(), kWaitMs);
    QCOMPARE(auth->status(), QStringLiteral("Signed in as %1").arg(m_twitch->account().login));
}

// A save that fails keeps the previous file and the sign-in in memory, and
// the status says that it will not outlive the run, until a save succeeds.
void TestTwitchAuth::failedSaveShowsInTheStatus()
{
    auto auth = storedSignIn();
    QVERIFY(auth);
    const QString path = PrivateFolders::tokenPath(Service::Twitch);
    const QString signedInAs = QStringLiteral("Signed in as %1").arg(m_twitch->account().login);
    // A folder where the file belongs: nothing can be written there, not even by root.
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path));
    const qsizetype logged = signintest::MessageWatch::fromCategory(QStringLiteral("tavrel.data")).size();
    auth->validateNow();
    QTRY_VERIFY_WITH_TIMEOUT(auth->status().startsWith(signedInAs + QStringLiteral(" (not saved: ")), kWaitMs);
    QVERIFY2(auth->status().endsWith(u"; the sign-in lasts until the application quits)"), qPrintable(auth->status()));
    QVERIFY(auth->signedIn());
    const QStringList lines = signintest::MessageWatch::fromCategory(QStringLiteral("tavrel.data")).mid(logged);
    QVERIFY2(!lines.filter(u"cannot be written").isEmpty(), qPrintable(lines.join(u'\n')));

    QVERIFY(QDir(path).removeRecursively());
    auth->validateNow();
    QTRY_COMPARE_WITH_TIMEOUT(auth->status(), signedInAs, kWaitMs);
    QCOMPARE(signintest::readTokens(Service::Twitch).accessToken, auth->accessToken());
}

QTEST_MAIN(TestTwitchAuth)
#include "tst_twitchauth.moc"
