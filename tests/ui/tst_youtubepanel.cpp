// The YouTube panel in a Qt Quick test, against the real sign-in, service,
// publisher and governor, all talking to the Google stand-in on loopback,
// the feed going to nginx behind TLS as the RTMPS ingest. Local time is one
// hour ahead of UTC, so a schedule's conversion shows. The QML cases are
// tests/ui/youtubepanel/youtubepanel_cases.qml; they reach the stand-ins
// through the context object `kit`.
#include "tests/delivery/rtmpingest.h"
#include "tests/googlestandin.h"
#include "tests/processendtestmain.h"
#include "tests/pulsetestkit.h"
#include "tests/ui/panelkit.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <csignal>
#include <ctime>
#include <memory>

class YouTubePanelKit : public PanelKit
{
    Q_OBJECT
    Q_PROPERTY(QString hostile READ hostile CONSTANT)
    Q_PROPERTY(bool hostileSourceLoaded READ hostileSourceLoaded CONSTANT)

public:
    bool start() override
    {
        if (!m_dir.isValid() || !m_google.listen())
            return false;
        m_certs = std::make_unique<rtmptest::TestCertificates>(m_dir.path());
        if (!m_certs->ok() || !m_ingest.start({{m_certs->certFile("good"), m_certs->keyFile("good")}}))
            return false;
        m_google.live().rtmpsIngestionAddress = QStringLiteral("rtmps://localhost:%1/live2").arg(m_ingest.tlsPort(0));
        qputenv("TAVREL_TEST_YOUTUBE_INGEST", QStringLiteral("localhost:%1").arg(m_ingest.tlsPort(0)).toUtf8());
        qputenv("TAVREL_TEST_YOUTUBE_CA_FILE", m_certs->caFile().toUtf8());
        qputenv("TAVREL_TEST_GOOGLE_OAUTH_BASE", m_google.oauthBase().toUtf8());
        qputenv("TAVREL_TEST_YOUTUBE_API_BASE", m_google.apiBase().toUtf8());
        qputenv("YOUTUBE_TAVREL_CLIENT_ID", m_google.clientId().toUtf8());
        qputenv("YOUTUBE_TAVREL_CLIENT_SECRET", m_google.clientSecret().toUtf8());
        if (!startTrapAndBrowser())
            return false;
        // A microphone whose name is markup, there before the devices are
        // first listed (the null source takes its name from "description";
        // it refuses the sinks' "source_properties").
        if (pulsetest::serverReachable())
            m_hostileSource = std::make_unique<pulsetest::Module>(
                QStringList{QStringLiteral("module-null-source"), QStringLiteral("source_name=tavrel_hostile_mic"),
                            QStringLiteral("description='%1'").arg(hostile())});
        if (pulsetest::serverReachable() && !hostileSourceLoaded())
            return false;
        return true;
    }
    ~YouTubePanelKit() override { QFile::remove(tokenPath()); }

    QString hostile() const { return QStringLiteral("<img src=\"http://127.0.0.1:%1/x\"><b>bold</b>").arg(trapPort()); }
    bool hostileSourceLoaded() const { return m_hostileSource && m_hostileSource->loaded(); }

    // ---- The sign-in ---------------------------------------------------------

    // Tokens of an earlier run for the next YouTubeAuth made, on a channel
    // of this title; the sign-in checks them against the stand-in at load.
    Q_INVOKABLE bool storeSignIn(const QString &channelTitle)
    {
        const OAuthStandInAccount account{QStringLiteral("UCstandin0123456789abcdE"), channelTitle, {}};
        m_google.setChannels({account});
        const OAuthStandIn::Issued issued = m_google.issueTokens({GoogleStandIn::kYouTubeScope});
        OAuthTokens tokens;
        tokens.accessToken = issued.accessToken;
        tokens.refreshToken = issued.refreshToken;
        tokens.userId = account.userId;
        tokens.login = channelTitle;
        tokens.displayName = channelTitle;
        tokens.scopes = {GoogleStandIn::kYouTubeScope};
        tokens.expiresAt = QDateTime::currentSecsSinceEpoch() + 3599;
        return signintest::writeTokens(OAuthTokenFile::Service::YouTube, tokens);
    }
    Q_INVOKABLE void clearSignIn() { QFile::remove(tokenPath()); }

    // ---- The stand-in's state -------------------------------------------------

    // A broadcast already on the channel, bound to a stream of its own or
    // not; its id.
    Q_INVOKABLE QString addBroadcast(const QString &title, bool bound = false)
    {
        const QJsonObject body{
            {"snippet", QJsonObject{{"title", title},
                                    {"scheduledStartTime",
                                     QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs)}}},
            {"status", QJsonObject{{"privacyStatus", "unlisted"}}}};
        const QString id = m_google.live().insertBroadcast(body, m_google.live().channelId).value("id").toString();
        if (bound) {
            const QJsonObject stream = m_google.live().insertStream(
                {{"snippet", QJsonObject{{"title", title}}},
                 {"cdn",
                  QJsonObject{{"ingestionType", "rtmp"}, {"resolution", "variable"}, {"frameRate", "variable"}}}});
            m_google.live().bind(id, stream.value("id").toString());
        }
        return id;
    }
    Q_INVOKABLE void setStreamActive(bool active) { m_google.live().setStreamActive(active); }
    Q_INVOKABLE void setConfigurationIssues(const QVariantList &issues)
    {
        m_google.live().setConfigurationIssues(QJsonArray::fromVariantList(issues));
    }
    Q_INVOKABLE QString lifeCycleOf(const QString &broadcastId)
    {
        const auto broadcast = m_google.live().broadcast(broadcastId);
        return broadcast ? broadcast->value("status").toObject().value("lifeCycleStatus").toString() : QString();
    }
    // A viewer writes in the broadcast's chat.
    Q_INVOKABLE bool pushChat(const QString &broadcastId, const QString &author, const QString &text)
    {
        const auto broadcast = m_google.live().broadcast(broadcastId);
        if (!broadcast)
            return false;
        m_google.live().addChatMessage(broadcast->value("snippet").toObject().value("liveChatId").toString(), author,
                                       text);
        return true;
    }

    // ---- The ingest --------------------------------------------------------------

    // Bytes nginx recorded of the stream the stand-in issued last.
    Q_INVOKABLE qint64 recordedBytes()
    {
        const QString name = m_google.live().lastStreamName();
        return name.isEmpty() ? 0 : QFileInfo(m_ingest.recordingOf(name)).size();
    }

protected:
    OAuthStandIn &standIn() override { return m_google; }

private:
    static QString tokenPath() { return signintest::PrivateFolders::tokenPath(OAuthTokenFile::Service::YouTube); }

    QTemporaryDir m_dir;
    GoogleStandIn m_google;
    std::unique_ptr<rtmptest::TestCertificates> m_certs;
    rtmptest::NginxIngest m_ingest;
    std::unique_ptr<pulsetest::Module> m_hostileSource;
};

class YouTubePanelSetup : public PanelSetup
{
public:
    YouTubePanelSetup()
        : PanelSetup([] { return std::make_unique<YouTubePanelKit>(); },
                     "The Google stand-in, nginx, the trap or the hostile microphone did not start")
    {
        std::signal(SIGPIPE, SIG_IGN);
        // Local time one hour ahead of UTC (the zone's sign is POSIX's).
        qputenv("TZ", "Etc/GMT-1");
        tzset();
        qputenv("LANG", "C.UTF-8");
        qputenv("LC_ALL", "C.UTF-8");
    }
};

// The cases file of this test alone: the folder's tst_*.qml belong to the
// interface test.
static const char *casesFile()
{
    static const QByteArray path =
        qgetenv("TAVREL_SOURCE_DIR") + QByteArrayLiteral("/tests/ui/youtubepanel/youtubepanel_cases.qml");
    return path.constData();
}
#undef QUICK_TEST_SOURCE_DIR
#define QUICK_TEST_SOURCE_DIR casesFile()

TAVREL_QUICK_TEST_MAIN_WITH_SETUP(tavrel_youtubepanel, YouTubePanelSetup)
#include "moc_panelkit.cpp"
#include "moc_probes.cpp"
#include "tst_youtubepanel.moc"
