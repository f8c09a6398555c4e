#pragma once

#include <QObject>

class QSocketNotifier;

// The POSIX signals that ask a program to end (SIGTERM from `kill`, SIGINT
// from Ctrl+C, SIGHUP at logout) turned into a Qt signal on the thread that
// created the watcher, so that the normal shut-down path runs and finishes
// recordings instead of the process ending mid-write.
//
// The handler only writes the signal number into a pipe (async-signal-safe).
// It is installed with SA_RESETHAND: the same signal a second time, while
// the shut-down is under way, ends the process the default way. One watcher
// per process; a second one installs nothing.
//
// A quit signal always ends the process: when the watcher's thread has not
// taken it within unansweredQuitMs (that thread is stuck, say in a system
// call that waits for another program), the process ends at once with exit
// code 128 + the signal's number, as after a normal shut-down.
class QuitSignalWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kUnansweredQuitMs = 10000;

    explicit QuitSignalWatcher(QObject *parent = nullptr, int unansweredQuitMs = kUnansweredQuitMs);
    ~QuitSignalWatcher() override;

    bool isInstalled() const { return m_notifier != nullptr; }
    // "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for others.
    static QString signalName(int signalNumber);

signals:
    void quitRequested(int signalNumber);

private:
    void readSignals();

    QSocketNotifier *m_notifier = nullptr;
};
