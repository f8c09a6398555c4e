#pragma once

// A question to the local AI whose answer is megabytes of text, answered by
// the AI stand-in into the real AI tab, while the governor's privacy rule
// watches the windows of a private X server. Measures what the operator and
// the viewers would notice: the longest the GUI thread's event loop stood
// still, and how long a password manager brought to the front while the
// answer was being shown stayed unmasked. Shared by the test and the bench.

#include "capture/desktopduplicator.h"
#include "qt/qmlmodules.h"
#include "tests/capture/privatexserver.h"
#include "tests/governance/governoraitestkit.h"
#include "tests/governance/governortestkit.h"
#include "tests/governance/windowdesk.h"

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

// The longest gap between the beats of a 10 ms timer: how long the event
// loop (and with it the tick and the privacy rule) could not run.
class EventLoopStallProbe
{
public:
    EventLoopStallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_maxGapMs = qMax(m_maxGapMs, m_sinceBeat.restart());
            ++m_beats;
        });
    }
    void start()
    {
        m_maxGapMs = 0;
        m_beats = 0;
        m_sinceBeat.start();
        m_timer.start(10);
    }
    qint64 maxGapMs() const { return m_maxGapMs; }
    int beats() const { return m_beats; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceBeat;
    qint64 m_maxGapMs = 0;
    int m_beats = 0;
};

// One paragraph as a chatty model writes it, markdown included, and never
// ending: a single paragraph is the costliest text to lay out.
inline QString chattyText(qsizetype chars)
{
    const QString line = QStringLiteral("**Bitrate** holds at 6000 kbps; the encoder keeps up and no frames drop. ");
    QString text;
    text.reserve(chars + line.size());
    while (text.size() < chars)
        text += line;
    text.truncate(chars);
    return text;
}

class AnswerStallRig
{
public:
    // The X server, the windows, the governor on a stopped clock, the AI on
    // the stand-in and the AI tab in a shown window; false when one failed.
    bool start()
    {
        keepQmlModulesLinked();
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
        tick();
        if (m_capture.privacyMask())
            return false;

        // Long enough for megabytes over loopback on a busy machine.
        LocalAi::Limits limits = fastLimits();
        limits.chatTransferTimeoutMs = 60000;
        limits.chatDeadlineMs = 240000;
        if (!m_ai.start(QStringLiteral("tinyllm"), false, limits))
            return false;

        // Before the AI tab's own connections: the vault comes to the front
        // just as the answer box is handed the text (the box reads the answer
        // when the question stops being busy).
        QObject::connect(m_ai.ai.get(), &LocalAi::busyChanged, [this] {
            if (m_ai.ai->busy() || m_vaultShown.isValid())
                return;
            m_desk->activate(m_vault);
            m_vaultShown.start();
        });
        QObject::connect(&m_capture, &DesktopDuplicator::privacyMaskChanged, [this] {
            if (m_capture.privacyMask() && m_vaultShown.isValid() && m_maskAfterMs < 0)
                m_maskAfterMs = m_vaultShown.elapsed();
        });

        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&m_engine);
        component.setData("import QtQuick\nimport Tavrel.App\nAiTab { width: 340; height: 600 }\n",
                          QUrl(QStringLiteral("file:///answerstall.qml")));
        m_tab.reset(qobject_cast<QQuickItem *>(component.createWithInitialProperties(
            {{QStringLiteral("ai"), QVariant::fromValue(m_ai.ai.get())},
             {QStringLiteral("governor"), QVariant::fromValue(m_governor.get())}})));
        if (!m_tab) {
            qWarning("AI tab: %s", qPrintable(component.errorString()));
            return false;
        }
        m_window.resize(340, 600);
        m_tab->setParentItem(m_window.contentItem());
        m_window.show();
        return true;
    }

    // Asks; the stand-in answers with `chars` characters of text. True once
    // the answer is in the box and the mask is up (or the wait ran out).
    bool askForAnswerOf(qsizetype chars, int timeoutMs)
    {
        m_vaultShown.invalidate();
        m_maskAfterMs = -1;
        m_ai.ollama.scriptChat({textAnswer(chattyText(chars))});
        m_probe.start();
        m_ai.ai->ask(QStringLiteral("How is the stream?"), false);
        const bool done = QTest::qWaitFor(
            [this] { return !m_ai.ai->busy() && m_maskAfterMs >= 0 && answerShown().size() > 3; }, timeoutMs);
        // A few more beats, so the probe sees the loop run again.
        const int beats = m_probe.beats();
        (void)QTest::qWaitFor([&] { return m_probe.beats() >= beats + 3; }, 5000);
        return done;
    }

    // The vault comes to the front focusAfterMs into a stall of the GUI
    // thread of stallMs (this thread sleeps, as a long layout would hold
    // it): how long after that the capture's mask switch, which every frame
    // follows, was up; -1 when it was not up before the stall ended.
    qint64 maskAfterFocusInStallMs(int stallMs, int focusAfterMs)
    {
        const std::shared_ptr<std::atomic<bool>> mask = m_capture.privacyMaskFlag();
        std::atomic<qint64> maskAfterMs{-1};
        std::thread user([&] {
            WindowDesk desk(m_display.displayName());
            QThread::msleep(focusAfterMs);
            QElapsedTimer sinceFocus;
            sinceFocus.start();
            desk.activate(m_vault);
            while (sinceFocus.elapsed() < stallMs - focusAfterMs) {
                if (mask->load()) {
                    maskAfterMs = sinceFocus.elapsed();
                    return;
                }
                QThread::usleep(200);
            }
        });
        QThread::msleep(stallMs);
        user.join();
        return maskAfterMs;
    }

    // Back to the start: the notes in front, the mask lifted at a tick.
    bool reset()
    {
        m_desk->activate(m_notes);
        return QTest::qWaitFor(
            [this] {
                tick();
                return !m_capture.privacyMask();
            },
            5000);
    }

    void tick()
    {
        m_clock->advance(Governor::kTickIntervalMs);
        m_governor->tick();
    }

    QString answerShown() const
    {
        const QQuickItem *view = m_tab->property("answerView").value<QQuickItem *>();
        return view ? view->property("text").toString() : QString();
    }
    qint64 maxStallMs() const { return m_probe.maxGapMs(); }
    // From the vault coming to the front to the mask; -1 while not masked.
    qint64 maskAfterMs() const { return m_maskAfterMs; }
    const DesktopDuplicator &capture() const { return m_capture; }

private:
    PrivateXServer m_display;
    std::unique_ptr<WindowDesk> m_desk;
    xcb_window_t m_notes = XCB_NONE;
    xcb_window_t m_vault = XCB_NONE;
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
    DesktopDuplicator m_capture; // the mask is a property; the capture need not run
    std::unique_ptr<Governor> m_governor;
    AiRig m_ai;
    QQmlEngine m_engine;
    QQuickWindow m_window;
    std::unique_ptr<QQuickItem> m_tab;
    EventLoopStallProbe m_probe;
    QElapsedTimer m_vaultShown;
    qint64 m_maskAfterMs = -1;
};
