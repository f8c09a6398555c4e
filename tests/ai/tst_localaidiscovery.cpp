// Finding local AI servers and choosing the model: Ollama's native model API
// and OpenAI-compatible model lists from stand-ins, the order of preference,
// passes that replace each other, endpoints that refuse, stall or trickle, and
// the limits on what one endpoint can make the client do.
#include "localaitestkit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace {

using OllamaModel = AiStandIn::OllamaModel;
const QStringList kChat{QStringLiteral("completion")};
const QStringList kChatVision{QStringLiteral("completion"), QStringLiteral("vision")};
const QStringList kEmbedding{QStringLiteral("embedding")};

// A port on which nothing listens.
quint16 refusedPort()
{
    // Listens on a free loopback port that the system picks, only to learn its number. The server
    // closes when probe goes out of scope on return, so nothing listens there afterwards.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// Lets these types travel through QTest::addColumn and QFETCH in data-driven rows.
Q_DECLARE_METATYPE(QList<AiStandIn::OllamaModel>)
Q_DECLARE_METATYPE(AiStandInReply)

class TestLocalAiDiscovery : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each slot once for every row that its _data companion adds.
    void choice_data();
    void choice();
    void sizesThatCountAsUnreported_data();
    void sizesThatCountAsUnreported();
    void endpointEntries();
    void pinningReordersWithoutANewPass();
    void firstPassWithNothingListening();
    void rediscoverMsHasAFloor_data();
    void rediscoverMsHasAFloor();
    void replyOfAnOldPassChangesNothing();
    void deadEndpointDoesNotHoldUpTheOther_data();
    void deadEndpointDoesNotHoldUpTheOther();
    void oneEndpointCannotFloodTheClient();
    void unusableListsAreNamed_data();
    void unusableListsAreNamed();
    void overlongModelNamesAreLeftOut();
    void onlyHttpEndpointsAreFetched();
    void builtInOverrideTakesLoopbackOnly_data();
    void builtInOverrideTakesLoopbackOnly();
    void activeModelIsLoggedOnChangeOnly();
};

void TestLocalAiDiscovery::choice_data()
{
    QTest::addColumn<QList<OllamaModel>>("ollama");
    QTest::addColumn<QStringList>("lmStudio"); // model ids on the LM Studio stand-in
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("status");

    // m9 is cold and over 5 GiB, so the client drops it unless it is pinned. m7 is resident, so it
    // ranks ahead of the smaller cold m2.
    const QList<OllamaModel> threeSizes{{"m2", 2e9, false, kChat}, {"m7", 7e9, true, kChat}, {"m9", 9e9, false, kChat}};
    QTest::addRow("cold 9 GB dropped, loaded 7 GB first")
        << threeSizes << QStringList() << QString() << QStringList{"m7", "m2"} << "m7 via ollama · resident";
    // Pinning brings back a model the size rule dropped and puts it first. Its status says it will
    // load because it is not resident.
    QTest::addRow("pinned 9 GB comes back first")
        << threeSizes << QStringList() << "m9" << QStringList{"m9", "m7", "m2"}
        << "m9 via ollama · will load on first ask";
    // Vision outranks size: seer (4 GB, vision) comes before small (1 GB).
    QTest::addRow("vision before smaller")
        << QList<OllamaModel>{{"small", 1e9, false, kChat}, {"seer", 4e9, false, kChatVision}} << QStringList()
        << QString() << QStringList{"seer", "small"} << "seer via ollama · will load on first ask";
    // A model without a reported size goes after one of known size, even a larger one.
    QTest::addRow("4 GB before unreported size")
        << QList<OllamaModel>{{"unsized", QJsonValue(), false, kChat}, {"four", 4e9, false, kChat}} << QStringList()
        << QString() << QStringList{"four", "unsized"} << "four via ollama · will load on first ask";
    // 5368709120 is 5 × 1024³. At that size the cold model is kept; at one byte more it is
    // dropped.
    QTest::addRow("5 GiB exactly is kept, one byte more is not")
        << QList<OllamaModel>{{"edge", 5368709120.0, false, kChat}, {"over", 5368709121.0, false, kChat}}
        << QStringList() << QString() << QStringList{"edge"} << "edge via ollama · will load on first ask";
    // embedder can only embed and is dropped. both lists "completion" and silent lists nothing, so
    // both are kept, the smaller (2 GB) first.
    QTest::addRow("capabilities: embedding only cannot chat")
        << QList<OllamaModel>{{"embedder", 1e9, false, kEmbedding},
                              {"both", 2e9, false, {"embedding", "completion"}},
                              {"silent", 3e9, false, {}}}
        << QStringList() << QString() << QStringList{"both", "silent"} << "both via ollama · will load on first ask";
    // Here names stand in for capabilities. The id containing "EMBED" is dropped and the "VL" id
    // is taken as vision and goes first, as the expected list shows. The other two follow in name
    // order, and LM Studio models show as resident.
    QTest::addRow("LM Studio: names decide vision and chat")
        << QList<OllamaModel>() << QStringList{"llama-3.2-1b", "Qwen2.5-VL-7B-Instruct", "nomic-EMBED-text", "DevLlm"}
        << QString() << QStringList{"Qwen2.5-VL-7B-Instruct", "DevLlm", "llama-3.2-1b"}
        << "Qwen2.5-VL-7B-Instruct via lmstudio · resident";
    // Residency outranks vision: the loaded LM Studio "warm" comes before the cold Ollama vision
    // model.
    QTest::addRow("loaded LM Studio model before a cold Ollama one")
        << QList<OllamaModel>{{"cold", 1e9, false, kChatVision}} << QStringList{"warm"} << QString()
        << QStringList{"warm", "cold"} << "warm via lmstudio · resident";
    // An unknown pin leaves the plain order: a (1 GB) before b (2 GB).
    QTest::addRow("pinned name that is not offered changes nothing")
        << QList<OllamaModel>{{"b", 2e9, false, kChat}, {"a", 1e9, false, kChat}} << QStringList() << "zzz"
        << QStringList{"a", "b"} << "a via ollama · will load on first ask";
}

void TestLocalAiDiscovery::choice()
{
    QFETCH(QList<OllamaModel>, ollama);
    QFETCH(QStringList, lmStudio);
    QFETCH(QString, pinned);
    QFETCH(QStringList, expected);
    QFETCH(QString, status);

    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    ollamaServer.serveOllama(ollama);
    lmServer.serveOpenAiModels(lmStudio);
    auto ai = makeLocalAi(ollamaServer, lmServer);
    // The pin is set before the first pass ends, so the pass's result is already ordered by it.
    ai->setPinnedModel(pinned);
    QVERIFY(waitForPass(*ai));

    QCOMPARE(modelNames(*ai), expected);
    QCOMPARE(ai->status(), status);
    // QStringList::value(0) gives an empty string for an empty list, so this also checks that no
    // active model is set when nothing is usable.
    QCOMPARE(ai->activeModel(), expected.value(0));
    QCOMPARE(ai->available(), !expected.isEmpty());
    // Every model of the tags list was asked for its capabilities, once.
    QCOMPARE(ollamaServer.countTo("/api/show"), ollama.size());
    for (const AiStandInRequest &show : ollamaServer.requestsTo("/api/show")) {
        QCOMPARE(show.method, QByteArray("POST"));
        QCOMPARE(show.headers.value("content-type"), QByteArray("application/json"));
        // Each show request is a JSON POST whose body carries only the "model" key.
        QCOMPARE(show.json().keys(), QStringList{"model"});
    }

    // The QML-facing "models" property must mirror models() field for field, in the same order.
    const QVariantList forQml = ai->property("models").toList();
    QCOMPARE(forQml.size(), expected.size());
    for (int i = 0; i < forQml.size(); ++i) {
        const QVariantMap map = forQml[i].toMap();
        QCOMPARE(map.value("name").toString(), expected[i]);
        const AiModel model = ai->models().at(i);
        QCOMPARE(map.value("provider").toString(), model.provider);
        QCOMPARE(map.value("resident").toBool(), model.resident);
        QCOMPARE(map.value("vision").toBool(), model.vision);
        // gb divides by 1e9, not 1024³: a 7e9-byte model shows as 7.0.
        QCOMPARE(map.value("gb").toDouble(), double(model.sizeBytes) / 1e9);
    }
    // Vision of the active model follows the first model in the list, and is false when the list
    // is empty.
    QCOMPARE(ai->activeHasVision(), !ai->models().isEmpty() && ai->models().first().vision);
}

void TestLocalAiDiscovery::sizesThatCountAsUnreported_data()
{
    QTest::addColumn<QJsonValue>("size");
    // Each row is a size the client must read as 0. 1e30 is past the qint64 maximum (about
    // 9.22e18), and the string form is refused even though it holds digits.
    QTest::addRow("negative") << QJsonValue(-6e9);
    QTest::addRow("fractional") << QJsonValue(6e9 + 0.5);
    QTest::addRow("beyond 64 bits") << QJsonValue(1e30);
    QTest::addRow("text") << QJsonValue("6000000000");
    QTest::addRow("missing") << QJsonValue();
}

void TestLocalAiDiscovery::sizesThatCountAsUnreported()
{
    // A size read as 0 keeps a cold model (the 5 GiB rule needs a known size)
    // and puts it after the model of known size.
    QFETCH(QJsonValue, size);
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    // "odd" is listed first, but with size 0 it must end up after "known".
    ollamaServer.serveOllama({{"odd", size, false, kChat}, {"known", 3e9, false, kChat}});
    auto ai = makeLocalAi(ollamaServer, lmServer);
    QVERIFY(waitForPass(*ai));
    QCOMPARE(modelNames(*ai), (QStringList{"known", "odd"}));
    QCOMPARE(ai->models().at(1).sizeBytes, 0);
    QCOMPARE(ai->property("models").toList().at(1).toMap().value("gb").toDouble(), 0.0);
}

void TestLocalAiDiscovery::endpointEntries()
{
    // A bare URL is an OpenAI-compatible endpoint without its trailing
    // slashes; an entry equal to the LM Studio default lists its models twice.
    AiStandIn ollamaServer, lmServer, extra;
    QVERIFY(ollamaServer.listen() && lmServer.listen() && extra.listen());
    lmServer.serveOpenAiModels({"studio-model"});
    extra.serveOpenAiModels({"extra-model"});
    auto ai = makeLocalAi(ollamaServer, lmServer);
    QVERIFY(waitForPass(*ai));
    QCOMPARE(modelNames(*ai), QStringList{"studio-model"});

    QSignalSpy endpointsChanged(ai.get(), &LocalAi::endpointsChanged);
    // The first entry has no provider prefix and two trailing slashes. The second repeats the LM
    // Studio default with one trailing slash.
    const QStringList entries{extra.url() + "//", "lmstudio|" + lmServer.url() + "/"};
    ai->setEndpoints(entries); // starts a pass at once
    QVERIFY(waitForPass(*ai));
    // Setting the same list again is not a change, so endpointsChanged stays at one.
    ai->setEndpoints(entries);
    QCOMPARE(endpointsChanged.count(), 1);

    // mid(2) skips the two built-in entries, which stay first. The bare entry is stored with
    // "openai|" added and its slashes kept as written; only the models' baseUrl loses them.
    QCOMPARE(ai->endpointList().mid(2),
             (QStringList{"openai|" + extra.url() + "//", "lmstudio|" + lmServer.url() + "/"}));
    QStringList names = modelNames(*ai);
    names.sort();
    // studio-model appears twice because the duplicate entry is fetched as its own endpoint.
    QCOMPARE(names, (QStringList{"extra-model", "studio-model", "studio-model"}));
    for (const AiModel &model : ai->models()) {
        QCOMPARE(model.provider, model.name == "extra-model" ? QStringLiteral("openai") : QStringLiteral("lmstudio"));
        QVERIFY(!model.baseUrl.endsWith(u'/'));
    }
    QCOMPARE(extra.requests().last().path, QByteArray("/v1/models"));
    QCOMPARE(lmServer.requestsTo("/v1/models").size(), 3); // first pass once, second pass twice
}

void TestLocalAiDiscovery::pinningReordersWithoutANewPass()
{
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    ollamaServer.serveOllama({{"m2", 2e9, false, kChat}, {"m7", 7e9, true, kChat}, {"m9", 9e9, false, kChat}});
    auto ai = makeLocalAi(ollamaServer, lmServer);
    QVERIFY(waitForPass(*ai));
    const int tagRequests = ollamaServer.countTo("/api/tags");

    QSignalSpy modelsChanged(ai.get(), &LocalAi::modelsChanged);
    ai->setPinnedModel("m9");
    // Re-sorting happens synchronously inside setPinnedModel, with one modelsChanged and no
    // network pass.
    QCOMPARE(modelsChanged.count(), 1);
    QCOMPARE(modelNames(*ai), (QStringList{"m9", "m7", "m2"}));
    QCOMPARE(ai->status(), QStringLiteral("m9 via ollama · will load on first ask"));
    // Pinning the model that is already pinned emits nothing.
    ai->setPinnedModel("m9");
    QCOMPARE(modelsChanged.count(), 1);
    ai->setPinnedModel(QString());
    // Clearing the pin drops m9 again: it is still cold and over 5 GiB.
    QCOMPARE(modelNames(*ai), (QStringList{"m7", "m2"}));
    QTest::qWait(50); // a pass would have sent its first request by now; none may come
    QCOMPARE(ollamaServer.countTo("/api/tags"), tagRequests);
}

void TestLocalAiDiscovery::firstPassWithNothingListening()
{
    AiStandIn unused;
    auto ai = std::make_unique<LocalAi>();
    ai->setLimits(fastLimits());
    const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(refusedPort());
    // Both built-in endpoints point at a port with no listener. The call returns true because the
    // address is loopback.
    QVERIFY(ai->setBuiltInEndpoints(refused, refused));
    // These are the values before any pass has finished.
    QCOMPARE(ai->status(), QStringLiteral("Looking for local AI…"));
    QCOMPARE(ai->persona(), QStringLiteral("Orvina"));
    // 30000 is the default rediscovery interval; fastLimits() does not change it.
    QCOMPARE(ai->rediscoverMs(), 30000);
    QVERIFY(waitForPass(*ai));
    QVERIFY(ai->models().isEmpty());
    QVERIFY(!ai->available());
    QVERIFY(ai->activeModel().isEmpty());
    // Refused connections count as no server, not as an unusable one, so the status invites
    // starting a server.
    QCOMPARE(ai->status(), QStringLiteral("No local AI found (start Ollama or LM Studio)"));
}

void TestLocalAiDiscovery::rediscoverMsHasAFloor_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("interval");
    // Writes below 2000 ms, negatives included, are raised to 2000.
    QTest::addRow("500 becomes 2000") << 500 << 2000;
    QTest::addRow("negative becomes 2000") << -1 << 2000;
    QTest::addRow("2000 stays") << 2000 << 2000;
    QTest::addRow("2001 stays") << 2001 << 2001;
    QTest::addRow("30000 stays") << 30000 << 30000;
}

void TestLocalAiDiscovery::rediscoverMsHasAFloor()
{
    QFETCH(int, written);
    QFETCH(int, interval);
    LocalAi ai;
    QSignalSpy changed(&ai, &LocalAi::endpointsChanged);
    ai.setRediscoverMs(written);
    // Writing the same value twice still emits twice: the setter announces every write, changed or
    // not.
    ai.setRediscoverMs(written);
    QCOMPARE(ai.rediscoverMs(), interval);
    QCOMPARE(changed.count(), 2); // every write announces itself
}

void TestLocalAiDiscovery::replyOfAnOldPassChangesNothing()
{
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    LocalAi::Limits limits = fastLimits();
    // Long deadlines let the first pass's slow reply really arrive, instead of being cut off by a
    // time-out.
    limits.probeDeadlineMs = 5000;
    limits.probeTransferTimeoutMs = 5000;
    // The first pass's tags reply is held back 700 ms, so a second pass can start while it is
    // still outstanding.
    ollamaServer.route("/api/tags",
                       AiStandInReply::json(aiwire::ollamaList({aiwire::ollamaModel("old", 1e9)})).delayed(700));
    ollamaServer.route("/api/show", AiStandInReply::json(aiwire::ollamaShow(kChat)));
    auto ai = makeLocalAi(ollamaServer, lmServer, limits);
    QSignalSpy modelsChanged(ai.get(), &LocalAi::modelsChanged);
    // This waits until the first pass has actually sent its tags request before rerouting.
    QTRY_COMPARE(ollamaServer.countTo("/api/tags"), 1);

    ollamaServer.route("/api/tags", AiStandInReply::json(aiwire::ollamaList({aiwire::ollamaModel("new", 1e9)})));
    // This starts a second pass while the first pass's reply is still pending; only the second
    // pass's result may count.
    ai->discover();
    QTRY_COMPARE(modelsChanged.count(), 1);
    QCOMPARE(modelNames(*ai), QStringList{"new"});
    // The first pass's reply arrives now and must change nothing; a reply
    // dropped unread leaves no trace, so this outlasts its 700 ms delay.
    QTest::qWait(1200);
    QCOMPARE(modelsChanged.count(), 1);
    QCOMPARE(modelNames(*ai), QStringList{"new"});
    // "old" never reached the show step, so the stale tags reply was dropped before any follow-up
    // request.
    QCOMPARE(ollamaServer.countTo("/api/show"), 1); // only "new" was shown
}

void TestLocalAiDiscovery::deadEndpointDoesNotHoldUpTheOther_data()
{
    QTest::addColumn<int>("deadMode"); // -1: connection refused
    QTest::addColumn<QByteArray>("deadPath");
    QTest::addRow("refused") << -1 << QByteArray("/api/tags");
    QTest::addRow("stalled tags") << int(AiStandInReply::Mode::Stall) << QByteArray("/api/tags");
    QTest::addRow("trickling tags") << int(AiStandInReply::Mode::Trickle) << QByteArray("/api/tags");
    QTest::addRow("dropped tags") << int(AiStandInReply::Mode::Drop) << QByteArray("/api/tags");
    QTest::addRow("stalled show") << int(AiStandInReply::Mode::Stall) << QByteArray("/api/show");
    // Only ps is dead here; tags and show answer normally.
    QTest::addRow("trickling ps") << int(AiStandInReply::Mode::Trickle) << QByteArray("/api/ps");
}

void TestLocalAiDiscovery::deadEndpointDoesNotHoldUpTheOther()
{
    QFETCH(int, deadMode);
    QFETCH(QByteArray, deadPath);
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    ollamaServer.serveOllama({{"local", 1e9, false, kChatVision}});
    if (deadMode >= 0) {
        AiStandInReply dead = AiStandInReply::of(AiStandInReply::Mode(deadMode));
        dead.trickleMs = 100; // well inside the transfer time-out: only the deadline ends it
        ollamaServer.route(deadPath, dead);
    }
    lmServer.serveOpenAiModels({"studio"});

    auto ai = std::make_unique<LocalAi>();
    const LocalAi::Limits limits = fastLimits();
    ai->setLimits(limits);
    const QString ollamaUrl =
        deadMode < 0 ? QStringLiteral("http://127.0.0.1:%1").arg(refusedPort()) : ollamaServer.url();
    QVERIFY(ai->setBuiltInEndpoints(ollamaUrl, lmServer.url()));

    QElapsedTimer clock;
    clock.start();
    // The wait is generous; the elapsed-time check below is what bounds the pass.
    QVERIFY(waitForPass(*ai, 20000));
    // Two rounds of Ollama requests at most, each ended by its deadline (a
    // dead server holds the pass no longer than that, busy machine or not).
    QVERIFY2(clock.elapsed() < 2 * limits.probeDeadlineMs + 5000, qPrintable(QString::number(clock.elapsed())));
    const QStringList names = modelNames(*ai);
    QVERIFY(names.contains("studio"));
    // A failed ps or show leaves the model as it was listed: cold, no vision, able to chat.
    if (deadPath != "/api/tags") {
        // studio ranks first because LM Studio models count as resident and "local" is cold.
        QCOMPARE(names, (QStringList{"studio", "local"}));
        QVERIFY(!ai->models().at(1).resident);
        // local's vision comes from its show reply, so it is true only in the row where show still
        // answers.
        QCOMPARE(ai->models().at(1).vision, deadPath == "/api/ps");
    }
}

void TestLocalAiDiscovery::oneEndpointCannotFloodTheClient()
{
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    QList<OllamaModel> many;
    for (int i = 0; i < 500; ++i)
        many.append({QStringLiteral("model-%1").arg(i, 3, 10, QChar(u'0')), 1e9, false, kChat});
    ollamaServer.serveOllama(many);
    // A model list past the size cap is refused whole.
    const QByteArray huge = "{\"data\":[{\"id\":\"hidden\"}],\"padding\":\"" + QByteArray(2 * 1024 * 1024, 'x') + "\"}";
    lmServer.route("/v1/models", AiStandInReply::raw(huge, 200, "application/json"));

    auto ai = makeLocalAi(ollamaServer, lmServer);
    QVERIFY(waitForPass(*ai, 10000));
    const int cap = ai->limits().maxModelsPerEndpoint;
    // Show requests stop at the cap, so the list is cut before capabilities are fetched, not
    // after.
    QCOMPARE(ollamaServer.countTo("/api/show"), cap);
    QCOMPARE(ai->models().size(), cap);
    QVERIFY(!modelNames(*ai).contains("hidden"));
}

void TestLocalAiDiscovery::unusableListsAreNamed_data()
{
    QTest::addColumn<AiStandInReply>("list");
    QTest::addColumn<QString>("why"); // after "No usable local AI: <url>/v1/models: "

    QByteArray million = "{\"object\":\"list\",\"data\":[";
    for (int i = 0; i < 1000 * 1000; ++i)
        million += (i ? ",{\"id\":\"m" : "{\"id\":\"m") + QByteArray::number(i) + "\"}";
    million += "]}";
    QTest::addRow("a million models") << AiStandInReply::raw(million, 200, "application/json")
                                      << "the AI server sent a reply larger than 1048576 bytes";
    // A trailing "*" in why means only the text before it must match, as a prefix of the rest of
    // the status.
    QTest::addRow("not JSON") << AiStandInReply::raw("<html>proxy</html>", 200, "text/html") << "not JSON: *";
    QTest::addRow("no list") << AiStandInReply::json({{"models", QJsonArray{}}}) << "no \"data\" list in the reply";
    QTest::addRow("HTTP 500") << AiStandInReply::raw("down", 500) << "Error transferring *";
}

// A server that answers with a list the client cannot use is named, with
// why, rather than reported as absent.
void TestLocalAiDiscovery::unusableListsAreNamed()
{
    QFETCH(AiStandInReply, list);
    QFETCH(QString, why);
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    lmServer.route("/v1/models", list);
    auto ai = std::make_unique<LocalAi>();
    ai->setLimits(fastLimits());
    // Ollama refuses, so the status can only name the LM Studio list's failure.
    QVERIFY(ai->setBuiltInEndpoints(QStringLiteral("http://127.0.0.1:%1").arg(refusedPort()), lmServer.url()));
    QVERIFY(waitForPass(*ai, 10000));
    QVERIFY(!ai->available());
    const QString start = QStringLiteral("No usable local AI: ") + lmServer.url() + QStringLiteral("/v1/models: ");
    if (why.endsWith(u'*'))
        QVERIFY2(ai->status().startsWith(start + why.chopped(1)), qPrintable(ai->status()));
    else
        QCOMPARE(ai->status(), start + why);
}

// A name of a million characters would go into every request, status line,
// explanation and audit line: such a model is left out, and said so.
void TestLocalAiDiscovery::overlongModelNamesAreLeftOut()
{
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    // Within the list's size cap: Ollama sends each name twice ("name", "model").
    const QString overlong(1000 * 1000, u'n');
    // 400,000 characters sent twice is 800,000 bytes, under the cap but over the 200-character
    // name limit. The 1,000,000-character LM Studio name also fits once in its list.
    const QString shorter(400 * 1000, u'o');
    ollamaServer.serveOllama({{shorter, 1e9, true, kChat}, {"small", 1e9, false, kChat}});
    lmServer.serveOpenAiModels({overlong});
    LogCatcher log;
    auto ai = makeLocalAi(ollamaServer, lmServer);
    QVERIFY(waitForPass(*ai, 10000));
    // Both overlong names are dropped, one from each endpoint, and only "small" survives.
    QCOMPARE(modelNames(*ai), QStringList{"small"});
    // show is asked only for "small": the length rule applies before capabilities are fetched.
    QCOMPARE(ollamaServer.countTo("/api/show"), 1);
    QVERIFY(log.all().contains(u"1 models with a name longer than 200 characters left out"));
    // The log reports the count but never the name itself, not even its first 300 characters.
    QVERIFY(!log.all().contains(overlong.left(300)) && !log.all().contains(shorter.left(300)));

    // With nothing else offered, the status says why there is no model.
    ollamaServer.serveOllama({{shorter, 1e9, true, kChat}});
    // With the LM Studio list empty, the Ollama left-out count is the only explanation left for
    // the status.
    lmServer.serveOpenAiModels({});
    ai->discover();
    QVERIFY(waitForPass(*ai, 10000));
    QVERIFY(!ai->available());
    QCOMPARE(ai->status(), QStringLiteral("No usable local AI: ") + ollamaServer.url() +
                               QStringLiteral("/api/tags: 1 models with a name longer than 200 characters left out"));
}

void TestLocalAiDiscovery::onlyHttpEndpointsAreFetched()
{
    // A file endpoint that would list a model if it were read.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath("v1"));
    QFile list(folder.filePath("v1/models"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write(QJsonDocument(aiwire::openAiModels({"from-a-file"})).toJson());
    list.close();

    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    lmServer.serveOpenAiModels({"studio"});
    auto ai = makeLocalAi(ollamaServer, lmServer);
    ai->setEndpoints({QUrl::fromLocalFile(folder.path()).toString(), "ollama|file://" + folder.path(),
                      "openai|ftp://127.0.0.1/", "openai|not a url"});
    QVERIFY(waitForPass(*ai));
    QCOMPARE(modelNames(*ai), QStringList{"studio"});
}

void TestLocalAiDiscovery::builtInOverrideTakesLoopbackOnly_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("taken");
    QTest::addRow("127.0.0.1") << "http://127.0.0.1:9" << true;
    QTest::addRow("127.5.5.5") << "http://127.5.5.5:9" << true;
    QTest::addRow("::1 over https") << "https://[::1]:9" << true;
    QTest::addRow("private address") << "http://192.168.1.5:11434" << false;
    // Only literal loopback addresses are taken; even the name localhost is refused.
    QTest::addRow("a name") << "http://localhost:11434" << false;
    QTest::addRow("a remote host") << "http://example.com" << false;
    QTest::addRow("a file") << "file:///tmp" << false;
}

void TestLocalAiDiscovery::builtInOverrideTakesLoopbackOnly()
{
    QFETCH(QString, url);
    QFETCH(bool, taken);
    const QStringList defaults{"ollama|http://127.0.0.1:11434", "lmstudio|http://127.0.0.1:1234"};
    {
        LocalAi ai;
        QCOMPARE(ai.endpointList(), defaults);
        // An empty LM Studio argument leaves that default in place, as the next check shows.
        QCOMPARE(ai.setBuiltInEndpoints(url, QString()), taken);
        QCOMPARE(ai.endpointList().at(0), taken ? "ollama|" + url : defaults[0]);
        QCOMPARE(ai.endpointList().at(1), defaults[1]);
    }
    // The environment override at construction follows the same rule.
    qputenv("TAVREL_TEST_LMSTUDIO_URL", url.toUtf8());
    // The guard unsets the variable however the test exits, so later tests construct with the
    // defaults.
    const auto restore = qScopeGuard([] { qunsetenv("TAVREL_TEST_LMSTUDIO_URL"); });
    LogCatcher log;
    LocalAi ai;
    QCOMPARE(ai.endpointList(), (QStringList{defaults[0], taken ? "lmstudio|" + url : defaults[1]}));
    // A refused override is logged with the word "ignored"; an accepted one is not.
    QCOMPARE(log.all().contains("ignored"), !taken);
}

void TestLocalAiDiscovery::activeModelIsLoggedOnChangeOnly()
{
    AiStandIn ollamaServer, lmServer;
    QVERIFY(ollamaServer.listen() && lmServer.listen());
    ollamaServer.serveOllama({{"first", 1e9, false, kChat}});
    LogCatcher log;
    auto ai = makeLocalAi(ollamaServer, lmServer);
    QVERIFY(waitForPass(*ai));
    // A second pass with the same winner must add no log line.
    ai->discover();
    QVERIFY(waitForPass(*ai));
    ollamaServer.serveOllama({{"second", 1e9, false, kChat}});
    ai->discover();
    QVERIFY(waitForPass(*ai));

    const QStringList active = log.lines().filter("local AI: active model");
    // Exactly two lines appear, one for each change of active model, naming provider and endpoint
    // URL.
    QCOMPARE(active, (QStringList{"local AI: active model first via ollama at " + ollamaServer.url(),
                                  "local AI: active model second via ollama at " + ollamaServer.url()}));
    // The LM Studio stand-in answers 404 every pass: one line, not one per pass.
    QCOMPARE(log.lines().filter(lmServer.url() + "/v1/models failed").size(), 1);
}

QTEST_GUILESS_MAIN(TestLocalAiDiscovery)
#include "tst_localaidiscovery.moc"
