#pragma once

// Twitch publishing as the governor drives it, for real: a TwitchPublish
// signed in against the Twitch stand-in on loopback, whose FLV output stays
// in memory and whose packets are the ones the test emits from a bare
// encoder. Test programs and helpers (which have no QtTest) share it, so its
// waits poll the event loop against a deadline.

#include "delivery/streamencoder.h"
#include "delivery/twitchpublish.h"
#include "platforms/oauthtokenfile.h"
#include "platforms/twitchauth.h"
#include "tests/twitchstandin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>

#include <memory>

namespace governortest {

// Runs the event loop until `done` holds or `timeoutMs` have passed; whether it holds.
template <typename Predicate> bool waitUntil(Predicate done, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

class TwitchPublishRig
{
public:
    // Listens, signs in (the tokens written to the application-data folder
    // as an earlier run would have, then validated by the stand-in) and
    // makes the publisher; its runs pick the one ingest `ingestName`.
    bool start(const QString &ingestName)
    {
        if (!m_twitch.listen())
            return false;
        // Read as the sign-in and the publisher are made.
        qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", m_twitch.oauthBase().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_HELIX_BASE", m_twitch.helixBase().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_INGESTS_URL", m_twitch.ingestsUrl().toUtf8());
        qputenv("TWITCH_ZODIDIV_CLIENT_ID", m_twitch.clientId().toUtf8());
        qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", m_twitch.clientSecret().toUtf8());
        qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
        qputenv("TAVREL_TEST_NO_VAULTKIN", "1");
        m_twitch.setIngests({TwitchStandIn::ingest(ingestName, QStringLiteral("rtmp://127.0.0.1:1935/app/{stream_key}"),
                                                   1.0, true, 0)});

        const OAuthStandInAccount account{QStringLiteral("604718253"), QStringLiteral("tavrelcaster"),
                                          QStringLiteral("TavrelCaster")};
        m_twitch.setAccount(account);
        const OAuthStandIn::Issued issued = m_twitch.issueTokens(TwitchAuth::requiredScopes());
        OAuthTokens tokens;
        tokens.accessToken = issued.accessToken;
        tokens.refreshToken = issued.refreshToken;
        tokens.userId = account.userId;
        tokens.login = account.login;
        tokens.displayName = account.displayName;
        tokens.scopes = TwitchAuth::requiredScopes();
        const OAuthTokenFile::Service service = OAuthTokenFile::Service::Twitch;
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (!OAuthTokenFile::save(folder + u'/' + OAuthTokenFile::fileName(service), service, tokens))
            return false;

        m_auth = std::make_unique<TwitchAuth>();
        bool validated = false;
        const QMetaObject::Connection connection =
            QObject::connect(m_auth.get(), &TwitchAuth::tokenUpdated, m_auth.get(), [&validated] { validated = true; });
        m_auth->validateNow();
        const bool signedIn = waitUntil([&] { return validated; }) && m_auth->signedIn();
        QObject::disconnect(connection);
        if (!signedIn)
            return false;

        m_publisher = std::make_unique<TwitchPublish>();
        m_publisher->setAuth(m_auth.get());
        m_publisher->setEncoder(&m_encoder);
        m_publisher->setMemoryOutputForTesting([](QByteArrayView) {});
        return true;
    }

    TwitchPublish &publisher() { return *m_publisher; }
    // Bare: it encodes nothing; the test emits the packets.
    StreamEncoder &encoder() { return m_encoder; }
    // The stream-key requests so far: one for each run started.
    int runsAsked() { return m_twitch.http().countTo("/helix/streams/key"); }
    // The run has its ingest and waits for its first key frame.
    bool waitForIngest()
    {
        return waitUntil([this] {
            return m_publisher->publishing() && !m_publisher->ingestName().isEmpty() &&
                   m_publisher->status().endsWith(u"waiting for IDR frame");
        });
    }

private:
    TwitchStandIn m_twitch;
    StreamEncoder m_encoder;
    std::unique_ptr<TwitchAuth> m_auth;
    std::unique_ptr<TwitchPublish> m_publisher;
};

} // namespace governortest
