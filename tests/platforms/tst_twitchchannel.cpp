// The Twitch channel service against the Twitch stand-in over HTTPS (a test
// authority trusted by this process only), with the real sign-in and the
// real governor: the three reads of a refresh, failures and stale replies,
// category search, the validation table, every operation on the governor's
// road, raids, clip addresses, and no road around the governor from QML.

#include "core/replyjson.h"
#include "core/secrets.h"
#include "governance/governor.h"
#include "platforms/twitchauth.h"
#include "platforms/twitchchannel.h"
#include "tests/gzipbody.h"
#include "tests/memberbomb.h"
#include "tests/platforms/twitchcase.h"

#include <QJSEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QtTest>

// Drives a TwitchChannel against the HTTPS server behind m_twitch, using a real TwitchAuth sign-in
// and the governor that TwitchCase supplies. Most tests sign in through signIn and take a channel
// from loadedChannel, which is already refreshed and has an empty request log. They then act and
// check what the server logged: methods, paths, query pairs, headers and JSON bodies. The server's
// hold, release and script calls fix the order and content of replies, and QSignalSpy on
// actionFinished counts outcomes by label and success flag. HttpStandInReply is registered as a
// metatype so data tables can carry it as a column.
Q_DECLARE_METATYPE(HttpStandInReply)

namespace {

// Upper bound for every QTRY wait and for the sign-in. A QTRY check returns as soon as its
// condition holds, so this value only limits how long a failing check takes.
constexpr int kWaitMs = 10000;
// Long enough for a request that should not be sent to have arrived: on
// loopback it would within milliseconds, and absence is shown only by waiting.
constexpr int kQuietMs = 300;

// Parses JSON text into an object. Invalid text or a top-level array yields an empty QJsonObject,
// the same as the "{}" rows.
QJsonObject jsonOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Requests other than the refresh's three reads.
QList<HttpStandInRequest> writes(const QList<HttpStandInRequest> &requests)
{
    QList<HttpStandInRequest> found;
    for (const HttpStandInRequest &request : requests) {
        // A request counts as a read only when it is a GET to one of the three refresh paths. A
        // PATCH to /helix/channels is therefore kept as a write, while the GET read-back that
        // follows it is dropped, so operatorRequest finds exactly one write.
        const bool read =
            request.method == "GET" && (request.path == "/helix/channels" || request.path == "/helix/streams" ||
                                        request.path == "/helix/chat/settings");
        if (!read)
            found << request;
    }
    return found;
}

// True when any recorded call carries this label and success flag, with the spy's arguments taken
// as (label, success). Order and count do not matter, so one failed Refresh is found among the
// three finishes of a refresh.
bool finished(const QSignalSpy &spy, const QString &label, bool success)
{
    for (const QList<QVariant> &call : spy) {
        if (call.value(0).toString() == label && call.value(1).toBool() == success)
            return true;
    }
    return false;
}

} // namespace

// Also inherits TwitchCase privately. That base supplies m_twitch, m_governor, registerSecret and
// the start and end hooks the four fixture slots call.
class TestTwitchChannel : public QObject, private twitchtest::TwitchCase
{
    Q_OBJECT

private slots:
    // QtTest calls initTestCase once, init and cleanup around every test function and every data
    // row, and cleanupTestCase once at the end.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Each _data slot builds a table, and QtTest runs the slot of the same name once per row.
    void refreshReadsThreeMaps_data();
    void refreshReadsThreeMaps();
    void busyUntilTheThirdReply();
    void nextRequestCarriesTheNewToken();
    void failureKeepsTheData_data();
    void failureKeepsTheData();
    void longTextsAreCut();
    void signOutDropsHeldReplies();
    void searchKeepsTheLatest();
    void searchLength_data();
    void searchLength();
    void hasScope();
    void validateAction_data();
    void validateAction();
    void operatorRequest_data();
    void operatorRequest();
    void missingScopeSendsNothing();
    void approvalRoad();
    void raid_data();
    void raid();
    void clipAddress_data();
    void clipAddress();
    void qmlCannotCallExecuteApproved();

private:
    // A sign-in of an earlier run with these scopes, validated against the stand-in.
    std::unique_ptr<TwitchAuth> signIn(const QStringList &scopes = TwitchAuth::requiredScopes());
    // The channel linked to `auth` and the governor, its first refresh done.
    std::unique_ptr<TwitchChannel> loadedChannel(TwitchAuth *auth);
};

// On failure, why holds the reason, which is printed with the failed check. A failure in
// initTestCase stops every test from running.
void TestTwitchChannel::initTestCase()
{
    QString why;
    QVERIFY2(startCase(&why), qPrintable(why));
}

void TestTwitchChannel::init()
{
    // A failed start reports the server's error string, so a test body runs only with the server
    // ready.
    QVERIFY2(startTest(), qPrintable(m_twitch->errorString()));
}

void TestTwitchChannel::cleanup()
{
    // endTest returns one line per problem found during the test. Any line fails the test, and the
    // message lists them one per line.
    const QStringList violations = endTest();
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(u'\n')));
}

void TestTwitchChannel::cleanupTestCase()
{
    QVERIFY2(endCase().isEmpty(), "a message holds a token or the client secret");
}

std::unique_ptr<TwitchAuth> TestTwitchChannel::signIn(const QStringList &scopes)
{
    // Passes the test's timeout to the shared helper. A null result means the sign-in did not
    // complete, and every caller checks for it with QVERIFY.
    return twitchtest::signIn(*m_twitch, scopes, kWaitMs);
}

std::unique_ptr<TwitchChannel> TestTwitchChannel::loadedChannel(TwitchAuth *auth)
{
    // The governor and channel are linked both ways first, and setAuth comes last. Linking a
    // signed-in auth starts the first refresh, as refreshReadsThreeMaps shows: it gets three
    // finishes after setAuth alone.
    auto channel = std::make_unique<TwitchChannel>();
    channel->setGovernor(m_governor.get());
    m_governor->setTwitchChannel(channel.get());
    channel->setAuth(auth);
    // Waits for that first refresh to end idle and successful. On timeout the caller gets null and
    // fails its QVERIFY(channel).
    if (!QTest::qWaitFor([&] { return !channel->busy() && channel->status() == u"Channel refreshed"; }, kWaitMs))
        return nullptr;
    // Clearing the log here means tests count only their own requests. Checks such as
    // requests().size() being 3 or 0 then exclude the sign-in's validation and the initial reads.
    m_twitch->http().clearRequests();
    return channel;
}

// ---- Reading ----------------------------------------------------------------------

void TestTwitchChannel::refreshReadsThreeMaps_data()
{
    // path is the read under check and idName its single query parameter. live sets the server's
    // stream state, property is the Q_PROPERTY read back by name, and expected is that property's
    // map.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("idName");
    QTest::addColumn<bool>("live");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariantMap>("expected");

    // What the panel reads of Twitch's objects, and nothing else of them.
    QTest::newRow("channel") << QByteArray("/helix/channels") << "broadcaster_id" << false << "channel"
                             << QVariantMap{{"broadcaster_id", "604718253"},
                                            {"title", "Building the replay buffer, live"},
                                            {"game_id", "700114"},
                                            {"game_name", "Science & Technology"}};
    QTest::newRow("stream, live") << QByteArray("/helix/streams") << "user_id" << true << "stream"
                                  << QVariantMap{{"id", "51837264019"},
                                                 {"type", "live"},
                                                 {"title", "Building the replay buffer, live"},
                                                 {"game_name", "Science & Technology"},
                                                 {"viewer_count", 268},
                                                 {"started_at", "2026-11-02T18:30:05Z"}};
    // Offline, the stream read is still sent, but the stream property ends up as an empty map.
    QTest::newRow("stream, offline") << QByteArray("/helix/streams") << "user_id" << false << "stream" << QVariantMap();
    // Chat settings come back as the five mode flags only.
    QTest::newRow("chat settings") << QByteArray("/helix/chat/settings") << "broadcaster_id" << false << "chatSettings"
                                   << QVariantMap{{"slow_mode", false},
                                                  {"follower_mode", true},
                                                  {"subscriber_mode", false},
                                                  {"emote_mode", false},
                                                  {"unique_chat_mode", false}};
}

void TestTwitchChannel::refreshReadsThreeMaps()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, idName);
    QFETCH(bool, live);
    QFETCH(QString, property);
    QFETCH(QVariantMap, expected);

    // Set before sign-in and setAuth, so the first refresh already sees the stream state.
    m_twitch->setLive(live);
    auto auth = signIn();
    QVERIFY(auth);
    // A channel with no governor is enough for reading. Here the refresh runs without one.
    TwitchChannel channel;
    QSignalSpy done(&channel, &TwitchChannel::actionFinished);
    channel.setAuth(auth.get());
    // Each of the three reads emits its own actionFinished, so three signals mark a whole refresh.
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, kWaitMs);
    QVERIFY(!channel.busy());
    QCOMPARE(channel.status(), QStringLiteral("Channel refreshed"));

    // The log was not cleared in this test, so it holds the sign-in's validation plus the three
    // reads: four entries, minus one, gives three.
    QCOMPARE(m_twitch->http().requests().size() - 1, 3); // the validation, then the three reads
    const QList<HttpStandInRequest> sent = m_twitch->http().requestsTo(path);
    QCOMPARE(sent.size(), 1);
    const HttpStandInRequest &request = sent.first();
    QCOMPARE(request.method, QByteArray("GET"));
    // The query holds exactly one id parameter, named per endpoint: user_id for streams,
    // broadcaster_id for the other two.
    QCOMPARE(request.queryForm(), (QList<QPair<QString, QString>>{{idName, m_twitch->account().userId}}));
    QCOMPARE(request.header("authorization"), "Bearer " + auth->accessToken().toUtf8());
    QCOMPARE(request.header("client-id"), m_twitch->clientId().toUtf8());
    // Even these bodiless GETs carry a JSON content-type header.
    QCOMPARE(request.header("content-type"), QByteArray("application/json"));
    QVERIFY(request.body.isEmpty());
    // property() reaches the Q_PROPERTY by name, so the row compares the very map that QML
    // bindings would see.
    QCOMPARE(channel.property(property.toLatin1()).toMap(), expected);
    // Every one of the three finishes is a successful Refresh, not only the one for this row's
    // path.
    for (const QList<QVariant> &call : done)
        QCOMPARE(call, (QList<QVariant>{QStringLiteral("Refresh"), true}));
}

void TestTwitchChannel::busyUntilTheThirdReply()
{
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    // holdNext makes the server keep the next request to each path unanswered until released, so
    // all three reads stay in flight.
    for (const QByteArray path : {"/helix/channels", "/helix/streams", "/helix/chat/settings"})
        m_twitch->http().holdNext(path);

    channel->refresh();
    // busy and the status change inside refresh() itself, before any reply arrives.
    QVERIFY(channel->busy());
    QCOMPARE(channel->status(), QStringLiteral("Refreshing channel"));
    // Three held requests prove that all three reads were actually sent.
    QTRY_COMPARE_WITH_TIMEOUT(m_twitch->http().heldCount(), 3, kWaitMs);
    channel->refresh(); // dropped, not queued
    QTest::qWait(kQuietMs);
    // Still three after the quiet wait, so the second refresh sent nothing.
    QCOMPARE(m_twitch->http().requests().size(), 3);

    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    // Replies are released one at a time. busy stays true after the first and second and turns
    // false only with the third, with one finish per reply.
    for (int answered = 1; answered <= 3; ++answered) {
        m_twitch->http().release();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), answered, kWaitMs);
        QCOMPARE(channel->busy(), answered < 3);
    }
    // After the last reply no follow-up read is issued, so the log stays at three.
    QTest::qWait(kQuietMs);
    QCOMPARE(m_twitch->http().requests().size(), 3);
}

void TestTwitchChannel::nextRequestCarriesTheNewToken()
{
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    const QString oldToken = auth->accessToken();

    // A refresh of the sign-in replaces the token and announces it; the channel reads again with it.
    auth->refreshNow();
    QTRY_VERIFY_WITH_TIMEOUT(auth->accessToken() != oldToken && !auth->accessToken().isEmpty(), kWaitMs);
    // The auth and the channel must both be idle before the log is cleared. Otherwise late reads
    // triggered by the new token would land among the requests counted below.
    QTRY_VERIFY_WITH_TIMEOUT(!auth->busy() && !channel->busy(), kWaitMs);
    m_twitch->http().clearRequests();
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    channel->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, kWaitMs);
    int reads = 0;
    for (const HttpStandInRequest &request : m_twitch->http().requests()) {
        if (!request.path.startsWith("/helix/"))
            continue; // the sign-in's own validation
        ++reads;
        // The token is read from auth at comparison time, so every read must carry the renewed
        // token.
        QCOMPARE(request.header("authorization"), "Bearer " + auth->accessToken().toUtf8());
    }
    QCOMPARE(reads, 3);
    QCOMPARE(channel->status(), QStringLiteral("Channel refreshed"));
}

void TestTwitchChannel::failureKeepsTheData_data()
{
    QTest::addColumn<HttpStandInReply>("reply");
    QTest::addColumn<bool>("toSecondStandIn");
    QTest::addColumn<QString>("status"); // the whole status, or its start when it ends in "*"

    // 300 characters exceed the 240 a status keeps, as the row's expected text shows with
    // left(240).
    const QString longMessage = QString(300, u'm');
    HttpStandInReply rateLimited = TwitchStandIn::rateLimited();
    // 401 and 429 map to fixed advice in place of Twitch's own message.
    QTest::newRow("401") << TwitchStandIn::helixError(401, "Unauthorized", "Invalid OAuth token") << false
                         << "Refresh failed (401): Session expired or missing permission; reconnect Twitch";
    QTest::newRow("429") << rateLimited << false
                         << "Refresh failed (429): Twitch rate limit reached; wait before retrying";
    QTest::newRow("500, long message") << TwitchStandIn::helixError(500, "Internal Server Error", longMessage) << false
                                       << "Refresh failed (500): " + longMessage.left(240);
    // The test swaps TOKEN for the real access token before sending. The status must then show the
    // redaction marker where the token was.
    QTest::newRow("message holds the token")
        << TwitchStandIn::helixError(500, "Internal Server Error", "upstream refused TOKEN for this call") << false
        << "Refresh failed (500): upstream refused [REDACTED] for this call";
    QTest::newRow("not JSON") << HttpStandInReply::raw("<html>gateway</html>", 200, "text/html") << false
                              << "Refresh failed (200): Twitch sent a reply that is not JSON";
    // Drop closes the connection without an answer. The status starts with "(0)" and continues
    // with network-layer text that is not fixed, hence the trailing star.
    QTest::newRow("connection reset") << HttpStandInReply::of(HttpStandInReply::Mode::Drop) << false
                                      << "Refresh failed (0): *";
    // The test replaces this empty reply with a redirect to a second server. The read fails on the
    // 302 itself, without following it.
    QTest::newRow("redirect elsewhere") << HttpStandInReply() << true << "Refresh failed (302): Found";
    // JSON a Twitch answer could be, but larger than any of them.
    const QByteArray oversized = R"({"data":[{"broadcaster_id":"1","title":")" + QByteArray(5 << 20, 't') + R"("}]})";
    const QString tooLarge = QStringLiteral("Refresh failed (200): Twitch sent a reply larger than 4194304 bytes");
    QTest::newRow("larger than the cap") << HttpStandInReply::json({}).withBody(oversized) << false << tooLarge;
    // A body that never ends, streamed as fast as possible. The read must stop at the cap instead
    // of waiting for an end.
    QTest::newRow("endless body, sent fast")
        << HttpStandInReply::endless(R"({"data":[{"title":")", std::make_shared<qint64>(0)) << false << tooLarge;
    // A small compressed body that inflates to 64 << 20 bytes of text. The cap applies to the
    // inflated bytes, so this row fails with the same status as the plain oversized one.
    HttpStandInReply gzipBomb = HttpStandInReply::raw(
        gzipBody(R"({"data":[{"title":")", 't', qint64(64) << 20, R"("}]})"), 200, "application/json");
    gzipBomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    QTest::newRow("gzip reply that inflates past the cap") << gzipBomb << false << tooLarge;
    // What Twitch never sends, and what a converted map would hand every
    // binding of the panel again at each change.
    const QByteArray members = memberBomb(R"({"data":[)", 400000, R"("title":"Bomb")", "]}");
    // The member-count row must fit under the byte cap, so it fails only on its 400,000 members,
    // well past the 1000 limit in the status.
    QVERIFY(members.size() < replyjson::kMaxReplyBytes);
    QTest::newRow("one object of 400,000 members, under the cap")
        << HttpStandInReply::raw(members, 200, "application/json") << false
        << "Refresh failed (200): Twitch sent a reply with an object of more than 1000 members";
}

void TestTwitchChannel::failureKeepsTheData()
{
    QFETCH(HttpStandInReply, reply);
    QFETCH(bool, toSecondStandIn);
    QFETCH(QString, status);

    // A second server listens in every row so the last check can prove it got nothing. Only the
    // redirect row points at it.
    HttpStandIn elsewhere;
    QVERIFY(elsewhere.listen());
    if (toSecondStandIn)
        reply = HttpStandInReply::redirect((elsewhere.url() + "/helix/channels?broadcaster_id=1").toUtf8());
    auto auth = signIn();
    QVERIFY(auth);
    // Only the row whose message holds TOKEN is changed by this replace.
    reply.body.replace("TOKEN", auth->accessToken().toUtf8());
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    // The map from the first refresh, non-empty, is compared at the end to show that a failed read
    // keeps it.
    const QVariantMap before = channel->channel();
    QVERIFY(!before.isEmpty());

    // Qt's HTTP client itself sends a request again (a few times) when the
    // connection closes before any answer; every attempt is reset.
    const bool reset = reply.mode == HttpStandInReply::Mode::Drop;
    // Ten scripted resets are more than the client's own retries use, and leftover scripts stay
    // unused. Every other reply is scripted once.
    for (int attempt = 0; attempt < (reset ? 10 : 1); ++attempt)
        m_twitch->http().scriptNext("/helix/channels", reply);
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    channel->refresh();
    // Only /helix/channels is scripted. The three finishes include one Refresh with success false.
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, kWaitMs);
    QVERIFY(finished(done, QStringLiteral("Refresh"), false));
    if (status.endsWith(u'*')) {
        // For the star row only the prefix is fixed. The greater length proves that some error
        // text follows it.
        QVERIFY2(channel->status().startsWith(status.chopped(1)), qPrintable(channel->status()));
        QVERIFY(channel->status().size() > status.size());
    } else {
        QCOMPARE(channel->status(), status);
    }
    QCOMPARE(channel->channel(), before);
    // The token must be absent from the status in every row, including the one whose message
    // contained it.
    QVERIFY(!channel->status().contains(auth->accessToken()));
    const int attempts = m_twitch->http().countTo("/helix/channels");
    // A reset is retried by the client: more than one attempt but fewer than the ten scripted. Any
    // other reply is requested exactly once.
    QVERIFY(reset ? attempts > 1 && attempts < 10 : attempts == 1);
    QTest::qWait(kQuietMs);
    QCOMPARE(m_twitch->http().countTo("/helix/channels"), attempts); // not retried before the next tick
    // The redirect target received nothing, so the redirect was not followed.
    QCOMPARE(elsewhere.requests().size(), 0);
}

// Texts of any length arrive cut to what their line shows; the reply is
// read whole otherwise.
void TestTwitchChannel::longTextsAreCut()
{
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    // A title of a million characters and a game name of 100,000. Both arrive in the map cut to
    // 500.
    const QString title(1000 * 1000, u'T');
    const QJsonObject hugeChannel{
        {"broadcaster_id", m_twitch->account().userId}, {"title", title}, {"game_name", QString(100000, u'g')}};
    m_twitch->http().scriptNext("/helix/channels", HttpStandInReply::json({{"data", QJsonArray{hugeChannel}}}));
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    channel->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, kWaitMs);
    QVERIFY(finished(done, QStringLiteral("Refresh"), true));
    const QVariantMap shown = channel->channel();
    // The id is not cut and still matches the account.
    QCOMPARE(shown.value("broadcaster_id").toString(), m_twitch->account().userId);
    // A cut text keeps 499 characters and ends with U+2026, 500 in all.
    QCOMPARE(shown.value("title").toString(), title.left(499) + QChar(0x2026));
    // game_name is cut to 500 as well. Only its length is checked.
    QCOMPARE(shown.value("game_name").toString().size(), 500);
}

void TestTwitchChannel::signOutDropsHeldReplies()
{
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    for (const QByteArray path : {"/helix/channels", "/helix/streams", "/helix/chat/settings"})
        m_twitch->http().holdNext(path);
    channel->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(m_twitch->http().heldCount(), 3, kWaitMs);

    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    // signOut clears the maps and sets the status at once, while the three replies are still held.
    auth->signOut();
    QCOMPARE(channel->status(), QStringLiteral("Connect Twitch to load your channel"));
    QVERIFY(channel->channel().isEmpty());
    QVERIFY(channel->chatSettings().isEmpty());

    // Releasing the held replies afterwards must neither refill the maps nor emit finishes.
    // Replies to reads started before sign-out are dropped.
    m_twitch->http().releaseAll();
    // busy must end false, whether it was cleared at sign-out or by the late replies.
    QTRY_VERIFY_WITH_TIMEOUT(!channel->busy(), kWaitMs);
    QTest::qWait(kQuietMs);
    QVERIFY(channel->channel().isEmpty());
    QVERIFY(channel->chatSettings().isEmpty());
    QCOMPARE(channel->status(), QStringLiteral("Connect Twitch to load your channel"));
    QCOMPARE(done.size(), 0);
}

void TestTwitchChannel::searchKeepsTheLatest()
{
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    // One hold per search, so both searches stay unanswered until released.
    m_twitch->http().holdNext("/helix/search/categories");
    m_twitch->http().holdNext("/helix/search/categories");
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    // Two searches in a row both go out; the log shows two held requests. refresh, by contrast,
    // drops a repeat.
    channel->searchCategories(QStringLiteral("Science"));
    channel->searchCategories(QStringLiteral("Fortress Builders"));
    QTRY_COMPARE_WITH_TIMEOUT(m_twitch->http().heldCount(), 2, kWaitMs);

    // The second search is answered first.
    const int second = m_twitch->http().heldRequest(0).queryFormValue("query") == u"Fortress Builders" ? 0 : 1;
    m_twitch->http().release(second);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kWaitMs);
    // Once one request is released, the remaining held request sits at index 0.
    m_twitch->http().release(0);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, kWaitMs);
    // Both searches finish successfully, yet only the latest search's results are kept, even
    // though its reply came first.
    QCOMPARE(channel->categories().size(), 1);
    QCOMPARE(channel->categories().first().toMap().value("name").toString(), QStringLiteral("Fortress Builders"));
    for (const QList<QVariant> &call : done)
        QCOMPARE(call, (QList<QVariant>{QStringLiteral("Search"), true}));
}

void TestTwitchChannel::searchLength_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("arrives"); // empty: nothing is sent

    // Text is trimmed before the length check: "  a  " becomes one character, under the minimum of
    // 2.
    QTest::newRow("1") << "  a  " << QString();
    QTest::newRow("2") << " Sc "
                       << "Sc";
    // 100 is accepted and 101 refused, so the range is 2 to 100 inclusive after trimming.
    QTest::newRow("100") << QString(100, u'x') << QString(100, u'x');
    QTest::newRow("101") << QString(101, u'x') << QString();
    // Plus and ampersand must arrive as typed, so the query value is percent-encoded, not pasted
    // raw.
    QTest::newRow("plus and ampersand") << "C++ & Go"
                                        << "C++ & Go";
}

void TestTwitchChannel::searchLength()
{
    QFETCH(QString, text);
    QFETCH(QString, arrives);

    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    channel->searchCategories(text);
    if (arrives.isEmpty()) {
        // A refused search sets the status at once, sends no request and emits no finish.
        QCOMPARE(channel->status(), QStringLiteral("Enter 2-100 characters to search categories"));
        QTest::qWait(kQuietMs);
        QCOMPARE(m_twitch->http().requests().size(), 0);
        QCOMPARE(done.size(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kWaitMs);
    const QList<HttpStandInRequest> sent = m_twitch->http().requestsTo("/helix/search/categories");
    QCOMPARE(sent.size(), 1);
    // Besides the query, every search asks for first=20, in that order.
    QCOMPARE(sent.first().queryForm(),
             (QList<QPair<QString, QString>>{{QStringLiteral("query"), arrives}, {QStringLiteral("first"), "20"}}));
}

// `grantedScopes` announces each change of what `hasScope` answers, also
// the link to a sign-in that was signed in before it (one loaded from the
// token file), so that the panel's bindings follow.
void TestTwitchChannel::hasScope()
{
    TwitchChannel channel;
    QSignalSpy grants(&channel, &TwitchChannel::grantsChanged);
    // With no sign-in, not even an empty scope counts as held.
    QVERIFY(!channel.hasScope({}));
    QVERIFY(!channel.hasScope(QStringLiteral("clips:edit")));
    QCOMPARE(channel.grantedScopes(), QStringList());
    auto auth = signIn({QStringLiteral("clips:edit")});
    QVERIFY(auth);
    channel.setAuth(auth.get());
    // Linking a sign-in that is already signed in emits grantsChanged once, at link time.
    QCOMPARE(grants.size(), 1);
    QCOMPARE(channel.grantedScopes(), QStringList{QStringLiteral("clips:edit")});
    // An empty scope name counts as held whenever a sign-in is linked and signed in.
    QVERIFY(channel.hasScope({}));
    QVERIFY(channel.hasScope(QStringLiteral("clips:edit")));
    // Scope matching is case-sensitive.
    QVERIFY(!channel.hasScope(QStringLiteral("Clips:Edit")));
    QVERIFY(!channel.hasScope(QStringLiteral("channel:manage:raids")));

    // A check that finds the same scopes changes nothing.
    QSignalSpy validated(auth.get(), &TwitchAuth::tokenUpdated);
    auth->validateNow();
    // tokenUpdated marks the check as done. grants stays at one because the scopes are unchanged.
    QVERIFY(validated.wait(kWaitMs));
    QCOMPARE(grants.size(), 1);

    auth->signOut();
    // Sign-out empties the grants and emits exactly once.
    QCOMPARE(grants.size(), 2);
    QCOMPARE(channel.grantedScopes(), QStringList());
    QVERIFY(!channel.hasScope({}));

    // Linked to another signed-in sign-in, then to none.
    auto other = signIn({QStringLiteral("channel:manage:raids")});
    QVERIFY(other);
    // Relinking to another signed-in auth emits again, and unlinking with nullptr emits once more.
    channel.setAuth(other.get());
    QCOMPARE(grants.size(), 3);
    QVERIFY(channel.hasScope(QStringLiteral("channel:manage:raids")));
    channel.setAuth(nullptr);
    QCOMPARE(grants.size(), 4);
    QVERIFY(!channel.hasScope({}));
}

// ---- Writing ----------------------------------------------------------------------

void TestTwitchChannel::validateAction_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString question = "Question must contain 1-60 characters";
    const QString choices5 = "Enter 2-5 choices";
    const QString choices10 = "Enter 2-10 choices";
    const QString distinct = "Choices must be distinct and contain 1-25 characters";
    const QString duration = "Duration must be whole seconds within Twitch limits (poll: 15-1800; prediction: 1-1800)";
    const QString secret = "Text contains a secret; remove it before sending";
    // registerSecret makes this text count as a secret during validation. The rows below put it
    // into each kind of text field.
    const QString registered = QStringLiteral("tvl-registered-secret-7731");
    registerSecret(registered);

    // Polls and predictions.
    QTest::newRow("poll ok") << "createPoll"
                             << R"({"title":"Tea?","choices":["Yes","No"],"duration":15})" << QString();
    // A blank title fails, because checks run on the trimmed text.
    QTest::newRow("poll blank title") << "createPoll"
                                      << R"({"title":"   ","choices":["Yes","No"],"duration":15})" << question;
    // 61 characters fail, so the title limit is 60.
    QTest::newRow("poll title 61")
        << "createPoll" << QString(R"({"title":"%1","choices":["Yes","No"],"duration":15})").arg(QString(61, u'q'))
        << question;
    // A title that is not a string fails with the same message as a bad length.
    QTest::newRow("poll title number") << "createPoll"
                                       << R"({"title":5,"choices":["Yes","No"],"duration":15})" << question;
    QTest::newRow("poll one choice") << "createPoll"
                                     << R"({"title":"Tea?","choices":["Yes"],"duration":15})" << choices5;
    QTest::newRow("poll six choices") << "createPoll"
                                      << R"({"title":"Tea?","choices":["a","b","c","d","e","f"],"duration":15})"
                                      << choices5;
    // "Yes" and " yes " collide, because the distinct check trims and ignores case.
    QTest::newRow("poll Yes and yes") << "createPoll"
                                      << R"({"title":"Tea?","choices":["Yes"," yes "],"duration":15})" << distinct;
    QTest::newRow("poll blank choice") << "createPoll"
                                       << R"({"title":"Tea?","choices":["Yes","  "],"duration":15})" << distinct;
    QTest::newRow("poll choice 26")
        << "createPoll" << QString(R"({"title":"Tea?","choices":["Yes","%1"],"duration":15})").arg(QString(26, u'c'))
        << distinct;
    QTest::newRow("poll choice number") << "createPoll"
                                        << R"({"title":"Tea?","choices":["Yes",2],"duration":15})" << distinct;
    // Poll durations 15 and 1800 are inclusive bounds, so 14 and 1801 fail.
    QTest::newRow("poll duration 14") << "createPoll"
                                      << R"({"title":"Tea?","choices":["Yes","No"],"duration":14})" << duration;
    QTest::newRow("poll duration 1801") << "createPoll"
                                        << R"({"title":"Tea?","choices":["Yes","No"],"duration":1801})" << duration;
    // 60.5 and the string "60" both fail, so the duration must be a whole JSON number.
    QTest::newRow("poll duration 60.5") << "createPoll"
                                        << R"({"title":"Tea?","choices":["Yes","No"],"duration":60.5})" << duration;
    QTest::newRow("poll duration text") << "createPoll"
                                        << R"({"title":"Tea?","choices":["Yes","No"],"duration":"60"})" << duration;
    // Predictions accept a duration as low as 1.
    QTest::newRow("prediction duration 1") << "createPrediction"
                                           << R"({"title":"Win?","choices":["Yes","No"],"duration":1})" << QString();
    // Eleven identical choices break both the count and distinctness rules. The count message is
    // the one returned.
    QTest::newRow("prediction eleven same")
        << "createPrediction"
        << R"({"title":"Win?","choices":["a","a","a","a","a","a","a","a","a","a","a"],"duration":60})" << choices10;
    QTest::newRow("prediction one") << "createPrediction"
                                    << R"({"title":"Win?","choices":["a"],"duration":60})" << choices10;
    QTest::newRow("poll secret in title")
        << "createPoll" << QString(R"({"title":"key %1","choices":["Yes","No"],"duration":15})").arg(registered)
        << secret;
    // Text shaped like a stream key is refused even though it was never registered.
    QTest::newRow("prediction stream key in choice")
        << "createPrediction"
        << R"({"title":"Win?","choices":["Yes","live_123456_AbCdEf"],"duration":60})" << secret;

    // Ending and settling.
    QTest::newRow("endPoll ok") << "endPoll"
                                << R"({"id":"ed961efd"})" << QString();
    // A missing id and an id of 101 characters both read as no poll loaded.
    QTest::newRow("endPoll no id") << "endPoll"
                                   << R"({})"
                                   << "Load a poll first";
    QTest::newRow("endPoll id 101") << "endPoll" << QString(R"({"id":"%1"})").arg(QString(101, u'i'))
                                    << "Load a poll first";
    QTest::newRow("prediction no id") << "updatePrediction"
                                      << R"({"status":"LOCKED"})"
                                      << "Load a prediction first";
    // ACTIVE is refused as a new state. RESOLVED needs winning_outcome_id, and CANCELED does not.
    QTest::newRow("prediction ACTIVE") << "updatePrediction"
                                       << R"({"id":"p","status":"ACTIVE"})"
                                       << "Invalid prediction state";
    QTest::newRow("prediction resolved, no winner") << "updatePrediction"
                                                    << R"({"id":"p","status":"RESOLVED"})"
                                                    << "Choose the winning outcome";
    QTest::newRow("prediction resolved") << "updatePrediction"
                                         << R"({"id":"p","status":"RESOLVED","winning_outcome_id":"o"})" << QString();
    QTest::newRow("prediction canceled") << "updatePrediction"
                                         << R"({"id":"p","status":"CANCELED"})" << QString();

    // Channel, marker, announcement.
    QTest::newRow("channel, no category") << "channel"
                                          << R"({"title":"Live now","game_id":""})" << QString();
    QTest::newRow("channel, category") << "channel"
                                       << R"({"title":"Live now","game_id":"700114"})" << QString();
    // game_id must be all digits. The trailing line break also fails, so the check covers the
    // whole string.
    QTest::newRow("channel, letters") << "channel"
                                      << R"({"title":"Live now","game_id":"abc"})"
                                      << "Choose a category from search results";
    QTest::newRow("channel, digits and line break") << "channel"
                                                    << R"({"title":"Live now","game_id":"123\n"})"
                                                    << "Choose a category from search results";
    // A row without game_id is judged on its title alone, and 141 characters exceed the limit of
    // 140.
    QTest::newRow("channel, title 141") << "channel" << QString(R"({"title":"%1"})").arg(QString(141, u't'))
                                        << "Title must contain 1-140 characters";
    QTest::newRow("channel, secret") << "channel" << QString(R"({"title":"%1"})").arg(registered) << secret;
    // A marker without a description is accepted.
    QTest::newRow("marker, none") << "marker"
                                  << R"({})" << QString();
    QTest::newRow("marker, 141") << "marker" << QString(R"({"description":"%1"})").arg(QString(141, u'd'))
                                 << "Marker description is limited to 140 characters";
    QTest::newRow("marker, stream key") << "marker"
                                        << R"({"description":"live_42_secretKEY"})" << secret;
    QTest::newRow("announcement ok") << "announcement"
                                     << R"({"message":"Hi chat"})" << QString();
    // A blank message fails after trimming, as does one of 501 characters.
    QTest::newRow("announcement blank") << "announcement"
                                        << R"({"message":" "})"
                                        << "Announcement must contain 1-500 characters";
    QTest::newRow("announcement 501") << "announcement" << QString(R"({"message":"%1"})").arg(QString(501, u'a'))
                                      << "Announcement must contain 1-500 characters";
    QTest::newRow("announcement secret") << "announcement" << QString(R"({"message":"the key is %1"})").arg(registered)
                                         << secret;

    // Raids, chat modes, the rest.
    QTest::newRow("raid ok") << "raid"
                             << R"({"login":"twitch_dev_1"})" << QString();
    // A login with a leading space is refused rather than trimmed, unlike titles and messages.
    QTest::newRow("raid space") << "raid"
                                << R"({"login":" twitch"})"
                                << "Enter a Twitch channel login";
    // 26 characters and a dash are both refused.
    QTest::newRow("raid 26") << "raid" << QString(R"({"login":"%1"})").arg(QString(26, u'r'))
                             << "Enter a Twitch channel login";
    QTest::newRow("raid dash") << "raid"
                               << R"({"login":"a-b"})"
                               << "Enter a Twitch channel login";
    // Chat settings take boolean values on known keys. Any subset of them is accepted, but not
    // none.
    QTest::newRow("chat ok") << "chatSettings"
                             << R"({"slow_mode":true,"emote_mode":false})" << QString();
    QTest::newRow("chat empty") << "chatSettings"
                                << R"({})"
                                << "Choose a chat setting";
    // A number where a boolean belongs fails the same way as an unknown key.
    QTest::newRow("chat number") << "chatSettings"
                                 << R"({"slow_mode":1})"
                                 << "Unsupported chat setting";
    QTest::newRow("chat unknown key") << "chatSettings"
                                      << R"({"slow_mode_wait_time":true})"
                                      << "Unsupported chat setting";
    QTest::newRow("clip") << "clip"
                          << R"({})" << QString();
    QTest::newRow("cancelRaid") << "cancelRaid"
                                << R"({})" << QString();
    // Operation names are matched exactly, case included.
    QTest::newRow("unknown") << "deleteChannel"
                             << R"({})"
                             << "Unsupported Twitch operation";
    QTest::newRow("wrong case") << "Clip"
                                << R"({})"
                                << "Unsupported Twitch operation";
}

void TestTwitchChannel::validateAction()
{
    QFETCH(QString, operation);
    QFETCH(QString, args);
    QFETCH(QString, error);

    QString message = QStringLiteral("untouched");
    // validateAction is static, so it needs no instance, auth or governor.
    const bool accepted = TwitchChannel::validateAction(operation, jsonOf(args), &message);
    QCOMPARE(accepted, error.isEmpty());
    // On success the holder is left untouched. On failure it receives exactly the row's text.
    QCOMPARE(message, error.isEmpty() ? QStringLiteral("untouched") : error);
    // Called without a holder, it gives the same verdict.
    QCOMPARE(TwitchChannel::validateAction(operation, jsonOf(args)), accepted); // no holder needed
}

void TestTwitchChannel::operatorRequest_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("query"); // names and values, "&"-joined, U = the user id
    QTest::addColumn<QString>("body");  // expected JSON, U = the user id; empty: no body
    QTest::addColumn<QString>("label");

    // Title and choices are trimmed, and each choice becomes an object with a title.
    QTest::newRow("createPoll")
        << "createPoll"
        << R"({"title":" Tea? ","choices":[" Yes","No "],"duration":15})" << QByteArray("POST")
        << QByteArray("/helix/polls") << ""
        << R"({"broadcaster_id":"U","title":"Tea?","choices":[{"title":"Yes"},{"title":"No"}],"duration":15})"
        << "Create poll";
    // Unknown keys such as extra are dropped. Choices become outcomes, and duration becomes
    // prediction_window.
    QTest::newRow("createPrediction")
        << "createPrediction"
        << R"({"title":"Win?","choices":["Yes","No"],"duration":120,"extra":1})" << QByteArray("POST")
        << QByteArray("/helix/predictions") << ""
        << R"({"broadcaster_id":"U","title":"Win?","outcomes":[{"title":"Yes"},{"title":"No"}],"prediction_window":120})"
        << "Create prediction";
    // Ending a poll is a PATCH whose status is TERMINATED.
    QTest::newRow("endPoll")
        << "endPoll"
        << R"({"id":"c4e8a1d2-6b3f-4e97-a0d5-19f2b7c84e36"})" << QByteArray("PATCH") << QByteArray("/helix/polls") << ""
        << R"({"broadcaster_id":"U","id":"c4e8a1d2-6b3f-4e97-a0d5-19f2b7c84e36","status":"TERMINATED"})"
        << "End poll";
    // With LOCKED, a winning_outcome_id given in args is left out of the body. It is sent only
    // with RESOLVED.
    QTest::newRow("updatePrediction, locked")
        << "updatePrediction"
        << R"({"id":"9b71e3c0-4d2a-4f85-b6e9-0a3c58d2e147","status":"LOCKED","winning_outcome_id":"x"})"
        << QByteArray("PATCH") << QByteArray("/helix/predictions") << ""
        << R"({"broadcaster_id":"U","id":"9b71e3c0-4d2a-4f85-b6e9-0a3c58d2e147","status":"LOCKED"})"
        << "Update prediction";
    QTest::newRow("updatePrediction, resolved")
        << "updatePrediction"
        << R"({"id":"9b71e3c0-4d2a-4f85-b6e9-0a3c58d2e147","status":"RESOLVED","winning_outcome_id":"2f6c8e14-7a39-4b50-8d1e-c3b95a07f6d2"})"
        << QByteArray("PATCH") << QByteArray("/helix/predictions") << ""
        << R"({"broadcaster_id":"U","id":"9b71e3c0-4d2a-4f85-b6e9-0a3c58d2e147","status":"RESOLVED","winning_outcome_id":"2f6c8e14-7a39-4b50-8d1e-c3b95a07f6d2"})"
        << "Update prediction";
    // The channel update puts the broadcaster in the query, not in the body as polls do, and trims
    // the title.
    QTest::newRow("channel, category") << "channel"
                                       << R"({"title":" Building it live ","game_id":"700122"})" << QByteArray("PATCH")
                                       << QByteArray("/helix/channels") << "broadcaster_id=U"
                                       << R"({"title":"Building it live","game_id":"700122"})"
                                       << "Update channel";
    QTest::newRow("channel, no category") << "channel"
                                          << R"({"title":"Building it live","game_id":""})" << QByteArray("PATCH")
                                          << QByteArray("/helix/channels") << "broadcaster_id=U"
                                          << R"({"title":"Building it live"})"
                                          << "Update channel";
    // The marker description is sent untrimmed, unlike titles and messages.
    QTest::newRow("marker") << "marker"
                            << R"({"description":" intro "})" << QByteArray("POST")
                            << QByteArray("/helix/streams/markers") << ""
                            << R"({"user_id":"U","description":" intro "})"
                            << "Create marker";
    // A clip is a bodiless POST with the broadcaster in the query.
    QTest::newRow("clip") << "clip"
                          << R"({})" << QByteArray("POST") << QByteArray("/helix/clips") << "broadcaster_id=U"
                          << ""
                          << "Create clip";
    // Chat settings and announcements carry both broadcaster_id and moderator_id, and both are the
    // signed-in user's id.
    QTest::newRow("chatSettings") << "chatSettings"
                                  << R"({"emote_mode":true,"slow_mode":false})" << QByteArray("PATCH")
                                  << QByteArray("/helix/chat/settings") << "broadcaster_id=U&moderator_id=U"
                                  << R"({"emote_mode":true,"slow_mode":false})"
                                  << "Update chat";
    // The announcement is trimmed and always gets color primary.
    QTest::newRow("announcement") << "announcement"
                                  << R"({"message":"  Hello chat  "})" << QByteArray("POST")
                                  << QByteArray("/helix/chat/announcements") << "broadcaster_id=U&moderator_id=U"
                                  << R"({"message":"Hello chat","color":"primary"})"
                                  << "Announcement";
    QTest::newRow("cancelRaid") << "cancelRaid"
                                << R"({})" << QByteArray("DELETE") << QByteArray("/helix/raids") << "broadcaster_id=U"
                                << ""
                                << "Cancel raid";
}

void TestTwitchChannel::operatorRequest()
{
    QFETCH(QString, operation);
    QFETCH(QString, args);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, query);
    QFETCH(QString, body);
    QFETCH(QString, label);

    // The server reports the stream live for every row.
    m_twitch->setLive(true);
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    const QString userId = auth->userId();
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    QStringList statuses;
    // Keeps each distinct status in order. The success status can be replaced later, for example
    // by the channel row's read-back ending in "Channel refreshed".
    connect(channel.get(), &TwitchChannel::changed, this, [&] {
        if (statuses.isEmpty() || statuses.last() != channel->status())
            statuses << channel->status();
    });

    channel->requestAction(operation, jsonOf(args).toVariantMap());
    QVERIFY(channel->busy()); // sent before requestAction returned
    // The audit's first entry is the newest. An operator request is allowed at once, with no
    // approval step.
    const QVariantMap audited = m_governor->audit().first().toMap();
    QCOMPARE(audited.value("verdict").toString(), QStringLiteral("allow"));
    QVERIFY2(audited.value("text").toString().startsWith(u"allow ManageTwitchChannel"),
             qPrintable(audited.value("text").toString()));
    QTRY_VERIFY_WITH_TIMEOUT(finished(done, label, true), kWaitMs);
    QVERIFY2(statuses.contains(label + QStringLiteral(" succeeded")), qPrintable(statuses.join(u" | ")));

    // writes() leaves out the reads, so the channel row's read-back is not counted and each
    // operation shows exactly one write.
    const QList<HttpStandInRequest> sent = writes(m_twitch->http().requests());
    QCOMPARE(sent.size(), 1);
    const HttpStandInRequest &request = sent.first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.path, path);
    QList<QPair<QString, QString>> expectedQuery;
    // Builds the expected pairs from the row in order, replacing U in each value with the
    // signed-in user's id.
    for (const QString &pair : query.split(u'&', Qt::SkipEmptyParts))
        expectedQuery.append(
            {pair.section(u'=', 0, 0), QString(pair.section(u'=', 1)).replace(QStringLiteral("U"), userId)});
    QCOMPARE(request.queryForm(), expectedQuery);
    if (body.isEmpty()) {
        QVERIFY(request.body.isEmpty());
    } else {
        // Only the quoted "U" is replaced, so a letter U elsewhere in the JSON stays as it is.
        QCOMPARE(request.json(), jsonOf(QString(body).replace(QStringLiteral("\"U\""), u'"' + userId + u'"')));
    }
    QCOMPARE(request.header("authorization"), "Bearer " + auth->accessToken().toUtf8());

    if (operation == u"channel") {
        // The 204 counts as success and reads the channel back once.
        QTRY_VERIFY_WITH_TIMEOUT(!channel->busy() && channel->status() == u"Channel refreshed", kWaitMs);
        // Two requests reach /helix/channels, the PATCH and one GET read-back. After the quiet
        // wait there is still no third.
        QCOMPARE(m_twitch->http().countTo("/helix/channels"), 2);
        QTest::qWait(kQuietMs);
        QCOMPARE(m_twitch->http().countTo("/helix/channels"), 2);
        QCOMPARE(channel->channel().value("title").toString(), QStringLiteral("Building it live"));
    } else if (operation == u"createPoll" || operation == u"endPoll") {
        // After endPoll the poll map holds the server's poll title rather than anything from args,
        // so the map follows the reply.
        QCOMPARE(channel->poll().value("title").toString(),
                 operation == u"endPoll" ? QStringLiteral("Which bug goes first?") : QStringLiteral("Tea?"));
    } else if (operation == u"chatSettings") {
        QCOMPARE(channel->chatSettings().value("emote_mode").toBool(), true);
    }
}

void TestTwitchChannel::missingScopeSendsNothing()
{
    QStringList scopes = TwitchAuth::requiredScopes();
    // Removes the two scopes that clip and raid need, and keeps the rest.
    scopes.removeAll(QStringLiteral("clips:edit"));
    scopes.removeAll(QStringLiteral("channel:manage:raids"));
    auto auth = signIn(scopes);
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);

    channel->requestAction(QStringLiteral("clip"), {});
    // The clip is refused on the spot with a status naming the missing scope, plus a failed finish
    // labelled Create clip.
    QCOMPARE(channel->status(), QStringLiteral("Reconnect Twitch to grant clips:edit"));
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{QStringLiteral("Create clip"), false}));

    channel->requestAction(QStringLiteral("raid"), {{"login", "quietharbor"}});
    QCOMPARE(channel->status(), QStringLiteral("Reconnect Twitch to grant channel:manage:raids"));
    // The raid refusal sets its status but adds no finish, unlike the clip.
    QCOMPARE(done.size(), 1);

    // Without a governor nothing is submitted at all.
    channel->setGovernor(nullptr);
    channel->requestAction(QStringLiteral("marker"), {});
    QCOMPARE(channel->status(), QStringLiteral("Governor is unavailable"));

    QTest::qWait(kQuietMs);
    // None of the three refused requests reached the server.
    QCOMPARE(m_twitch->http().requests().size(), 0);
}

void TestTwitchChannel::approvalRoad()
{
    m_twitch->setLive(true);
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    // The governor's target for this action is JSON naming the operation and its args.
    const QString payload = QStringLiteral(R"({"args":{"message":"Raid incoming"},"operation":"announcement"})");

    StreamAction proposal;
    actionTypeFromName(QStringLiteral("ManageTwitchChannel"), proposal);
    proposal.target = payload;
    proposal.reason = QStringLiteral("hype");
    proposal.origin = ActionOrigin::Agent;
    proposal.actor = QStringLiteral("agent:test-model");
    // An agent's proposal is queued: submit returns 1, pending lists it, and the server gets
    // nothing.
    QCOMPARE(m_governor->submit(proposal), 1);
    // From another agent: the same agent's second channel action would wait
    // behind its first as a duplicate.
    StreamAction second = proposal;
    second.actor = QStringLiteral("agent:second-model");
    second.target = QStringLiteral(R"({"args":{"message":"Second thoughts"},"operation":"announcement"})");
    QCOMPARE(m_governor->submit(second), 1);
    const QVariantList pending = m_governor->pending();
    QCOMPARE(pending.size(), 2);
    // pending is ordered oldest first, so the first entry is the first proposal.
    QCOMPARE(pending.first().toMap().value("target").toString(), payload);
    QTest::qWait(kQuietMs);
    QCOMPARE(m_twitch->http().requests().size(), 0);

    // Rejected: nothing goes out.
    m_governor->deny(pending.last().toMap().value("id").toInt());
    QTest::qWait(kQuietMs);
    QCOMPARE(m_twitch->http().requests().size(), 0);

    // Approved while a refresh is in flight: sent at once, although the
    // operator's own request is refused meanwhile.
    for (const QByteArray path : {"/helix/channels", "/helix/streams", "/helix/chat/settings"})
        m_twitch->http().holdNext(path);
    channel->refresh();
    QVERIFY(channel->busy());
    // While the refresh is in flight, the operator's marker is refused with a status, yet the
    // approval below is still sent.
    channel->requestAction(QStringLiteral("marker"), {});
    QCOMPARE(channel->status(), QStringLiteral("Wait for the current Twitch request to finish"));
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    // The approval is audited as approved and sends the announcement without waiting for the held
    // reads.
    m_governor->approve(pending.first().toMap().value("id").toInt());
    QCOMPARE(m_governor->audit().first().toMap().value("verdict").toString(), QStringLiteral("approved"));
    QTRY_VERIFY_WITH_TIMEOUT(finished(done, QStringLiteral("Announcement"), true), kWaitMs);
    const QList<HttpStandInRequest> sent = m_twitch->http().requestsTo("/helix/chat/announcements");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().json(), jsonOf(R"({"message":"Raid incoming","color":"primary"})"));
    // The refused marker was never sent.
    QCOMPARE(m_twitch->http().countTo("/helix/streams/markers"), 0);
    m_twitch->http().releaseAll();
    QTRY_VERIFY_WITH_TIMEOUT(!channel->busy(), kWaitMs);

    // Too long for the governor, and for the service itself.
    const QString oversized = payload.chopped(1) + QString(4097 - payload.size(), u' ') + QStringLiteral("}");
    QCOMPARE(oversized.size(), 4097);
    channel->executeApproved(oversized);
    QCOMPARE(channel->status(), QStringLiteral("Invalid Twitch request"));
    proposal.target = oversized;
    // The governor returns 2 for the oversized proposal, and the announcement count stays at one.
    QCOMPARE(m_governor->submit(proposal), 2);
    QTest::qWait(kQuietMs);
    QCOMPARE(m_twitch->http().countTo("/helix/chat/announcements"), 1);
}

void TestTwitchChannel::raid_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("targetId"); // empty: no raid is started
    QTest::addColumn<QString>("status");

    // Your own login in any letter case and an unknown login all get the same refusal.
    const QString refused = "Choose an existing channel other than your own";
    QTest::newRow("own login") << "tavrelcaster" << QString() << refused;
    QTest::newRow("own login, other case") << "TavrelCaster" << QString() << refused;
    QTest::newRow("unknown login") << "nosuchchannel" << QString() << refused;
    QTest::newRow("another channel") << "quietharbor"
                                     << "318840574"
                                     << "Start raid countdown succeeded";
}

void TestTwitchChannel::raid()
{
    QFETCH(QString, login);
    QFETCH(QString, targetId);
    QFETCH(QString, status);

    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    channel->requestAction(QStringLiteral("raid"), {{"login", login}});
    // A refusal emits one finish, and a started raid emits two.
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), targetId.isEmpty() ? 1 : 2, kWaitMs);
    QCOMPARE(channel->status(), status);
    const QList<HttpStandInRequest> lookups = m_twitch->http().requestsTo("/helix/users");
    // Every row does exactly one user lookup, with the login as typed, letter case included.
    QCOMPARE(lookups.size(), 1);
    QCOMPARE(lookups.first().queryFormValue("login"), login);
    const QList<HttpStandInRequest> raids = m_twitch->http().requestsTo("/helix/raids");
    QCOMPARE(raids.size(), targetId.isEmpty() ? 0 : 1);
    if (!targetId.isEmpty()) {
        QCOMPARE(raids.first().method, QByteArray("POST"));
        // The raid puts both ids in the query and sends no body.
        QCOMPARE(raids.first().queryForm(), (QList<QPair<QString, QString>>{{"from_broadcaster_id", auth->userId()},
                                                                            {"to_broadcaster_id", targetId}}));
        QVERIFY(raids.first().body.isEmpty());
    }
}

void TestTwitchChannel::clipAddress_data()
{
    QTest::addColumn<QString>("editUrl");
    QTest::addColumn<bool>("taken");

    // Only https on exactly this host is taken.
    QTest::newRow("https, clips host") << "https://clips.twitch.tv/SteadyHeronClipsTheReplay/edit" << true;
    QTest::newRow("plain http") << "http://clips.twitch.tv/SteadyHeronClipsTheReplay/edit" << false;
    QTest::newRow("another host") << "https://evil.example/SteadyHeronClipsTheReplay/edit" << false;
    QTest::newRow("longer host") << "https://clips.twitch.tv.evil.example/x/edit" << false;
    // With user info before "@", evil.example is the host under standard URL parsing, so this row
    // is refused.
    QTest::newRow("user info") << "https://clips.twitch.tv@evil.example/" << false;
    QTest::newRow("not an address") << "javascript:alert(1)" << false;
}

void TestTwitchChannel::clipAddress()
{
    QFETCH(QString, editUrl);
    QFETCH(bool, taken);

    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    const QString first = QStringLiteral("https://clips.twitch.tv/EarlierClip/edit");
    // A first clip with a valid address sets clipUrl, so a refused address can be seen to leave it
    // unchanged.
    m_twitch->setClipEditUrl(first);
    QSignalSpy done(channel.get(), &TwitchChannel::actionFinished);
    channel->requestAction(QStringLiteral("clip"), {});
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kWaitMs);
    QCOMPARE(channel->clipUrl(), first);

    m_twitch->setClipEditUrl(editUrl);
    channel->requestAction(QStringLiteral("clip"), {});
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, kWaitMs);
    // The clip itself still succeeds when its address is refused. Only clipUrl keeps the earlier
    // value.
    QCOMPARE(channel->status(), QStringLiteral("Create clip succeeded"));
    QCOMPARE(channel->clipUrl(), taken ? editUrl : first);
}

void TestTwitchChannel::qmlCannotCallExecuteApproved()
{
    auto auth = signIn();
    QVERIFY(auth);
    auto channel = loadedChannel(auth.get());
    QVERIFY(channel);
    QQmlEngine engine;
    // Exposes the channel directly and the governor as QML context properties. The two expressions
    // try each route.
    engine.rootContext()->setContextProperty(QStringLiteral("twitchChannel"), channel.get());
    engine.rootContext()->setContextProperty(QStringLiteral("governor"), m_governor.get());
    for (const QString &call :
         {QStringLiteral("twitchChannel.executeApproved('{\"args\":{},\"operation\":\"clip\"}')"),
          QStringLiteral("governor.twitchChannel.executeApproved('{\"args\":{},\"operation\":\"clip\"}')")}) {
        QQmlExpression expression(engine.rootContext(), nullptr, call);
        expression.evaluate();
        // Each expression must raise a QML error instead of running.
        QVERIFY2(expression.hasError(), qPrintable(call));
    }
    QTest::qWait(kQuietMs);
    // No clip request reached the server from either attempt.
    QCOMPARE(m_twitch->http().requests().size(), 0);
}

// Creates the application object that the event loop and QML engine need, then runs every private
// slot.
QTEST_MAIN(TestTwitchChannel)
#include "tst_twitchchannel.moc"
