// The OAuth pieces both sign-ins share: which test addresses may replace the
// providers' hosts, the PKCE values, and the token endpoint's form bodies
// byte for byte.

#include "core/platformendpoints.h"
#include "platforms/oauthflow.h"

#include <QRegularExpression>
#include <QtTest>

// Qt Test class: each slot is a test, and a slot ending in _data supplies the rows that QFETCH
// reads in the slot of the same name without that suffix.
class TestOAuthFlow : public QObject
{
    Q_OBJECT

private slots:
    void testOverrides_data();
    void testOverrides();
    void pkceValues();
    void challengeOfTheRfcExample();
    void formBodies_data();
    void formBodies();
};

// Each row pairs a value of the environment variable with the base URL the lookup must then
// return. The rows accept only an http or https URL whose host is loopback (anywhere in 127/8,
// ::1, or localhost in any case), with no user info and no query, and they drop its trailing
// slashes. Every other value falls back to the built-in base.
void TestOAuthFlow::testOverrides_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("base"); // what the service then uses
    const QString builtIn = endpoints::kTwitchOAuthBase;
    // An empty value here means the variable is unset, not set to an empty string (see
    // testOverrides).
    QTest::addRow("unset") << QString() << builtIn;
    QTest::addRow("IPv4 loopback") << "http://127.0.0.1:8123/oauth2"
                                   << "http://127.0.0.1:8123/oauth2";
    QTest::addRow("anywhere in 127/8") << "http://127.4.5.6:8123/oauth2"
                                       << "http://127.4.5.6:8123/oauth2";
    QTest::addRow("IPv6 loopback, https") << "https://[::1]:8443/oauth2"
                                          << "https://[::1]:8443/oauth2";
    QTest::addRow("localhost, trailing slashes") << "http://LOCALHOST:9/oauth2//"
                                                 << "http://LOCALHOST:9/oauth2";
    QTest::addRow("another host") << "http://id.example.com/oauth2" << builtIn;
    QTest::addRow("a name that starts like localhost") << "http://localhost.example.com/oauth2" << builtIn;
    QTest::addRow("loopback as user info") << "http://127.0.0.1@example.com/oauth2" << builtIn;
    QTest::addRow("user info on loopback") << "http://user:pw@127.0.0.1:9/oauth2" << builtIn;
    QTest::addRow("private address") << "http://192.168.1.10/oauth2" << builtIn;
    QTest::addRow("any address") << "http://0.0.0.0:9/oauth2" << builtIn;
    QTest::addRow("other scheme") << "ftp://127.0.0.1/oauth2" << builtIn;
    QTest::addRow("query") << "http://127.0.0.1:9/oauth2?x=1" << builtIn;
    QTest::addRow("not a URL") << "127.0.0.1:9" << builtIn;
}

void TestOAuthFlow::testOverrides()
{
    QFETCH(QString, value);
    QFETCH(QString, base);
    if (value.isEmpty())
        qunsetenv("TAVREL_TEST_TWITCH_OAUTH_BASE");
    else
        qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", value.toUtf8());
    // A warning is expected only for rows that set a value and still get the built-in base.
    // Accepted rows, including the one whose slashes are trimmed, expect none. The test fails if
    // an expected warning is never emitted.
    if (base != value && !value.isEmpty() && base == endpoints::kTwitchOAuthBase)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^TAVREL_TEST_TWITCH_OAUTH_BASE ignored"));
    QCOMPARE(endpoints::twitchOAuthBase(), base);
    // Unset again so that later rows and tests start from the built-in base.
    qunsetenv("TAVREL_TEST_TWITCH_OAUTH_BASE");
}

// The verifier must be 43 base64url characters (the unpadded length of 32 bytes), and the state
// must be 32 lowercase hex digits. The challenge must be reproducible from the verifier alone.
void TestOAuthFlow::pkceValues()
{
    const oauthflow::Attempt first = oauthflow::newAttempt();
    const oauthflow::Attempt second = oauthflow::newAttempt();
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(QString::fromLatin1(first.codeVerifier)).hasMatch());
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromLatin1(first.state)).hasMatch());
    QCOMPARE(first.codeChallenge, oauthflow::challengeFor(first.codeVerifier));
    // Two calls giving different values rule out a fixed or reused value. They do not show how
    // random the values are.
    QVERIFY(first.codeVerifier != second.codeVerifier);
    QVERIFY(first.state != second.state);
}

// RFC 7636, appendix B.
void TestOAuthFlow::challengeOfTheRfcExample()
{
    // This is the S256 method: the challenge is the unpadded base64url SHA-256 of the verifier's
    // ASCII bytes.
    QCOMPARE(oauthflow::challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
             QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

// The expected bodies fix both the field order and the escaping. Every byte outside letters,
// digits and "-._~" is percent-encoded, non-ASCII text as its UTF-8 bytes (é becomes %C3%A9), and
// a space as %20 rather than "+".
void TestOAuthFlow::formBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");
    const QString redirect = QStringLiteral("http://localhost:4321/zodidiv/auth/twitch/callback");
    QTest::addRow("exchange")
        << oauthflow::exchangeRequestBody("id", "a+b/c=d: é", "4/0Ab+c", redirect, "verifier-._~")
        << QByteArray("client_id=id&client_secret=a%2Bb%2Fc%3Dd%3A%20%C3%A9&code=4%2F0Ab%2Bc&grant_type="
                      "authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A4321%2Fzodidiv%2Fauth%2Ftwitch%2F"
                      "callback&code_verifier=verifier-._~");
    // An empty secret or verifier drops its field completely rather than sending it empty, while
    // the redirect is still encoded.
    QTest::addRow("exchange, public client, no verifier")
        << oauthflow::exchangeRequestBody("id", {}, "abc", "http://x", {})
        << QByteArray("client_id=id&code=abc&grant_type=authorization_code&redirect_uri=http%3A%2F%2Fx");
    QTest::addRow("refresh") << oauthflow::refreshRequestBody("id", "s=1", "1//0g-x")
                             << QByteArray("client_id=id&client_secret=s%3D1&grant_type=refresh_token&"
                                           "refresh_token=1%2F%2F0g-x");
    QTest::addRow("refresh, public client") << oauthflow::refreshRequestBody("id", {}, "r")
                                            << QByteArray("client_id=id&grant_type=refresh_token&refresh_token=r");
}

void TestOAuthFlow::formBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    QCOMPARE(body, expected);
}

// Runs the tests under a QCoreApplication. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestOAuthFlow)
#include "tst_oauthflow.moc"
