#pragma once

// The set-up the Twitch channel and chat tests share: private folders, a test
// authority trusted by this process only, the Twitch stand-in over TLS and a
// real governor made fresh for each test (a test fails when the stand-in
// noted a client fault), and a last look over every message of the run for
// the tokens and client secrets the stand-ins issued.

#include "governance/governor.h"
#include "tests/platforms/twitchchatrig.h"

#include <memory>

namespace twitchtest {

class TwitchCase
{
protected:
    // initTestCase: false with the reason when the folders or the authority
    // could not be made.
    bool startCase(QString *why)
    {
        signintest::MessageWatch::install();
        m_folders = std::make_unique<signintest::PrivateFolders>();
        if (!m_folders->isValid()) {
            *why = QStringLiteral("no private folder");
            return false;
        }
        if (!m_pki.create(why))
            return false;
        m_pki.trustOnlyThisAuthority();
        return true;
    }
    // cleanupTestCase: the first message holding a secret, or empty.
    QString endCase() const { return signintest::MessageWatch::leak(m_allSecrets); }
    // init: the stand-in listening (false when it cannot: see its
    // errorString), no token file, a governor with its clock stopped.
    bool startTest()
    {
        m_twitch = std::make_unique<TwitchStandIn>();
        if (!listenOverTls(*m_twitch, m_pki))
            return false;
        QFile::remove(signintest::PrivateFolders::tokenPath(OAuthTokenFile::Service::Twitch));
        m_governor = std::make_unique<Governor>();
        m_governor->stopTickTimerForTesting();
        return true;
    }
    // cleanup, once the test's own objects are gone: the governor and the
    // stand-in gone, its secrets kept for the last look; what it noted
    // against the client.
    QStringList endTest()
    {
        m_governor.reset();
        m_allSecrets << m_twitch->secrets();
        const QStringList violations = m_twitch->violations();
        m_twitch.reset();
        return violations;
    }

    TestPki m_pki;
    std::unique_ptr<signintest::PrivateFolders> m_folders;
    std::unique_ptr<TwitchStandIn> m_twitch;
    std::unique_ptr<Governor> m_governor;
    QStringList m_allSecrets;
};

} // namespace twitchtest
