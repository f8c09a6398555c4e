// The Twitch panel in a Qt Quick test, against the real sign-in, publishing,
// chat, channel and governor objects, all talking to the Twitch stand-in
// (OAuth, Helix, EventSub) and to nginx as the RTMP ingest, on loopback.
// The QML cases are tests/ui/twitchpanel/twitchpanel_cases.qml; they reach
// the stand-ins through the context object `kit`.
#include "tests/delivery/rtmpingest.h"
#include "tests/twitchstandin.h"
#include "tests/ui/panelkit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtQuickTest>

class TwitchPanelKit : public PanelKit
{
    Q_OBJECT
    Q_PROPERTY(QString standInUrl READ standInUrl CONSTANT)

public:
    bool start() override
    {
        if (!m_twitch.listenAll() || !m_ingest.start())
            return false;
        m_twitch.setIngests({TwitchStandIn::ingest(
            QStringLiteral("Stand-in: nginx"),
            QStringLiteral("rtmp://127.0.0.1:%1/app/{stream_key}").arg(m_ingest.rtmpPort()), 1.0, true, 0)});
        qputenv("TAVREL_TEST_TWITCH_OAUTH_BASE", m_twitch.oauthBase().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_HELIX_BASE", m_twitch.helixBase().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_INGESTS_URL", m_twitch.ingestsUrl().toUtf8());
        qputenv("TAVREL_TEST_TWITCH_EVENTSUB_URL", m_twitch.eventSub().url().toUtf8());
        qputenv("TWITCH_ZODIDIV_CLIENT_ID", m_twitch.clientId().toUtf8());
        qputenv("TWITCH_ZODIDIV_CLIENT_SECRET", m_twitch.clientSecret().toUtf8());
        return startTrapAndBrowser();
    }

    QString standInUrl() const { return m_twitch.url(); }

    // ---- The sign-in ---------------------------------------------------------

    // Tokens of an earlier run with these scopes, for the next TwitchAuth
    // made; its own validation at load brings the client id.
    Q_INVOKABLE bool storeSignIn(const QStringList &scopes, const QString &login, const QString &displayName)
    {
        m_twitch.setAccount({QStringLiteral("604718253"), login, displayName});
        return signintest::storeEarlierSignIn(m_twitch, OAuthTokenFile::Service::Twitch, scopes, true, 0, displayName);
    }
    Q_INVOKABLE void clearSignIn() { QFile::remove(tokenPath()); }
    Q_INVOKABLE bool tokenFileExists() const { return QFile::exists(tokenPath()); }

    // ---- The browser ---------------------------------------------------------

    // Whether the stub browser walks through the stand-in's consent page.
    Q_INVOKABLE void setBrowserFollows(bool follows) { m_browserFollows = follows; }

    // ---- The stand-in's record and script ------------------------------------

    Q_INVOKABLE void scriptJson(const QString &path, int status, const QVariantMap &body)
    {
        m_twitch.http().scriptNext(path.toUtf8(), HttpStandInReply::json(QJsonObject::fromVariantMap(body), status));
    }
    Q_INVOKABLE void resetChannel()
    {
        m_twitch.resetHelixState();
        m_twitch.http().clearRequests();
    }
    Q_INVOKABLE void setLive(bool live) { m_twitch.setLive(live); }
    Q_INVOKABLE void setChannelTitle(const QString &title, const QString &gameName)
    {
        QJsonObject channel = m_twitch.channel();
        channel.insert("title", title);
        channel.insert("game_name", gameName);
        m_twitch.setChannel(channel);
    }
    Q_INVOKABLE void setClipEditUrl(const QString &url) { m_twitch.setClipEditUrl(url); }

    // A chat message from a viewer to every subscribed session.
    Q_INVOKABLE int pushChat(const QString &user, const QString &text)
    {
        const QString id = TwitchEventSub::newId();
        return m_twitch.eventSub().pushChat(
            {{"chatter_user_name", user},
             {"chatter_user_login", user.toLower()},
             {"message_id", id},
             {"message",
              QJsonObject{{"text", text}, {"fragments", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}}}});
    }
    Q_INVOKABLE void setEchoSentMessages(bool echo) { m_twitch.setEchoSentMessages(echo); }
    Q_INVOKABLE QVariantList closeCodes()
    {
        QVariantList codes;
        for (int code : m_twitch.eventSub().clientCloseCodes())
            codes << code;
        return codes;
    }

    // ---- Publishing ------------------------------------------------------------

    // The ingest's finished sessions, one line each.
    Q_INVOKABLE QString ingestLog() const { return m_ingest.accessLog(); }

    Q_INVOKABLE void setClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }

protected:
    OAuthStandIn &standIn() override { return m_twitch; }
    void opened(const QUrl &url) override
    {
        // The consent page of the stand-in answers with its redirect to the
        // sign-in's loopback listener, which a browser follows.
        if (m_browserFollows && url.host() == u"127.0.0.1" && url.port() == QUrl(m_twitch.url()).port()) {
            QNetworkRequest request(url);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
            request.setTransferTimeout(10000);
            QNetworkReply *reply = m_network.get(request);
            connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        }
    }

private:
    static QString tokenPath() { return signintest::PrivateFolders::tokenPath(OAuthTokenFile::Service::Twitch); }

    TwitchStandIn m_twitch;
    rtmptest::NginxIngest m_ingest{QStringLiteral("app")};
    bool m_browserFollows = true;
    QNetworkAccessManager m_network;
};

class TwitchPanelSetup : public PanelSetup
{
public:
    TwitchPanelSetup()
        : PanelSetup([] { return std::make_unique<TwitchPanelKit>(); },
                     "The Twitch stand-in, nginx or the trap did not start")
    {
        // Times and dates in a fixed form whatever the machine's settings.
        qputenv("LANG", "en_US.UTF-8");
        qputenv("LC_ALL", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }
};

// The cases file of this test alone: the folder's tst_*.qml belong to the
// interface test.
static const char *casesFile()
{
    static const QByteArray path =
        qgetenv("TAVREL_SOURCE_DIR") + QByteArrayLiteral("/tests/ui/twitchpanel/twitchpanel_cases.qml");
    return path.constData();
}
#undef QUICK_TEST_SOURCE_DIR
#define QUICK_TEST_SOURCE_DIR casesFile()

QUICK_TEST_MAIN_WITH_SETUP(tavrel_twitchpanel, TwitchPanelSetup)
#include "moc_panelkit.cpp"
#include "moc_probes.cpp"
#include "tst_twitchpanel.moc"
