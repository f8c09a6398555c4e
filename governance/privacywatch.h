#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <memory>

class ForegroundWindow;
class QThread;
class QTimer;

// The privacy rule's eyes and hand, on a thread of its own: it reads the
// window in front whenever the X server reports a change, and once a poll
// interval besides, and raises the capture's mask the moment a protected
// window is in front. The GUI thread can stand still for seconds while
// capture and recording go on; the mask must not wait for it. The mask is
// lifted only when the tick asks (checkNow). What the watch changed is kept
// for the GUI thread, which audits it afterwards (outcomesReady).
// Made, used and destroyed on the GUI thread; it reads on its own.
class PrivacyWatch : public QObject
{
    Q_OBJECT

public:
    using MaskFlag = std::shared_ptr<std::atomic<bool>>;

    enum class Change { Masked, Unmasked };
    struct Outcome
    {
        Change change = Change::Masked;
        const void *mask = nullptr; // the switch it turned: tells one capture from another
    };

    // display: an X display name; empty means $DISPLAY. Returns once the
    // watch is connected and listening, so no change after it is missed.
    explicit PrivacyWatch(int pollMs, const QByteArray &display = {}, QObject *parent = nullptr);
    ~PrivacyWatch() override;

    // The mask to raise (null: no capture is linked, nothing is raised) and
    // the keywords that make a window title protected.
    void setTarget(MaskFlag mask, const QStringList &keywords);
    // Reads the window in front now and waits for the answer: raises the
    // mask for a protected window; otherwise lifts it when ruleMasked (the
    // mask up is the rule's own). A window in front that cannot be read
    // changes nothing.
    void checkNow(bool ruleMasked);
    // What the watch changed since the last call, oldest first.
    QList<Outcome> takeOutcomes();
    // Test seam: from now on only reported changes and checkNow() read.
    void stopPolling();

signals:
    // takeOutcomes() has something. Emitted on the GUI thread.
    void outcomesReady();

private:
    void check(bool mayUnmask, bool ruleMasked); // on the watch's thread
    void record(Change change);                  // m_mutex held

    QThread *m_thread = nullptr;              // child
    QObject *m_worker = nullptr;              // lives on m_thread, goes with it; parent of the two below
    ForegroundWindow *m_foreground = nullptr; // m_thread only
    QTimer *m_poll = nullptr;                 // m_thread only
    bool m_unreadable = false;                // m_thread only: the last read had no answer

    QMutex m_mutex; // guards the members below
    MaskFlag m_mask;
    QStringList m_keywords;
    QList<Outcome> m_outcomes;
    bool m_outcomesPosted = false;
};
