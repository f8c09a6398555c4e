#pragma once

// What the Twitch publishing tests share: the Twitch stand-in (stream key
// and ingest list besides the sign-in), a sign-in that is real (a token file
// written by the token-file layer, then validated by the stand-in), and the
// statuses a publisher went through.

#include "delivery/twitchpublish.h"
#include "platforms/twitchauth.h"
#include "tests/platforms/signintestkit.h"
#include "tests/twitchstandin.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

namespace twitchtest {

// The stand-in on loopback, with the variables that send the sign-in, the
// Helix requests and the ingest list to it (set before a publisher is made),
// and the application's data in a folder of the test's own.
class TwitchFixture
{
public:
    bool start()
    {
        if (!m_folders.isValid() || !m_twitch.listen())
            return false;
        qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", m_twitch.oauthBase().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_HELIX_BASE", m_twitch.helixBase().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_INGESTS_URL", m_twitch.ingestsUrl().toUtf8());
        qputenv("TWITCH_ZODIDIV_CLIENT_ID", m_twitch.clientId().toUtf8());
        qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", m_twitch.clientSecret().toUtf8());
        qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
        return true;
    }
    TwitchStandIn &twitch() { return m_twitch; }

    // `account` signed in as in an earlier run: its tokens stored through the
    // token-file layer, loaded by a new TwitchAuth and validated by the
    // stand-in. Null when any step fails.
    std::unique_ptr<TwitchAuth> signIn(const OAuthStandInAccount &account)
    {
        m_twitch.setAccount(account);
        const OAuthStandIn::Issued issued = m_twitch.issueTokens(TwitchAuth::requiredScopes());
        OAuthTokens tokens;
        tokens.accessToken = issued.accessToken;
        tokens.refreshToken = issued.refreshToken;
        tokens.userId = account.userId;
        tokens.login = account.login;
        tokens.displayName = account.displayName;
        tokens.scopes = TwitchAuth::requiredScopes();
        if (!signintest::writeTokens(OAuthTokenFile::Service::Twitch, tokens))
            return nullptr;
        auto auth = std::make_unique<TwitchAuth>();
        QSignalSpy validated(auth.get(), &TwitchAuth::tokenUpdated);
        auth->validateNow();
        if (!validated.wait(10000) || !auth->signedIn() || auth->clientId().isEmpty())
            return nullptr;
        return auth;
    }
    std::unique_ptr<TwitchAuth> signIn() { return signIn(kCaster); }

    inline static const OAuthStandInAccount kCaster{QStringLiteral("604718253"), QStringLiteral("tavrelcaster"),
                                                    QStringLiteral("TavrelCaster")};
    inline static const OAuthStandInAccount kOtherCaster{QStringLiteral("552019003"), QStringLiteral("othercaster"),
                                                         QStringLiteral("OtherCaster")};

private:
    signintest::PrivateFolders m_folders;
    TwitchStandIn m_twitch;
};

// The statuses a publisher went through, each once in a row.
struct StatusTrail
{
    explicit StatusTrail(TwitchPublish &publisher)
    {
        m_connection = QObject::connect(&publisher, &TwitchPublish::stateChanged, &publisher, [this, &publisher] {
            if (statuses.isEmpty() || statuses.last() != publisher.status())
                statuses << publisher.status();
        });
    }
    // The publisher may outlive the trail (and set a status as it ends).
    ~StatusTrail() { QObject::disconnect(m_connection); }
    QStringList statuses;

private:
    QMetaObject::Connection m_connection;
};

inline const QString kFetchingKey = QStringLiteral("Fetching Twitch stream key...");
inline const QString kSelecting = QStringLiteral("Selecting nearest Twitch ingest...");

inline QString waitingText(const QString &ingest)
{
    return QStringLiteral("Live to Twitch (%1) - waiting for IDR frame").arg(ingest);
}
inline QString liveText(const QString &ingest, const QString &endpoint)
{
    return QStringLiteral("Live on Twitch via %1 (%2)").arg(ingest, endpoint);
}

} // namespace twitchtest
