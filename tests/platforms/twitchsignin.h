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
    if (!signintest::storeEarlierSignIn(twitch, OAuthTokenFile::Service::Twitch, scopes, true, 0,
                                        twitch.account().displayName))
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
