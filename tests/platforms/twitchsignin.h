#pragma once

// A real Twitch sign-in against the Twitch stand-in, as the channel and chat
// tests need it: tokens of an earlier run in the token file, loaded and
// validated (so the client id is known), with the scopes the test wants.

#include "platforms/twitchauth.h"
#include "tests/platforms/signintestkit.h"
#include "tests/twitchstandin.h"

#include <QSignalSpy>

#include <memory>

namespace twitchtest {

inline std::unique_ptr<TwitchAuth> signIn(TwitchStandIn &twitch, const QStringList &scopes, int waitMs = 10000)
{
    const OAuthStandIn::Issued issued = twitch.issueTokens(scopes);
    OAuthTokens tokens;
    tokens.accessToken = issued.accessToken;
    tokens.refreshToken = issued.refreshToken;
    tokens.userId = twitch.account().userId;
    tokens.login = twitch.account().login;
    tokens.displayName = twitch.account().displayName;
    tokens.scopes = scopes;
    if (!signintest::writeTokens(OAuthTokenFile::Service::Twitch, tokens))
        return nullptr;
    auto auth = std::make_unique<TwitchAuth>();
    auth->setPortForTesting(0);
    QSignalSpy validated(auth.get(), &OAuthSignIn::tokenUpdated);
    auth->validateNow();
    if (!validated.wait(waitMs) || auth->clientId().isEmpty())
        return nullptr;
    return auth;
}

} // namespace twitchtest
