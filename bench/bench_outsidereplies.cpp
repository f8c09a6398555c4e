// Hostile outside services against the GUI thread, the privacy mask and
// memory. Each input runs through the real client against a local stand-in
// (or, for the chat flood, the real EventSub message handler), with what it
// changes shown in the kind of text item the window shows it in:
//   ai-endless         a chat reply without end, sent as fast as loopback takes it
//   ai-tool-arguments  six turns, each calling a tool with 16 MB of arguments
//   ai-tool-arguments-15mib  six turns, each calling a tool with 15 MiB of arguments, just
//                      under the reply cap, from a server on a thread of its own (its
//                      sending costs no copy)
//   ai-gzip-bomb       a gzip reply of about 1 MB that inflates to 1 GiB
//   ai-model-name      a model named with 1,000,000 characters
//   ai-million-models  a model list of a million models
//   twitch-title       a channel title of 1,000,000 characters
//   twitch-endless     a channel answer without end
//   twitch-members     a channel answer of about 4 MB that is one object of 400,000 members
//   youtube-title      a broadcast list with a 1 MB title
//   youtube-list       a broadcast list of 200 MB
//   youtube-status     a stream status of 1 MB
//   youtube-members    a stream status of about 4 MB that is one object of 400,000 members
//   chat-flood         10,000 EventSub chat messages a second for 10 s
//   cover-art-endless  cover art without end (read off the GUI thread, as the poller does)
//   ai-director-replays  a local AI that answers each of six director passes (10 s apart) with
//                      16 SaveReplay actions, the replay buffer filling from a live 1280x720 stream
//                      at 10 Mbit/s: clips and megabytes written
//   update-version     an update manifest (under its 1 MiB cap) whose version has a million digits
//   update-notes       an update manifest with release notes of 1,040,000 unbroken characters
//   update-trickle     an update feed that sends its manifest one byte every 5 s
// (the update checker's texts shown in the update popup, open, as the window shows them)
// Meanwhile a thread of its own brings a password manager's window to the
// front of a private X server every second and times the privacy mask; a
// 10 ms timer measures the longest the GUI thread stood still; another
// thread samples the resident memory every 10 ms.
// bench/outside_replies_stall.sh runs it and checks the figures. Names of
// inputs given as arguments run only those.
#include "app/updatechecker.h"
#include "capture/desktopduplicator.h"
#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "governance/governorai.h"
#include "host/coverart.h"
#include "host/processstats.h"
#include "platforms/twitchchannel.h"
#include "qt/qmlmodules.h"
#include "tests/delivery/mediatestutil.h"
#include "tests/endlesshttp.h"
#include "tests/gzipbody.h"
#include "tests/memberbomb.h"
#include "tests/platforms/twitchchatrig.h"
#include "tests/platforms/youtubetestkit.h"
#include "tests/ui/answerstallrig.h"
#include "tests/updatefeedstandin.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QtQuickTest/quicktest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Resident memory, sampled on a thread of its own so a stalled GUI thread
// cannot hide a peak.
class MemorySampler
{
public:
    void start()
    {
        m_startMB = residentMB();
        m_peakMB = m_startMB;
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const double now = residentMB();
                double peak = m_peakMB.load();
                while (now > peak && !m_peakMB.compare_exchange_weak(peak, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    double startMB() const { return m_startMB; }
    double peakMB() const { return m_peakMB.load(); }
    static double residentMB() { return readProcessStats().workingSetMB.value_or(0); }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    double m_startMB = 0;
    std::atomic<double> m_peakMB{0};
};

// The privacy canary: from a thread of its own (the GUI thread may be the
// one stalled), a password manager's window comes to the front every
// second; the time to the mask is measured from then. The mask is set and
// lifted on the GUI thread, where the governor runs.
class Canary
{
public:
    bool start()
    {
        if (!m_display.start(QSize(640, 480)))
            return false;
        qputenv("DISPLAY", m_display.displayName());
        m_desk = std::make_unique<WindowDesk>(m_display.displayName());
        if (!m_desk->isValid())
            return false;
        m_notes = m_desk->open("Notes — Tavrel", "Notes");
        m_vault = m_desk->open("Bitwarden – Vault");
        m_desk->activate(m_notes);
        m_home = std::make_unique<TestHome>();
        m_governor = makeGovernor(m_clock);
        m_governor->setCapture(&m_capture);
        QObject::connect(&m_capture, &DesktopDuplicator::privacyMaskChanged,
                         [this] { m_masked = m_capture.privacyMask(); });
        // The governor's tick, which lifts the mask once the vault is gone.
        QObject::connect(&m_tickTimer, &QTimer::timeout, [this] {
            m_clock->advance(Governor::kTickIntervalMs);
            m_governor->tick();
        });
        m_tickTimer.start(100);
        return !m_capture.privacyMask();
    }

    void run()
    {
        m_worstMs = 0;
        m_masks = 0;
        m_missed = 0;
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const auto shown = SteadyClock::now();
                m_desk->activate(m_vault);
                m_desk->sync();
                while (!m_masked && SteadyClock::now() - shown < std::chrono::seconds(10))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const qint64 ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - shown).count();
                if (m_masked)
                    ++m_masks;
                else
                    ++m_missed;
                m_worstMs = qMax<qint64>(m_worstMs, ms);
                m_desk->activate(m_notes);
                m_desk->sync();
                const auto hidden = SteadyClock::now();
                while (m_masked && SteadyClock::now() - hidden < std::chrono::seconds(10))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int i = 0; i < 50 && !m_stop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 worstMs() const { return m_worstMs; }
    int masks() const { return m_masks; }
    int missed() const { return m_missed; }
    Governor *governor() const { return m_governor.get(); }

private:
    PrivateXServer m_display;
    std::unique_ptr<WindowDesk> m_desk;
    xcb_window_t m_notes = XCB_NONE;
    xcb_window_t m_vault = XCB_NONE;
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
    DesktopDuplicator m_capture;
    std::unique_ptr<Governor> m_governor;
    QTimer m_tickTimer;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_masked{false};
    std::atomic<qint64> m_worstMs{0};
    std::atomic<int> m_masks{0};
    std::atomic<int> m_missed{0};
};

// The window's text items for what the inputs change, bound to the clients.
class Shown
{
public:
    bool start(LocalAi *ai, TwitchChannel *channel, YouTubeService *youtube, TwitchChat *chat, UpdateChecker *updater)
    {
        keepQmlModulesLinked();
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&m_engine);
        component.setData(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Tavrel.App\nimport Tavrel.Backend\n"
            "Column { id: shown; width: 340\n"
            "  required property UpdateChecker updater\n"
            // Opened once the column is in the window.
            "  UpdatePopup { id: updatePopup; parent: shown; updater: shown.updater }\n"
            "  Timer { running: true; interval: 0; onTriggered: updatePopup.open() }\n"
            "  required property LocalAi ai\n"
            "  required property TwitchChannel channel\n"
            "  required property YouTubeService youtube\n"
            "  required property TwitchChat chat\n"
            "  Label { width: parent.width; wrapMode: Text.Wrap; textFormat: Text.PlainText; text: ai.status }\n"
            "  Label { width: parent.width; wrapMode: Text.Wrap; textFormat: Text.PlainText; text: ai.answer }\n"
            "  Label { width: parent.width; elide: Text.ElideRight; textFormat: Text.PlainText;"
            " text: channel.channel.title === undefined ? '' : channel.channel.title }\n"
            // As the Twitch panel's stream page reads the channel and the stream.
            "  readonly property var info: channel.channel ? channel.channel : ({})\n"
            "  readonly property var stream: channel.stream ? channel.stream : ({})\n"
            "  Label { width: parent.width; elide: Text.ElideRight; textFormat: Text.PlainText;"
            " text: info.game_name ? String(info.game_name) : 'No category loaded' }\n"
            "  Label { width: parent.width; textFormat: Text.PlainText;"
            " text: Object.keys(stream).length > 0 ? 'LIVE' : 'Offline' }\n"
            "  Label { width: parent.width; wrapMode: Text.Wrap; textFormat: Text.PlainText; text: channel.status }\n"
            "  Label { width: parent.width; wrapMode: Text.Wrap; textFormat: Text.PlainText; text: youtube.status }\n"
            "  Label { width: parent.width; elide: Text.ElideRight; textFormat: Text.PlainText;"
            " text: youtube.health.streamStatus === undefined ? '' : youtube.health.streamStatus }\n"
            "  Repeater { model: youtube.broadcasts\n"
            "    Label { required property var modelData; width: 340; elide: Text.ElideRight;"
            " textFormat: Text.PlainText; text: modelData.title } }\n"
            "  ChatList { width: parent.width; height: 300; messages: chat.messages }\n"
            "}\n",
            QUrl(QStringLiteral("file:///outsidereplies.qml")));
        m_root.reset(qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{QStringLiteral("ai"), QVariant::fromValue(ai)},
                                                   {QStringLiteral("channel"), QVariant::fromValue(channel)},
                                                   {QStringLiteral("youtube"), QVariant::fromValue(youtube)},
                                                   {QStringLiteral("chat"), QVariant::fromValue(chat)},
                                                   {QStringLiteral("updater"), QVariant::fromValue(updater)}})));
        if (!m_root) {
            qWarning("bench_outsidereplies: %s", qPrintable(component.errorString()));
            return false;
        }
        m_window.resize(340, 900);
        m_root->setParentItem(m_window.contentItem());
        m_window.show();
        return true;
    }

private:
    QQmlEngine m_engine;
    QQuickWindow m_window;
    std::unique_ptr<QQuickItem> m_root;
};

// A port on which nothing listens.
quint16 refusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QJsonObject chatNotification(qint64 n)
{
    return {{"metadata", QJsonObject{{"message_id", QStringLiteral("e-%1").arg(n)},
                                     {"message_type", "notification"},
                                     {"subscription_type", "channel.chat.message"},
                                     {"message_timestamp", "2026-12-15T20:11:51.634Z"}}},
            {"payload",
             QJsonObject{
                 {"event", QJsonObject{{"message_id", QStringLiteral("m-%1").arg(n)},
                                       {"chatter_user_id", "271904466"},
                                       {"chatter_user_login", "pixelheron"},
                                       {"chatter_user_name", "PixelHeron"},
                                       {"color", "#1E90FF"},
                                       {"message", QJsonObject{{"text", QStringLiteral("flood line %1").arg(n)}}}}}}}};
}

class Bench
{
public:
    bool start()
    {
        QStandardPaths::setTestModeEnabled(true);
        m_folders = std::make_unique<signintest::PrivateFolders>();
        QString why;
        if (!m_folders->isValid() || !m_pki.create(&why))
            return false;
        m_pki.trustOnlyThisAuthority();
        if (!m_canary.start())
            return false;

        // The local AI: a stand-in for the ordinary servers, and the hostile ones added per input.
        if (!m_aiServer.listen())
            return false;
        m_aiServer.serveOpenAiModels({QStringLiteral("tinyllm")});
        m_ai = std::make_unique<LocalAi>();
        LocalAi::Limits limits = fastLimits();
        limits.chatTransferTimeoutMs = 60000;
        limits.chatDeadlineMs = 240000;
        m_ai->setLimits(limits);
        if (!m_ai->setBuiltInEndpoints(QStringLiteral("http://127.0.0.1:%1").arg(refusedPort()), m_aiServer.url()))
            return false;

        // Twitch over TLS, signed in, its channel read.
        m_twitch = std::make_unique<TwitchStandIn>();
        if (!twitchtest::listenOverTls(*m_twitch, m_pki))
            return false;
        m_twitchAuth = twitchtest::signIn(*m_twitch, TwitchChannel::channelScopes());
        if (!m_twitchAuth)
            return false;
        m_channel = std::make_unique<TwitchChannel>();
        m_channel->setAuth(m_twitchAuth.get());
        if (!QTest::qWaitFor([this] { return !m_channel->busy() && !m_channel->channel().isEmpty(); }, 10000))
            return false;
        m_chat = std::make_unique<TwitchChat>();

        // YouTube, signed in and prepared.
        m_youtube = std::make_unique<youtubetest::Rig>();
        if (!m_youtube->signIn() || !m_youtube->prepare())
            return false;

        // The update feed, over plain HTTP: its manifest is what matters.
        if (!m_feed.startPlain())
            return false;
        qputenv("TAVREL_UPDATE_URL", m_feed.url(QStringLiteral("/download/latest.json")).toUtf8());
        m_updater = std::make_unique<UpdateChecker>();

        return m_shown.start(m_ai.get(), m_channel.get(), m_youtube->service.get(), m_chat.get(), m_updater.get());
    }

    // Only these inputs run when names are given on the command line.
    void select(const QStringList &names) { m_selected = names; }
    bool selected(const char *name) const
    {
        return m_selected.isEmpty() || m_selected.contains(QString::fromLatin1(name));
    }

    // Runs one input with the probes on; prints its figure line.
    void measure(const char *name, const std::function<bool()> &input)
    {
        if (!selected(name))
            return;
        QTest::qWait(300);
        m_probe.start();
        m_memory.start();
        m_canary.run();
        const bool done = input();
        // A few more beats, so the probe sees the loop run again, and a canary after the input.
        QTest::qWait(1500);
        m_canary.stop();
        m_memory.stop();
        std::printf("FIGURE %s: %s, max stall %lld ms, canary worst %lld ms (%d masked, %d missed), memory +%.0f MB "
                    "(start %.0f MB, peak %.0f MB, after %.0f MB)\n",
                    name, done ? "handled" : "NOT HANDLED", static_cast<long long>(m_probe.maxGapMs()),
                    static_cast<long long>(m_canary.worstMs()), m_canary.masks(), m_canary.missed(),
                    m_memory.peakMB() - m_memory.startMB(), m_memory.startMB(), m_memory.peakMB(),
                    MemorySampler::residentMB());
        std::fflush(stdout);
    }

    void run()
    {
        measure("ai-endless", [this] {
            EndlessHttp::Reply endless;
            endless.start = R"({"choices":[{"message":{"role":"assistant","content":")";
            endless.limitBytes = qint64(4) << 30;
            endless.fixedBodies.insert("/v1/models", QJsonDocument(aiwire::openAiModels({"endless"})).toJson());
            EndlessHttp server(endless);
            m_ai->setPinnedModel(QStringLiteral("endless"));
            if (!server.listen() || !discoverWith({server.url()}, QStringLiteral("endless")))
                return false;
            m_ai->ask(QStringLiteral("How is the stream?"), false);
            const bool answered = QTest::qWaitFor([this] { return !m_ai->busy(); }, 120000);
            std::printf("ai-endless: %lld bytes sent, answer \"%s\"\n", static_cast<long long>(server.sentBytes()),
                        qPrintable(m_ai->answer().left(80)));
            m_ai->setPinnedModel({});
            discoverWith({}, QStringLiteral("tinyllm"));
            return answered && m_ai->answer().contains(u"larger than");
        });

        if (selected("ai-tool-arguments")) {
            // Built before the figure starts: the stand-in's own work is not the client's.
            const QString huge =
                QStringLiteral("{\"text\":\"") + QString(16 * 1000 * 1000, u'x') + QStringLiteral("\"}");
            QList<AiStandInReply> replies;
            for (int turn = 0; turn < 6; ++turn)
                replies << AiStandInReply::json(aiwire::chatReply(
                    {{"content", ""},
                     {"tool_calls", QJsonArray{aiwire::toolCall(QStringLiteral("c%1").arg(turn), "probe", huge)}}}));
            replies << AiStandInReply::json(aiwire::chatText("done"));
            m_aiServer.scriptChat(replies);
        }
        measure("ai-tool-arguments", [this] {
            bool finished = false;
            m_ai->runTools(
                QStringLiteral("go"), {}, [](const QString &, const QJsonObject &) { return QJsonValue("ok"); },
                [&finished](const QString &, bool, int) { finished = true; }, false, 6);
            const bool done = QTest::qWaitFor([&] { return finished; }, 180000);
            const QList<AiStandInRequest> turns = m_aiServer.requestsTo("/v1/chat/completions");
            qint64 largest = 0;
            for (const AiStandInRequest &turn : turns)
                largest = qMax<qint64>(largest, turn.body.size());
            std::printf("ai-tool-arguments: %lld requests, the largest %lld bytes\n",
                        static_cast<long long>(turns.size()), static_cast<long long>(largest));
            m_aiServer.clearRequests();
            return done;
        });

        // Built before the figures start: the stand-in's own work is not the client's.
        QByteArray toolCall15MiB;
        if (selected("ai-tool-arguments-15mib")) {
            const QString arguments =
                QStringLiteral("{\"text\":\"") + QString(15 * 1024 * 1024 - 12, u'x') + QStringLiteral("\"}");
            toolCall15MiB = QJsonDocument(aiwire::chatReply(
                                              {{"content", ""},
                                               {"tool_calls", QJsonArray{aiwire::toolCall("c0", "probe", arguments)}}}))
                                .toJson(QJsonDocument::Compact);
        }
        measure("ai-tool-arguments-15mib", [this, &toolCall15MiB] {
            EndlessHttp::Reply reply;
            reply.fixedBodies.insert("/v1/models", QJsonDocument(aiwire::openAiModels({"toolcaller"})).toJson());
            reply.fixedBodies.insert("/v1/chat/completions", toolCall15MiB);
            EndlessHttp server(reply);
            m_ai->setPinnedModel(QStringLiteral("toolcaller"));
            if (!server.listen() || !discoverWith({server.url()}, QStringLiteral("toolcaller")))
                return false;
            // As a directed instruction runs it (six turns): every reply calls
            // the tool again, every call is refused for its size, and the
            // seventh reply ends the conversation.
            bool finished = false, ok = false;
            QString text;
            m_ai->runTools(
                QStringLiteral("go"), {}, [](const QString &, const QJsonObject &) { return QJsonValue("ok"); },
                [&](const QString &doneText, bool doneOk, int) {
                    finished = true;
                    ok = doneOk;
                    text = doneText;
                },
                false, LocalAi::kDefaultMaxTurns);
            const bool done = QTest::qWaitFor([&] { return finished; }, 180000);
            std::printf("ai-tool-arguments-15mib: %d requests read, %lld bytes sent\n", server.requestsRead(),
                        static_cast<long long>(server.sentBytes()));
            m_ai->setPinnedModel({});
            discoverWith({}, QStringLiteral("tinyllm"));
            return done && ok;
        });
        toolCall15MiB.clear();

        QByteArray gzipBomb;
        if (selected("ai-gzip-bomb"))
            gzipBomb =
                gzipBody(R"({"choices":[{"message":{"role":"assistant","content":")", 'a', qint64(1) << 30, R"("}}]})");
        measure("ai-gzip-bomb", [this, &gzipBomb] {
            EndlessHttp::Reply reply;
            reply.fixedBodies.insert("/v1/models", QJsonDocument(aiwire::openAiModels({"gzipbomb"})).toJson());
            reply.fixedBodies.insert("/v1/chat/completions", gzipBomb);
            reply.fixedEncodings.insert("/v1/chat/completions", "gzip");
            EndlessHttp server(reply);
            m_ai->setPinnedModel(QStringLiteral("gzipbomb"));
            if (!server.listen() || !discoverWith({server.url()}, QStringLiteral("gzipbomb")))
                return false;
            QElapsedTimer clock;
            clock.start();
            m_ai->ask(QStringLiteral("How is the stream?"), false);
            const bool answered = QTest::qWaitFor([this] { return !m_ai->busy(); }, 120000);
            std::printf("ai-gzip-bomb: %lld bytes of gzip, answered after %lld ms: \"%s\"\n",
                        static_cast<long long>(gzipBomb.size()), static_cast<long long>(clock.elapsed()),
                        qPrintable(m_ai->answer().left(80)));
            m_ai->setPinnedModel({});
            discoverWith({}, QStringLiteral("tinyllm"));
            return answered && m_ai->answer().contains(u"larger than");
        });
        gzipBomb.clear();

        measure("ai-model-name", [this] {
            AiStandIn named;
            if (!named.listen())
                return false;
            named.serveOpenAiModels({QString(1000 * 1000, u'n')});
            m_ai->setEndpoints({named.url()});
            const bool passed = QTest::qWaitFor([this] { return m_ai->status().contains(u"tinyllm"); }, 20000);
            m_ai->setEndpoints({});
            return passed && !m_ai->activeModel().startsWith(u"nnnn");
        });

        AiStandIn many;
        if (selected("ai-million-models")) {
            QStringList ids;
            for (int i = 0; i < 1000 * 1000; ++i)
                ids << QStringLiteral("m%1").arg(i);
            many.serveOpenAiModels(ids);
        }
        measure("ai-million-models", [this, &many] {
            if (!many.listen())
                return false;
            m_ai->setEndpoints({many.url()});
            QSignalSpy pass(m_ai.get(), &LocalAi::modelsChanged);
            const bool passed = pass.wait(30000);
            std::printf("ai-million-models: status \"%s\"\n", qPrintable(m_ai->status()));
            m_ai->setEndpoints({});
            return passed;
        });

        if (selected("twitch-title"))
            m_twitch->http().scriptNext(
                "/helix/channels",
                HttpStandInReply::json({{"data", QJsonArray{QJsonObject{{"broadcaster_id", m_twitch->account().userId},
                                                                        {"title", QString(1000 * 1000, u'T')}}}}}));
        measure("twitch-title", [this] { return refreshChannel() && m_channel->status() == u"Channel refreshed"; });

        measure("twitch-endless", [this] {
            HttpStandInReply endless = HttpStandInReply::endless(R"({"data":[{"title":")", std::make_shared<qint64>(0));
            endless.endlessLimitBytes = qint64(4) << 30;
            m_twitch->http().scriptNext("/helix/channels", endless);
            return refreshChannel() && m_channel->status().contains(u"larger than");
        });

        if (selected("twitch-members"))
            m_twitch->http().scriptNext(
                "/helix/channels",
                HttpStandInReply::raw(memberBomb(R"({"data":[)", 400000, R"("title":"Members")", "]}"), 200,
                                      "application/json"));
        measure("twitch-members", [this] {
            const bool refreshed = refreshChannel();
            std::printf("twitch-members: \"%s\", %lld members kept\n", qPrintable(m_channel->status()),
                        static_cast<long long>(m_channel->channel().size()));
            return refreshed && m_channel->channel().size() < 100;
        });

        measure("youtube-title", [this] {
            m_youtube->google.live().insertBroadcast(
                QJsonObject{{"snippet", QJsonObject{{"title", QString(1000 * 1000, u'Y')}}},
                            {"status", QJsonObject{{"privacyStatus", "private"}}}},
                m_youtube->google.account().userId);
            m_youtube->service->refresh();
            return m_youtube->idle() && m_youtube->service->status().startsWith(u"Loaded");
        });

        measure("youtube-list", [this] {
            // 200 MB of broadcast list, sent as fast as it is taken.
            HttpStandInReply list = HttpStandInReply::endless(
                R"({"kind":"youtube#liveBroadcastListResponse","items":[{"id":"b","snippet":{"title":")",
                std::make_shared<qint64>(0));
            list.endlessLimitBytes = qint64(200) * 1000 * 1000;
            m_youtube->google.http().scriptNext("/youtube/v3/liveBroadcasts", list);
            m_youtube->service->refresh();
            return m_youtube->idle() && m_youtube->service->status().contains(u"larger than");
        });

        if (selected("youtube-status"))
            m_youtube->google.http().scriptNext(
                "/youtube/v3/liveStreams",
                HttpStandInReply::json(
                    {{"items", QJsonArray{QJsonObject{
                                   {"status", QJsonObject{{"streamStatus", QString(1000 * 1000, u's')}}}}}}}));
        measure("youtube-status", [this] {
            m_youtube->service->refreshHealth();
            return m_youtube->idle() && m_youtube->service->status().startsWith(u"YouTube ingest");
        });

        if (selected("youtube-members"))
            m_youtube->google.http().scriptNext("/youtube/v3/liveStreams",
                                                HttpStandInReply::raw(memberBomb(R"({"items":[{"status":)", 400000,
                                                                                 R"("streamStatus":"active")", "}]}"),
                                                                      200, "application/json"));
        measure("youtube-members", [this] {
            m_youtube->service->refreshHealth();
            const bool idle = m_youtube->idle();
            std::printf("youtube-members: \"%s\", %lld members kept\n", qPrintable(m_youtube->service->status()),
                        static_cast<long long>(m_youtube->service->health().size()));
            return idle && m_youtube->service->health().size() < 100;
        });

        measure("chat-flood", [this] {
            // 100 messages every 10 ms, as the socket would hand them over, for 10 s.
            qint64 next = 0;
            QTimer feed;
            QObject::connect(&feed, &QTimer::timeout, [&] {
                for (int i = 0; i < 100; ++i)
                    m_chat->handleEventSubMessageForTesting(
                        QString::fromUtf8(QJsonDocument(chatNotification(next++)).toJson(QJsonDocument::Compact)));
            });
            QElapsedTimer clock;
            clock.start();
            feed.start(10);
            (void)QTest::qWaitFor([&] { return clock.elapsed() >= 10000; }, 20000);
            feed.stop();
            std::printf("chat-flood: %lld messages in %lld ms, %d skipped\n", static_cast<long long>(next),
                        static_cast<long long>(clock.elapsed()), m_chat->skippedMessages());
            return next > 0;
        });

        measure("cover-art-endless", [] {
            EndlessHttp::Reply endless;
            endless.contentType = "image/png";
            endless.limitBytes = qint64(2) << 30;
            EndlessHttp server(endless);
            if (!server.listen())
                return false;
            // Off the GUI thread, as the now-playing poller reads it.
            std::atomic<bool> stop{false}, finished{false};
            QByteArray art;
            std::thread reader([&] {
                art = readCoverArt(server.url() + QStringLiteral("/cover.png"), stop);
                finished = true;
            });
            (void)QTest::qWaitFor([&] { return finished.load(); }, 60000);
            stop = true;
            reader.join();
            std::printf("cover-art-endless: %lld bytes sent\n", static_cast<long long>(server.sentBytes()));
            return art.isEmpty();
        });

        // The live stream's packets: two seconds (one GOP) of a 1280x720
        // moving picture at 10 Mbit/s, encoded before the figure starts and
        // then handed to the buffer at 30 a second, again and again, with
        // times that go on.
        std::vector<EncodedPacket> gop;
        if (selected("ai-director-replays")) {
            StreamEncoder encoder;
            encoder.setBitrateKbps(10000);
            QObject::connect(&encoder, &StreamEncoder::packetReady,
                             [&gop](const QByteArray &annexB, bool keyframe, qlonglong ptsMs) {
                                 gop.push_back({annexB, keyframe, ptsMs});
                             });
            encoder.startStreaming();
            mediatest::SyntheticScreen screen(1280, 720);
            for (int i = 0; i < 60; ++i)
                encoder.onFrame(screen.render(i), screen.bytesPerLine(), 1280, 720, mediatest::frameTimeMs(i));
            QCoreApplication::processEvents();
            encoder.stopStreaming();
        }
        QStringList clipFiles;
        measure("ai-director-replays", [this, &gop, &clipFiles] {
            if (gop.size() < 60)
                return false;
            ReplayBuffer buffer;
            qint64 ptsMs = 0;
            size_t next = 0;
            QTimer live;
            QObject::connect(&live, &QTimer::timeout, [&] {
                const EncodedPacket &p = gop[next++ % gop.size()];
                buffer.append(p.annexB, p.keyframe, ptsMs += 33);
            });
            live.start(33);
            // A full window first: the 30 s the director's clip holds.
            (void)QTest::qWaitFor([&] { return buffer.bufferedSeconds() >= 30; }, 120000);

            auto clock = std::make_shared<FakeClock>();
            auto governor = makeGovernor(clock);
            governor->setAi(m_ai.get());
            governor->setReplayBuffer(&buffer);
            governor->setMode(GovernanceMode::Supervised);
            governor->setAiDirector(true);
            QJsonArray saves;
            for (int i = 0; i < 16; ++i)
                saves.append(QJsonObject{{"type", "SaveReplay"}, {"reason", "highlight"}});
            const QString plan = QString::fromUtf8(
                QJsonDocument(QJsonObject{{"scene", "game"}, {"actions", saves}, {"explanation", "save it"}})
                    .toJson(QJsonDocument::Compact));
            qint64 clips = 0, bytes = 0;
            QObject::connect(&buffer, &ReplayBuffer::replaySaved, [&](const QString &path) {
                ++clips;
                bytes += QFileInfo(path).size();
                clipFiles << path; // removed after the figure: the benchmark's own work
            });
            bool answered = true;
            for (int pass = 0; pass < 6; ++pass) {
                m_aiServer.scriptChat({AiStandInReply::json(aiwire::chatText(plan))});
                governor->directorPass();
                answered = answered && QTest::qWaitFor([&] { return !governor->directing(); }, 60000);
                QTest::qWait(10000); // the clips are written meanwhile
            }
            live.stop();
            std::printf("ai-director-replays: 6 passes of 16 SaveReplay: %lld clips, %.1f MB written, "
                        "%.0f s streamed meanwhile; last status \"%s\"\n",
                        static_cast<long long>(clips), bytes / 1048576.0, ptsMs / 1000.0, qPrintable(buffer.status()));
            return answered && clips >= 1;
        });
        for (const QString &path : std::as_const(clipFiles))
            QFile::remove(path);

        if (selected("update-version"))
            m_feed.setRoute("/download/latest.json",
                            {manifest(QStringLiteral("1.") + QString(1000 * 1000, u'9'), QStringLiteral("Notes"))});
        measure("update-version", [this] {
            return checkUpdates(UpdateChecker::Stage::Error, "update-version") &&
                   m_updater->status().endsWith(u"bad version");
        });

        if (selected("update-notes"))
            m_feed.setRoute("/download/latest.json", {manifest(QStringLiteral("9.0"), QString(1040 * 1000, u'n'))});
        measure("update-notes", [this] { return checkUpdates(UpdateChecker::Stage::Available, "update-notes"); });

        if (selected("update-trickle")) {
            FeedServer::Route trickle{manifest(QStringLiteral("9.1"), QStringLiteral("Slow"))};
            trickle.trickleEveryMs = 5000;
            m_feed.setRoute("/download/latest.json", trickle);
        }
        measure("update-trickle", [this] { return checkUpdates(UpdateChecker::Stage::Error, "update-trickle"); });
    }

private:
    // An update manifest, built before the figure starts, with `version` and `notes`.
    static QByteArray manifest(const QString &version, const QString &notes)
    {
        return QJsonDocument(QJsonObject{{"version", version},
                                         {"url", "https://127.0.0.1/download/TavrelStream.zip"},
                                         {"sha256", QString(64, u'a')},
                                         {"notes", notes}})
            .toJson(QJsonDocument::Compact);
    }
    // One check of the feed: whether it ended in `stage`, and how long it took.
    bool checkUpdates(UpdateChecker::Stage stage, const char *name)
    {
        QElapsedTimer clock;
        clock.start();
        m_updater->check();
        const bool ended =
            QTest::qWaitFor([this] { return m_updater->stage() != UpdateChecker::Stage::Checking; }, 120000);
        std::printf("%s: after %lld ms \"%s\", version of %lld characters, notes of %lld\n", name,
                    static_cast<long long>(clock.elapsed()), qPrintable(m_updater->status().left(100)),
                    static_cast<long long>(m_updater->latestVersion().size()),
                    static_cast<long long>(m_updater->notes().size()));
        return ended && m_updater->stage() == stage;
    }

    bool discoverWith(const QStringList &endpoints, const QString &model)
    {
        m_ai->setEndpoints(endpoints);
        if (endpoints.isEmpty())
            m_ai->discover();
        return QTest::qWaitFor([&] { return !m_ai->busy() && m_ai->activeModel() == model; }, 20000);
    }
    bool refreshChannel()
    {
        QSignalSpy done(m_channel.get(), &TwitchChannel::actionFinished);
        m_channel->refresh();
        return QTest::qWaitFor([&] { return done.size() >= 3 && !m_channel->busy(); }, 120000);
    }

    QStringList m_selected;
    FeedServer m_feed;
    std::unique_ptr<UpdateChecker> m_updater;
    std::unique_ptr<signintest::PrivateFolders> m_folders;
    TestPki m_pki;
    Canary m_canary;
    EventLoopStallProbe m_probe;
    MemorySampler m_memory;
    AiStandIn m_aiServer;
    std::unique_ptr<LocalAi> m_ai;
    std::unique_ptr<TwitchStandIn> m_twitch;
    std::unique_ptr<TwitchAuth> m_twitchAuth;
    std::unique_ptr<TwitchChannel> m_channel;
    std::unique_ptr<TwitchChat> m_chat;
    std::unique_ptr<youtubetest::Rig> m_youtube;
    Shown m_shown;
};

} // namespace

int main(int argc, char **argv)
{
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    auto *bench = new Bench;
    bench->select(app.arguments().mid(1));
    if (!bench->start()) {
        std::printf("bench_outsidereplies: the stand-ins, the X server or the window did not start\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    bench->run();
    // The rig holds an X server, threads and sockets: end without tearing
    // them down from destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
