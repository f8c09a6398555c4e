// Twitch chat: the CPU one chat notification costs once the list is full and
// ten secrets are registered (parse, duplicate check, redaction, list
// update), and the resident memory across 100 000 distinct notifications
// (the list and both id sets are bounded); plus the AI's view of a full list.
#include "core/secrets.h"
#include "host/processstats.h"
#include "platforms/twitchchat.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {

// The statics are built once, on the first call, and shared by every benchmark in the process;
// argc stays alive as long as the QCoreApplication that is given it.
QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_twitchchat";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// The flag keeps later benchmarks in the same process from registering these ten secrets again.
void registerTenSecrets()
{
    static bool done = false;
    if (done)
        return;
    for (int i = 0; i < 10; ++i)
        registerSecret(QStringLiteral("bench-chat-secret-%1-abcdefghijklmnop").arg(i));
    done = true;
}

// A "channel.chat.message" notification as Twitch sends it.
QString notification(qint64 n)
{
    // The counter is zero-padded to 12 digits, so 42 becomes "000000000042". It ends both message
    // ids, so each n gives a pair of ids no other n gives.
    const QString id = QStringLiteral("%1").arg(n, 12, 10, QLatin1Char('0'));
    const QJsonObject event{
        {"broadcaster_user_id", "604718253"},
        {"broadcaster_user_login", "tavrelcaster"},
        {"broadcaster_user_name", "TavrelCaster"},
        {"chatter_user_id", "271904466"},
        {"chatter_user_login", "pixelheron"},
        {"chatter_user_name", "PixelHeron"},
        {"message_id", "6f0c2d1e-8a4b-4c3d-9e71-" + id},
        {"message", QJsonObject{{"text", "that build finally went green, nice work everyone! PogChamp"},
                                {"fragments", QJsonArray{QJsonObject{{"type", "text"}, {"text", "that build"}}}}}},
        {"color", "#1E90FF"},
        {"badges", QJsonArray{QJsonObject{{"set_id", "subscriber"}, {"id", "12"}, {"info", "16"}}}},
        {"message_type", "text"}};
    const QJsonObject message{{"metadata", QJsonObject{{"message_id", "3d9b6e20-51c4-4f8a-a7d2-" + id},
                                                       {"message_type", "notification"},
                                                       {"message_timestamp", "2026-11-02T19:21:08.417395102Z"},
                                                       {"subscription_type", "channel.chat.message"},
                                                       {"subscription_version", "1"}}},
                              {"payload", QJsonObject{{"event", event}}}};
    // The text is compact JSON, the form the chat handler is fed here.
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

} // namespace

static void BM_NotificationWithFullList(benchmark::State &state)
{
    app();
    registerTenSecrets();
    TwitchChat chat;
    qint64 n = 0;
    // The list is filled to kMaxMessages before timing, so each timed notification lands on a full
    // list.
    for (; n < TwitchChat::kMaxMessages; ++n)
        chat.handleEventSubMessageForTesting(notification(n));
    QStringList texts;
    // The 4096 texts are built before timing, so JSON building stays out of the measured loop.
    // Their numbers start at n, so none of them repeats an id from the fill.
    for (int i = 0; i < 4096; ++i)
        texts << notification(n + i);
    int next = 0;
    for (auto _ : state) {
        chat.handleEventSubMessageForTesting(texts[next]);
        next = (next + 1) % texts.size(); // repeats are dropped only after the id sets were emptied
    }
    // This reports the list size after the timed loop, which shows whether the list stayed
    // bounded.
    state.counters["listed"] = double(chat.messages().size());
}
BENCHMARK(BM_NotificationWithFullList)->Unit(benchmark::kMicrosecond);

static void BM_ResidentAcross100kNotifications(benchmark::State &state)
{
    app();
    registerTenSecrets();
    for (auto _ : state) {
        TwitchChat chat;
        double warmMB = 0;
        // Each iteration builds a fresh chat and feeds it 100 000 notifications with distinct ids.
        for (qint64 n = 0; n < 100000; ++n) {
            chat.handleEventSubMessageForTesting(notification(n));
            // At n == 2000, 2001 notifications have been handled. growthMB is what the next 97 999
            // add on top of that. A missing working-set reading counts as 0.
            if (n == 2000)
                warmMB = readProcessStats().workingSetMB.value_or(0);
        }
        const double finalMB = readProcessStats().workingSetMB.value_or(0);
        state.counters["rssAfter2kMB"] = warmMB;
        state.counters["rssAfter100kMB"] = finalMB;
        state.counters["growthMB"] = finalMB - warmMB;
        state.counters["listed"] = double(chat.messages().size());
    }
}
// A single iteration is enough, since each one runs the whole 100 000 notifications on its own
// chat.
BENCHMARK(BM_ResidentAcross100kNotifications)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_ChatContextOfFullList(benchmark::State &state)
{
    app();
    registerTenSecrets();
    TwitchChat chat;
    // The list is full before timing, so chatContextForAi(50) is measured against the most
    // messages the chat keeps.
    for (qint64 n = 0; n < TwitchChat::kMaxMessages; ++n)
        chat.handleEventSubMessageForTesting(notification(n));
    for (auto _ : state)
        benchmark::DoNotOptimize(chat.chatContextForAi(50));
}
BENCHMARK(BM_ChatContextOfFullList)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
