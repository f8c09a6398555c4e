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
class QuitSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignalWatcher(QObject *parent = nullptr);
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
