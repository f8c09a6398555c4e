// Outside text of up to 16 MB against the GUI thread. First a local AI
// answer of 1, 4 and 16 MB through the AI stand-in into the real AI tab,
// with the governor's privacy rule watching a private X server: the longest
// the event loop stood still (a 10 ms timer's largest gap, over the whole
// question: transfer, parse and display) and how long after a password
// manager came to the front, just as the answer reached the box, the mask
// was up. Then 16 MB of each other kind of outside text, bounded as the
// backend bounds it, set on the kind of text item the window shows it in:
// the GUI thread's time from the text to the laid-out item. Last, the
// password manager coming to the front while the GUI thread stands still
// for 3 s: how long after that the mask was up.
// Runs offscreen; starts its own Xvfb. bench/outside_text_stall.sh runs it
// and checks the figures.
#include "core/outsidetext.h"
#include "qt/qmlmodules.h"
#include "tests/ui/answerstallrig.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QtQuickTest/quicktest.h>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr qsizetype kMegabyte = 1000 * 1000;

AnswerStallRig &rig()
{
    static AnswerStallRig *instance = [] {
        QStandardPaths::setTestModeEnabled(true);
        auto *made = new AnswerStallRig;
        if (!made->start())
            qFatal("bench_outsidetext: the AI tab, the X server or the stand-in did not start");
        return made;
    }();
    return *instance;
}

void BM_AiAnswer(benchmark::State &state)
{
    const qsizetype chars = state.range(0) * kMegabyte;
    qint64 worstStallMs = 0;
    qint64 worstMaskMs = 0;
    for (auto _ : state) {
        if (!rig().askForAnswerOf(chars, 600000)) {
            state.SkipWithError("no answer or no mask");
            return;
        }
        state.SetIterationTime(double(rig().maxStallMs()) / 1000.0);
        worstStallMs = qMax(worstStallMs, rig().maxStallMs());
        worstMaskMs = qMax(worstMaskMs, rig().maskAfterMs());
        if (!rig().reset()) {
            state.SkipWithError("the mask was not lifted");
            return;
        }
    }
    state.counters["max_stall_ms"] = double(worstStallMs);
    state.counters["mask_after_ms"] = double(worstMaskMs);
    state.counters["shown_chars"] = double(rig().answerShown().size());
    std::printf("FIGURE ai-answer %lld MB: max stall %lld ms, mask after %lld ms (tick %d ms)\n",
                static_cast<long long>(state.range(0)), static_cast<long long>(worstStallMs),
                static_cast<long long>(worstMaskMs), Governor::kTickIntervalMs);
}
BENCHMARK(BM_AiAnswer)->Arg(1)->Arg(4)->Arg(16)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The text items the window shows the other kinds in, at the rail's width.
struct TextItems
{
    TextItems()
    {
        keepQmlModulesLinked();
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls.Basic\nimport Tavrel.App\n"
                          "Column { width: 340\n"
                          "  property alias caption: caption.text\n"
                          "  property alias title: title.text\n"
                          "  property alias status: status.text\n"
                          "  property alias chat: chat.messages\n"
                          "  Label { id: caption; width: parent.width; wrapMode: Text.Wrap;"
                          " textFormat: Text.PlainText; font.pixelSize: 28 }\n"
                          "  Label { id: title; width: parent.width; elide: Text.ElideRight;"
                          " textFormat: Text.PlainText }\n"
                          "  Label { id: status; width: parent.width; wrapMode: Text.Wrap;"
                          " textFormat: Text.PlainText; font.pixelSize: 11 }\n"
                          "  ChatList { id: chat; width: parent.width; height: 400 }\n"
                          "}\n",
                          QUrl(QStringLiteral("file:///outsidetext.qml")));
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!root)
            qFatal("bench_outsidetext: %s", qPrintable(component.errorString()));
        window.resize(340, 900);
        root->setParentItem(window.contentItem());
        window.show();
    }

    // From the outside text to the laid-out item, on the GUI thread.
    qint64 showMs(const char *property, const QString &huge, QString (*bound)(const QString &))
    {
        QElapsedTimer clock;
        clock.start();
        const QString shown = bound(huge);
        if (qstrcmp(property, "chat") == 0)
            root->setProperty(property,
                              QVariantList{QVariantMap{
                                  {"id", "m1"}, {"user", "viewer"}, {"text", shown}, {"timestamp", "9:41:07 PM"}}});
        else
            root->setProperty(property, shown);
        QQuickTest::qWaitForPolish(&window, 60000);
        QCoreApplication::processEvents();
        return clock.elapsed();
    }

    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
};

void BM_OtherOutsideText(benchmark::State &state, const char *property, QString (*bound)(const QString &))
{
    static TextItems items;
    const QString huge = chattyText(16 * kMegabyte);
    qint64 worstMs = 0;
    int round = 0;
    for (auto _ : state) {
        // A different text each round, so every round lays out anew.
        const qint64 ms = items.showMs(property, QString::number(++round) + huge, bound);
        state.SetIterationTime(double(ms) / 1000.0);
        worstMs = qMax(worstMs, ms);
    }
    std::printf("FIGURE %s 16 MB: GUI thread %lld ms\n", property, static_cast<long long>(worstMs));
}
BENCHMARK_CAPTURE(BM_OtherOutsideText, caption, "caption", &outsidetext::line)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtherOutsideText, window_title, "title", &outsidetext::line)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtherOutsideText, status, "status", &outsidetext::status)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtherOutsideText, chat_message, "chat", &outsidetext::chatMessage)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The mask must not wait for the GUI thread: the vault comes to the front one
// second into a three-second stall, one tick before it ends.
void BM_MaskInStall(benchmark::State &state)
{
    constexpr int kStallMs = 3000;
    constexpr int kFocusAfterMs = 1000;
    qint64 worstMaskMs = 0;
    for (auto _ : state) {
        qint64 maskMs = rig().maskAfterFocusInStallMs(kStallMs, kFocusAfterMs);
        if (maskMs < 0)
            maskMs = kStallMs - kFocusAfterMs + 1; // not within the stall: later than any figure measured
        state.SetIterationTime(double(maskMs) / 1000.0);
        worstMaskMs = qMax(worstMaskMs, maskMs);
        if (!rig().reset()) {
            state.SkipWithError("the mask was not lifted");
            return;
        }
    }
    state.counters["mask_after_ms"] = double(worstMaskMs);
    std::printf("FIGURE mask-in-stall: mask after %lld ms with the GUI thread stopped for %d ms (tick %d ms)\n",
                static_cast<long long>(worstMaskMs), kStallMs, Governor::kTickIntervalMs);
}
BENCHMARK(BM_MaskInStall)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The rig holds an X server and sockets: end without tearing them down
    // from a static destructor.
    std::fflush(stdout);
    std::_Exit(0);
}
