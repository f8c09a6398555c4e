// The Twitch panel in a Qt Quick test, against the real sign-in, publishing,
// chat, channel and governor objects, all talking to the Twitch stand-in
// (OAuth, Helix, EventSub) and to nginx as the RTMP ingest, on loopback.
// The QML cases are tests/ui/twitchpanel/twitchpanel_cases.qml; they reach
// the stand-ins through the context object `kit`.
#include "delivery/streamencoder.h"
#include "qt/qmlmodules.h"
#include "tests/delivery/mediatestutil.h"
#include "tests/delivery/rtmpingest.h"
#include "tests/platforms/signintestkit.h"
#include "tests/twitchstandin.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtQuickTest>

#include <memory>

class TwitchPanelKit : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int trapPort READ trapPort CONSTANT)
    Q_PROPERTY(QString standInUrl READ standInUrl CONSTANT)

public:
    bool start()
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
        // Whatever an outside text makes a label fetch arrives here.
        connect(&m_trap, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_trap.nextPendingConnection()) {
                ++m_trapHits;
                socket->close();
                socket->deleteLater();
            }
        });
        if (!m_trap.listen(QHostAddress::LocalHost))
            return false;
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
        return true;
    }
    ~TwitchPanelKit() override
    {
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    int trapPort() const { return m_trap.serverPort(); }
    QString standInUrl() const { return m_twitch.url(); }

    // ---- The sign-in ---------------------------------------------------------

    // Tokens of an earlier run with these scopes, for the next TwitchAuth
    // made; its own validation at load brings the client id.
    Q_INVOKABLE bool storeSignIn(const QStringList &scopes, const QString &login, const QString &displayName)
    {
        m_twitch.setAccount({QStringLiteral("141981764"), login, displayName});
        const OAuthStandIn::Issued issued = m_twitch.issueTokens(scopes);
        OAuthTokens tokens;
        tokens.accessToken = issued.accessToken;
        tokens.refreshToken = issued.refreshToken;
        tokens.userId = QStringLiteral("141981764");
        tokens.login = login;
        tokens.displayName = displayName;
        tokens.scopes = scopes;
        return signintest::writeTokens(OAuthTokenFile::Service::Twitch, tokens);
    }
    Q_INVOKABLE void clearSignIn() { QFile::remove(tokenPath()); }
    Q_INVOKABLE bool tokenFileExists() const { return QFile::exists(tokenPath()); }

    // ---- The browser ---------------------------------------------------------

    Q_INVOKABLE QStringList openedUrls() const { return m_opened; }
    Q_INVOKABLE void clearOpened() { m_opened.clear(); }
    // Whether the stub browser walks through the stand-in's consent page.
    Q_INVOKABLE void setBrowserFollows(bool follows) { m_browserFollows = follows; }

    // ---- The stand-in's record and script ------------------------------------

    // Requests to a path: method, decoded query items and JSON body.
    Q_INVOKABLE QVariantList requests(const QString &path)
    {
        QVariantList found;
        for (const HttpStandInRequest &request : m_twitch.http().requestsTo(path.toUtf8())) {
            QVariantMap query;
            for (const auto &[name, value] : request.queryForm())
                query.insert(name, value);
            found.append(QVariantMap{{"method", QString::fromLatin1(request.method)},
                                     {"query", query},
                                     {"body", QJsonDocument::fromJson(request.body).toVariant()}});
        }
        return found;
    }
    Q_INVOKABLE void clearRequests() { m_twitch.http().clearRequests(); }
    Q_INVOKABLE void scriptJson(const QString &path, int status, const QVariantMap &body)
    {
        m_twitch.http().scriptNext(path.toUtf8(), HttpStandInReply::json(QJsonObject::fromVariantMap(body), status));
    }
    Q_INVOKABLE QStringList violations() const { return m_twitch.violations(); }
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

    // Frames into the encoder 30 times a second while on (a moving picture).
    Q_INVOKABLE void feedFrames(QObject *encoderObject, bool on)
    {
        auto *encoder = qobject_cast<StreamEncoder *>(encoderObject);
        m_feed.reset();
        if (!on || !encoder)
            return;
        m_feed = std::make_unique<QTimer>();
        m_clock.start();
        QPointer<StreamEncoder> target(encoder);
        connect(m_feed.get(), &QTimer::timeout, this, [this, target] {
            if (target)
                target->onFrame(m_screen.render(m_frame++), m_screen.bytesPerLine(), 320, 240, m_clock.elapsed());
        });
        m_feed->start(33);
    }
    // The ingest's finished sessions, one line each.
    Q_INVOKABLE QString ingestLog() const { return m_ingest.accessLog(); }

    // ---- The governor's audit file --------------------------------------------

    Q_INVOKABLE QVariantList auditLines(const QString &path) const
    {
        QVariantList lines;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                lines << QJsonDocument::fromJson(line).toVariant();
        }
        return lines;
    }

    Q_INVOKABLE int trapHits() const { return m_trapHits; }
    Q_INVOKABLE void setClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }

public slots:
    void openUrl(const QUrl &url)
    {
        m_opened << url.toString(QUrl::FullyEncoded);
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
    QTcpServer m_trap;
    int m_trapHits = 0;
    QStringList m_opened;
    bool m_browserFollows = true;
    QNetworkAccessManager m_network;
    std::unique_ptr<QTimer> m_feed;
    QElapsedTimer m_clock;
    mediatest::SyntheticScreen m_screen{320, 240};
    int m_frame = 0;
};

class TwitchPanelSetup : public QObject
{
    Q_OBJECT

public:
    TwitchPanelSetup()
    {
        keepQmlModulesLinked();
        // Times and dates in a fixed form whatever the machine's settings.
        qputenv("LANG", "en_US.UTF-8");
        qputenv("LC_ALL", "en_US.UTF-8");
        qputenv("TZ", "UTC");
        // Frames drawn on the GUI thread. TestCase.waitForRendering listens
        // for frameSwapped with a QSignalSpy that lives on the GUI thread and
        // is gone when the wait returns; the threaded render loop emits that
        // signal on its render thread, which then wrote into the freed spy
        // now and then and corrupted the heap (glibc aborts rows later).
        qputenv("QSG_RENDER_LOOP", "basic");
        m_folders = std::make_unique<signintest::PrivateFolders>();
    }

public slots:
    void applicationAvailable()
    {
        m_kit = std::make_unique<TwitchPanelKit>();
        if (!m_kit->start())
            qFatal("The Twitch stand-in, nginx or the trap did not start");
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("kit"), m_kit.get());
    }
    void cleanupTestCase() { m_kit.reset(); }

private:
    std::unique_ptr<signintest::PrivateFolders> m_folders;
    std::unique_ptr<TwitchPanelKit> m_kit;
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
#include "tst_twitchpanel.moc"
