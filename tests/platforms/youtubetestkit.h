#pragma once

// What the YouTube service tests share: the Google stand-in with a signed-in
// YouTubeAuth (a stored sign-in checked against the stand-in), the real
// publisher and governor, and the service wired to all three, as the main
// window wires them. Application data lives in a private folder, so the
// governor's audit file is the test's own.

#include "delivery/youtubepublish.h"
#include "governance/governor.h"
#include "platforms/youtubeauth.h"
#include "platforms/youtubeservice.h"
#include "tests/googlestandin.h"
#include "tests/platforms/signintestkit.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace youtubetest {

constexpr int kWaitMs = 10000;

// A future start time as the panel sends it.
inline QString futureStart(int days = 2)
{
    return QDateTime::currentDateTimeUtc().addDays(days).toString(Qt::ISODate);
}

inline QVariantMap prepareArgs(const QString &title = QStringLiteral("Friday build stream"))
{
    return {{QStringLiteral("title"), title},
            {QStringLiteral("description"), QStringLiteral("Building the thing, live")},
            {QStringLiteral("privacy"), QStringLiteral("unlisted")},
            {QStringLiteral("madeForKids"), false},
            {QStringLiteral("scheduledStartTime"), futureStart()}};
}

inline QString payload(const QString &operation, const QVariantMap &args, const QString &broadcastId)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"operation", operation},
                                                       {"args", QJsonObject::fromVariantMap(args)},
                                                       {"broadcastId", broadcastId}})
                                 .toJson(QJsonDocument::Compact));
}

// The stand-in, the real objects, and the service between them.
class Rig
{
public:
    // `tokenLifetimeSeconds`: the stored token's remaining life, and the
    // life of every token the stand-in issues later.
    explicit Rig(int tokenLifetimeSeconds = 3599)
    {
        m_ok = google.listen();
        qputenv("TAVREL_TEST_GOOGLE_OAUTH_BASE", google.oauthBase().toUtf8());
        qputenv("TAVREL_TEST_YOUTUBE_API_BASE", google.apiBase().toUtf8());
        qputenv("YOUTUBE_TAVREL_CLIENT_ID", google.clientId().toUtf8());
        qputenv("YOUTUBE_TAVREL_CLIENT_SECRET", google.clientSecret().toUtf8());
        qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
        google.setAccessLifetimeSeconds(tokenLifetimeSeconds);
        const OAuthStandIn::Issued issued = google.issueTokens({GoogleStandIn::kYouTubeScope});
        OAuthTokens tokens;
        tokens.accessToken = issued.accessToken;
        tokens.refreshToken = issued.refreshToken;
        tokens.userId = google.account().userId;
        tokens.login = google.account().login;
        tokens.displayName = google.account().login;
        tokens.scopes = {GoogleStandIn::kYouTubeScope};
        tokens.expiresAt = QDateTime::currentSecsSinceEpoch() + tokenLifetimeSeconds;
        m_ok = m_ok && signintest::writeTokens(OAuthTokenFile::Service::YouTube, tokens);

        auth = std::make_unique<YouTubeAuth>();
        governor = std::make_unique<Governor>();
        governor->stopTickTimerForTesting();
        service = std::make_unique<YouTubeService>();
        service->setAuth(auth.get());
        service->setPublisher(&publisher);
        service->setGovernor(governor.get());
        governor->setYoutubeService(service.get());
        governor->setYoutubePublish(&publisher);
    }
    ~Rig()
    {
        service.reset();
        governor.reset();
        auth.reset();
        QFile::remove(signintest::PrivateFolders::tokenPath(OAuthTokenFile::Service::YouTube));
    }

    // The stored sign-in checked against the stand-in.
    bool signIn()
    {
        if (!m_ok) {
            qWarning("the stand-in or the token file failed");
            return false;
        }
        auth->validateNow();
        // Loaded from the file it already reads as signed in; the channel
        // lookup's answer is what counts.
        const bool in =
            QTest::qWaitFor([this] { return auth->status().startsWith(u"Connected to"); }, kWaitMs) && auth->signedIn();
        if (!in)
            qWarning("sign-in: %s", qPrintable(auth->status()));
        return in;
    }

    bool idle()
    {
        return QTest::qWaitFor([this] { return !service->busy(); }, kWaitMs);
    }

    // A governed preparation that ends prepared (or not, when the ingest is
    // refused); true when the chain ran to its end.
    bool prepare(const QVariantMap &args = prepareArgs())
    {
        service->requestAction(QStringLiteral("prepare"), args);
        return idle() && !service->broadcast().value(QStringLiteral("id")).toString().isEmpty();
    }
    QString broadcastId() const { return service->broadcast().value(QStringLiteral("id")).toString(); }
    QString liveChatId()
    {
        const auto broadcast = google.live().broadcast(broadcastId());
        return broadcast ? broadcast->value("snippet").toObject().value("liveChatId").toString() : QString();
    }
    QTimer *healthTimer() const { return service->findChild<QTimer *>(QStringLiteral("healthTimer")); }
    QTimer *chatTimer() const { return service->findChild<QTimer *>(QStringLiteral("chatTimer")); }

    GoogleStandIn google;
    YouTubePublish publisher;
    std::unique_ptr<YouTubeAuth> auth;
    std::unique_ptr<Governor> governor;
    std::unique_ptr<YouTubeService> service;

private:
    bool m_ok = false;
};

// Every status text the service shows, in order.
class StatusTrail
{
public:
    explicit StatusTrail(YouTubeService &service)
    {
        QObject::connect(&service, &YouTubeService::changed, &m_context, [this, &service] {
            if (statuses.isEmpty() || statuses.last() != service.status())
                statuses << service.status();
        });
    }
    QStringList statuses;

private:
    QObject m_context;
};

} // namespace youtubetest
