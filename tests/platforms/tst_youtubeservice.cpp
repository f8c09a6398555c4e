// The YouTube broadcast service against the Google stand-in, with the real
// sign-in, publisher and governor: failed replies and what they pause, stale
// replies, the listing, selection and preparation with the ingest hand-off,
// the chat reader's bounds, the validation of the operator's requests, the
// governed actions and their transitions, and secrets kept out of every
// status, log line and audit line.

#include "app/logfile.h"
#include "core/replyjson.h"
#include "core/secrets.h"
#include "tests/gzipbody.h"
#include "tests/memberbomb.h"
#include "tests/platforms/youtubetestkit.h"

#include <QSignalSpy>

using namespace youtubetest;
using signintest::PrivateFolders;
// Declares HttpStandInReply to the meta-type system, so the replyTable data column can hold it and
// QFETCH can read it back per row.
Q_DECLARE_METATYPE(HttpStandInReply)

class TestYouTubeService : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test fixtures: initTestCase runs once before every test function, cleanup after each one,
    // and cleanupTestCase once after all of them.
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    // Qt Test runs replyTable once for each row that replyTable_data adds, and the same holds for
    // the other _data pairs below.
    void replyTable_data();
    void replyTable();
    void staleReplies_data();
    void staleReplies();
    // Shows that selecting or clearing while a listing reply is held sends nothing and lets the
    // held answer land afterwards.
    void selectionAndClearWaitForPendingReplies();

    // Listing, selection and preparation, each on a fresh Rig that signs in first.
    void listing();
    void longTextsAreCut();
    void selection_data();
    void selection();
    void preparationBodiesAndHandOff();
    void refusedIngestAddress();
    void preparingWhileSelectedSendsNothing();
    void operatorRefusalsWhilePublishing();
    void signOutEndsEverything();
    void signedInTabSaysOneThing();

    // Chat polling: paging, the 200-message list, the bounded set of seen ids and replies from a
    // session that is gone.
    void chatPages();
    void chatIdSetIsBounded();
    void chatWithoutLiveChat();
    void chatPageAfterReconnectIsIgnored();
    void healthWaitsForPendingChat();

    // Operator and governor actions: argument checks, audit lines, stale approvals and broadcast
    // transitions.
    void validation_data();
    void validation();
    void governedRequests();
    void approvedUpdateAfterAnotherSelection();
    void transitions();
    void completeEndsFeedChatAndHealth();
    void secretsStayHidden();

private:
    // Adds the rig's secrets to m_allSecrets and fails the running test if the server recorded
    // violations. A failing QVERIFY2 here returns only from this helper, so each test calls it as
    // its last step.
    void checkClean(Rig &rig);
    // Grows across every test function and is checked once in cleanupTestCase. A test that fails
    // before reaching checkClean adds nothing.
    QStringList m_allSecrets;
    // Created in initTestCase and kept for the object's lifetime, so the private data folder stays
    // in place while the log file is open in it.
    std::unique_ptr<PrivateFolders> m_folders;
};

namespace {

// Request paths on the test server, used to script, hold, delay and count requests.
const QByteArray kStreams = "/youtube/v3/liveStreams";
const QByteArray kBroadcasts = "/youtube/v3/liveBroadcasts";
const QByteArray kChat = "/youtube/v3/liveChat/messages";
// Status text after a quota or rate-limit failure, which also stops the health and chat timers.
// The table rows prefix it with "... failed (code): ".
const QString kQuota = QStringLiteral("YouTube quota/rate limit reached; automatic requests paused");
// Status after a successful preparation, and after selecting an own broadcast that has a bound
// stream.
const QString kPrepared = QStringLiteral("Stream prepared. Start sending when ready; public go-live is separate.");
// What executeApproved reports when the payload names a broadcast other than the selected one. A
// bare service has no selection, so validation uses this text to show that a request got past the
// argument checks.
const QString kChanged = QStringLiteral("Broadcast changed since this action was requested; review and retry");

// One chat item with the fields the service turns into a message: id, displayed text, publish time
// and author name.
QJsonObject chatMessage(const QString &id, const QString &text = QStringLiteral("hi"))
{
    return {{"kind", "youtube#liveChatMessage"},
            {"id", id},
            {"snippet", QJsonObject{{"displayMessage", text}, {"publishedAt", "2026-12-15T01:00:00Z"}}},
            {"authorDetails", QJsonObject{{"displayName", "viewer"}}}};
}

// A scripted chat page of the given message ids.
HttpStandInReply chatPage(const QStringList &ids, const QString &text = QStringLiteral("hi"))
{
    // Builds one item per id, in the given order, all with the same text.
    QList<QJsonObject> items;
    for (const QString &id : ids)
        items.append(chatMessage(id, text));
    // Every scripted page carries the model's first page token and a polling interval of 5000 ms,
    // whatever the ids.
    return HttpStandInReply::json(
        googlewire::list(QStringLiteral("youtube#liveChatMessageListResponse"), items,
                         {{"nextPageToken", YouTubeLiveModel::pageToken(0)}, {"pollingIntervalMillis", 5000}}));
}

// Ids from prefix+from to prefix+(from+count-1). For example, ("m", 0, 250) gives m0 to m249, and
// ("a", 990, 10) gives a990 to a999.
QStringList numberedIds(const QString &prefix, int from, int count)
{
    QStringList ids;
    for (int i = from; i < from + count; ++i)
        ids << prefix + QString::number(i);
    return ids;
}

// The ids of the service's current messages, oldest first. A message without an "id" key adds an
// empty string.
QStringList messageIds(const YouTubeService &service)
{
    QStringList ids;
    for (const QVariant &message : service.messages())
        ids << message.toMap().value(QStringLiteral("id")).toString();
    return ids;
}

// Polls the chat at once: a new chat session reads the first page again.
void pollNow(YouTubeService &service)
{
    // A new chat session polls at once, so reconnecting reads a page without waiting for the chat
    // timer. Disconnecting first is needed because connectChat starts a fresh session.
    service.disconnectChat();
    service.connectChat();
}

// Counts newline characters, so a last line without one is not counted. Gives 0 when the file
// cannot be opened. Tests take it as a marker before a step.
int auditLineCount(const Governor &governor)
{
    QFile file(governor.auditPath());
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// Action events written after the first lineCount lines of the audit file, in file order.
QList<QJsonObject> auditActionsSince(const Governor &governor, int lineCount)
{
    QFile file(governor.auditPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Splitting on newline leaves an empty last element. For example, "a\nb\nc\n" gives four
    // parts, and mid(2) keeps "c" and "". The empty part parses to an empty object and is dropped
    // by the event check below.
    const QList<QByteArray> lines = file.readAll().split('\n').mid(lineCount);
    QList<QJsonObject> actions;
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // Lines that are not JSON, or whose event is not "action", give an empty or different
        // event and are skipped.
        if (object.value(u"event").toString() == u"action")
            actions << object;
    }
    return actions;
}

} // namespace

// The private folders come first because the log file is opened inside their data folder.
void TestYouTubeService::initTestCase()
{
    m_folders = std::make_unique<PrivateFolders>();
    QVERIFY(m_folders->isValid());
    // The application's own log file, and a watch over every message.
    QVERIFY(QDir().mkpath(PrivateFolders::dataFolder()));
    QVERIFY(openLogFileIn(PrivateFolders::dataFolder()));
    // Installed once for the whole run. leak() reads what it collected here, at the end of the run
    // and in secretsStayHidden.
    signintest::MessageWatch::install();
}

// Several tests point the publisher at an endpoint through this variable. Unsetting it after each
// test function stops a later test from inheriting it.
void TestYouTubeService::cleanup()
{
    qunsetenv("TAVREL_TEST_YOUTUBE_INGEST");
}

void TestYouTubeService::cleanupTestCase()
{
    // leak gives the text of a watched message that holds any collected secret, or an empty string
    // if none does. The failure report passes it through redactSecrets so the report does not
    // print the secret either.
    const QString leak = signintest::MessageWatch::leak(m_allSecrets);
    QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("a message holds a secret: ") + redactSecrets(leak)));
}

void TestYouTubeService::checkClean(Rig &rig)
{
    // Besides the server's own secrets, the stream name issued last is recorded, because the
    // service must never show it.
    m_allSecrets << rig.google.secrets() << rig.google.live().lastStreamName();
    // Joins all violations into one failure message, one per line.
    QVERIFY2(rig.google.violations().isEmpty(), qPrintable(rig.google.violations().join(u'\n')));
}

// ---- Replies ----------------------------------------------------------------

void TestYouTubeService::replyTable_data()
{
    // Per row: the path to script and its reply, the actionFinished label to look up, the expected
    // status, whether that label succeeded, whether each timer still runs, the token refreshes it
    // causes and how many times to script the reply.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<HttpStandInReply>("reply");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("status"); // a trailing "*" compares the beginning only
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("healthRuns");
    QTest::addColumn<bool>("chatRuns");
    QTest::addColumn<int>("refreshes");
    QTest::addColumn<int>("attempts"); // the network layer itself sends a GET again once after a dropped connection
    using googlewire::apiFailure;
    // The label actionFinished carries for the stream half of a health refresh. The broadcast half
    // carries "Broadcast health".
    const QString health = QStringLiteral("Stream health");
    // A 2xx reply with no body counts as success. The stream status is then empty, so the status
    // is the bare "YouTube ingest: " prefix.
    QTest::addRow("2xx with an empty body")
        << kStreams << HttpStandInReply::raw({}, 204) << health << "YouTube ingest: " << true << true << true << 0 << 1;
    // Valid JSON that is not an object is a failure even with status 200, and both timers keep
    // running.
    QTest::addRow("200 whose body is no object")
        << kStreams << HttpStandInReply::raw("[1,2]", 200, "application/json") << health
        << "Stream health failed (200): *" << false << true << true << 0 << 1;
    // A 401 causes exactly one refresh_token grant. The status tells the operator to retry, and
    // polling continues.
    QTest::addRow("401: one refresh") << kStreams << googlewire::unauthenticated() << health
                                      << "Stream health failed (401): Google session expired; refreshing. Retry "
                                         "after reconnect."
                                      << false << true << true << 1 << 1;
    // A 429 stops both the health timer and the chat timer, as the two false columns show.
    QTest::addRow("429 pauses") << kStreams
                                << apiFailure(429, QStringLiteral("rateLimited"), QStringLiteral("Too many")) << health
                                << "Stream health failed (429): " + kQuota << false << false << false << 0 << 1;
    // The reason holds "quota" in other letter case and still pauses, so the match on the reason
    // ignores case.
    QTest::addRow("quota in another case pauses")
        << kStreams << apiFailure(403, QStringLiteral("dailyLimitQUOTAExceeded"), QStringLiteral("Daily limit"))
        << health << "Stream health failed (403): " + kQuota << false << false << false << 0 << 1;
    // Google's usual quota reason under 403 pauses polling just like a 429.
    QTest::addRow("quotaExceeded pauses")
        << kStreams << googlewire::quotaExceeded() << health << "Stream health failed (403): " + kQuota << false
        << false << false << 0 << 1;
    // A rate-limit reason under 403 pauses as well.
    QTest::addRow("rateLimitExceeded pauses")
        << kStreams << apiFailure(403, QStringLiteral("rateLimitExceeded"), QStringLiteral("Rate limit")) << health
        << "Stream health failed (403): " + kQuota << false << false << false << 0 << 1;
    // A 403 whose reason is neither quota nor rate limit is only reported, with Google's message.
    // Both timers keep running.
    QTest::addRow("403 forbidden does not pause")
        << kStreams << googlewire::forbidden() << health
        << "Stream health failed (403): Request had insufficient authentication scopes." << false << true << true << 0
        << 1;
    // A 300-character message appears cut to exactly 250 characters, with no ellipsis appended,
    // unlike the listed texts in longTextsAreCut.
    QTest::addRow("long message cut to 250")
        << kStreams << apiFailure(500, QStringLiteral("backendError"), QString(300, u'm')) << health
        << "Stream health failed (500): " + QString(250, u'm') << false << true << true << 0 << 1;
    // A body that is not Google's JSON error still yields the code. Only the prefix is compared,
    // because the rest of the text is not fixed.
    QTest::addRow("server error without Google's body")
        << kStreams << HttpStandInReply::raw("<html>oops</html>", 502, "text/html") << health
        << "Stream health failed (502): *" << false << true << true << 0 << 1;
    // The redirect is not followed: the 302 itself is reported as the failure.
    QTest::addRow("redirect is an answer")
        << kStreams << HttpStandInReply::redirect("http://127.0.0.1:9/elsewhere") << health
        << "Stream health failed (302): *" << false << true << true << 0 << 1;
    // A dropped connection reports code 0. The request is scripted twice because the network layer
    // sends the GET again once, and the second drop is what gets reported.
    QTest::addRow("dropped connection") << kStreams << HttpStandInReply::of(HttpStandInReply::Mode::Drop) << health
                                        << "Stream health failed (0): *" << false << true << true << 0 << 2;
    // A failed chat page stops the chat (chatRuns false) while health polling goes on. Only one
    // actionFinished comes, labelled "Chat".
    QTest::addRow("failed chat page stops the chat")
        << kChat
        << apiFailure(404, QStringLiteral("liveChatNotFound"), QStringLiteral("Chat not found"),
                      QStringLiteral("youtube.liveChat"))
        << "Chat"
        << "Chat failed (404): Chat not found" << false << true << false << 0 << 1;
    // 4194304 is 4 << 20. Three rows below, each oversized in a different way, expect this same
    // status.
    const QString tooLarge =
        QStringLiteral("Stream health failed (200): YouTube sent a reply larger than 4194304 bytes");
    // A well-formed body of about 5 << 20 = 5242880 bytes of 's', so it fails on size alone and
    // not on syntax.
    const QByteArray oversized = R"({"items":[{"status":{"streamStatus":")" + QByteArray(5 << 20, 's') + R"("}}]})";
    QTest::addRow("larger than the cap") << kStreams << HttpStandInReply::raw(oversized, 200, "application/json")
                                         << health << tooLarge << false << true << true << 0 << 1;
    // The body never ends. The shared counter records how many bytes the server sent, and
    // replyTable bounds that number once the client has given up.
    QTest::addRow("endless body, sent fast")
        << kStreams
        << HttpStandInReply::endless(R"({"items":[{"status":{"streamStatus":")", std::make_shared<qint64>(0)) << health
        << tooLarge << false << true << true << 0 << 1;
    // A small compressed body that inflates to more than 64 << 20 = 67108864 bytes. It gets the
    // same too-large status, so the cap applies to the inflated bytes, not to what arrived on the
    // wire.
    HttpStandInReply gzipBomb =
        HttpStandInReply::raw(gzipBody(R"({"items":[{"status":{"streamStatus":")", 's', qint64(64) << 20, R"("}}]})"),
                              200, "application/json");
    // The header is what makes the client inflate the body. Without it the compressed bytes would
    // be read as they are.
    gzipBomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    QTest::addRow("gzip reply that inflates past the cap")
        << kStreams << gzipBomb << health << tooLarge << false << true << true << 0 << 1;
    // One JSON object with 400000 members.
    const QByteArray members = memberBomb(R"({"items":[{"status":)", 400000, R"("streamStatus":"active")", "}]}");
    // The body stays under the byte cap, so the only thing this row can trip is the limit of 1000
    // members per object.
    QVERIFY(members.size() < replyjson::kMaxReplyBytes);
    QTest::addRow("one object of 400,000 members, under the cap")
        << kStreams << HttpStandInReply::raw(members, 200, "application/json") << health
        << "Stream health failed (200): YouTube sent a reply with an object of more than 1000 members" << false << true
        << true << 0 << 1;
}

// Each row starts from a prepared broadcast with chat connected, so both timers run before the
// scripted reply arrives.
void TestYouTubeService::replyTable()
{
    QFETCH(QByteArray, path);
    QFETCH(HttpStandInReply, reply);
    QFETCH(QString, label);
    QFETCH(QString, status);
    QFETCH(bool, success);
    QFETCH(bool, healthRuns);
    QFETCH(bool, chatRuns);
    QFETCH(int, refreshes);
    QFETCH(int, attempts);
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    QVERIFY(rig.service->prepared());
    rig.service->connectChat();
    QVERIFY(rig.idle());
    QVERIFY(rig.service->chatConnected());
    // The baseline excludes the grants already made by sign-in and preparation.
    const int refreshesBefore = rig.google.grantCount(QStringLiteral("refresh_token"));

    // The spy is made before the trigger, so it catches every signal the scripted reply causes.
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    // One script per attempt. In the dropped-connection row, the network layer's resend takes the
    // second script.
    for (int i = 0; i < attempts; ++i)
        rig.google.http().scriptNext(path, reply);
    // A chat row is polled by reconnecting. Every other row triggers a health refresh, which asks
    // for the stream and the broadcast.
    if (label == u"Chat")
        pollNow(*rig.service);
    else
        rig.service->refreshHealth();
    // Waits for the first signal, then idle() waits for whatever else is still pending.
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), kWaitMs);
    QVERIFY(rig.idle());
    // A health refresh asks for the stream and the broadcast at once.
    QMap<QString, bool> results;
    // Keyed by label, so a second signal with the same label overwrites the first.
    for (const QList<QVariant> &signal : std::as_const(finished))
        results.insert(signal.value(0).toString(), signal.value(1).toBool());
    // Two signals for a health refresh (stream and broadcast), one for a chat poll.
    QCOMPARE(finished.size(), label == u"Chat" ? 1 : 2);
    // The default is the opposite of the expected result, so a row whose label never appeared
    // fails here.
    QCOMPARE(results.value(label, !success), success);
    if (label != u"Chat")
        QCOMPARE(results.value(QStringLiteral("Broadcast health")), true);
    // chopped(1) drops the trailing "*" and leaves the prefix to compare.
    if (status.endsWith(u'*'))
        QVERIFY2(rig.service->status().startsWith(status.chopped(1)), qPrintable(rig.service->status()));
    else
        QCOMPARE(rig.service->status(), status);
    // These checks show that only a quota or rate-limit failure stops health polling, and that
    // chat also stops on its own failure.
    QCOMPARE(rig.healthTimer()->isActive(), healthRuns);
    QCOMPARE(rig.service->chatConnected(), chatRuns);
    QCOMPARE(rig.chatTimer()->isActive(), chatRuns);
    // The refresh grant happens asynchronously, so the count is awaited before the fixed wait
    // below.
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.grantCount(QStringLiteral("refresh_token")) - refreshesBefore, refreshes,
                              kWaitMs);
    QTest::qWait(200); // no further refresh: absence can only be shown by waiting
    QCOMPARE(rig.google.grantCount(QStringLiteral("refresh_token")) - refreshesBefore, refreshes);
    // When a refresh was made, the test waits until it completes and leaves auth signed in and not
    // busy before going on.
    if (refreshes > 0)
        QTRY_VERIFY_WITH_TIMEOUT(rig.auth->signedIn() && !rig.auth->busy(), kWaitMs);
    // A failure is reported, never retried by itself.
    // (the stream was created, loaded and asked for once; the chat read twice)
    QCOMPARE(rig.google.http().countTo(path), (path == kChat ? 1 : 2) + attempts);
    // Set only for the endless row. Every other reply leaves it null.
    if (reply.endlessSent) {
        // The cap and what the loopback's socket buffers held when the client closed.
        const qint64 slackBytes = 16 << 20;
        QVERIFY2(*reply.endlessSent < replyjson::kMaxReplyBytes + slackBytes,
                 qPrintable(QStringLiteral("%1 bytes sent").arg(*reply.endlessSent)));
    }
    checkClean(rig);
}

// Texts of any length arrive cut to what their line shows.
void TestYouTubeService::longTextsAreCut()
{
    Rig rig;
    QVERIFY(rig.signIn());
    // A million characters each, far beyond what the listing keeps.
    const QString title(1000 * 1000, u'T');
    const QString description(1000 * 1000, u'd');
    // Inserted straight into the live model, so the listing below is the only way the service sees
    // these texts.
    rig.google.live().insertBroadcast(
        QJsonObject{{"snippet", QJsonObject{{"title", title}, {"description", description}}},
                    {"status", QJsonObject{{"privacyStatus", "private"}}}},
        rig.google.account().userId);
    rig.service->refresh();
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("Loaded 1 broadcasts (latest page)"));
    const QVariantMap listed = rig.service->broadcasts().first().toMap();
    // 499 characters plus U+2026 make the listed title exactly 500 characters long.
    QCOMPARE(listed.value("title").toString(), title.left(499) + QChar(0x2026));
    // The longest description YouTube takes.
    QCOMPARE(listed.value("description").toString(), description.left(4999) + QChar(0x2026));

    // The health check below needs a bound stream, so the broadcast is prepared first.
    QVERIFY(rig.prepare());
    const QString streamStatus(1000 * 1000, u's');
    // Only the next stream reply is replaced, with one item whose status is a million characters
    // long.
    rig.google.http().scriptNext(
        kStreams, HttpStandInReply::json(
                      {{"items", QJsonArray{QJsonObject{{"status", QJsonObject{{"streamStatus", streamStatus}}}}}}}));
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    // The health value is cut the same way as the title: 499 characters plus the ellipsis.
    QCOMPARE(rig.service->health().value("streamStatus").toString(), streamStatus.left(499) + QChar(0x2026));
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube ingest: ") + streamStatus.left(499) + QChar(0x2026));
    checkClean(rig);
}

void TestYouTubeService::staleReplies_data()
{
    QTest::addColumn<QString>("held"); // the request whose answer is held
    QTest::addColumn<QString>("then"); // what happens before it is released
    // Each row holds one reply, then makes it stale either by signing out or by replacing the
    // selection through an approved preparation.
    QTest::addRow("listing, then sign-out") << "listing"
                                            << "sign out";
    QTest::addRow("health, then sign-out") << "health"
                                           << "sign out";
    QTest::addRow("listing, then an approved preparation") << "listing"
                                                           << "prepare";
    QTest::addRow("chat page, then sign-out") << "chat"
                                              << "sign out";
}

void TestYouTubeService::staleReplies()
{
    QFETCH(QString, held);
    QFETCH(QString, then);
    Rig rig;
    QVERIFY(rig.signIn());
    // Health and chat need a prepared broadcast. The chat message gives a held page something that
    // would change the list if it were used.
    if (held != u"listing") {
        QVERIFY(rig.prepare());
        rig.google.live().addChatMessage(rig.liveChatId(), QStringLiteral("ann"), QStringLiteral("first!"));
    }
    // A new broadcast, so a held listing would bring a different list if its answer were applied.
    rig.google.live().insertBroadcast(QJsonObject{{"snippet", QJsonObject{{"title", "Held back"}}}},
                                      rig.google.account().userId);

    // The hold is set before the trigger, so the first request to that path is the one kept back.
    if (held == u"listing") {
        rig.google.http().holdNext(kBroadcasts);
        rig.service->refresh();
    } else if (held == u"health") {
        rig.google.http().holdNext(kStreams);
        rig.service->refreshHealth();
    } else {
        rig.google.http().holdNext(kChat);
        rig.service->connectChat();
    }
    // Waits until the server is really holding the request, so the step below comes after it was
    // sent.
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.http().heldCount(), 1, kWaitMs);

    if (then == u"sign out") {
        rig.auth->signOut();
    } else {
        // A preparation the governor approved later; it carries no selection guard.
        rig.service->executeApproved(payload(QStringLiteral("prepare"), prepareArgs(), {}));
        // The new preparation must finish before the snapshot, or its own replies would change the
        // state that is being compared.
        QTRY_VERIFY_WITH_TIMEOUT(rig.service->prepared(), kWaitMs);
    }
    // Whatever the step set off has settled before the snapshot below: with
    // one request held the service stays busy, so no state marks that.
    QTest::qWait(100);
    const QString status = rig.service->status();
    const QVariantList broadcasts = rig.service->broadcasts();
    const QVariantMap broadcast = rig.service->broadcast();
    const QVariantMap health = rig.service->health();
    const QVariantList messages = rig.service->messages();
    const bool chat = rig.service->chatConnected();
    const bool prepared = rig.service->prepared();
    // The held request still counts as pending after sign-out or a new preparation.
    QVERIFY(rig.service->busy());

    // Created after the step, so it counts only signals caused by the release.
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    rig.google.http().releaseAll();
    QVERIFY(rig.idle());
    QTest::qWait(100); // the stale answers change nothing: shown only by waiting
    // No actionFinished: the released answer is dropped without reporting success or failure.
    QCOMPARE(finished.size(), 0);
    QCOMPARE(rig.service->status(), status);
    QCOMPARE(rig.service->broadcasts(), broadcasts);
    QCOMPARE(rig.service->broadcast(), broadcast);
    QCOMPARE(rig.service->health(), health);
    QCOMPARE(rig.service->messages(), messages);
    QCOMPARE(rig.service->chatConnected(), chat);
    QCOMPARE(rig.service->prepared(), prepared);
    checkClean(rig);
}

void TestYouTubeService::selectionAndClearWaitForPendingReplies()
{
    // Select and clear refuse while any reply is pending, so a held answer
    // can never be overtaken by them: it still lands when it comes.
    Rig rig;
    QVERIFY(rig.signIn());
    rig.google.live().insertBroadcast(QJsonObject{{"snippet", QJsonObject{{"title", "Listed"}}}},
                                      rig.google.account().userId);
    // The listing is held, so a reply is pending while selection and clearing are tried.
    rig.google.http().holdNext(kBroadcasts);
    rig.service->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.http().heldCount(), 1, kWaitMs);
    rig.service->selectBroadcast(rig.google.live().broadcasts().first().value("id").toString());
    // With a reply pending, selection is refused with this text even though nothing is being sent.
    QCOMPARE(rig.service->status(), QStringLiteral("Stop sending before switching broadcasts"));
    rig.service->clearSelection();
    QCOMPARE(rig.service->status(), QStringLiteral("Stop sending and wait for pending requests first"));
    // Only the held listing reached the server: neither refused call sent a request.
    QCOMPARE(rig.google.http().countTo(kBroadcasts), 1);
    rig.google.http().releaseAll();
    QVERIFY(rig.idle());
    // The held listing still lands after the refusals and replaces the empty list.
    QCOMPARE(rig.service->broadcasts().size(), 1);
    QCOMPARE(rig.service->status(), QStringLiteral("Loaded 1 broadcasts (latest page)"));
    checkClean(rig);
}

// ---- Listing, selection, preparation -----------------------------------------

void TestYouTubeService::listing()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    // With no broadcasts on the channel, the listing succeeds and reports 0.
    rig.service->refresh();
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("Loaded 0 broadcasts (latest page)"));
    QVERIFY(rig.service->broadcasts().isEmpty());

    // 52 broadcasts, with the monitor stream on only for even i, so the newest (i = 51) has it
    // off.
    for (int i = 0; i < 52; ++i)
        rig.google.live().insertBroadcast(
            QJsonObject{
                {"snippet", QJsonObject{{"title", QStringLiteral("Stream %1").arg(i)},
                                        {"scheduledStartTime", "2027-01-01T10:00:00Z"}}},
                {"status", QJsonObject{{"privacyStatus", "private"}}},
                {"contentDetails", QJsonObject{{"monitorStream", QJsonObject{{"enableMonitorStream", i % 2 == 0}}}}}},
            rig.google.account().userId);
    rig.service->refresh();
    QVERIFY(rig.idle());
    // 52 exist but only 50 are loaded, one page of maxResults 50.
    QCOMPARE(rig.service->status(), QStringLiteral("Loaded 50 broadcasts (latest page)"));
    // The first entry is the broadcast inserted last, so the list is newest first.
    const QVariantMap newest = rig.service->broadcasts().first().toMap();
    const QString id = newest.value(QStringLiteral("id")).toString();
    // The full map the service keeps per broadcast. lifeCycleStatus "created" comes from the
    // model, and the watch URL is the fixed prefix followed by the id.
    QCOMPARE(newest,
             (QVariantMap{{QStringLiteral("id"), id},
                          {QStringLiteral("title"), QStringLiteral("Stream 51")},
                          {QStringLiteral("description"), QString()},
                          {QStringLiteral("scheduledStartTime"), QStringLiteral("2027-01-01T10:00:00Z")},
                          {QStringLiteral("lifeCycleStatus"), QStringLiteral("created")},
                          {QStringLiteral("privacyStatus"), QStringLiteral("private")},
                          {QStringLiteral("monitorEnabled"), false},
                          {QStringLiteral("watchUrl"), QStringLiteral("https://www.youtube.com/watch?v=") + id}}));
    // The last listing request shows the query every listing sends.
    const HttpStandInRequest request = rig.google.http().requestsTo(kBroadcasts).last();
    QCOMPARE(request.queryValue(QStringLiteral("part")), QStringLiteral("id,snippet,status,contentDetails"));
    QCOMPARE(request.queryValue(QStringLiteral("mine")), QStringLiteral("true"));
    QCOMPARE(request.queryValue(QStringLiteral("maxResults")), QStringLiteral("50"));

    // A failed listing keeps the list it had.
    rig.google.http().scriptNext(kBroadcasts, googlewire::forbidden());
    rig.service->refresh();
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->broadcasts().size(), 50);
    QVERIFY(rig.service->status().startsWith(u"Broadcasts failed (403): "));
    // Two successful refreshes plus the failed one.
    QCOMPARE(finished.size(), 3);
    checkClean(rig);
}

void TestYouTubeService::selection_data()
{
    // Which kind of id to select, the status expected afterwards, and whether the broadcast is
    // prepared afterwards.
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("status"); // empty: nothing at all happens
    QTest::addColumn<bool>("prepared");
    QTest::addRow("own broadcast with a bound stream") << "bound" << kPrepared << true;
    QTest::addRow("own broadcast without a stream")
        << "unbound"
        << "Selected broadcast has no bound stream; use YouTube Studio to bind one" << false;
    QTest::addRow("another channel's broadcast") << "foreign"
                                                 << "Broadcast does not belong to the connected channel" << false;
    QTest::addRow("an id that matches nothing") << "unknown"
                                                << "Broadcast does not belong to the connected channel" << false;
    // The three rows with an empty status have ids refused before any request: 101 characters, a
    // slash, or a line break after a valid id.
    QTest::addRow("101 characters") << "long" << QString() << false;
    QTest::addRow("holds a slash") << "slash" << QString() << false;
    QTest::addRow("own broadcast's id and a line break") << "line break" << QString() << false;
}

void TestYouTubeService::selection()
{
    QFETCH(QString, which);
    QFETCH(QString, status);
    QFETCH(bool, prepared);
    Rig rig;
    QVERIFY(rig.signIn());
    // Start from a prepared broadcast: a selection replaces it, target and all.
    QVERIFY(rig.prepare());
    QVERIFY(rig.service->prepared());
    YouTubeLiveModel &live = rig.google.live();
    // Title, future start and public privacy for the broadcasts this test inserts.
    const QJsonObject body{
        {"snippet", QJsonObject{{"title", "Chosen"}, {"scheduledStartTime", "2027-02-01T09:00:00Z"}}},
        {"status", QJsonObject{{"privacyStatus", "public"}}}};
    QString id;
    // The bound, unbound and line-break rows insert a broadcast on the signed-in channel. All but
    // unbound also bind a new stream, so for the line-break row only the appended break causes the
    // refusal.
    if (which == u"bound" || which == u"unbound" || which == u"line break") {
        id = live.insertBroadcast(body, rig.google.account().userId).value("id").toString();
        if (which != u"unbound")
            live.bind(id, live.insertStream({{"snippet", QJsonObject{{"title", "s"}}}}).value("id").toString());
        if (which == u"line break")
            id += u'\n';
    } else if (which == u"foreign") {
        // Owned by another channel id, so listing it under this channel must fail.
        id = live.insertBroadcast(body, QStringLiteral("UCsomebodyElse0123456789")).value("id").toString();
    } else if (which == u"unknown") {
        id = QStringLiteral("nosuchbroad");
    } else if (which == u"long") {
        id = QString(101, u'a');
    } else {
        id = QStringLiteral("abc/def");
    }
    // Baselines for the rows that must change nothing at all.
    const int requestsBefore = int(rig.google.http().requests().size());
    const QString statusBefore = rig.service->status();
    rig.service->selectBroadcast(id);
    QVERIFY(rig.idle());
    // Refused ids leave everything as it was, including the earlier preparation.
    if (status.isEmpty()) {
        QCOMPARE(int(rig.google.http().requests().size()), requestsBefore);
        QCOMPARE(rig.service->status(), statusBefore);
        QVERIFY(rig.service->prepared());
        return;
    }
    QCOMPARE(rig.service->status(), status);
    QCOMPARE(rig.service->prepared(), prepared);
    QCOMPARE(rig.healthTimer()->isActive(), true); // it runs on; without a stream it does nothing
    // Only own broadcasts become the selection. The foreign and unknown rows are not checked here.
    if (which == u"bound" || which == u"unbound")
        QCOMPARE(rig.broadcastId(), id);
    // A refused or unbound selection still drops the earlier target.
    if (!prepared) {
        // The previous target is gone with the previous selection.
        qputenv("TAVREL_TEST_YOUTUBE_INGEST", "127.0.0.1:9");
        QVERIFY(!rig.publisher.start());
        QCOMPARE(rig.publisher.status(), QStringLiteral("Prepare and bind a YouTube broadcast first"));
        // The health timer may still tick, but without a stream it sends no request.
        const int before = rig.google.http().countTo(kStreams);
        rig.service->refreshHealth();
        QCOMPARE(rig.google.http().countTo(kStreams), before); // no stream, no health request
    }
    checkClean(rig);
}

void TestYouTubeService::preparationBodiesAndHandOff()
{
    Rig rig;
    QVERIFY(rig.signIn());
    // A start time in the future, as validation requires for preparation.
    const QString start = futureStart();
    // A padded title and a description with a line break, to show where the title is trimmed and
    // where it is not.
    const QVariantMap args{{QStringLiteral("title"), QStringLiteral("  Padded title  ")},
                           {QStringLiteral("description"), QStringLiteral("Line one\nLine two")},
                           {QStringLiteral("privacy"), QStringLiteral("private")},
                           {QStringLiteral("madeForKids"), true},
                           {QStringLiteral("scheduledStartTime"), start}};
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    QVERIFY(rig.prepare(args));
    QCOMPARE(rig.service->status(), kPrepared);
    QVERIFY(rig.service->prepared());
    QVERIFY(rig.healthTimer()->isActive());
    // Health is polled every 30000 ms once a broadcast is prepared.
    QCOMPARE(rig.healthTimer()->interval(), 30000);

    // Records method and path of each live API call in order, with the 11-character "/youtube/v3"
    // prefix removed. For example, "/youtube/v3/liveStreams" becomes "/liveStreams".
    const QList<HttpStandInRequest> requests = rig.google.http().requests();
    QStringList steps;
    for (const HttpStandInRequest &request : requests) {
        if (request.path.startsWith("/youtube/v3/live"))
            steps << QString::fromLatin1(request.method + ' ' + request.path.mid(11));
    }
    // The order of preparation: create the broadcast, create the stream, bind them, then load the
    // stream.
    QCOMPARE(steps, (QStringList{"POST /liveBroadcasts", "POST /liveStreams", "POST /liveBroadcasts/bind",
                                 "GET /liveStreams"}));
    // The first broadcast request is the creation, before any listing or health request.
    const HttpStandInRequest create = rig.google.http().requestsTo(kBroadcasts).first();
    QCOMPARE(create.queryValue(QStringLiteral("part")), QStringLiteral("id,snippet,status,contentDetails"));
    QCOMPARE(create.header("content-type"), QByteArray("application/json"));
    // The broadcast title is trimmed while the description's line break is kept. Auto start and
    // stop are off, and the monitor stream is on with no delay.
    QCOMPARE(
        create.json(),
        (QJsonObject{{"snippet", QJsonObject{{"title", "Padded title"},
                                             {"description", "Line one\nLine two"},
                                             {"scheduledStartTime", start}}},
                     {"status", QJsonObject{{"privacyStatus", "private"}, {"selfDeclaredMadeForKids", true}}},
                     {"contentDetails", QJsonObject{{"enableAutoStart", false},
                                                    {"enableAutoStop", false},
                                                    {"monitorStream", QJsonObject{{"enableMonitorStream", true},
                                                                                  {"broadcastStreamDelayMs", 0}}}}}}));
    // The body sent equals what the static broadcastBody builds from the same arguments.
    QCOMPARE(create.json(), YouTubeService::broadcastBody(QJsonObject::fromVariantMap(args)));
    const HttpStandInRequest stream = rig.google.http().requestsTo(kStreams).first();
    // The stream is created with parts id, snippet, cdn and status, and a variable resolution and
    // frame rate.
    QCOMPARE(stream.queryValue(QStringLiteral("part")), QStringLiteral("id,snippet,cdn,status"));
    // The stream takes the title as given, untrimmed.
    QCOMPARE(
        stream.json(),
        (QJsonObject{
            {"snippet", QJsonObject{{"title", "  Padded title  "}}},
            {"cdn", QJsonObject{{"ingestionType", "rtmp"}, {"resolution", "variable"}, {"frameRate", "variable"}}}}));
    QCOMPARE(stream.json(), YouTubeService::streamBody(QStringLiteral("  Padded title  ")));
    // Bind carries both ids in the query and sends an empty body with Content-Length 0.
    const HttpStandInRequest bind = rig.google.http().requestsTo("/youtube/v3/liveBroadcasts/bind").first();
    // The bound stream id is read from the model's broadcast, which is then compared with what
    // bind sent.
    const QJsonObject made = *rig.google.live().broadcast(rig.broadcastId());
    const QString streamId = made.value("contentDetails").toObject().value("boundStreamId").toString();
    QCOMPARE(bind.queryValue(QStringLiteral("id")), rig.broadcastId());
    QCOMPARE(bind.queryValue(QStringLiteral("streamId")), streamId);
    QVERIFY(bind.body.isEmpty());
    QCOMPARE(bind.header("content-length"), QByteArray("0"));
    // The last stream request is the load, which asks for cdn and status of the bound stream.
    const HttpStandInRequest load = rig.google.http().requestsTo(kStreams).last();
    QCOMPARE(load.queryValue(QStringLiteral("part")), QStringLiteral("id,cdn,status"));
    QCOMPARE(load.queryValue(QStringLiteral("id")), streamId);
    // Every live API request carries the latest access token as a Bearer header.
    for (const HttpStandInRequest &request : requests) {
        if (request.path.startsWith("/youtube/v3/live"))
            QCOMPARE(request.header("authorization"), "Bearer " + rig.google.lastAccessToken().toUtf8());
    }

    // After preparation the broadcast is "ready" and keeps the trimmed title. The loaded stream is
    // "ready" too and has a health status.
    QCOMPARE(rig.service->broadcast().value(QStringLiteral("lifeCycleStatus")).toString(), QStringLiteral("ready"));
    QCOMPARE(rig.service->broadcast().value(QStringLiteral("title")).toString(), QStringLiteral("Padded title"));
    QCOMPARE(rig.service->health().value(QStringLiteral("streamStatus")).toString(), QStringLiteral("ready"));
    QVERIFY(rig.service->health().contains(QStringLiteral("healthStatus")));
    const QString name = rig.google.live().lastStreamName();
    // The issued stream name is already known to redactSecrets, so it is replaced when it appears
    // in any text.
    QCOMPARE(redactSecrets(QStringLiteral("key ") + name), QStringLiteral("key [REDACTED]"));
    QStringList labels;
    // Failed steps would carry " failed". The expected list shows four successes in preparation
    // order.
    for (const QList<QVariant> &signal : std::as_const(finished))
        labels << signal.value(0).toString() + (signal.value(1).toBool() ? "" : " failed");
    QCOMPARE(labels, (QStringList{"Create broadcast", "Create stream", "Bind stream", "Load stream"}));

    // Health polls begin: each tick of the timer asks for both halves.
    rig.google.live().setStreamActive(true);
    // Baselines taken before the timer is sped up.
    const int streamsBefore = rig.google.http().countTo(kStreams);
    const int broadcastsBefore = rig.google.http().countTo(kBroadcasts);
    // 300 ms instead of 30000, so several ticks happen within kWaitMs.
    rig.healthTimer()->setInterval(300);
    QTRY_COMPARE_WITH_TIMEOUT(rig.service->status(), QStringLiteral("YouTube ingest: active"), kWaitMs);
    // At least two more stream requests show that the timer keeps ticking after the first refresh.
    QTRY_VERIFY_WITH_TIMEOUT(rig.google.http().countTo(kStreams) >= streamsBefore + 2, kWaitMs);
    // The two halves of a tick are separate requests: the broadcast's may
    // still be on its way.
    QTRY_VERIFY_WITH_TIMEOUT(rig.google.http().countTo(kBroadcasts) >= broadcastsBefore + 2, kWaitMs);
    // A health request asks only for the stream's status part, by the bound stream id.
    const HttpStandInRequest health = rig.google.http().requestsTo(kStreams).last();
    QCOMPARE(health.queryValue(QStringLiteral("part")), QStringLiteral("status"));
    QCOMPARE(health.queryValue(QStringLiteral("id")), streamId);
    // Once the stream is active, the model reports its health as "good".
    QCOMPARE(rig.service->health().value(QStringLiteral("healthStatus")).toMap().value(QStringLiteral("status")),
             QVariant(QStringLiteral("good")));
    checkClean(rig);
}

void TestYouTubeService::refusedIngestAddress()
{
    Rig rig;
    QVERIFY(rig.signIn());
    // An ingest address the service refuses, so preparation runs to the end yet leaves nothing
    // prepared.
    rig.google.live().rtmpsIngestionAddress = QStringLiteral("rtmps://ingest.example.com/live2");
    QVERIFY(rig.prepare());
    QCOMPARE(rig.service->status(), QStringLiteral("No supported RTMPS ingest returned by YouTube"));
    QVERIFY(!rig.service->prepared());
    // Without a target, health polling does not start.
    QVERIFY(!rig.healthTimer()->isActive());
    QCOMPARE(rig.google.http().countTo(kStreams), 2); // created, then loaded: no health request
    // Refused or not, the name was registered before anything could show it.
    const QString name = rig.google.live().lastStreamName();
    QCOMPARE(redactSecrets(name), QStringLiteral("[REDACTED]"));
    // The publisher refuses too, with the same message as when nothing was prepared.
    QVERIFY(!rig.publisher.start());
    QCOMPARE(rig.publisher.status(), QStringLiteral("Prepare and bind a YouTube broadcast first"));
    checkClean(rig);
}

void TestYouTubeService::preparingWhileSelectedSendsNothing()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // Baseline: the refused request below must add nothing to it.
    const int requests = int(rig.google.http().requests().size());
    // A second preparation while a broadcast is selected is refused before reaching the governor
    // or the API.
    rig.service->requestAction(QStringLiteral("prepare"), prepareArgs(QStringLiteral("Second")));
    QCOMPARE(rig.service->status(),
             QStringLiteral("A broadcast is already selected. Refresh and select it, or disconnect to prepare "
                            "another; incomplete drafts remain in YouTube Studio."));
    QCOMPARE(int(rig.google.http().requests().size()), requests);

    // After clearing, another draft may be prepared; the first stays on YouTube.
    rig.service->clearSelection();
    // Clearing drops the selection, the broadcast details and health polling.
    QCOMPARE(rig.service->status(),
             QStringLiteral("Ready to prepare another draft; existing broadcasts remain in YouTube Studio"));
    QVERIFY(!rig.service->prepared());
    QVERIFY(rig.service->broadcast().isEmpty());
    QVERIFY(!rig.healthTimer()->isActive());
    QVERIFY(rig.prepare(prepareArgs(QStringLiteral("Second"))));
    QVERIFY(rig.service->prepared());
    // Both drafts remain on the model: clearing does not delete the first.
    QCOMPARE(rig.google.live().broadcasts().size(), 2);
    checkClean(rig);
}

void TestYouTubeService::operatorRefusalsWhilePublishing()
{
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", "127.0.0.1:9"); // the feed waits for a key frame: nothing is sent
    // The encoder is declared before the rig, so it is destroyed after the publisher that points
    // at it.
    StreamEncoder encoder;
    Rig rig;
    // The ingest address the model returns, set to match the endpoint set in the environment
    // above.
    rig.google.live().rtmpsIngestionAddress = QStringLiteral("rtmps://127.0.0.1:9/live2");
    rig.publisher.setEncoder(&encoder);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    QVERIFY(rig.service->prepared());
    // The start comes through the governor as an operator action for the "youtube" target.
    rig.governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("youtube"));
    QVERIFY(rig.publisher.publishing());
    // Baseline for the three refused calls below.
    const int requests = int(rig.google.http().requests().size());

    // Even selecting the same broadcast is refused while sending.
    rig.service->selectBroadcast(rig.broadcastId());
    QCOMPARE(rig.service->status(), QStringLiteral("Stop sending before switching broadcasts"));
    rig.service->clearSelection();
    QCOMPARE(rig.service->status(), QStringLiteral("Stop sending and wait for pending requests first"));
    // An approved preparation is refused as well, with its own text.
    rig.service->executeApproved(payload(QStringLiteral("prepare"), prepareArgs(), {}));
    QCOMPARE(rig.service->status(), QStringLiteral("Stop sending before preparing another broadcast"));
    QCOMPARE(int(rig.google.http().requests().size()), requests);
    // The prepared target stays in place through all three refusals.
    QVERIFY(rig.service->prepared());
    rig.publisher.stop();
    // Waits until the publisher's worker thread child is gone before the rig is destroyed.
    QTRY_VERIFY(!rig.publisher.findChild<QThread *>());
    checkClean(rig);
}

void TestYouTubeService::signOutEndsEverything()
{
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", "127.0.0.1:9");
    StreamEncoder encoder;
    Rig rig;
    rig.google.live().rtmpsIngestionAddress = QStringLiteral("rtmps://127.0.0.1:9/live2");
    rig.publisher.setEncoder(&encoder);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // Fills the list, so sign-out has a list to clear.
    rig.service->refresh();
    QVERIFY(rig.idle());
    rig.google.live().addChatMessage(rig.liveChatId(), QStringLiteral("ann"), QStringLiteral("hello"));
    rig.service->connectChat();
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->messages().size(), 1);
    // The feed runs, so sign-out also has to stop it.
    rig.governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("youtube"));
    QVERIFY(rig.publisher.publishing());

    // Sign-out stops the feed, the chat and health polling, and empties every kept value.
    rig.auth->signOut();
    QVERIFY(!rig.publisher.publishing());
    QVERIFY(!rig.service->prepared());
    QVERIFY(!rig.service->chatConnected());
    QVERIFY(!rig.healthTimer()->isActive());
    QVERIFY(!rig.chatTimer()->isActive());
    QVERIFY(rig.service->broadcasts().isEmpty());
    QVERIFY(rig.service->broadcast().isEmpty());
    QVERIFY(rig.service->messages().isEmpty());
    QVERIFY(rig.service->health().isEmpty());
    QCOMPARE(rig.service->status(), QStringLiteral("Connect YouTube to manage broadcasts"));

    // Signed out, nothing reaches the API.
    const int requests = int(rig.google.http().requests().size());
    // With no sign-in, refresh is refused with this text and sends nothing.
    rig.service->refresh();
    QCOMPARE(rig.service->status(),
             QStringLiteral("Connect YouTube or wait for the Google session refresh, then retry"));
    QCOMPARE(int(rig.google.http().requests().size()), requests);
    // The stopped feed's worker thread ends before the rig is torn down.
    QTRY_VERIFY(!rig.publisher.findChild<QThread *>());

    // The sign-in destroyed: the same reset, and no dangling link.
    rig.auth.reset();
    // auth() is null once the auth object is destroyed.
    QCOMPARE(rig.service->auth(), nullptr);
    checkClean(rig);
}

// Signed in, the tab says one thing: the sign-in's "Connected to …", with no
// "connect" text of the service under it. What the service says after an
// action stays when the sign-in changes again (a validation).
void TestYouTubeService::signedInTabSaysOneThing()
{
    Rig rig;
    QVERIFY(rig.signIn());
    // Right after sign-in the service shows no status of its own.
    QCOMPARE(rig.service->status(), QString());
    rig.service->refresh();
    QVERIFY(rig.idle());
    const QString listed = rig.service->status();
    QVERIFY2(listed.startsWith(u"Loaded "), qPrintable(listed));
    // Created before validation, so the wait below catches the token update.
    QSignalSpy updated(rig.auth.get(), &YouTubeAuth::tokenUpdated);
    rig.auth->validateNow();
    QVERIFY(updated.wait(kWaitMs));
    // The token update leaves the service's last status in place.
    QCOMPARE(rig.service->status(), listed);

    rig.auth->signOut();
    // Sign-out brings back the connect prompt.
    QCOMPARE(rig.service->status(), QStringLiteral("Connect YouTube to manage broadcasts"));
    checkClean(rig);
}

// ---- Chat -------------------------------------------------------------------

void TestYouTubeService::chatPages()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // The chat id comes from the prepared broadcast.
    const QString chatId = rig.liveChatId();
    QVERIFY(!chatId.isEmpty());
    YouTubeLiveModel &live = rig.google.live();
    live.addChatMessage(chatId, QStringLiteral("ann"), QStringLiteral("first"));
    // A 2500-character message, to show the cut at 2000.
    live.addChatMessage(chatId, QStringLiteral("bob"), QString(2500, u'x'));

    rig.service->connectChat();
    QVERIFY(rig.service->chatConnected());
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->messages().size(), 2);
    const QVariantMap first = rig.service->messages().first().toMap();
    QCOMPARE(first.value(QStringLiteral("author")).toString(), QStringLiteral("ann"));
    QCOMPARE(first.value(QStringLiteral("text")).toString(), QStringLiteral("first"));
    // The timestamp is in UTC, ending in Z.
    QVERIFY(first.value(QStringLiteral("timestamp")).toString().endsWith(u'Z'));
    // Cut to exactly 2000 characters, with no ellipsis.
    QCOMPARE(rig.service->messages().last().toMap().value(QStringLiteral("text")).toString(), QString(2000, u'x'));
    // The first poll of a session sends no page token and asks for up to 200 items.
    const HttpStandInRequest poll = rig.google.http().requestsTo(kChat).first();
    QCOMPARE(poll.queryValue(QStringLiteral("part")), QStringLiteral("id,snippet,authorDetails"));
    QCOMPARE(poll.queryValue(QStringLiteral("liveChatId")), chatId);
    QCOMPARE(poll.queryValue(QStringLiteral("maxResults")), QStringLiteral("200"));
    QVERIFY(!poll.query().hasQueryItem(QStringLiteral("pageToken")));
    QVERIFY(rig.chatTimer()->isActive());

    // The next poll carries the page token as issued, "+", "/" and "=" intact
    // (the stand-in refuses one that lost them), and repeats append nothing.
    live.addChatMessage(chatId, QStringLiteral("cat"), QStringLiteral("third"));
    // A repeated message arrives on the next page but must not be appended again.
    live.repeatChatMessage(chatId, 2);
    // A 10 ms interval makes the next poll come at once.
    rig.chatTimer()->setInterval(10);
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.http().countTo(kChat), 2, kWaitMs);
    QVERIFY(rig.idle());
    // The token sent is the model's pageToken(2) exactly as it was issued.
    QCOMPARE(rig.google.http().requestsTo(kChat).last().queryValue(QStringLiteral("pageToken")),
             YouTubeLiveModel::pageToken(2));
    // Three messages: the new one was appended and the repeat was not.
    QCOMPARE(rig.service->messages().size(), 3);
    // After the page the interval is 5000 ms again, so the 10 ms set above lasted for one poll
    // only.
    QCOMPARE(rig.chatTimer()->interval(), 5000);

    // One page of 250 new messages leaves the 200 newest.
    rig.google.http().scriptNext(kChat, chatPage(numberedIds(QStringLiteral("m"), 0, 250)));
    pollNow(*rig.service);
    QVERIFY(rig.idle());
    // Only the 200 newest are kept, so the 250 - 200 = 50 oldest (m0 to m49) are dropped.
    QCOMPARE(rig.service->messages().size(), 200);
    QCOMPARE(messageIds(*rig.service).first(), QStringLiteral("m50"));
    QCOMPARE(messageIds(*rig.service).last(), QStringLiteral("m249"));

    // Cleared messages stay seen; polling goes on.
    rig.service->clearMessages();
    QVERIFY(rig.service->messages().isEmpty());
    QVERIFY(rig.service->chatConnected());
    rig.service->disconnectChat();
    // Disconnecting stops the chat timer.
    QVERIFY(!rig.chatTimer()->isActive());
    checkClean(rig);
}

void TestYouTubeService::chatIdSetIsBounded()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // 1000 ids are remembered; a page repeating them appends nothing.
    rig.google.http().scriptNext(kChat, chatPage(numberedIds(QStringLiteral("a"), 0, 1000)));
    rig.service->connectChat();
    QVERIFY(rig.idle());
    // a990 to a999 are all in the set, so the list is unchanged and still ends in a999.
    rig.google.http().scriptNext(kChat, chatPage(numberedIds(QStringLiteral("a"), 990, 10)));
    pollNow(*rig.service);
    QVERIFY(rig.idle());
    QCOMPARE(messageIds(*rig.service).last(), QStringLiteral("a999"));
    QCOMPARE(rig.service->messages().size(), 200);
    // The 1001st id empties the set: an id seen before may come again.
    rig.google.http().scriptNext(kChat, chatPage({QStringLiteral("b0")}));
    pollNow(*rig.service);
    QVERIFY(rig.idle());
    // After the reset both ids are new again. The second b0 is appended too, so after the reset b0
    // itself is not remembered.
    rig.google.http().scriptNext(kChat, chatPage({QStringLiteral("a5"), QStringLiteral("b0")}));
    pollNow(*rig.service);
    QVERIFY(rig.idle());
    // The list keeps 200 entries, and the last three are b0, a5, b0 in the order they arrived.
    QCOMPARE(messageIds(*rig.service).mid(197), (QStringList{"b0", "a5", "b0"}));
    checkClean(rig);
}

void TestYouTubeService::chatWithoutLiveChat()
{
    Rig rig;
    QVERIFY(rig.signIn());
    // A broadcast whose snippet carries no live chat id.
    rig.google.http().scriptNext(
        kBroadcasts,
        HttpStandInReply::json(googlewire::list(
            QStringLiteral("youtube#liveBroadcastListResponse"),
            {QJsonObject{{"id", "nochatbroad"},
                         {"snippet", QJsonObject{{"channelId", rig.google.account().userId}, {"title", "No chat"}}},
                         {"status", QJsonObject{{"lifeCycleStatus", "ready"}}}}})));
    rig.service->selectBroadcast(QStringLiteral("nochatbroad"));
    QVERIFY(rig.idle());
    QCOMPARE(rig.broadcastId(), QStringLiteral("nochatbroad"));
    rig.service->connectChat();
    // Without a chat id, connectChat refuses and sends no request.
    QCOMPARE(rig.service->status(), QStringLiteral("Select a broadcast with live chat enabled"));
    QVERIFY(!rig.service->chatConnected());
    QCOMPARE(rig.google.http().countTo(kChat), 0);
    checkClean(rig);
}

void TestYouTubeService::chatPageAfterReconnectIsIgnored()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    rig.google.live().addChatMessage(rig.liveChatId(), QStringLiteral("ann"), QStringLiteral("late"));
    // The first chat reply is delayed by 600 ms, so it arrives after the reconnect below.
    rig.google.http().delayNext(kChat, 600);
    rig.service->connectChat();
    // Waits until the first poll is out, so the disconnect below happens while its reply is in
    // flight.
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.http().countTo(kChat), 1, kWaitMs);
    rig.service->disconnectChat();
    // The new session's first page is held, so the old reply arrives first.
    rig.google.http().holdNext(kChat);
    rig.service->connectChat(); // a new session polls at once; its page is held
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1, kWaitMs); // the old page came back
    // The old reply adds nothing, though it holds a message.
    QVERIFY(rig.service->messages().isEmpty());
    QCOMPARE(rig.chatTimer()->isActive(), false); // and scheduled nothing
    // Releasing the current session's page adds the message and starts the chat timer.
    rig.google.http().releaseAll();
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->messages().size(), 1);
    QVERIFY(rig.chatTimer()->isActive());
    checkClean(rig);
}

void TestYouTubeService::healthWaitsForPendingChat()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // A chat reply stays pending while health is asked for.
    rig.google.http().holdNext(kChat);
    rig.service->connectChat();
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.http().heldCount(), 1, kWaitMs);
    const int streams = rig.google.http().countTo(kStreams);
    // The refresh is refused without a request while the chat reply is pending.
    rig.service->refreshHealth();
    QCOMPARE(rig.google.http().countTo(kStreams), streams);
    rig.google.http().releaseAll();
    QVERIFY(rig.idle());
    // After the release, a new call is needed, and the count rises by exactly 1. The refused
    // refresh was therefore dropped, not queued.
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    QCOMPARE(rig.google.http().countTo(kStreams), streams + 1);
    checkClean(rig);
}

// ---- Actions ----------------------------------------------------------------

void TestYouTubeService::validation_data()
{
    // Without a sign-in a valid request stops at the selection check or, for
    // "prepare", at the request routine: either way it passed validation.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("status");
    // An update, chat or transition that passes validation ends at the selection check, because
    // the payload names "someBroadcast" and the bare service selected nothing.
    const QString passed = kChanged;
    // A valid preparation has no selection to check, so it ends at the sign-in check instead.
    const QString preparePassed = QStringLiteral("Connect YouTube or wait for the Google session refresh, then retry");
    const QString title = QStringLiteral("Title must contain 1-100 characters");
    const QString when = QStringLiteral("Enter a future scheduled time in ISO 8601 format with timezone");
    const QString zone = QStringLiteral("Scheduled time needs Z or a timezone offset");
    const QString chat = QStringLiteral("Chat message must contain 1-200 characters");
    // prepareArgs with one key replaced or added.
    auto with = [](const QString &key, const QVariant &value) {
        QVariantMap args = prepareArgs();
        args.insert(key, value);
        return args;
    };
    // prepareArgs with one key removed.
    auto without = [](const QString &key) {
        QVariantMap args = prepareArgs();
        args.remove(key);
        return args;
    };
    // Three days ahead, without any zone suffix. The rows below append Z or an offset.
    const QString future = QDateTime::currentDateTimeUtc().addDays(3).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    QTest::addRow("prepare") << "prepare" << prepareArgs() << preparePassed;
    // Titles may have 1 to 100 characters. Four spaces are refused, so the count is taken after
    // trimming.
    QTest::addRow("title of 100") << "prepare" << with("title", QString(100, u't')) << preparePassed;
    QTest::addRow("title of 101") << "prepare" << with("title", QString(101, u't')) << title;
    QTest::addRow("title of spaces") << "prepare" << with("title", QStringLiteral("    ")) << title;
    // A number is refused even though it would convert to text.
    QTest::addRow("title as a number") << "prepare" << with("title", 42) << title;
    QTest::addRow("no title") << "update" << without("title") << title;
    // Descriptions may have up to 5000 characters. 5001 is refused.
    QTest::addRow("description of 5000") << "update" << with("description", QString(5000, u'd')) << passed;
    QTest::addRow("description of 5001") << "update" << with("description", QString(5001, u'd'))
                                         << "Description is limited to 5000 characters";
    // Privacy values must match in case: "Public" is refused.
    QTest::addRow("privacy Public") << "update" << with("privacy", QStringLiteral("Public"))
                                    << "Choose private, unlisted or public visibility";
    // The audience setting must be a boolean. The text "false" is refused.
    QTest::addRow("madeForKids as text") << "update" << with("madeForKids", QStringLiteral("false"))
                                         << "Choose the audience setting explicitly";
    // An update passes without a start time, which matches governedRequests, where an update never
    // moves the start.
    QTest::addRow("update needs no start time") << "update" << without("scheduledStartTime") << passed;
    QTest::addRow("future time without zone") << "prepare" << with("scheduledStartTime", future) << zone;
    QTest::addRow("future time with Z") << "prepare" << with("scheduledStartTime", future + u'Z') << preparePassed;
    // A trailing line break after Z gets the general time message, not the zone message.
    QTest::addRow("future time with Z and a line break")
        << "prepare" << with("scheduledStartTime", future + QStringLiteral("Z\n")) << when;
    QTest::addRow("future time with +02:00")
        << "prepare" << with("scheduledStartTime", future + QStringLiteral("+02:00")) << preparePassed;
    // A time in the past fails even though it has a zone.
    QTest::addRow("past time") << "prepare" << with("scheduledStartTime", QStringLiteral("2020-01-01T10:00:00Z"))
                               << when;
    QTest::addRow("no date") << "prepare" << with("scheduledStartTime", QStringLiteral("next friday")) << when;
    // Chat texts may have 1 to 200 characters. Spaces alone are refused.
    QTest::addRow("chat of 200") << "chat" << QVariantMap{{"text", QString(200, u'c')}} << passed;
    QTest::addRow("chat of 201") << "chat" << QVariantMap{{"text", QString(201, u'c')}} << chat;
    QTest::addRow("chat of spaces") << "chat" << QVariantMap{{"text", QStringLiteral("   ")}} << chat;
    // Public texts never carry a secret: a registered one, or a stream key.
    const QString secretKept = QStringLiteral("Text contains a secret; remove it before sending");
    // Registered while the rows are built, so it is known when validation runs the rows.
    registerSecret(QStringLiteral("yt-validation-secret-7781"));
    QTest::addRow("chat with a secret") << "chat"
                                        << QVariantMap{{"text", QStringLiteral("key: yt-validation-secret-7781")}}
                                        << secretKept;
    QTest::addRow("title with a secret") << "update" << with("title", QStringLiteral("yt-validation-secret-7781"))
                                         << secretKept;
    QTest::addRow("description with a secret")
        << "prepare" << with("description", QStringLiteral("see yt-validation-secret-7781 here")) << secretKept;
    // Transition states must be lowercase, and only known states are accepted.
    QTest::addRow("transition live") << "transition" << QVariantMap{{"state", "live"}} << passed;
    QTest::addRow("transition Live") << "transition" << QVariantMap{{"state", "Live"}}
                                     << "Unsupported broadcast transition";
    QTest::addRow("transition revoked") << "transition" << QVariantMap{{"state", "revoked"}}
                                        << "Unsupported broadcast transition";
    // Operation names are matched exactly: an unknown name and a capitalised one are both refused.
    QTest::addRow("unknown operation") << "delete" << QVariantMap{} << "Unsupported YouTube operation";
    QTest::addRow("operation in another case")
        << "Chat" << QVariantMap{{"text", "hi"}} << "Unsupported YouTube operation";
}

void TestYouTubeService::validation()
{
    QFETCH(QString, operation);
    QFETCH(QVariantMap, args);
    QFETCH(QString, status);
    // A bare service with no sign-in, governor or selection. Only its status shows how far the
    // request got.
    YouTubeService service;
    service.executeApproved(payload(operation, args, QStringLiteral("someBroadcast")));
    QCOMPARE(service.status(), status);
}

void TestYouTubeService::governedRequests()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // Connecting once learns the chat id. Disconnecting afterwards keeps chat polls from adding to
    // the request count checked below.
    rig.service->connectChat();
    QVERIFY(rig.idle());
    rig.service->disconnectChat();

    // Invalid: the governor never hears of it.
    int lines = auditLineCount(*rig.governor);
    rig.service->requestAction(QStringLiteral("chat"), {{QStringLiteral("text"), QString(201, u'x')}});
    QCOMPARE(rig.service->status(), QStringLiteral("Chat message must contain 1-200 characters"));
    QCOMPARE(auditLineCount(*rig.governor), lines);

    // The operator's request: one "allow" line, one request to YouTube.
    const int requests = int(rig.google.http().requests().size());
    // chatSent reports the text as sent, after trimming.
    QSignalSpy sent(rig.service.get(), &YouTubeService::chatSent);
    // The padding is trimmed before the text is sent.
    rig.service->requestAction(QStringLiteral("chat"), {{QStringLiteral("text"), QStringLiteral("  hello chat  ")}});
    // Exactly one action line since the marker, with an allow verdict for an operator request.
    const QList<QJsonObject> actions = auditActionsSince(*rig.governor, lines);
    QCOMPARE(actions.size(), 1);
    QCOMPARE(actions.first().value(u"type").toString(), QStringLiteral("YouTubeAction"));
    QCOMPARE(actions.first().value(u"verdict").toString(), QStringLiteral("allow"));
    QVERIFY(rig.idle());
    // Exactly one more request: the chat post itself.
    QCOMPARE(int(rig.google.http().requests().size()), requests + 1);
    const HttpStandInRequest post = rig.google.http().requestsTo(kChat).last();
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.queryValue(QStringLiteral("part")), QStringLiteral("snippet"));
    QCOMPARE(
        post.json(),
        (QJsonObject{{"snippet", QJsonObject{{"liveChatId", rig.liveChatId()},
                                             {"type", "textMessageEvent"},
                                             {"textMessageDetails", QJsonObject{{"messageText", "hello chat"}}}}}}));
    QCOMPARE(rig.service->status(), QStringLiteral("Chat message sent"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(0).toString(), QStringLiteral("hello chat"));
    QVERIFY(rig.service->messages().isEmpty()); // until a chat page brings it

    // The update: details change, the scheduled start never moves.
    const QString start = rig.service->broadcast().value(QStringLiteral("scheduledStartTime")).toString();
    // A new title, a start nine days out and public privacy. Only the start is left out of the
    // request.
    QVariantMap update = prepareArgs(QStringLiteral("Renamed"));
    update.insert(QStringLiteral("scheduledStartTime"), futureStart(9));
    update.insert(QStringLiteral("privacy"), QStringLiteral("public"));
    rig.service->requestAction(QStringLiteral("update"), update);
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("Broadcast details updated"));
    const HttpStandInRequest put = rig.google.http().requestsTo(kBroadcasts).last();
    QCOMPARE(put.method, QByteArray("PUT"));
    QCOMPARE(put.queryValue(QStringLiteral("part")), QStringLiteral("id,snippet,status"));
    // The PUT carries the old start and the description from prepareArgs, and it changes only the
    // id, snippet and status parts.
    QCOMPARE(put.json(),
             (QJsonObject{{"id", rig.broadcastId()},
                          {"snippet", QJsonObject{{"title", "Renamed"},
                                                  {"description", "Building the thing, live"},
                                                  {"scheduledStartTime", start}}},
                          {"status", QJsonObject{{"privacyStatus", "public"}, {"selfDeclaredMadeForKids", false}}}}));
    QCOMPARE(rig.service->broadcast().value(QStringLiteral("title")).toString(), QStringLiteral("Renamed"));
    QCOMPARE(rig.service->broadcast().value(QStringLiteral("privacyStatus")).toString(), QStringLiteral("public"));

    // While a request is pending nothing is submitted.
    rig.google.http().holdNext(kStreams);
    rig.service->refreshHealth();
    // Marker taken after the refresh started, so it shows that the refused chat request adds no
    // audit line.
    lines = auditLineCount(*rig.governor);
    rig.service->requestAction(QStringLiteral("chat"), {{QStringLiteral("text"), QStringLiteral("again")}});
    QCOMPARE(rig.service->status(), QStringLiteral("Wait for the current request to finish"));
    QCOMPARE(auditLineCount(*rig.governor), lines);
    // Waits until the held request is in place, then releases it so the rig goes idle.
    QTRY_COMPARE_WITH_TIMEOUT(rig.google.http().heldCount(), 1, kWaitMs);
    rig.google.http().releaseAll();
    QVERIFY(rig.idle());
    // Nor without a governor.
    rig.service->setGovernor(nullptr);
    rig.service->requestAction(QStringLiteral("chat"), {{QStringLiteral("text"), QStringLiteral("again")}});
    QCOMPARE(rig.service->status(), QStringLiteral("Wait for the current request to finish"));
    checkClean(rig);
}

void TestYouTubeService::approvedUpdateAfterAnotherSelection()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    const QString first = rig.broadcastId();
    // An agent proposes an update of the first broadcast; it waits.
    StreamAction action;
    // An agent's proposal to update the first broadcast, targeted at that broadcast's id.
    action.type = ActionType::YouTubeAction;
    action.target = payload(QStringLiteral("update"), prepareArgs(QStringLiteral("Agent title")), first);
    action.origin = ActionOrigin::Agent;
    action.actor = QStringLiteral("agent:model");
    action.reason = QStringLiteral("better title");
    // For an agent origin the governor returns NeedsApproval and keeps the action pending.
    QCOMPARE(rig.governor->submit(action), int(Verdict::NeedsApproval));
    // The id of the first pending entry, used to approve it later.
    const int id = rig.governor->pending().value(0).toMap().value(QStringLiteral("id")).toInt();

    // Meanwhile the operator moves to another broadcast.
    rig.service->clearSelection();
    // A second preparation makes a different broadcast the selection.
    QVERIFY(rig.prepare(prepareArgs(QStringLiteral("Other"))));
    QVERIFY(rig.broadcastId() != first);
    const int puts = int(std::count_if(rig.google.http().requests().cbegin(), rig.google.http().requests().cend(),
                                       [](const HttpStandInRequest &r) { return r.method == "PUT"; }));
    // Approval runs the stored payload, whose target id no longer matches the selection.
    rig.governor->approve(id);
    QVERIFY(rig.idle());
    // The approved update is refused as stale and no PUT is sent. The first broadcast keeps the
    // title it was prepared with.
    QCOMPARE(rig.service->status(), kChanged);
    const QList<HttpStandInRequest> all = rig.google.http().requests();
    QCOMPARE(
        int(std::count_if(all.cbegin(), all.cend(), [](const HttpStandInRequest &r) { return r.method == "PUT"; })),
        puts);
    QCOMPARE(puts, 0);
    QCOMPARE(rig.google.live().broadcast(first)->value("snippet").toObject().value("title").toString(),
             QStringLiteral("Friday build stream"));
    checkClean(rig);
}

void TestYouTubeService::transitions()
{
    Rig rig;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // No transition request is expected while the first two attempts are refused.
    const int transitionsSent = 0;
    auto sentCount = [&rig] { return rig.google.http().countTo("/youtube/v3/liveBroadcasts/transition"); };
    // Returns the idle() result, so each QVERIFY around a call also checks that the rig settled.
    auto transition = [&rig](const QString &state) {
        rig.service->requestAction(QStringLiteral("transition"), {{QStringLiteral("state"), state}});
        return rig.idle();
    };

    // Monitor stream on, life cycle "ready": going live is refused here.
    QVERIFY(transition(QStringLiteral("live")));
    QCOMPARE(rig.service->status(),
             QStringLiteral("Start preview and refresh until the broadcast reports testing before going live"));
    // Testing needs the stream reported active.
    QVERIFY(transition(QStringLiteral("testing")));
    QCOMPARE(rig.service->status(),
             QStringLiteral("Start sending, then refresh health until YouTube reports the stream active"));
    // Both refusals came from the service, without any request to YouTube.
    QCOMPARE(sentCount(), transitionsSent);

    // The service checks the stream status it last loaded, so health is refreshed after the model
    // marks the stream active.
    rig.google.live().setStreamActive(true);
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    QVERIFY(transition(QStringLiteral("testing")));
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube broadcast state: testing"));
    QCOMPARE(rig.service->broadcast().value(QStringLiteral("lifeCycleStatus")).toString(), QStringLiteral("testing"));
    const HttpStandInRequest sent = rig.google.http().requestsTo("/youtube/v3/liveBroadcasts/transition").last();
    // A transition asks for these parts and passes the target state as broadcastStatus.
    QCOMPARE(sent.queryValue(QStringLiteral("part")), QStringLiteral("id,status,contentDetails,snippet"));
    QCOMPARE(sent.queryValue(QStringLiteral("id")), rig.broadcastId());
    QCOMPARE(sent.queryValue(QStringLiteral("broadcastStatus")), QStringLiteral("testing"));
    // Testing was reached, so live is now accepted.
    QVERIFY(transition(QStringLiteral("live")));
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube broadcast state: live"));
    // YouTube's own refusal comes back as a failure.
    QVERIFY(transition(QStringLiteral("testing")));
    QVERIFY(rig.service->status().startsWith(u"Transition failed (403): "));

    // Without a monitor stream, live follows "ready" once the stream is active.
    YouTubeLiveModel &live = rig.google.live();
    // A broadcast with the monitor stream off, bound to a new active stream.
    const QString plain =
        live.insertBroadcast(
                {{"snippet", QJsonObject{{"title", "No monitor"}}},
                 {"contentDetails", QJsonObject{{"monitorStream", QJsonObject{{"enableMonitorStream", false}}}}}},
                rig.google.account().userId)
            .value("id")
            .toString();
    live.bind(plain, live.insertStream({{"snippet", QJsonObject{{"title", "s"}}}}).value("id").toString());
    live.setStreamActive(true);
    rig.service->selectBroadcast(plain);
    QVERIFY(rig.idle());
    // Selecting it loads the bound stream and makes it prepared.
    QVERIFY(rig.service->prepared());
    // With no monitor, live is allowed straight from ready once the stream is active.
    QVERIFY(transition(QStringLiteral("live")));
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube broadcast state: live"));

    // "complete" is sent even with nothing prepared or sending.
    const QString bare =
        live.insertBroadcast({{"snippet", QJsonObject{{"title", "Bare"}}}}, rig.google.account().userId)
            .value("id")
            .toString();
    rig.service->selectBroadcast(bare);
    QVERIFY(rig.idle());
    QVERIFY(!rig.service->prepared());
    const int before = sentCount();
    // The complete request is still sent: one more transition call.
    QVERIFY(transition(QStringLiteral("complete")));
    QCOMPARE(sentCount(), before + 1);
    checkClean(rig);
}

void TestYouTubeService::completeEndsFeedChatAndHealth()
{
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", "127.0.0.1:9");
    StreamEncoder encoder;
    Rig rig;
    rig.google.live().rtmpsIngestionAddress = QStringLiteral("rtmps://127.0.0.1:9/live2");
    rig.publisher.setEncoder(&encoder);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    // Starts the feed through the governor, then reaches testing, so complete has a feed, chat and
    // health to end.
    rig.governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("youtube"));
    QVERIFY(rig.publisher.publishing());
    rig.google.live().setStreamActive(true);
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    rig.service->requestAction(QStringLiteral("transition"), {{QStringLiteral("state"), QStringLiteral("testing")}});
    QVERIFY(rig.idle());
    rig.service->connectChat();
    QVERIFY(rig.idle());
    QVERIFY(rig.service->chatConnected());
    QVERIFY(rig.healthTimer()->isActive());

    // Created before complete, so it shows that the publisher stopped exactly once.
    QSignalSpy stopped(&rig.publisher, &YouTubePublish::stopped);
    // Completing stops the feed and both timers and disconnects the chat.
    rig.service->requestAction(QStringLiteral("transition"), {{QStringLiteral("state"), QStringLiteral("complete")}});
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube broadcast state: complete"));
    QVERIFY(!rig.publisher.publishing());
    QCOMPARE(stopped.size(), 1);
    QVERIFY(!rig.service->chatConnected());
    QVERIFY(!rig.chatTimer()->isActive());
    QVERIFY(!rig.healthTimer()->isActive());
    // The ids and the target stay.
    QVERIFY(rig.service->prepared());
    QTRY_VERIFY(!rig.publisher.findChild<QThread *>());
    // Sending can start again on the same target, then it is stopped and its thread awaited.
    QVERIFY(rig.publisher.start());
    rig.publisher.stop();
    QTRY_VERIFY(!rig.publisher.findChild<QThread *>());
    checkClean(rig);
}

void TestYouTubeService::secretsStayHidden()
{
    Rig rig;
    // Created before sign-in, so every status the service shows from here on is recorded.
    StatusTrail trail(*rig.service);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    rig.google.live().addChatMessage(rig.liveChatId(), QStringLiteral("ann"), QStringLiteral("hi"));
    rig.service->connectChat();
    QVERIFY(rig.idle());
    // A chat send adds a YouTubeAction line to the audit file, which is checked below.
    rig.service->requestAction(QStringLiteral("chat"), {{QStringLiteral("text"), QStringLiteral("thanks ann")}});
    QVERIFY(rig.idle());
    // A failure whose message quotes the token and the stream name back.
    const QString token = rig.auth->accessToken();
    const QString name = rig.google.live().lastStreamName();
    // A quota failure whose message quotes the access token and the stream name.
    rig.google.http().scriptNext(
        kStreams, googlewire::apiFailure(403, QStringLiteral("quotaExceeded"), "quota for " + token + " on " + name));
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    // A second, plain failure. Its status is in the trail, which shows that the quota pause stops
    // only automatic requests: this manual refresh still ran.
    rig.google.http().scriptNext(
        kStreams, googlewire::apiFailure(400, QStringLiteral("badRequest"), "bad " + token + " / " + name));
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    // Both secrets appear redacted in the status text.
    QVERIFY(trail.statuses.contains(u"Stream health failed (400): bad [REDACTED] / [REDACTED]"_qs));

    // The access token, the stream name and the refresh token must appear in no status, audit
    // line, log line or watched message.
    const QStringList secrets{token, name, rig.google.lastRefreshToken()};
    for (const QString &status : std::as_const(trail.statuses)) {
        for (const QString &secret : secrets)
            QVERIFY2(!status.contains(secret), qPrintable(redactSecrets(status)));
    }
    QFile auditFile(rig.governor->auditPath());
    QVERIFY(auditFile.open(QIODevice::ReadOnly));
    const QByteArray auditText = auditFile.readAll();
    // The audit file does hold the action, so an empty file cannot pass the checks below.
    QVERIFY(auditText.contains("YouTubeAction"));
    for (const QString &secret : secrets)
        QVERIFY(!auditText.contains(secret.toUtf8()));
    QCOMPARE(signintest::MessageWatch::leak(secrets), QString());
    // The application's log file in the private data folder opened in initTestCase.
    QFile log(PrivateFolders::dataFolder() + QStringLiteral("/tavrelstream.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logText = log.readAll();
    // The log does record the preparation, so the secret checks run over real content.
    QVERIFY(logText.contains("YouTube: Stream prepared"));
    for (const QString &secret : secrets)
        QVERIFY(!logText.contains(secret.toUtf8()));
    checkClean(rig);
}

// Creates the application object and runs every private slot in declaration order. The moc include
// is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestYouTubeService)
#include "tst_youtubeservice.moc"
