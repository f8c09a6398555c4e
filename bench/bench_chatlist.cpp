// The chat list of the platform panels under a busy chat: a full list (200
// messages, the chat service's bound) takes one new message and drops its
// oldest, as at 20 messages a second. Per message: the GUI thread's time to
// take the new list and lay the view out again, and how many delegates were
// made for it. Beside it, for comparison, a plain ListView whose model is the
// list itself, handed over anew with each message.
// Runs offscreen: QT_QPA_PLATFORM=offscreen is set when no platform is.
#include "qt/qmlmodules.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QtQuickTest/quicktest.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

QGuiApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_chatlist";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication instance(argc, argv);
    return instance;
}

QVariantMap message(qint64 n)
{
    return {{"id", QStringLiteral("msg-%1").arg(n)},
            {"user", QStringLiteral("viewer%1").arg(n % 37)},
            {"text", QStringLiteral("that build finally went green, nice work everyone! message %1").arg(n)},
            {"timestamp", QStringLiteral("9:41:%1 PM").arg(n % 60, 2, 10, QLatin1Char('0'))}};
}

// The chat list (or the plain view) in a window of the rail's size, full.
struct Scene
{
    explicit Scene(bool panelList)
    {
        keepQmlModulesLinked();
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        const QByteArray qml = panelList
                                   ? QByteArrayLiteral("import QtQuick\nimport Tavrel.App\n"
                                                       "ChatList { width: 340; height: 600 }\n")
                                   : QByteArrayLiteral("import QtQuick\nimport QtQuick.Controls.Basic\n"
                                                       "ListView { width: 340; height: 600; spacing: 8; clip: true\n"
                                                       "  property var messages: []\n  model: messages\n"
                                                       "  onCountChanged: positionViewAtEnd()\n"
                                                       "  delegate: Label { required property var modelData\n"
                                                       "    width: ListView.view.width; wrapMode: Text.Wrap\n"
                                                       "    textFormat: Text.PlainText\n"
                                                       "    text: modelData.user + ': ' + modelData.text } }\n");
        QQmlComponent component(&engine);
        component.setData(qml, QUrl::fromLocalFile(QStringLiteral("/bench/chatlist.qml")));
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!root)
            qFatal("bench_chatlist: %s", qPrintable(component.errorString()));
        window.resize(340, 600);
        root->setParentItem(window.contentItem());
        window.show();
        content = panelList ? root->property("view").value<QQuickItem *>() : root.get();
        content = content->property("contentItem").value<QQuickItem *>();
        for (qint64 n = 0; n < 200; ++n)
            messages << message(next++);
        push();
    }
    // The service's list after one more message, handed to the view and laid out.
    void push()
    {
        root->setProperty("messages", messages);
        QQuickTest::qWaitForPolish(&window, 5000);
        QCoreApplication::processEvents();
        QQuickTest::qWaitForPolish(&window, 5000);
    }
    void addOne()
    {
        messages.removeFirst();
        messages << message(next++);
    }
    // Delegates now under the view that were not there before.
    int newDelegates()
    {
        int made = 0;
        QSet<QQuickItem *> now;
        for (QQuickItem *child : content->childItems()) {
            now.insert(child);
            if (!seen.contains(child))
                ++made;
        }
        seen = now;
        return made;
    }

    QGuiApplication &application = app(); // before every Qt object below
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    QQuickItem *content = nullptr;
    QVariantList messages;
    QSet<QQuickItem *> seen;
    qint64 next = 0;
};

void run(benchmark::State &state, bool panelList)
{
    Scene scene(panelList);
    scene.newDelegates();
    qint64 delegates = 0;
    qint64 count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.addOne();
        scene.newDelegates();
        state.ResumeTiming();
        scene.push();
        state.PauseTiming();
        delegates += scene.newDelegates();
        ++count;
        state.ResumeTiming();
    }
    state.counters["delegates_per_message"] = count ? double(delegates) / double(count) : 0.0;
}

void BM_ChatListFullAtTwentyPerSecond(benchmark::State &state)
{
    run(state, true);
}
BENCHMARK(BM_ChatListFullAtTwentyPerSecond)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ReassignedModelForComparison(benchmark::State &state)
{
    run(state, false);
}
BENCHMARK(BM_ReassignedModelForComparison)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
