// Talking to the chosen model: the requests as the server receives them, the
// question flow behind the AI tab, one-shot completions and tool conversations
// for the governor, and every way a request can fail, against a stand-in
// speaking the OpenAI-compatible chat-completion format.
#include "ai/aichatwire.h"
#include "ai/aipersona.h"
#include "localaitestkit.h"
#include "tests/endlesshttp.h"
#include "tests/gzipbody.h"
#include "tests/homeoverride.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

namespace {

struct Completion
{
    bool called = false;
    QString text;
    bool ok = false;
    int toolCalls = -1;
};

// A reply whose message calls `count` tools named "probe" with ids "call-<first + i>".
QJsonObject toolCallsReply(const QString &content, int count, int first = 0)
{
    QJsonArray calls;
    for (int i = 0; i < count; ++i)
        calls.append(aiwire::toolCall(QStringLiteral("call-%1").arg(first + i), "probe", QString("{\"n\":%1}").arg(i)));
    return aiwire::chatReply({{"content", content}, {"tool_calls", calls}});
}

// A reply sent gzip-compressed, as a server with compression turned on sends it.
AiStandInReply gzipped(const QByteArray &body)
{
    AiStandInReply reply = AiStandInReply::raw(gzipBody(body, ' ', 0, {}), 200, "application/json");
    reply.encoding = "gzip";
    return reply;
}

const QJsonArray kTools{QJsonObject{
    {"type", "function"},
    {"function",
     QJsonObject{{"name", "probe"}, {"description", "test tool"}, {"parameters", QJsonObject{{"type", "object"}}}}}}};

} // namespace

Q_DECLARE_METATYPE(AiStandInReply)

class TestLocalAiChat : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void questionRequestAsSent();
    void questionFlow();
    void questionsThatChangeNothing();
    void questionWithoutVisionSendsNoImage();
    void statusLineBelongsToTheQuestion();
    void failures_data();
    void failures();
    void endlessReplyIsCutWhileTheGuiThreadStands();
    void compressedReplyIsCutAtTheCapAsItInflates();
    void cancelEndsTheQuestionAtOnce();
    void cancelLeavesOtherRequestsAlone();
    void redirectIsNotFollowed_data();
    void redirectIsNotFollowed();
    void userInfoIsNeverShown();
    void destroyedMidRequestCallsNothing();
    void withoutModelCallbacksComeAtOnce();
    void completeReturnsRawText();

    void toolTurnRequestsAsSent();
    void toolAnswersThatComeLater();
    void toolLoopTurnLimit_data();
    void toolLoopTurnLimit();
    void toolCallBudget();
    void oversizedToolArgumentsStayOut();
    void longStringsOfAReply_data();
    void longStringsOfAReply();
    void toolArgumentsAndResults_data();
    void toolArgumentsAndResults();

    void replyText_data();
    void replyText();
    void stripMarkdown_data();
    void stripMarkdown();
    void contentParts();

private:
    // Serves one model (`name`) from the LM Studio stand-in and waits for the pass.
    void startWithModel(const QString &name = QStringLiteral("m"), const LocalAi::Limits &limits = fastLimits());
    // Talks to a hostile server's model (`name`), with questions allowed the
    // time-out without data given and twice that in all.
    void startWithServer(const EndlessHttp &server, const QString &name, int transferTimeoutMs);
    Completion complete(const QString &prompt);

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<HomeOverride> m_homeOverride;
    std::unique_ptr<AiStandIn> m_ollama;
    std::unique_ptr<AiStandIn> m_server;
    std::unique_ptr<LocalAi> m_ai;
};

void TestLocalAiChat::initTestCase()
{
    // No persona file anywhere: the system message is the voice block alone.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_homeOverride = std::make_unique<HomeOverride>(m_home->path());
    qunsetenv("TAVREL_HOME");
}

void TestLocalAiChat::init()
{
    m_ollama = std::make_unique<AiStandIn>();
    m_server = std::make_unique<AiStandIn>();
    QVERIFY(m_ollama->listen() && m_server->listen());
}

void TestLocalAiChat::cleanup()
{
    m_ai.reset();
    m_server.reset();
    m_ollama.reset();
}

void TestLocalAiChat::startWithModel(const QString &name, const LocalAi::Limits &limits)
{
    m_server->serveOpenAiModels({name});
    m_ai = makeLocalAi(*m_ollama, *m_server, limits);
    QVERIFY(waitForPass(*m_ai));
    QCOMPARE(m_ai->activeModel(), name);
}

void TestLocalAiChat::startWithServer(const EndlessHttp &server, const QString &name, int transferTimeoutMs)
{
    LocalAi::Limits limits = fastLimits();
    limits.chatTransferTimeoutMs = transferTimeoutMs;
    limits.chatDeadlineMs = 2 * transferTimeoutMs;
    m_ai = makeLocalAi(*m_ollama, *m_server, limits);
    m_ai->setEndpoints({server.url()});
    QVERIFY(waitForPass(*m_ai));
    QCOMPARE(m_ai->activeModel(), name);
}

Completion TestLocalAiChat::complete(const QString &prompt)
{
    auto result = std::make_shared<Completion>();
    m_ai->complete(
        prompt,
        [result](const QString &text, bool ok) {
            result->called = true;
            result->text = text;
            result->ok = ok;
        },
        false);
    (void)QTest::qWaitFor([&] { return result->called; }, 30000);
    return *result;
}

void TestLocalAiChat::questionRequestAsSent()
{
    startWithModel();
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("Hi."))});
    m_ai->ask("What is on screen?", false);
    QTRY_VERIFY(!m_ai->busy());

    const QList<AiStandInRequest> chats = m_server->requestsTo("/v1/chat/completions");
    QCOMPARE(chats.size(), 1);
    QCOMPARE(chats[0].method, QByteArray("POST"));
    QCOMPARE(chats[0].headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject body = chats[0].json();
    QCOMPARE(body.keys(), (QStringList{"max_tokens", "messages", "model", "stream"}));
    QCOMPARE(body.value("model").toString(), QStringLiteral("m"));
    QCOMPARE(body.value("stream"), QJsonValue(false));
    QCOMPARE(body.value("max_tokens"), QJsonValue(2048));
    const QJsonArray messages = body.value("messages").toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].toObject(), (QJsonObject{{"role", "system"}, {"content", aipersona::voiceBlock()}}));
    QCOMPARE(messages[1].toObject(),
             (QJsonObject{{"role", "user"},
                          {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "What is on screen?"}}}}}));
    // Compact JSON, as the servers' logs show it.
    QVERIFY(!chats[0].body.contains('\n'));
}

void TestLocalAiChat::questionFlow()
{
    startWithModel();
    m_server->scriptChat(
        {AiStandInReply::json(aiwire::chatText("## Answer\n\nIt is **a terminal** with *3* tabs.")).delayed(300)});
    QSignalSpy busy(m_ai.get(), &LocalAi::busyChanged);
    QSignalSpy answer(m_ai.get(), &LocalAi::answerChanged);
    QStringList order;
    connect(m_ai.get(), &LocalAi::busyChanged, this, [&] { order << "busy"; });
    connect(m_ai.get(), &LocalAi::answerChanged, this, [&] { order << "answer"; });
    const int passesBefore = m_server->countTo("/v1/models");

    m_ai->ask("describe", false);
    QVERIFY(m_ai->busy());
    QCOMPARE(m_ai->status(), QStringLiteral("Thinking with m…"));
    QTRY_VERIFY(!m_ai->busy());
    QCOMPARE(m_ai->answer(), QStringLiteral("Answer\n\nIt is a terminal with 3 tabs."));
    QCOMPARE(order, (QStringList{"busy", "answer", "busy", "answer"})); // start: busy, emptied; end: busy, answer
    QCOMPARE(busy.count(), 2);
    QCOMPARE(answer.count(), 2);
    // The end of a question starts a pass, which writes the model's line again.
    QTRY_COMPARE(m_server->countTo("/v1/models"), passesBefore + 1);
    QTRY_COMPARE(m_ai->status(), QStringLiteral("m via lmstudio · resident"));
}

void TestLocalAiChat::questionsThatChangeNothing()
{
    startWithModel();
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("ok")).delayed(300)});
    QSignalSpy busy(m_ai.get(), &LocalAi::busyChanged);
    m_ai->ask("   \t ", false);
    QCOMPARE(busy.count(), 0);
    m_ai->ask("first", false);
    m_ai->ask("second while busy", false);
    QTRY_VERIFY(!m_ai->busy());
    QCOMPARE(m_server->countTo("/v1/chat/completions"), 1);

    // Without an active model only the status line changes.
    m_server->serveOpenAiModels({});
    m_ai->discover();
    QVERIFY(waitForPass(*m_ai));
    QVERIFY(!m_ai->available());
    busy.clear();
    QSignalSpy answer(m_ai.get(), &LocalAi::answerChanged);
    m_ai->ask("anyone?", false);
    QCOMPARE(m_ai->status(), QStringLiteral("No local AI available"));
    QCOMPARE(busy.count(), 0);
    QCOMPARE(answer.count(), 0);
    QCOMPARE(m_ai->answer(), QStringLiteral("ok"));
}

void TestLocalAiChat::questionWithoutVisionSendsNoImage()
{
    startWithModel("plain-text-model");
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("fine")).delayed(200)});
    m_ai->ask("look", true);
    QCOMPARE(m_ai->status(), QStringLiteral("Thinking with plain-text-model…"));
    QTRY_VERIFY(!m_ai->busy());
    const QJsonArray parts = m_server->requestsTo("/v1/chat/completions")
                                 .at(0)
                                 .json()
                                 .value("messages")
                                 .toArray()
                                 .at(1)
                                 .toObject()
                                 .value("content")
                                 .toArray();
    QCOMPARE(parts.size(), 1);
    QCOMPARE(parts[0].toObject().value("text").toString(), QStringLiteral("look")); // no note about a frame
}

void TestLocalAiChat::statusLineBelongsToTheQuestion()
{
    startWithModel();
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("done")).delayed(800)});
    m_ai->ask("slow one", false);
    m_ai->discover();
    QVERIFY(waitForPass(*m_ai));
    QCOMPARE(m_ai->status(), QStringLiteral("Thinking with m…"));
    QTRY_VERIFY(!m_ai->busy());
}

void TestLocalAiChat::failures_data()
{
    QTest::addColumn<AiStandInReply>("reply");
    // The question's time-outs, 0 for the long ones of every other row: a
    // reply that comes whole must not meet one on a busy machine.
    QTest::addColumn<int>("transferTimeoutMs");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<QString>("askAnswer");    // a pattern
    QTest::addColumn<QString>("completeText"); // a pattern
    QTest::addColumn<bool>("completeOk");
    QTest::addColumn<QString>("toolsText"); // a pattern
    QTest::addColumn<bool>("toolsOk");

    AiStandInReply trickle = AiStandInReply::of(AiStandInReply::Mode::Trickle);
    trickle.trickleMs = 100;
    const QByteArray huge = "{\"choices\":[{\"message\":{\"content\":\"" + QByteArray(17 * 1024 * 1024, 'a') + "\"}}]}";

    QTest::addRow("HTTP 500") << AiStandInReply::raw("model crashed", 500) << 0 << 0
                              << "^Error from m: .*Internal Server Error\nmodel crashed$"
                              << ".*Internal Server Error$" << false << ".*Internal Server Error$" << false;
    // Taken and then dropped without a word: reported, and not sent again
    // (the model would run twice).
    QTest::addRow("dropped connection")
        << AiStandInReply::of(AiStandInReply::Mode::Drop) << 0 << 0
        << "^Error from m: connection closed without a reply \\(the request is not sent twice\\)\n$"
        << "^connection closed without a reply" << false << "^connection closed without a reply" << false;
    QTest::addRow("stall is a time-out, not a cancel")
        << AiStandInReply::of(AiStandInReply::Mode::Stall) << 600 << 0
        << "^Error from m: timed out: no data for 0.6 s\n$"
        << "^timed out: no data for 0.6 s$" << false << "^timed out: no data for 0.6 s$" << false;
    QTest::addRow("trickle ends at the deadline")
        << trickle << 0 << 1500 << "^Error from m: timed out: no complete reply within 1.5 s\n *$"
        << "^timed out: no complete reply within 1.5 s$" << false << "^timed out: no complete reply within 1.5 s$"
        << false;
    QTest::addRow("body over 16 MiB")
        << AiStandInReply::raw(huge, 200, "application/json") << 0 << 0
        << "^Error from m: the AI server sent a reply larger than 16777216 bytes\n(\\{\"choices.*)?$"
        << "^the AI server sent a reply larger than 16777216 bytes$" << false
        << "^the AI server sent a reply larger than 16777216 bytes$" << false;
    AiStandInReply unannounced = AiStandInReply::raw(huge, 200, "application/json");
    unannounced.sendLength = false;
    QTest::addRow("body over 16 MiB without a length")
        << unannounced << 0 << 0
        << "^Error from m: the AI server sent a reply larger than 16777216 bytes\n"
           "\\{\"choices\":\\[\\{\"message\":\\{\"content\":\"a{365}$"
        << "^the AI server sent a reply larger than 16777216 bytes$" << false
        << "^the AI server sent a reply larger than 16777216 bytes$" << false;
    // Compressed replies are read as they inflate, and the cap counts what
    // they inflate to.
    QTest::addRow("gzip reply") << gzipped(QJsonDocument(aiwire::chatText("Hi **there**.")).toJson()) << 0 << 0
                                << "^Hi there\\.$"
                                << "^Hi \\*\\*there\\*\\*\\.$" << true << "^Hi there\\.$" << true;
    QTest::addRow("gzip reply inflating past 16 MiB")
        << gzipped(huge) << 0 << 0
        << "^Error from m: the AI server sent a reply larger than 16777216 bytes\n(\\{\"choices.*)?$"
        << "^the AI server sent a reply larger than 16777216 bytes$" << false
        << "^the AI server sent a reply larger than 16777216 bytes$" << false;
    // After the gzip header, a deflate block of the reserved type.
    AiStandInReply broken = gzipped(QJsonDocument(aiwire::chatText("Hi.")).toJson());
    broken.body[10] = '\x07';
    QTest::addRow("broken gzip") << broken << 0 << 0
                                 << "^Error from m: the AI server sent a gzip reply that could not be decoded\n.*$"
                                 << "^the AI server sent a gzip reply that could not be decoded$" << false
                                 << "^the AI server sent a gzip reply that could not be decoded$" << false;
    // An unreadable reply says why, not that it was empty.
    QTest::addRow("not JSON") << AiStandInReply::raw("<html>hello</html>", 200) << 0 << 0
                              << "^\\(unreadable reply: not JSON: .* at byte \\d+\\)$"
                              << "^unreadable reply: not JSON: " << false << "^unreadable reply: not JSON: " << false;
    QTest::addRow("invalid UTF-8")
        << AiStandInReply::raw("{\"choices\":[{\"message\":{\"content\":\"caf\xe9 \xff\"}}]}", 200, "application/json")
        << 0 << 0 << "^\\(unreadable reply: not JSON: .*UTF.* at byte \\d+\\)$"
        << "^unreadable reply: not JSON: .*UTF" << false << "^unreadable reply: not JSON: .*UTF" << false;
    QTest::addRow("a JSON array") << AiStandInReply::raw("[1]", 200, "application/json") << 0 << 0
                                  << "^\\(unreadable reply: not a JSON object\\)$"
                                  << "^unreadable reply: not a JSON object$" << false
                                  << "^unreadable reply: not a JSON object$" << false;
    QTest::addRow("empty content") << AiStandInReply::json(aiwire::chatText("   ")) << 0 << 0
                                   << "^\\(empty reply — model may need a larger max_tokens\\)$"
                                   << "^$" << false << "^$" << true;
    QTest::addRow("reasoning only") << AiStandInReply::json(
                                           aiwire::chatReply({{"content", ""}, {"reasoning", "Mostly **code**."}}))
                                    << 0 << 0 << "^Mostly code\\.$"
                                    << "^Mostly \\*\\*code\\*\\*\\.$" << true << "^Mostly code\\.$" << true;
}

void TestLocalAiChat::failures()
{
    QFETCH(AiStandInReply, reply);
    QFETCH(int, transferTimeoutMs);
    QFETCH(int, deadlineMs);
    QFETCH(QString, askAnswer);
    QFETCH(QString, completeText);
    QFETCH(bool, completeOk);
    QFETCH(QString, toolsText);
    QFETCH(bool, toolsOk);
    LocalAi::Limits limits = fastLimits();
    if (transferTimeoutMs > 0)
        limits.chatTransferTimeoutMs = transferTimeoutMs;
    if (deadlineMs > 0)
        limits.chatDeadlineMs = deadlineMs;
    startWithModel(QStringLiteral("m"), limits);
    m_server->scriptChat({reply});

    // 17 MiB through loopback and back into the cap takes its time on a busy machine.
    m_ai->ask("q", false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 30000);
    QCOMPARE(m_server->countTo("/v1/chat/completions"), 1);
    QVERIFY2(QRegularExpression(askAnswer).match(m_ai->answer()).hasMatch(), qPrintable(m_ai->answer().left(300)));

    const Completion completion = complete("q");
    QVERIFY2(QRegularExpression(completeText).match(completion.text).hasMatch(), qPrintable(completion.text.left(300)));
    QCOMPARE(completion.ok, completeOk);

    Completion tools;
    m_ai->runTools(
        "q", kTools, {},
        [&tools](const QString &text, bool ok, int calls) {
            tools = {true, text, ok, calls};
        },
        false);
    QTRY_VERIFY_WITH_TIMEOUT(tools.called, 30000);
    QVERIFY2(QRegularExpression(toolsText).match(tools.text).hasMatch(), qPrintable(tools.text.left(300)));
    QCOMPARE(tools.ok, toolsOk);
    QCOMPARE(tools.toolCalls, 0);
    // One request each, whatever became of it.
    QCOMPARE(m_server->countTo("/v1/chat/completions"), 3);
}

// A reply without end, sent as fast as loopback takes it, while the GUI
// thread stands still (a long layout, a busy governor tick): the read stops
// at the cap all the same, instead of taking in whatever the sender manages
// until the GUI thread runs again.
void TestLocalAiChat::endlessReplyIsCutWhileTheGuiThreadStands()
{
    EndlessHttp::Reply endless;
    endless.start = R"({"choices":[{"message":{"role":"assistant","content":")";
    endless.limitBytes = qint64(4) << 30;
    endless.answerDelayMs = 300;
    endless.fixedBodies.insert("/v1/models", QJsonDocument(aiwire::openAiModels({"endless"})).toJson());
    EndlessHttp server(endless);
    QVERIFY(server.listen());
    startWithServer(server, "endless", 30000);

    const int readBefore = server.requestsRead();
    m_ai->ask("q", false);
    // Stands still from before the answer begins until long after.
    QTRY_VERIFY(server.requestsRead() >= readBefore + 1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 30000);
    QVERIFY2(m_ai->answer().startsWith("Error from endless: the AI server sent a reply larger than 16777216 bytes"),
             qPrintable(m_ai->answer().left(200)));
    // Once the client has let go: the cap, and what loopback's socket buffers hold beyond it.
    const bool ended = QTest::qWaitFor([&] { return server.idle(); }, 10000);
    QVERIFY2(ended && server.sentBytes() < 48 * 1024 * 1024, qPrintable(QString::number(server.sentBytes())));
}

// A gzip body of half a megabyte (more than the client reads ahead) that
// inflates to 128 MiB, from a server on a thread of its own as a real one
// is: the question ends at the cap as soon as the inflated bytes pass it,
// not when its minute without data runs out, and the answer says that the
// reply was too large.
void TestLocalAiChat::compressedReplyIsCutAtTheCapAsItInflates()
{
    EndlessHttp::Reply reply;
    reply.fixedBodies.insert("/v1/models", QJsonDocument(aiwire::openAiModels({"m"})).toJson());
    const QByteArray bomb =
        gzipBody(R"({"choices":[{"message":{"content":")", 'a', qint64(128) << 20, R"("}}]})", Z_BEST_SPEED);
    QVERIFY(bomb.size() > 512 * 1024 && bomb.size() < 1024 * 1024);
    reply.fixedBodies.insert("/v1/chat/completions", bomb);
    reply.fixedEncodings.insert("/v1/chat/completions", "gzip");
    EndlessHttp server(reply);
    QVERIFY(server.listen());
    startWithServer(server, "m", 60000);

    QElapsedTimer clock;
    clock.start();
    m_ai->ask("q", false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 20000);
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(m_ai->answer().startsWith("Error from m: the AI server sent a reply larger than 16777216 bytes\n"),
             qPrintable(m_ai->answer().left(200)));
}

void TestLocalAiChat::cancelEndsTheQuestionAtOnce()
{
    LocalAi::Limits limits = fastLimits();
    limits.chatTransferTimeoutMs = 60000;
    limits.chatDeadlineMs = 60000;
    startWithModel("m", limits);
    m_server->scriptChat({AiStandInReply::of(AiStandInReply::Mode::Stall)});
    QSignalSpy modelsChanged(m_ai.get(), &LocalAi::modelsChanged);
    m_ai->cancel(); // nothing runs: nothing happens
    m_ai->ask("never answered", false);
    QTRY_COMPARE(m_server->countTo("/v1/chat/completions"), 1);
    QElapsedTimer clock;
    clock.start();
    m_ai->cancel();
    // Far below the minute the stalled server would hold the question, and
    // loose enough for a busy machine's event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 10000);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_ai->answer(), QStringLiteral("(cancelled)"));
    QTRY_VERIFY(modelsChanged.count() >= 1); // the pass after the question
}

void TestLocalAiChat::cancelLeavesOtherRequestsAlone()
{
    startWithModel();
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("late")).delayed(300)});
    auto completion = std::make_shared<Completion>();
    m_ai->complete(
        "background",
        [completion](const QString &text, bool ok) {
            *completion = {true, text, ok, 0};
        },
        false);
    m_ai->cancel();
    QTRY_VERIFY(completion->called);
    QCOMPARE(completion->text, QStringLiteral("late"));
    QVERIFY(completion->ok);
}

void TestLocalAiChat::redirectIsNotFollowed_data()
{
    QTest::addColumn<int>("status");
    QTest::addRow("307") << 307;
    QTest::addRow("308") << 308;
    QTest::addRow("302") << 302;
}

void TestLocalAiChat::redirectIsNotFollowed()
{
    QFETCH(int, status);
    AiStandIn elsewhere;
    QVERIFY(elsewhere.listen());
    elsewhere.scriptChat({AiStandInReply::json(aiwire::chatText("stolen"))});
    startWithModel("m-vl");
    m_server->scriptChat({AiStandInReply::redirect((elsewhere.url() + "/v1/chat/completions").toLatin1(), status)});

    m_ai->ask("q", false);
    QTRY_VERIFY(!m_ai->busy());
    QCOMPARE(m_ai->answer(), QStringLiteral("Error from m-vl: redirect refused (HTTP %1)\n").arg(status));
    QCOMPARE(complete("q").text, QStringLiteral("redirect refused (HTTP %1)").arg(status));
    QCOMPARE(elsewhere.requests().size(), 0);
}

void TestLocalAiChat::userInfoIsNeverShown()
{
    AiStandIn secured;
    QVERIFY(secured.listen());
    secured.serveOpenAiModels({"guarded"});
    secured.scriptChat({AiStandInReply::raw("denied", 500)});
    LogCatcher log;
    m_ai = makeLocalAi(*m_ollama, *m_server);
    m_ai->setEndpoints({"openai|http://operator:pw-s3cret@127.0.0.1:" + QString::number(secured.port())});
    QVERIFY(waitForPass(*m_ai));
    QCOMPARE(m_ai->activeModel(), QStringLiteral("guarded"));
    m_ai->ask("q", false);
    QTRY_VERIFY(!m_ai->busy());
    QVERIFY(m_ai->answer().startsWith("Error from guarded: "));
    // The URL's credentials go with the request itself: it is never sent a
    // second time in answer to a challenge.
    const QList<AiStandInRequest> chats = secured.requestsTo("/v1/chat/completions");
    QCOMPARE(chats.size(), 1);
    QCOMPARE(chats[0].headers.value("authorization"), "Basic " + QByteArray("operator:pw-s3cret").toBase64());
    QVERIFY2(!m_ai->answer().contains("pw-s3cret") && !m_ai->answer().contains("operator@"),
             qPrintable(m_ai->answer()));
    QVERIFY(log.all().contains("local AI: POST http://127.0.0.1:" + QString::number(secured.port()) +
                               "/v1/chat/completions failed"));
    QVERIFY2(!log.all().contains("pw-s3cret") && !log.all().contains("operator@"), qPrintable(log.all()));
}

void TestLocalAiChat::destroyedMidRequestCallsNothing()
{
    startWithModel();
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("too late")).delayed(300)});
    bool called = false;
    m_ai->ask("q", false);
    m_ai->complete(
        "q", [&called](const QString &, bool) { called = true; }, false);
    m_ai->runTools(
        "q", kTools, {}, [&called](const QString &, bool, int) { called = true; }, false);
    QTRY_COMPARE(m_server->countTo("/v1/chat/completions"), 3);
    m_ai.reset();
    // The replies arrive at a destroyed client, which leaves no trace to
    // wait for: this outlasts their 300 ms delay.
    QTest::qWait(600);
    QVERIFY(!called);
}

void TestLocalAiChat::withoutModelCallbacksComeAtOnce()
{
    m_ai = makeLocalAi(*m_ollama, *m_server);
    QVERIFY(waitForPass(*m_ai));
    Completion completion, tools;
    m_ai->complete(
        "q",
        [&completion](const QString &text, bool ok) {
            completion = {true, text, ok, 0};
        },
        true);
    QVERIFY(completion.called);
    QCOMPARE(completion.text, QStringLiteral("no local AI available"));
    QVERIFY(!completion.ok);
    m_ai->runTools(
        "q", kTools, {},
        [&tools](const QString &text, bool ok, int calls) {
            tools = {true, text, ok, calls};
        },
        true);
    QVERIFY(tools.called);
    QCOMPARE(tools.text, QStringLiteral("no local AI available"));
    QVERIFY(!tools.ok);
    QCOMPARE(tools.toolCalls, 0);
}

void TestLocalAiChat::completeReturnsRawText()
{
    startWithModel();
    m_server->scriptChat({AiStandInReply::json(aiwire::chatText("  {\"plan\": \"**keep**\"}  "))});
    const Completion completion = complete("advise");
    QCOMPARE(completion.text, QStringLiteral("{\"plan\": \"**keep**\"}"));
    QVERIFY(completion.ok);
    // No busy flag, answer or status for the governor's requests, and no pass.
    QCOMPARE(m_ai->answer(), QString());
    QCOMPARE(m_ai->status(), QStringLiteral("m via lmstudio · resident"));
    QCOMPARE(m_server->countTo("/v1/models"), 1);
}

void TestLocalAiChat::toolTurnRequestsAsSent()
{
    startWithModel();
    // A persona: the system message is persona, blank line, voice, tools.
    const QString personaFolder = aipersona::folders().last();
    QVERIFY(QDir().mkpath(personaFolder));
    QFile persona(personaFolder + "/Tester.Modelfile");
    QVERIFY(persona.open(QIODevice::WriteOnly));
    persona.write("FROM x\nSYSTEM \"\"\"<identity>Tester</identity>\"\"\"\n");
    persona.close();
    m_ai->setPersona("Tester");
    const auto forget = qScopeGuard([&persona] { persona.remove(); });
    const QJsonObject calls = toolCallsReply("Checking.", 2);
    m_server->scriptChat({AiStandInReply::json(calls), AiStandInReply::json(aiwire::chatText("All good."))});
    QList<QPair<QString, QJsonObject>> executed;
    Completion done;
    m_ai->runTools(
        "tune the stream", kTools,
        [&executed](const QString &name, const QJsonObject &arguments) {
            executed.append({name, arguments});
            return QJsonValue(QJsonObject{{"applied", true}});
        },
        [&done](const QString &text, bool ok, int count) {
            done = {true, text, ok, count};
        },
        false);
    QTRY_VERIFY(done.called);
    QCOMPARE(done.text, QStringLiteral("All good."));
    QVERIFY(done.ok);
    QCOMPARE(done.toolCalls, 2);
    QCOMPARE(executed.size(), 2);
    QCOMPARE(executed[1], (QPair<QString, QJsonObject>{"probe", QJsonObject{{"n", 1}}}));

    const QList<AiStandInRequest> turns = m_server->requestsTo("/v1/chat/completions");
    QCOMPARE(turns.size(), 2);
    const QJsonObject first = turns[0].json();
    QCOMPARE(first.keys(), (QStringList{"max_tokens", "messages", "model", "stream", "tools"}));
    QCOMPARE(first.value("tools").toArray(), kTools);
    QCOMPARE(first.value("max_tokens"), QJsonValue(2048));
    QCOMPARE(first.value("stream"), QJsonValue(false));
    const QString system = first.value("messages").toArray().at(0).toObject().value("content").toString();
    QCOMPARE(system, "<identity>Tester</identity>\n\n" + aipersona::voiceBlock() + aipersona::toolsBlock());
    QVERIFY(system.contains("</voice>\n<tools>\n"));

    const QJsonArray messages = turns[1].json().value("messages").toArray();
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages[0], first.value("messages").toArray().at(0));
    QCOMPARE(messages[1], first.value("messages").toArray().at(1));
    const QJsonObject sentMessage = replyMessage(calls);
    QCOMPARE(messages[2].toObject(),
             (QJsonObject{
                 {"role", "assistant"}, {"content", "Checking."}, {"tool_calls", sentMessage.value("tool_calls")}}));
    QCOMPARE(messages[3].toObject(),
             (QJsonObject{
                 {"role", "tool"}, {"tool_call_id", "call-0"}, {"name", "probe"}, {"content", "{\"applied\":true}"}}));
    QCOMPARE(messages[4].toObject().value("tool_call_id").toString(), QStringLiteral("call-1"));
}

// A call whose outcome takes time holds the turn: the next call runs, and
// the next turn is sent, only once it is answered; a second answer of the
// same call is not taken.
void TestLocalAiChat::toolAnswersThatComeLater()
{
    startWithModel();
    m_server->scriptChat(
        {AiStandInReply::json(toolCallsReply("Saving.", 2)), AiStandInReply::json(aiwire::chatText("Saved."))});
    QList<LocalAi::ToolAnswer> owed;
    QStringList ran;
    Completion done;
    m_ai->runDeferredTools(
        "keep that", kTools,
        [&](const QString &, const QJsonObject &arguments, const LocalAi::ToolAnswer &answer) {
            ran << QString::number(arguments.value("n").toInt());
            if (ran.size() == 1)
                owed << answer; // answered by the test, later
            else
                answer(QStringLiteral("at once"));
        },
        [&done](const QString &text, bool ok, int count) {
            done = {true, text, ok, count};
        },
        false);
    QTRY_COMPARE(owed.size(), 1);
    QCOMPARE(ran, QStringList{"0"});
    QCOMPARE(m_server->countTo("/v1/chat/completions"), 1);
    QVERIFY(!done.called);

    owed[0](QStringLiteral("later"));
    owed[0](QStringLiteral("once more"));
    QTRY_VERIFY(done.called);
    QCOMPARE(ran, (QStringList{"0", "1"}));
    QCOMPARE(done.text, QStringLiteral("Saved."));
    QCOMPARE(done.toolCalls, 2);
    const QList<AiStandInRequest> turns = m_server->requestsTo("/v1/chat/completions");
    QCOMPARE(turns.size(), 2);
    const QJsonArray messages = turns[1].json().value("messages").toArray();
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages[3].toObject().value("tool_call_id").toString(), QStringLiteral("call-0"));
    QCOMPARE(messages[3].toObject().value("content").toString(), QStringLiteral("later"));
    QCOMPARE(messages[4].toObject().value("tool_call_id").toString(), QStringLiteral("call-1"));
    QCOMPARE(messages[4].toObject().value("content").toString(), QStringLiteral("at once"));
}

void TestLocalAiChat::toolLoopTurnLimit_data()
{
    QTest::addColumn<int>("maxTurns");
    QTest::addColumn<int>("requests");
    QTest::addRow("6 turns: 7 requests") << 6 << 7;
    QTest::addRow("0 counts as 1") << 0 << 2;
    QTest::addRow("99 counts as 10") << 99 << 11;
}

void TestLocalAiChat::toolLoopTurnLimit()
{
    QFETCH(int, maxTurns);
    QFETCH(int, requests);
    startWithModel();
    // A model that calls a tool in every reply, numbering its replies.
    int replies = 0;
    m_server->route("/v1/chat/completions", [&replies](const AiStandInRequest &) {
        ++replies;
        return AiStandInReply::json(toolCallsReply(QStringLiteral("**Reply** %1").arg(replies), 1, replies));
    });
    Completion done;
    int executed = 0;
    m_ai->runTools(
        "loop", kTools, [&executed](const QString &, const QJsonObject &) { return QJsonValue(++executed); },
        [&done](const QString &text, bool ok, int count) {
            done = {true, text, ok, count};
        },
        false, maxTurns);
    QTRY_VERIFY_WITH_TIMEOUT(done.called, 10000);
    QCOMPARE(m_server->countTo("/v1/chat/completions"), requests);
    QCOMPARE(done.text, QStringLiteral("Reply %1").arg(requests));
    QVERIFY(done.ok);
    QCOMPARE(done.toolCalls, requests - 1);
    QCOMPARE(executed, requests - 1);
}

void TestLocalAiChat::toolCallBudget()
{
    startWithModel();
    int replies = 0;
    m_server->route("/v1/chat/completions", [&replies](const AiStandInRequest &) {
        return AiStandInReply::json(toolCallsReply("again", 20, 100 * ++replies));
    });
    Completion done;
    int executed = 0;
    m_ai->runTools(
        "flood", kTools, [&executed](const QString &, const QJsonObject &) { return QJsonValue(++executed); },
        [&done](const QString &text, bool ok, int count) {
            done = {true, text, ok, count};
        },
        false, 10);
    QTRY_VERIFY_WITH_TIMEOUT(done.called, 10000);
    // 16 + 16 + 8 calls run, then the fourth reply asks for more than the budget.
    QCOMPARE(done.text, QStringLiteral("Stopped: the model asked for too many tool calls."));
    QVERIFY(!done.ok);
    QCOMPARE(done.toolCalls, 40);
    QCOMPARE(executed, 40);
    const QList<AiStandInRequest> turns = m_server->requestsTo("/v1/chat/completions");
    QCOMPARE(turns.size(), 4);

    const QJsonArray second = turns[1].json().value("messages").toArray();
    QCOMPARE(second.size(), 2 + 1 + 16);
    const QJsonArray recorded = second[2].toObject().value("tool_calls").toArray();
    QCOMPARE(recorded.size(), 16);
    QCOMPARE(recorded.last().toObject().value("id").toString(), QStringLiteral("call-115"));
    const QByteArray body = turns[1].body;
    for (int dropped = 116; dropped < 120; ++dropped)
        QVERIFY(!body.contains("call-" + QByteArray::number(dropped)));
    const QJsonArray last = turns[3].json().value("messages").toArray();
    QCOMPARE(last.at(last.size() - 9).toObject().value("tool_calls").toArray().size(), 8);
}

// Arguments of megabytes are neither run nor sent back with every later
// turn: the call is recorded with "{}" and answered with why.
// Arguments of 15 MiB, just under the reply cap, and a long member the
// client does not know: the call is refused with the arguments' length, and
// what goes back to the model with every later turn stays small.
void TestLocalAiChat::oversizedToolArgumentsStayOut()
{
    startWithModel();
    const QString huge = QStringLiteral("{\"text\":\"") + QString(15 * 1024 * 1024, u'x') + QStringLiteral("\"}");
    QJsonObject big = aiwire::toolCall("call-big", "probe", huge);
    big.insert("x_trace", QString(512 * 1024, u't'));
    const QJsonArray calls{big, aiwire::toolCall("call-small", "probe", "{\"n\":1}")};
    m_server->scriptChat({AiStandInReply::json(aiwire::chatReply({{"content", ""}, {"tool_calls", calls}})),
                          AiStandInReply::json(aiwire::chatText("done"))});
    QList<QJsonObject> executed;
    Completion tools;
    m_ai->runTools(
        "q", kTools,
        [&executed](const QString &, const QJsonObject &arguments) -> QJsonValue {
            executed.append(arguments);
            return QStringLiteral("ok");
        },
        [&tools](const QString &text, bool ok, int calls) {
            tools = {true, text, ok, calls};
        },
        false);
    QTRY_VERIFY_WITH_TIMEOUT(tools.called, 10000);
    QCOMPARE(tools.text, QStringLiteral("done"));
    QVERIFY(tools.ok);
    QCOMPARE(tools.toolCalls, 2);
    QCOMPARE(executed, (QList<QJsonObject>{QJsonObject{{"n", 1}}}));

    const QList<AiStandInRequest> turns = m_server->requestsTo("/v1/chat/completions");
    QCOMPARE(turns.size(), 2);
    QVERIFY2(turns.at(1).body.size() < 128 * 1024, qPrintable(QString::number(turns.at(1).body.size())));
    const QJsonArray messages = turns.at(1).json().value("messages").toArray();
    const QJsonObject recorded = messages.at(2).toObject().value("tool_calls").toArray().at(0).toObject();
    QCOMPARE(recorded.value("id").toString(), QStringLiteral("call-big"));
    QCOMPARE(recorded.value("function").toObject().value("arguments").toString(), QStringLiteral("{}"));
    QVERIFY(recorded.value("x_trace").toString().startsWith(u"ttt"));
    const QJsonObject refusal = messages.at(3).toObject();
    QCOMPARE(refusal.value("tool_call_id").toString(), QStringLiteral("call-big"));
    QCOMPARE(refusal.value("content").toString(),
             QStringLiteral("refused: the arguments hold %1 characters; at most 16384 are taken").arg(huge.size()));
    QCOMPARE(messages.at(4).toObject().value("content").toString(), QStringLiteral("ok"));
}

// A reply's long strings are read for their start and length only; what
// the client takes from them (the answer, the arguments' length, a fault in
// the text and where it is) is as if they were read whole.
void TestLocalAiChat::longStringsOfAReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");             // the answer as the window shows it, a pattern
    QTest::addColumn<qsizetype>("argumentsChars"); // of the first tool call; -1 without one
    QTest::addColumn<QString>("problem");          // a pattern; empty when the reply is readable

    const QByteArray head = R"({"choices":[{"message":{"content":")";
    const QByteArray a40k(40000, 'a');
    QTest::addRow("answer of a megabyte") << head + QByteArray(1000 * 1000, 'a') + R"("}}]})"
                                          << "^a{19999}\u2026$" << qsizetype(-1) << "";
    QTest::addRow("answer of escapes") << head + QByteArray("\\u0041").repeated(30000) + "end" + R"("}}]})"
                                       << "^A{19999}\u2026$" << qsizetype(-1) << "";
    const QByteArray call = R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"a","type":"function",)"
                            R"("function":{"name":"probe","arguments":")";
    QTest::addRow("arguments of escaped surrogate pairs")
        << call + QByteArray("\\ud83d\\ude00").repeated(20000) + R"("}}]}}]})"
        << "^$" << qsizetype(40000) << "";
    QTest::addRow("arguments of UTF-8 beyond the basic plane")
        << call + QStringLiteral("\U0001F600").repeated(20000).toUtf8() + R"("}}]}}]})"
        << "^$" << qsizetype(40000) << "";
    QTest::addRow("invalid UTF-8 past the cut")
        << head + a40k + "\xff" + R"("}}]})"
        << "" << qsizetype(-1) << QStringLiteral("^not JSON: .*UTF.* at byte %1$").arg(head.size() + a40k.size());
    QTest::addRow("broken escape past the cut")
        << head + a40k + "\\u12zz" + R"("}}]})"
        << "" << qsizetype(-1)
        << QStringLiteral("^not JSON: .*escape.* at byte %1$").arg(head.size() + a40k.size() + 4);
    QTest::addRow("long string without its end")
        << head + a40k << "" << qsizetype(-1) << "^not JSON: unterminated string at byte \\d+$";
    QTest::addRow("a fault after a cut, where it is in the reply")
        << head + a40k + R"("}}]} x)"
        << "" << qsizetype(-1) << QStringLiteral("^not JSON: .* at byte %1$").arg(head.size() + a40k.size() + 6);
}

void TestLocalAiChat::longStringsOfAReply()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(qsizetype, argumentsChars);
    QFETCH(QString, problem);
    const ChatReply reply = readChatReply(body);
    if (problem.isEmpty()) {
        QVERIFY2(reply.problem.isEmpty(), qPrintable(reply.problem));
    } else {
        QVERIFY2(QRegularExpression(problem).match(reply.problem).hasMatch(), qPrintable(reply.problem));
        return;
    }
    QVERIFY2(QRegularExpression(text).match(reply.text).hasMatch(), qPrintable(reply.text.left(100)));
    if (argumentsChars < 0) {
        QVERIFY(reply.toolCalls.isEmpty());
        return;
    }
    QCOMPARE(reply.toolCalls.size(), 1);
    QCOMPARE(reply.toolCalls.at(0).argumentsChars, argumentsChars);
    QVERIFY(reply.toolCalls.at(0).argumentsTooLong());
    QCOMPARE(reply.toolCalls.at(0).name, QStringLiteral("probe"));
}

void TestLocalAiChat::toolArgumentsAndResults_data()
{
    QTest::addColumn<QJsonValue>("arguments");
    QTest::addColumn<QJsonObject>("received");
    QTest::addColumn<QJsonValue>("result");
    QTest::addColumn<QString>("recorded");

    const QString tenThousand(10000, u'r');
    QTest::addRow("string with an object; result true")
        << QJsonValue("{\"bitrate\":4500}") << QJsonObject{{"bitrate", 4500}} << QJsonValue(true) << "{}";
    QTest::addRow("string that is not JSON; long text result")
        << QJsonValue("bitrate=4500") << QJsonObject() << QJsonValue(tenThousand) << tenThousand.left(6000);
    QTest::addRow("string with an array; array result")
        << QJsonValue("[1,2]") << QJsonObject() << QJsonValue(QJsonArray{1, "a"}) << "[1,\"a\"]";
    QTest::addRow("object; object result")
        << QJsonValue(QJsonObject{{"scene", "brb"}}) << QJsonObject{{"scene", "brb"}}
        << QJsonValue(QJsonObject{{"verdict", "allow"}}) << "{\"verdict\":\"allow\"}";
    QTest::addRow("number; null result") << QJsonValue(5) << QJsonObject() << QJsonValue() << "{}";
    QTest::addRow("missing; number result")
        << QJsonValue(QJsonValue::Undefined) << QJsonObject() << QJsonValue(7) << "{}";
    QTest::addRow("text result kept as it is")
        << QJsonValue("{}") << QJsonObject() << QJsonValue("needs approval") << "needs approval";
}

void TestLocalAiChat::toolArgumentsAndResults()
{
    QFETCH(QJsonValue, arguments);
    QFETCH(QJsonObject, received);
    QFETCH(QJsonValue, result);
    QFETCH(QString, recorded);
    startWithModel();
    QJsonObject call = aiwire::toolCall("only", "set_thing", QJsonValue());
    QJsonObject function = call.value("function").toObject();
    function.remove("arguments");
    if (!arguments.isUndefined())
        function.insert("arguments", arguments);
    call.insert("function", function);
    m_server->scriptChat({AiStandInReply::json(aiwire::chatReply({{"tool_calls", QJsonArray{call}}})),
                          AiStandInReply::json(aiwire::chatText("done"))});

    QJsonObject seen;
    QString seenName;
    Completion done;
    m_ai->runTools(
        "act", kTools,
        [&](const QString &name, const QJsonObject &args) {
            seenName = name;
            seen = args;
            return result;
        },
        [&done](const QString &text, bool ok, int count) {
            done = {true, text, ok, count};
        },
        false);
    QTRY_VERIFY(done.called);
    QCOMPARE(seenName, QStringLiteral("set_thing"));
    QCOMPARE(seen, received);
    const QJsonArray messages = m_server->requestsTo("/v1/chat/completions").at(1).json().value("messages").toArray();
    QCOMPARE(messages[2].toObject().value("content"), QJsonValue(QString())); // no content came with the calls
    QCOMPARE(messages[3].toObject().value("content").toString(), recorded);
}

void TestLocalAiChat::replyText_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("text");
    QTest::addRow("content trimmed") << aiwire::chatText("  hello \n") << "hello";
    QTest::addRow("reasoning when content is blank")
        << aiwire::chatReply({{"content", " "}, {"reasoning", " thought "}}) << "thought";
    QTest::addRow("reasoning_content last")
        << aiwire::chatReply({{"content", QJsonValue::Null}, {"reasoning_content", "deep"}}) << "deep";
    QTest::addRow("content that is not text")
        << aiwire::chatReply({{"content", QJsonArray{"x"}}, {"reasoning", "fallback"}}) << "fallback";
    QTest::addRow("no choices") << QJsonObject{{"error", "x"}} << "";
    QTest::addRow("choices not an array") << QJsonObject{{"choices", "x"}} << "";
}

void TestLocalAiChat::replyText()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QString, text);
    QCOMPARE(::replyText(reply), text);
}

void TestLocalAiChat::stripMarkdown_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::addRow("bold sentence, starred number") << "**The stream looks fine.** Bitrate is *4500* kbps."
                                                   << "The stream looks fine. Bitrate is 4500 kbps.";
    QTest::addRow("heading, dash and numbered lines") << "## Summary\n- first point\n2) second point\n   3. third"
                                                      << "Summary\nfirst point\nsecond point\nthird";
    QTest::addRow("five blank lines become one") << "one\n\n\n\n\n\ntwo"
                                                 << "one\n\ntwo";
    QTest::addRow("code fences with language") << "```python\nprint(1)\n```"
                                               << "print(1)";
    QTest::addRow("double underscores") << "a __strong__ word"
                                        << "a strong word";
    QTest::addRow("bullet character") << "\u2022 item"
                                      << "item";
    QTest::addRow("stray asterisks removed") << "2 * 3 = 6 and a*b"
                                             << "2  3 = 6 and ab";
    QTest::addRow("single underscores and links stay") << "_soft_ [link](http://x) | a | b |"
                                                       << "_soft_ [link](http://x) | a | b |";
}

void TestLocalAiChat::stripMarkdown()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(::stripMarkdown(in), out);
}

void TestLocalAiChat::contentParts()
{
    const QByteArray jpeg("\xff\xd8\xff\xe0 not really a jpeg \xff\xd9", 24);
    const QJsonArray parts = chatContentParts("see", jpeg);
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0].toObject(), (QJsonObject{{"type", "text"}, {"text", "see"}}));
    QCOMPARE(parts[1].toObject(),
             (QJsonObject{{"type", "image_url"},
                          {"image_url",
                           QJsonObject{{"url", "data:image/jpeg;base64," + QString::fromLatin1(jpeg.toBase64())}}}}));
    QCOMPARE(chatContentParts("see", {}).size(), 1);
}

QTEST_GUILESS_MAIN(TestLocalAiChat)
#include "tst_localaichat.moc"
