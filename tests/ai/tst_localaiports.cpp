// The local AI servers' own ports: stand-ins on 11434 (Ollama) and 1234
// (LM Studio) found without any override, and the application finding a
// stand-in through its test override. Serial: the ports are fixed.
#include "localaitestkit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// Both tests bind or reach fixed ports, so no other instance of this suite can run at the same
// time.
class TestLocalAiPorts : public QObject
{
    Q_OBJECT

private slots:
    void defaultPorts();
    void applicationFindsTheStandIn();
};

void TestLocalAiPorts::defaultPorts()
{
    // With both URL overrides unset, LocalAi falls back to its default ports, which are the two
    // bound below.
    qunsetenv("TAVREL_TEST_OLLAMA_URL");
    qunsetenv("TAVREL_TEST_LMSTUDIO_URL");
    AiStandIn ollama, lmStudio;
    // listen fails when another process holds the port, so the test skips instead of failing.
    if (!ollama.listen(11434) || !lmStudio.listen(1234))
        QSKIP("port 11434 or 1234 is taken (a real model server?); run the suite in its network namespace");
    ollama.serveOllama({{"llama3.2:3b", 2.0e9, true, {"completion"}}});
    lmStudio.serveOpenAiModels({"qwen2.5-vl-7b-instruct"});
    lmStudio.scriptChat({AiStandInReply::json(aiwire::chatText("Hello from port 1234."))});

    LocalAi ai;
    // Each endpoint is written as "kind|url".
    QCOMPARE(ai.endpointList(), (QStringList{"ollama|http://127.0.0.1:11434", "lmstudio|http://127.0.0.1:1234"}));
    QVERIFY(waitForPass(ai));
    // The lmStudio model is listed first, ahead of the ollama one, although the ollama endpoint
    // comes first in endpointList.
    QCOMPARE(modelNames(ai), (QStringList{"qwen2.5-vl-7b-instruct", "llama3.2:3b"}));
    QCOMPARE(ai.models().at(0).baseUrl, QStringLiteral("http://127.0.0.1:1234"));
    QCOMPARE(ai.models().at(1).baseUrl, QStringLiteral("http://127.0.0.1:11434"));
    QCOMPARE(ai.status(), QStringLiteral("qwen2.5-vl-7b-instruct via lmstudio · resident"));

    // The second argument false sends the question without a screen frame.
    ai.ask("hello?", false);
    QTRY_VERIFY(!ai.busy());
    QCOMPARE(ai.answer(), QStringLiteral("Hello from port 1234."));
    // The chat request goes only to the server of the active model.
    QCOMPARE(lmStudio.countTo("/v1/chat/completions"), 1);
    QCOMPARE(ollama.countTo("/v1/chat/completions"), 0);
}

void TestLocalAiPorts::applicationFindsTheStandIn()
{
    const QString app = qEnvironmentVariable("TAVREL_APP");
    if (app.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs the application binary and a display (run through scripts/test.sh)");
    AiStandIn standIn;
    QVERIFY(standIn.listen());
    standIn.serveOllama({{"standin:2b", 2.0e9, true, {"completion", "vision"}}});

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The application writes its data, including the log read below, into the temporary folder
    // instead of the user's.
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("TAVREL_TEST_OLLAMA_URL", standIn.url());
    // Both override variables point at the same AiStandIn, so whichever endpoint is tried reaches
    // it.
    env.insert("TAVREL_TEST_LMSTUDIO_URL", standIn.url());
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(app, {"--no-crash-guard"});
    QVERIFY(process.waitForStarted(10000));
    // The child is always stopped: terminate first, kill if it does not exit within 10 s, then
    // wait again so it does not outlive the test.
    const auto stop = qScopeGuard([&process] {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    });

    const QString expected = "local AI: active model standin:2b via ollama at " + standIn.url();
    QString log;
    // The log is reread on each poll; a file that does not exist yet gives an empty string.
    const auto readLog = [&] {
        QFile file(home.filePath("data/ZodidiVtApp/tavrelstream.log"));
        log = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        return log;
    };
    // Polling ends early if the application exits, so a crash fails after the check below instead
    // of after 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(expected) || process.state() != QProcess::Running, 60000);
    // On failure the last 2000 characters of the log are printed.
    QVERIFY2(log.contains(expected), qPrintable(log.right(2000)));
    // The first /api/show request must name the model that was reported active.
    QCOMPARE(standIn.requestsTo("/api/show").value(0).json().value("model").toString(), QStringLiteral("standin:2b"));
    QVERIFY(standIn.countTo("/api/ps") >= 1);
}

QTEST_GUILESS_MAIN(TestLocalAiPorts)
#include "tst_localaiports.moc"
