#pragma once

// Twitch chat as the tests that read or send chat need it: the Twitch
// stand-in over TLS (Helix and the EventSub WebSocket, a certificate of the
// test's own authority), the variables that send the sign-in, Helix and
// EventSub to it, and a chat whose EventSub session is live.

#include "governance/governor.h"
#include "platforms/twitchchat.h"
#include "tests/platforms/twitchsignin.h"
#include "tests/testpki.h"

#include <QTest>

#include <memory>

namespace twitchtest {

// The stand-in listening on loopback over TLS with `pki`'s server
// certificate, and this process pointed at it; false when it cannot listen
// (its errorString says why).
inline bool listenOverTls(TwitchStandIn &twitch, const TestPki &pki)
{
    twitch.useTls(pki.serverConfiguration());
    if (!twitch.listenAll())
        return false;
    qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", twitch.oauthBase().toUtf8());
    qputenv("TAVREL_TEST_TWITCH_HELIX_BASE", twitch.helixBase().toUtf8());
    qputenv("TAVREL_TEST_TWITCH_EVENTSUB_URL", twitch.eventSub().url().toUtf8());
    qputenv("TWITCH_ZODIDIV_CLIENT_ID", twitch.clientId().toUtf8());
    qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", twitch.clientSecret().toUtf8());
    qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
    return true;
}

// A chat signed in through `auth` and linked both ways with `governor`, its
// session live; null when it is not live within `waitMs`.
inline std::unique_ptr<TwitchChat> liveChat(TwitchAuth *auth, Governor *governor, int waitMs = 10000)
{
    auto chat = std::make_unique<TwitchChat>();
    chat->setAuth(auth);
    chat->setGovernor(governor);
    governor->setTwitchChat(chat.get());
    chat->connectChat();
    if (!QTest::qWaitFor([&] { return chat->connected(); }, waitMs))
        return nullptr;
    return chat;
}

} // namespace twitchtest
