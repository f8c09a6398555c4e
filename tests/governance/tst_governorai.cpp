// The governor's advisor, live director and directed instructions against the
// real LocalAi on the AI stand-in, scripted as the model, and the real
// capture (on a private X server), encoders, viewer server, replay buffer and
// obs-websocket server. What the model proposes is read back from the audit
// file; what it was asked, from the requests the stand-in received.
#include "../capture/privatexserver.h"
#include "core/secrets.h"
#include "governance/governor.h"
#include "governoraitestkit.h"
#include "governortestkit.h"
#include "platforms/obswebsocket.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QVideoSink>
#include <QtTest>

namespace {

const QString kModel = QStringLiteral("scout");

// The model name the rig starts with; the tests expect it in the actors "agent:scout",
// "agent:director:scout" and "directed:scout", in the "scout: " prefix of explanations and in the
// session summary's aiModel.
QString plan(const QJsonArray &actions, const QString &explanation, const QString &scene = {})
{
    // Builds the compact JSON body a scripted model answers with; for example plan({}, "a") gives
    // {"actions":[],"explanation":"a"}.
    QJsonObject object{{"actions", actions}, {"explanation", explanation}};
    // The test checks isNull rather than isEmpty, so only the default argument leaves out the
    // "scene" key, which the "no scene member" row relies on; an empty but non-null string would
    // still be inserted.
    if (!scene.isNull())
        object.insert("scene", scene);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// "type value origin why verdict" for each action line, in order.
QStringList lineSummaries(const QString &auditPath)
{
    QStringList found;
    // A missing "value" reads as 0 through toInt, which is why summaries such as "StartPublish 0
    // ..." appear for actions that carry no value.
    for (const QJsonObject &line : actionLines(auditPath))
        found << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(line["type"].toString(), QString::number(line["value"].toInt()), line["origin"].toString(),
                          line["why"].toString(), line["verdict"].toString());
    return found;
}

// The line that allowed (or approved) a change, by type and actor.
bool allowedBy(const QString &auditPath, const QString &type, const QString &actor, const QString &target = {})
{
    for (const QJsonObject &line : actionLines(auditPath)) {
        const QString verdict = line["verdict"].toString();
        // A line counts only if it was also applied, so an allowed line with applied false does
        // not match; a null target skips the target check, while an empty target would demand an
        // empty "target" field.
        if (line["type"].toString() == type && line["origin"].toString() == actor &&
            (verdict == u"allow" || verdict == u"approved") && line["applied"].toBool() &&
            (target.isNull() || line["target"].toString() == target))
            return true;
    }
    return false;
}

} // namespace

// Registers the reply type with the meta-type system so it can be a QTest data column and be read
// back with QFETCH.
Q_DECLARE_METATYPE(AiStandInReply)

class TestGovernorAi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void advisorRequest();
    void advisorPlans_data();
    void advisorPlans();
    void directorPasses_data();
    void directorPasses();
    void directedInstructions_data();
    void directedInstructions();
    void cadence();
    void directingEndsWithTheFirstReply_data();
    void directingEndsWithTheFirstReply();
    void linkChangeOrLossEndsRequests();
    void stalledModelEndsAtTheDeadline();
    void replyAfterGovernorIsGone();
    void directedRunSendsAtMostSevenRequests();
    void advisorAndDirectorRunNoTools_data();
    void advisorAndDirectorRunNoTools();
    void everyEffectPassesThePolicy();

private:
    // Defaults to fastLimits(); the tests that need a request to stay out, or to time out quickly,
    // pass their own limits.
    void startAi(bool vision, const LocalAi::Limits &limits = fastLimits());

    // Started once in initTestCase and shared by every test; the capture objects read from its
    // display.
    PrivateXServer m_xserver;
    // Rebuilt in init for each test function and data row, and dropped in cleanup.
    std::unique_ptr<TestHome> m_home;
    // Created in init and handed to makeGovernor.
    std::shared_ptr<FakeClock> m_clock;
    QVideoSink m_preview;                         // a capture runs only with a preview
    std::unique_ptr<DesktopDuplicator> m_capture; // outlives the AI that grabs its frames
    // Holds the scripted chat server (ollama) and the LocalAi (ai) that talks to it; only startAi
    // creates it.
    std::unique_ptr<AiRig> m_rig;
    // Rebuilt for each test function and data row, so audit files and counters never carry over
    // between rows.
    std::unique_ptr<Governor> m_governor;
};

void TestGovernorAi::initTestCase()
{
    // Test mode redirects QStandardPaths locations, so the run writes nothing into the user's real
    // directories.
    QStandardPaths::setTestModeEnabled(true);
    // A 320×240 screen is enough for the capture to produce frames for the director and the
    // encoders.
    QVERIFY(m_xserver.start(QSize(320, 240)));
    // DISPLAY is set here so the capture code opens the private server rather than any display
    // inherited from the shell.
    qputenv("DISPLAY", m_xserver.displayName());
    // Unset so that no value inherited from the shell applies to the run.
    qunsetenv("TAVREL_HOME");
}

void TestGovernorAi::init()
{
    m_home = std::make_unique<TestHome>();
    m_clock = std::make_shared<FakeClock>();
    m_governor = makeGovernor(m_clock);
}

void TestGovernorAi::cleanup()
{
    // The governor goes first, so nothing still points at the rig's AI when the AI is destroyed;
    // the rig then goes before the capture, matching the field comment that the capture outlives
    // the AI.
    m_governor.reset();
    m_rig.reset();
    m_capture.reset();
    m_home.reset();
}

void TestGovernorAi::startAi(bool vision, const LocalAi::Limits &limits)
{
    // Replaces any earlier rig; the governor is given the new AI right away.
    m_rig = std::make_unique<AiRig>();
    QVERIFY(m_rig->start(kModel, vision, limits));
    m_governor->setAi(m_rig->ai.get());
}

void TestGovernorAi::advisorRequest()
{
    // Without an AI the text comes every time.
    QSignalSpy explained(m_governor.get(), &Governor::explanationChanged);
    // Without an AI there is no in-flight guard: each call sets the explanation again and emits,
    // so two calls give two signals.
    m_governor->askAdvisor();
    m_governor->askAdvisor();
    QCOMPARE(explained.size(), 2);
    QCOMPARE(m_governor->explanation(), QStringLiteral("No local AI available for the advisor."));

    startAi(false);
    // The 300 ms delay keeps advising() true long enough to prove that a second askAdvisor is
    // ignored.
    m_rig->ollama.scriptChat({textAnswer(plan({}, "All good")).delayed(300)});
    m_governor->tick();
    explained.clear();
    m_governor->askAdvisor();
    QVERIFY(m_governor->advising());
    QCOMPARE(explained.size(), 1);
    // Unlike the no-AI case, a request already out swallows the call completely.
    m_governor->askAdvisor(); // one request at a time: nothing, not even a signal
    QCOMPARE(explained.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->advising(), 5000);
    QCOMPARE(m_rig->chatCount(), 1);
    // The explanation is the model name, a colon and the plan's explanation text.
    QCOMPARE(m_governor->explanation(), QStringLiteral("scout: All good"));
    // An empty actions array writes no action lines to the audit file.
    QVERIFY(actionLines(m_governor->auditPath()).isEmpty());

    const AiStandInRequest request = m_rig->chats().first();
    // The advisor is offered no tools, and with vision off no image is attached.
    QVERIFY(!request.json().contains("tools"));
    QVERIFY(!hasImage(request));
    const QStringList lines = promptOf(request).split(u'\n');
    // The prompt has four lines: a role line, the policy, the telemetry, and a closing rule. The
    // policy and telemetry lines are rebuilt here with the same compact JSON encoding, so they
    // must match byte for byte.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith(u"You are the TavrelStream Broadcast Governor's advisor."));
    QCOMPARE(lines[1],
             "Policy: " +
                 QString::fromUtf8(QJsonDocument(policyToJson(m_governor->policy())).toJson(QJsonDocument::Compact)));
    QCOMPARE(
        lines[2],
        "Telemetry (last 2 s): " +
            QString::fromUtf8(
                QJsonDocument(QJsonObject::fromVariantMap(m_governor->telemetry())).toJson(QJsonDocument::Compact)));
    QVERIFY(lines[3].endsWith(u"Use an empty actions array if nothing should change."));
}

void TestGovernorAi::advisorPlans_data()
{
    // Each row gives the model's reply, the expected explanation and the expected audit summaries;
    // an explanation that ends in ": " is checked only as a prefix.
    QTest::addColumn<AiStandInReply>("reply");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<QStringList>("lines");

    QJsonArray seventeen;
    QStringList sixteen;
    // The plan carries values 11 to 27; only the first sixteen (11 to 26) are expected in the
    // audit, and the seventeenth (27) is dropped.
    for (int i = 1; i <= 17; ++i) {
        seventeen.append(QJsonObject{{"type", "SetMaxFps"}, {"value", 10 + i}});
        if (i <= 16)
            sixteen << QStringLiteral("SetMaxFps %1 agent:scout AI advisor needs-approval").arg(10 + i);
    }
    // Sixteen saves of a replay (two with a target, which a save does not
    // read) and a key frame asked for twice with a value it does not read:
    // one of each.
    QJsonArray repeats;
    // Twenty entries: sixteen saves (the first two with targets "0" and "1"), two key frames and
    // two frame rates. They are expected to collapse to four lines: one save, the key frame with
    // its first value 1, and both SetMaxFps lines, since 30 and 24 differ. Because four is below
    // the cap of sixteen, the truncation message must not be logged.
    for (int i = 0; i < 16; ++i)
        repeats.append(i < 2 ? QJsonObject{{"type", "SaveReplay"}, {"target", QString::number(i)}}
                             : QJsonObject{{"type", "SaveReplay"}});
    repeats.append(QJsonObject{{"type", "RequestKeyframe"}, {"value", 1}});
    repeats.append(QJsonObject{{"type", "RequestKeyframe"}, {"value", 2}});
    repeats.append(QJsonObject{{"type", "SetMaxFps"}, {"value", 30}});
    repeats.append(QJsonObject{{"type", "SetMaxFps"}, {"value", 24}});

    // With no reason the audit "why" falls back to "AI advisor", and with no value it shows 0.
    QTest::newRow("publishing without a reason")
        << textAnswer(plan({QJsonObject{{"type", "StartPublish"}}}, "Go live")) << "scout: Go live"
        << QStringList{"StartPublish 0 agent:scout AI advisor needs-approval"};
    // The JSON is found inside a fenced block in prose, "setbitrate" is matched to SetBitrate, the
    // unknown "Dance" is dropped, and the markdown is stripped from the explanation.
    QTest::newRow("the model's reason and value")
        << textAnswer("Here:\n```json\n" +
                      plan({QJsonObject{{"type", "setbitrate"}, {"value", 4000}, {"reason", "drops"}},
                            QJsonObject{{"type", "Dance"}}},
                           "**Lower** it") +
                      "\n```")
        << "scout: Lower it" << QStringList{"SetBitrate 4000 agent:scout drops needs-approval"};
    // The expected audit value is 5, neither 29 nor 30, so the fractional 29.5 is neither rounded
    // nor truncated into the value.
    QTest::newRow("a fraction is no value")
        << textAnswer(plan({QJsonObject{{"type", "SetMaxFps"}, {"value", 29.5}}}, "x")) << "scout: x"
        << QStringList{"SetMaxFps 5 agent:scout AI advisor needs-approval"};
    // Text without JSON becomes the explanation, trimmed and with its markdown removed, and yields
    // no actions.
    QTest::newRow("no JSON") << textAnswer("  All **fine** here  ") << "scout: All fine here" << QStringList();
    // Unparsable JSON is kept verbatim as the explanation and proposes nothing.
    QTest::newRow("broken JSON") << textAnswer("{\"actions\": [ {\"type\": \"MaskScreen\" ]}")
                                 << "scout: {\"actions\": [ {\"type\": \"MaskScreen\" ]}" << QStringList();
    // The 700-character explanation keeps only its first 600 characters.
    QTest::newRow("long explanation cut to 600")
        << textAnswer(plan({}, QString(700, u'e'))) << "scout: " + QString(600, u'e') << QStringList();
    // The secret is registered in advisorPlans, so any occurrence of it is replaced by [REDACTED].
    QTest::newRow("secret redacted") << textAnswer(plan({}, "the key is tvsAdvisorSecret77 ok"))
                                     << "scout: the key is [REDACTED] ok" << QStringList();
    QTest::newRow("seventeen actions, sixteen submitted")
        << textAnswer(plan(seventeen, "many")) << "scout: many" << sixteen;
    QTest::newRow("repeated actions count once") << textAnswer(plan(repeats, "again")) << "scout: again"
                                                 << QStringList{"SaveReplay 0 agent:scout AI advisor needs-approval",
                                                                "RequestKeyframe 1 agent:scout AI advisor allow",
                                                                "SetMaxFps 30 agent:scout AI advisor needs-approval",
                                                                "SetMaxFps 24 agent:scout AI advisor needs-approval"};
    // Only the prefix is fixed here; advisorPlans then requires some error text to follow it.
    QTest::newRow("server error") << AiStandInReply::json({{"error", "boom"}}, 500)
                                  << "Advisor error: " << QStringList();
    // The reason shows on the approval card and in the audit lines.
    QTest::newRow("reason of 15000 characters cut to 500")
        << textAnswer(plan({QJsonObject{{"type", "SetMaxFps"}, {"value", 30}, {"reason", QString(15000, u'r')}}}, "ok"))
        << "scout: ok" << QStringList{"SetMaxFps 30 agent:scout " + QString(499, u'r') + u'\u2026' + " needs-approval"};
}

void TestGovernorAi::advisorPlans()
{
    QFETCH(AiStandInReply, reply);
    QFETCH(QString, explanation);
    QFETCH(QStringList, lines);

    // Registered before the AI starts so the "secret redacted" row can find it; it is harmless in
    // the other rows.
    registerSecret(QStringLiteral("tvsAdvisorSecret77"));
    startAi(false);
    m_rig->ollama.scriptChat({reply});
    // Collects the log output so the truncation message can be checked at the end.
    LogCatcher log;
    m_governor->askAdvisor();
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->advising(), 5000);
    // Error rows only fix the prefix, so the text after it must exist but is not compared.
    if (explanation.endsWith(u": "))
        QVERIFY2(m_governor->explanation().startsWith(explanation) &&
                     m_governor->explanation().size() > explanation.size(),
                 qPrintable(m_governor->explanation()));
    else
        QCOMPARE(m_governor->explanation(), explanation);
    QCOMPARE(lineSummaries(m_governor->auditPath()), lines);
    // The message appears exactly in the row whose expected summary holds sixteen lines.
    QCOMPARE(log.all().contains(u"only the first 16 were submitted"), lines.size() == 16);
}

void TestGovernorAi::directorPasses_data()
{
    // "vision" picks whether the model is started with vision, and so whether a frame is attached;
    // "scene" is an exact value, or a prefix in the failure row.
    QTest::addColumn<bool>("vision");
    QTest::addColumn<AiStandInReply>("reply");
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<QStringList>("lines");

    // MaskScreen is allowed outright while SetMaxFps needs approval; the director's actor is
    // agent:director:scout, and its default "why" is "live director".
    QTest::newRow("vision model sees the frame")
        << true
        << textAnswer(plan({QJsonObject{{"type", "SetMaxFps"}, {"value", 30}},
                            QJsonObject{{"type", "MaskScreen"}, {"reason", "password visible"}}},
                           "Code on screen", "static *code*"))
        << "static code"
        << "scout (director): Code on screen"
        << QStringList{"SetMaxFps 30 agent:director:scout live director needs-approval",
                       "MaskScreen 0 agent:director:scout password visible allow"};
    QTest::newRow("no scene member") << false << textAnswer(plan({}, "Nothing")) << ""
                                     << "scout (director): Nothing" << QStringList();
    // The 100 characters wrapped in markdown are cut to 80 characters once the markup is removed.
    QTest::newRow("long scene cut after markdown")
        << false << textAnswer(plan({}, "x", "**" + QString(100, u's') + "**")) << QString(80, u's')
        << "scout (director): x" << QStringList();
    QTest::newRow("secret in scene") << false << textAnswer(plan({}, "seen tvsDirectorSecret55", "tvsDirectorSecret55"))
                                     << "[REDACTED]"
                                     << "scout (director): seen [REDACTED]" << QStringList();
    // The explanation is empty here, which tells directorPasses to check the scene as an error
    // prefix and to expect no explanationChanged signal.
    QTest::newRow("failure") << false << AiStandInReply::json({{"error", "boom"}}, 500) << "director unavailable: "
                             << "" << QStringList();
}

void TestGovernorAi::directorPasses()
{
    QFETCH(bool, vision);
    QFETCH(AiStandInReply, reply);
    QFETCH(QString, scene);
    QFETCH(QString, explanation);
    QFETCH(QStringList, lines);

    registerSecret(QStringLiteral("tvsDirectorSecret55"));
    // The capture must be active, with a preview sink, and reach "Capturing" before the pass, so a
    // vision model has a frame to attach.
    m_capture = std::make_unique<DesktopDuplicator>();
    DesktopDuplicator &capture = *m_capture;
    capture.setMaxFps(10);
    capture.setVideoSink(&m_preview);
    capture.setActive(true);
    m_governor->setCapture(&capture);
    startAi(vision);
    // Links the AI to the capture so it can grab the current frame.
    m_rig->ai->setScreen(&capture);
    QTRY_VERIFY2_WITH_TIMEOUT(capture.status().startsWith(u"Capturing"), qPrintable(capture.status()), 10000);
    m_rig->ollama.scriptChat({reply});

    QStringList order;
    connect(m_governor.get(), &Governor::directorChanged, this, [&] { order << "director"; });
    connect(m_governor.get(), &Governor::explanationChanged, this, [&] { order << "explanation"; });
    // The pass goes out asynchronously, so directing() is already true when the call returns.
    m_governor->directorPass();
    QVERIFY(m_governor->directing());
    // A second pass while the first is out is ignored, which chatCount 1 below confirms.
    m_governor->directorPass(); // one pass at a time
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    QCOMPARE(m_rig->chatCount(), 1);

    const AiStandInRequest request = m_rig->chats().first();
    QCOMPARE(hasImage(request), vision);
    const QStringList prompt = promptOf(request).split(u'\n');
    // The director prompt has six lines; the test checks the role line, the action types, the
    // bitrate ceiling with the telemetry, and the preferences line.
    QCOMPARE(prompt.size(), 6);
    QCOMPARE(prompt[0], QStringLiteral("You are the live director of TavrelStream, a screen broadcast. Look at the "
                                       "attached current frame%1 and the telemetry.")
                            .arg(vision ? "" : " (no image available: rely on telemetry)"));
    QVERIFY(prompt[2].startsWith(u"Action types: SetBitrate(value kbps, live stream)"));
    QVERIFY(prompt[3].startsWith(u"Bitrate ceiling 6000 kbps. Telemetry: {"));
    QCOMPARE(prompt[4], QStringLiteral("Operator preferences learned so far: none yet"));

    // On failure the scene holds the error prefix plus at most 120 more characters, the
    // explanation stays empty, and directorChanged fires twice, at the start and at the end. On
    // success the explanation signal follows those two.
    if (explanation.isEmpty()) {
        QVERIFY2(m_governor->scene().startsWith(scene) && m_governor->scene().size() > scene.size() &&
                     m_governor->scene().size() <= scene.size() + 120,
                 qPrintable(m_governor->scene()));
        QVERIFY(m_governor->explanation().isEmpty());
        QCOMPARE(order, (QStringList{"director", "director"}));
    } else {
        QCOMPARE(m_governor->scene(), scene);
        QCOMPARE(m_governor->explanation(), explanation);
        QCOMPARE(order.mid(0, 3), (QStringList{"director", "director", "explanation"}));
    }
    QCOMPARE(lineSummaries(m_governor->auditPath()), lines);
}

void TestGovernorAi::directedInstructions_data()
{
    // "note" is the first operator preference the governor is expected to record from the
    // instruction.
    QTest::addColumn<QString>("instruction");
    QTest::addColumn<AiStandInReply>("reply");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<QString>("note");

    // The instruction is trimmed, the reply's markdown is removed, and the count of tool calls
    // ends the explanation.
    QTest::newRow("no tools needed") << "  say hi  " << textAnswer("Nothing to **do**.")
                                     << "You: \"say hi\" -> Nothing to do. (0 tool calls)"
                                     << "say hi";
    QTest::newRow("secret in the instruction")
        << "use key tvsDirectedSecret66" << textAnswer("I used tvsDirectedSecret66.")
        << "You: \"use key [REDACTED]\" -> I used [REDACTED]. (0 tool calls)"
        << "use key [REDACTED]";
    // The 150-character instruction shows as 80 characters in the explanation and 100 in the note;
    // the 500-character reply is cut to 400.
    QTest::newRow("long instruction and reply")
        << QString(150, u'i') << textAnswer(QString(500, u'r'))
        << "You: \"" + QString(80, u'i') + "\" -> " + QString(400, u'r') + " (0 tool calls)" << QString(100, u'i');
    QTest::newRow("failure") << "do it" << AiStandInReply::json({{"error", "boom"}}, 500) << "Could not carry it out: "
                             << "do it";
}

void TestGovernorAi::directedInstructions()
{
    QFETCH(QString, instruction);
    QFETCH(AiStandInReply, reply);
    QFETCH(QString, explanation);
    QFETCH(QString, note);

    registerSecret(QStringLiteral("tvsDirectedSecret66"));
    // Blank, or without an AI: nothing is counted.
    QSignalSpy directed(m_governor.get(), &Governor::directorChanged);
    // A blank instruction and one given without an AI are neither counted nor signalled; only the
    // second one sets the explanation.
    m_governor->direct(QStringLiteral(" \t "));
    m_governor->direct(instruction);
    QCOMPARE(m_governor->explanation(), QStringLiteral("No local AI available to interpret the instruction."));
    QCOMPARE(directed.size(), 0);
    QCOMPARE(m_governor->sessionStats().directCount, 0);

    startAi(false);
    m_rig->ollama.scriptChat({reply});
    // With an AI the instruction counts at once, while the request is still running.
    m_governor->direct(instruction);
    QVERIFY(m_governor->directing());
    QCOMPARE(m_governor->sessionStats().directCount, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    if (explanation.endsWith(u": "))
        QVERIFY2(m_governor->explanation().startsWith(explanation) &&
                     m_governor->explanation().size() <= explanation.size() + 200,
                 qPrintable(m_governor->explanation()));
    else
        QCOMPARE(m_governor->explanation(), explanation);
    QCOMPARE(m_governor->preferences().notes().value(0), note);
    QCOMPARE(m_governor->sessionSummary()["directCount"].toInt(), 1);
    QCOMPARE(m_governor->sessionSummary()["aiModel"].toString(), kModel);

    const AiStandInRequest request = m_rig->chats().first();
    // Unlike the advisor and the director, directed requests carry the governor's tool
    // definitions.
    QCOMPARE(request.json()["tools"].toArray(), m_governor->toolDefinitions());
    // The prompt quotes the trimmed instruction exactly as given.
    QCOMPARE(promptOf(request),
             QStringLiteral("Zevan's instruction for the live stream: \"%1\". Use your tools to check the current "
                            "state and carry it out. Then tell him in one or two plain sentences what you did.")
                 .arg(instruction.trimmed()));
}

void TestGovernorAi::cadence()
{
    startAi(false);
    // A routed handler answers every chat: director prompts get the scene "desk" and the rest get
    // a plain plan.
    m_rig->ollama.route("/v1/chat/completions", [](const AiStandInRequest &request) {
        return textAnswer(promptOf(request).startsWith(u"You are the live director") ? plan({}, "d", "desk")
                                                                                     : plan({}, "a"));
    });
    // Counts the requests received so far whose prompt begins with the given text.
    const auto requests = [&](const QString &start) {
        int n = 0;
        for (const AiStandInRequest &request : m_rig->chats())
            n += promptOf(request).startsWith(start);
        return n;
    };
    const QString advisor = QStringLiteral("You are the TavrelStream Broadcast Governor's advisor");
    const QString director = QStringLiteral("You are the live director");

    m_governor->setAiAdvisor(true);
    // With the advisor switched on, 29 ticks send nothing and the 30th sends the first request; 30
    // more ticks send the second.
    for (int i = 0; i < 29; ++i)
        m_governor->tick();
    QTest::qWait(100); // a request sent too early reaches the stand-in within this
    QCOMPARE(requests(advisor), 0);
    m_governor->tick();
    QTRY_COMPARE_WITH_TIMEOUT(requests(advisor), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->advising(), 5000);
    // The counter starts again after the first request, so exactly thirty further ticks send the
    // second.
    for (int i = 0; i < 30; ++i)
        m_governor->tick();
    QTRY_COMPARE_WITH_TIMEOUT(requests(advisor), 2, 5000);
    m_governor->setAiAdvisor(false);

    // Switching the director on: the very next tick runs a pass, then every 10th.
    m_governor->setLiveDirector(true);
    m_governor->tick();
    QTRY_COMPARE_WITH_TIMEOUT(requests(director), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    QCOMPARE(m_governor->scene(), QStringLiteral("desk"));
    // After the pass on the first tick, nine ticks send nothing and the tenth sends the next pass.
    for (int i = 0; i < 9; ++i)
        m_governor->tick();
    QTest::qWait(100); // as above: none may come
    QCOMPARE(requests(director), 1);
    m_governor->tick();
    QTRY_COMPARE_WITH_TIMEOUT(requests(director), 2, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    m_governor->setLiveDirector(false);
    // With both switched off, 40 ticks send nothing; the advisor count stays at two.
    for (int i = 0; i < 40; ++i)
        m_governor->tick();
    QTest::qWait(100); // as above: none may come
    QCOMPARE(requests(director), 2);
    QCOMPARE(requests(advisor), 2);
}

void TestGovernorAi::directingEndsWithTheFirstReply_data()
{
    QTest::addColumn<bool>("passAnswers"); // else the instruction answers and the pass never does
    QTest::addRow("the director pass answers first") << true;
    QTest::addRow("the instruction answers first") << false;
}

// A director pass and an instruction run together: the Direct button
// ("directing") is free again with the first reply, whichever it is, while
// the other request is still out. No second pass starts meanwhile.
void TestGovernorAi::directingEndsWithTheFirstReply()
{
    QFETCH(bool, passAnswers);
    // Long limits keep a stalled request open for the whole test, so only the answered one can
    // end.
    LocalAi::Limits patient = fastLimits();
    patient.chatTransferTimeoutMs = 60000;
    patient.chatDeadlineMs = 60000;
    startAi(false, patient);
    m_rig->ollama.route("/v1/chat/completions", [passAnswers](const AiStandInRequest &request) {
        // Directed requests are the ones that carry "tools"; whichever kind should not answer is
        // stalled.
        const bool instruction = request.json().contains("tools");
        if (instruction == passAnswers)
            return AiStandInReply::of(AiStandInReply::Mode::Stall);
        return instruction ? textAnswer("Done.") : textAnswer(plan({}, "d", "desk"));
    });
    // An instruction starts even while a director pass is outstanding.
    m_governor->directorPass();
    m_governor->direct("tidy up");
    QVERIFY(m_governor->directing());
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->chatCount(), 2, 5000);
    if (passAnswers)
        QTRY_COMPARE_WITH_TIMEOUT(m_governor->scene(), QStringLiteral("desk"), 5000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(m_governor->explanation().startsWith(u"You: \"tidy up\" -> Done."), 5000);
    // The first reply frees the Direct button even though the other request is still out.
    QVERIFY2(!m_governor->directing(), "the first reply frees the Direct button");

    // The other request is still out: no director pass, asked directly or by the tick.
    m_governor->directorPass();
    m_governor->setLiveDirector(true);
    m_governor->tick();
    QTest::qWait(200); // a pass sent now would reach the stand-in within this
    QCOMPARE(m_rig->chatCount(), 2);
    QVERIFY(!m_governor->directing());
}

void TestGovernorAi::linkChangeOrLossEndsRequests()
{
    // Long limits ensure that only dropping or destroying the AI ends the stalled requests, not a
    // timeout.
    LocalAi::Limits patient = fastLimits();
    patient.chatTransferTimeoutMs = 60000;
    patient.chatDeadlineMs = 60000;
    startAi(false, patient);
    m_rig->ollama.scriptChat({AiStandInReply::of(AiStandInReply::Mode::Stall)});

    // The first round detaches the AI and the second destroys it; each round starts three
    // requests, so the cumulative counts are 3 and then 6.
    for (const bool destroy : {false, true}) {
        m_governor->askAdvisor();
        m_governor->directorPass();
        m_governor->direct("wait");
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->chatCount(), destroy ? 6 : 3, 5000);
        QVERIFY(m_governor->advising() && m_governor->directing());
        QSignalSpy explained(m_governor.get(), &Governor::explanationChanged);
        QSignalSpy director(m_governor.get(), &Governor::directorChanged);
        if (destroy)
            m_rig->ai.reset();
        else
            m_governor->setAi(nullptr);
        // Both flags clear at once, and each signal fires exactly once.
        QVERIFY(!m_governor->advising() && !m_governor->directing());
        QCOMPARE(explained.size(), 1);
        QCOMPARE(director.size(), 1);
        if (!destroy)
            m_governor->setAi(m_rig->ai.get());
    }
    // The governor notices the destroyed AI and clears its pointer.
    QVERIFY(m_governor->ai() == nullptr);
}

void TestGovernorAi::stalledModelEndsAtTheDeadline()
{
    LocalAi::Limits impatient = fastLimits();
    // A 600 ms transfer timeout and a 1500 ms deadline end the stalled requests well within the 8
    // s wait.
    impatient.chatTransferTimeoutMs = 600;
    impatient.chatDeadlineMs = 1500;
    startAi(false, impatient);
    m_rig->ollama.scriptChat({AiStandInReply::of(AiStandInReply::Mode::Stall)});
    m_governor->askAdvisor();
    m_governor->directorPass();
    m_governor->direct("wait");
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->advising() && !m_governor->directing(), 8000);
    QVERIFY2(m_governor->scene().startsWith(u"director unavailable: "), qPrintable(m_governor->scene()));
    // The advisor and the directed run share the explanation, so either error text may be the one
    // shown last.
    QVERIFY2(m_governor->explanation().startsWith(u"Could not carry it out: ") ||
                 m_governor->explanation().startsWith(u"Advisor error: "),
             qPrintable(m_governor->explanation()));
}

void TestGovernorAi::replyAfterGovernorIsGone()
{
    startAi(false);
    const QString auditPath = m_governor->auditPath();
    // The 400 ms delay lets the governor be destroyed before any reply arrives.
    m_rig->ollama.route("/v1/chat/completions", [](const AiStandInRequest &request) {
        if (request.json().contains("tools"))
            return textAnswer("late").delayed(400);
        return textAnswer(plan({QJsonObject{{"type", "RequestKeyframe"}}}, "late")).delayed(400);
    });
    m_governor->askAdvisor();
    m_governor->directorPass();
    m_governor->direct("later");
    // The calls send nothing synchronously; the requests go out only once the event loop runs.
    QCOMPARE(m_rig->chatCount(), 0);
    m_governor.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->chatCount(), 3, 5000);
    // The late replies land at a destroyed governor, which leaves no trace
    // to wait for: this outlasts their 400 ms delay.
    QTest::qWait(1000);
    // The advisor and director plans held a key frame that is otherwise allowed, so an empty audit
    // and no preferences file show the replies reached nothing.
    QVERIFY(actionLines(auditPath).isEmpty());
    QVERIFY(!QFile::exists(QFileInfo(auditPath).dir().filePath("tavrelstream-preferences.json")));
}

void TestGovernorAi::directedRunSendsAtMostSevenRequests()
{
    startAi(false);
    // The single scripted reply serves every request, so each turn asks for telemetry again.
    m_rig->ollama.scriptChat({callsAnswer({{"get_telemetry", {}}})});
    m_governor->direct("keep checking");
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 10000);
    // Seven requests are sent, and the calls of six of them are run; the final answer text is
    // empty, hence the two spaces after "->".
    QCOMPARE(m_rig->chatCount(), 7);
    QCOMPARE(m_governor->explanation(), QStringLiteral("You: \"keep checking\" ->  (6 tool calls)"));
    QCOMPARE(m_governor->sessionStats().toolCalls, 6);
    QCOMPARE(m_governor->sessionSummary()["toolCalls"].toInt(), 6);
}

void TestGovernorAi::advisorAndDirectorRunNoTools_data()
{
    QTest::addColumn<bool>("director");
    QTest::addColumn<QString>("line");

    QTest::newRow("advisor") << false << "RequestKeyframe 0 agent:scout AI advisor allow";
    QTest::newRow("director") << true << "RequestKeyframe 0 agent:director:scout live director allow";
}

// The advisor and the director are offered no tools: tool calls in their
// replies run nothing, and only their plans reach the policy, as the agent's.
void TestGovernorAi::advisorAndDirectorRunNoTools()
{
    QFETCH(bool, director);
    QFETCH(QString, line);

    StreamEncoder recorder;
    ObsWebSocket obs;
    obs.setGovernor(m_governor.get());
    obs.setRecorder(&recorder);
    m_governor->setObs(&obs);
    startAi(false);
    const QJsonObject restart{{"requestType", "TriggerHotkeyByName"},
                              {"requestData", QJsonObject{{"hotkeyName", "TVS.RestartCapture"}}}};
    // One reply holds both tool calls (start a recording, restart the capture by hotkey) and a
    // plan with a key frame.
    m_rig->ollama.scriptChat({AiStandInReply::json(
        callsReply({{"obs_request", {{"requestType", "StartRecord"}}}, {"obs_request", restart}},
                   plan({QJsonObject{{"type", "RequestKeyframe"}}}, "fresh key frame", "desk")))});
    if (director)
        m_governor->directorPass();
    else
        m_governor->askAdvisor();
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->advising() && !m_governor->directing(), 5000);
    // Tool calls in this reply send no follow-up request.
    QCOMPARE(m_rig->chatCount(), 1);
    QCOMPARE(lineSummaries(m_governor->auditPath()), QStringList{line});
    // StartRecord from the ignored tool call never reached the recorder.
    QVERIFY(!recorder.recording());
    QCOMPARE(m_governor->sessionStats().toolCalls, 0);
}

// Scripted advisor, director and directed runs on real objects: every change
// they made has its allow or approved line from an AI actor, also what went
// through obs-websocket requests, and nothing that was not allowed changed
// anything.
void TestGovernorAi::everyEffectPassesThePolicy()
{
    // Wires one capture into a live encoder and a recorder, the live encoder into the viewer
    // server and the replay buffer, and everything into the obs-websocket server and the governor.
    DesktopDuplicator capture;
    capture.setMaxFps(30);
    capture.setVideoSink(&m_preview);
    capture.setActive(true);
    StreamEncoder live;
    live.setSource(&capture);
    live.setBitrateKbps(3000);
    StreamEncoder recorder;
    recorder.setSource(&capture);
    StreamServer server;
    server.setHttpPort(0);
    server.setWsPort(0);
    server.setEncoder(&live);
    ReplayBuffer replay;
    replay.setEncoder(&live);
    ObsWebSocket obs;
    obs.setGovernor(m_governor.get());
    obs.setCapture(&capture);
    obs.setRecorder(&recorder);
    obs.setServer(&server);
    m_governor->setCapture(&capture);
    m_governor->setLiveEncoder(&live);
    m_governor->setServer(&server);
    m_governor->setReplayBuffer(&replay);
    m_governor->setObs(&obs);
    // Autonomous mode, the AI director and autonomous publishing let allowed actions apply without
    // the operator.
    m_governor->setMode(GovernanceMode::Autonomous);
    m_governor->setAiDirector(true);
    m_governor->setAutonomousPublishing(true);
    live.startStreaming();
    // Waits until the replay buffer holds at least 15 packets, so the director's save has
    // something to write.
    QTRY_VERIFY_WITH_TIMEOUT(replay.packetCount() >= 15, 15000);

    startAi(false);
    const QString path = m_governor->auditPath();

    // The advisor: frame rate and the local stream; an unmask that is refused.
    m_rig->ollama.scriptChat({textAnswer(
        plan({QJsonObject{{"type", "SetMaxFps"}, {"value", 24}},
              QJsonObject{{"type", "StartPublish"}, {"target", "lan"}}, QJsonObject{{"type", "UnmaskScreen"}}},
             "tuned"))});
    m_governor->askAdvisor();
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->advising(), 5000);

    // A directed run: a bitrate, a scene switched through obs-websocket, a recording.
    m_rig->ollama.scriptChat({
        callsAnswer({{"propose_action", {{"type", "SetBitrate"}, {"value", 5000}, {"reason", "asked"}}},
                     {"obs_request",
                      {{"requestType", "SetCurrentProgramScene"},
                       {"requestData", QJsonObject{{"sceneName", "Be Right Back"}}}}},
                     {"obs_request", {{"requestType", "StartRecord"}}}}),
        textAnswer("Done."),
    });
    m_governor->direct("bitrate 5000, be right back, record");
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    // Switching the obs scene "Be Right Back" shows as the overlay "be-right-back", audited under
    // the directed actor.
    QCOMPARE(m_governor->sceneOverlay(), QStringLiteral("be-right-back"));
    QVERIFY(allowedBy(path, "SetSceneOverlay", "directed:scout", "be-right-back"));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.recording(), 5000);

    // The director: resolution, caption, overlay, replay, mask, and a browser
    // source that waits for the operator.
    m_rig->ollama.scriptChat({textAnswer(plan(
        {QJsonObject{{"type", "SetResolution"}, {"value", 75}},
         QJsonObject{{"type", "ShowCaption"}, {"target", "Live coding"}},
         QJsonObject{{"type", "SetSceneOverlay"}, {"target", "starting-soon"}}, QJsonObject{{"type", "SaveReplay"}},
         QJsonObject{{"type", "ShowBrowserSource"}, {"target", "https://example.org/overlay"}},
         QJsonObject{{"type", "MaskScreen"}}},
        "code", "code"))});
    m_governor->directorPass();
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    // Nothing is shown before approval.
    QVERIFY(m_governor->browserSource().isEmpty());
    QCOMPARE(m_governor->pending().size(), 1);
    m_governor->approve(m_governor->pending()[0].toMap()["id"].toInt());

    // An unmask the policy holds back changes nothing.
    m_rig->ollama.scriptChat(
        {callsAnswer({{"propose_action", {{"type", "UnmaskScreen"}, {"reason", "asked"}}}}), textAnswer("Asked.")});
    m_governor->direct("unmask");
    QTRY_VERIFY_WITH_TIMEOUT(!m_governor->directing(), 5000);
    // The first tool result sent back to the model reports that the held-back unmask was not
    // applied.
    QCOMPARE(toolMessages(m_rig->chats()).value(0).json()["applied"].toBool(), false);

    const QString advisor = QStringLiteral("agent:scout");
    const QString director = QStringLiteral("agent:director:scout");
    const QString directed = QStringLiteral("directed:scout");
    QCOMPARE(capture.maxFps(), 24);
    QVERIFY(allowedBy(path, "SetMaxFps", advisor));
    QVERIFY(server.running());
    QVERIFY(allowedBy(path, "StartPublish", advisor, "lan"));
    QCOMPARE(live.bitrateKbps(), 5000);
    QVERIFY(allowedBy(path, "SetBitrate", directed));
    QCOMPARE(live.scalePercent(), 75);
    QVERIFY(allowedBy(path, "SetResolution", director));
    QCOMPARE(m_governor->caption(), QStringLiteral("Live coding"));
    QVERIFY(allowedBy(path, "ShowCaption", director, "Live coding"));
    QCOMPARE(m_governor->sceneOverlay(), QStringLiteral("starting-soon"));
    QVERIFY(allowedBy(path, "SetSceneOverlay", director, "starting-soon"));
    QTRY_VERIFY_WITH_TIMEOUT(!replay.lastSavedFile().isEmpty() && QFile::exists(replay.lastSavedFile()), 10000);
    QVERIFY(allowedBy(path, "SaveReplay", director));
    QCOMPARE(m_governor->browserSource(), QStringLiteral("https://example.org/overlay"));
    QVERIFY(allowedBy(path, "ShowBrowserSource", director, "https://example.org/overlay"));
    QVERIFY(capture.privacyMask());
    QVERIFY(allowedBy(path, "MaskScreen", director));
    // The recording went with the run's key frame; every line is an AI
    // actor's, none the operator's or a remote client's.
    QStringList recordLines;
    for (const QJsonObject &line : actionLines(path)) {
        if (line["why"].toString().contains(u"Record"))
            recordLines << line["type"].toString() + u' ' + line["origin"].toString() + u' ' + line["why"].toString() +
                               u' ' + line["verdict"].toString();
        const QString origin = line["origin"].toString();
        QVERIFY2(origin == advisor || origin == director || origin == directed, qPrintable(origin));
    }
    QCOMPARE(recordLines, QStringList{"RequestKeyframe directed:scout AI obs_request StartRecord allow"});

    // A question whose answer holds a plan and tool calls is only an answer.
    const qsizetype lines = actionLines(path).size();
    m_rig->ollama.scriptChat({AiStandInReply::json(
        callsReply({{"propose_action", {{"type", "StopPublish"}, {"reason", "x"}}}},
                   plan({QJsonObject{{"type", "StopPublish"}}, QJsonObject{{"type", "UnmaskScreen"}}}, "stop")))});
    m_rig->ai->ask(QStringLiteral("What would you change?"), false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->ai->busy(), 5000);
    QVERIFY(!m_rig->ai->answer().isEmpty());
    QCOMPARE(actionLines(path).size(), lines);
    QVERIFY(server.running() && capture.privacyMask());

    // Removes the saved replay and stops the recorder, the stream and the capture.
    QFile::remove(replay.lastSavedFile());
    recorder.stopRecording();
    live.stopStreaming();
    capture.setActive(false);
}

int main(int argc, char **argv)
{
    // Set before QGuiApplication is built, because the platform plugin is chosen when the
    // application is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestGovernorAi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_governorai.moc"
