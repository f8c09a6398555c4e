#pragma once

#include "capture/desktopduplicator.h"
#include "delivery/streamencoder.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

// The rules of the runs that end the program by themselves ("--record",
// "--soak", "--snapshot"), read from the capture's and the recorder's typed
// states. The window begins a run and ends the program when it ends:
// succeeded() with exit code 0, failed() with the reason and exit code 1.
//
// - Every timed run fails when the capture has not started within
//   desktopAnswerLimitMs of its beginning (a screen-sharing dialog nobody
//   answers, a desktop service that hangs). Once it has started, a wait for
//   a desktop service or a failure the governor's recovery restarts is
//   waited out: the recording holds its last picture meanwhile.
// - Only the user's own end of the share on the desktop (declined or
//   stopped: the capture's state Ended) cuts a timed recording or a soak
//   short.
// - A timed recording succeeds when its file is saved (the recorder stops
//   it at its length); a file that was not saved, or not begun, fails it.
// - A soak succeeds at its end when the capture gave any picture.
//
// GUI thread only. The capture and the recorder are not owned.
class TimedRun : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopDuplicator *capture READ capture WRITE setCapture NOTIFY linksChanged FINAL)
    Q_PROPERTY(StreamEncoder *recorder READ recorder WRITE setRecorder NOTIFY linksChanged FINAL)
    // How long a run waits for the capture to start; the application's
    // limit (AppControl::desktopAnswerLimitMs) unless set.
    Q_PROPERTY(int desktopAnswerLimitMs READ desktopAnswerLimitMs WRITE setDesktopAnswerLimitMs NOTIFY
                   desktopAnswerLimitMsChanged FINAL)
    Q_PROPERTY(Outcome outcome READ outcome NOTIFY outcomeChanged FINAL)
    // Why the run failed, in the words printed on the terminal; empty otherwise.
    Q_PROPERTY(QString reason READ reason NOTIFY outcomeChanged FINAL)

public:
    enum class Outcome {
        Idle,      // no timed run was begun
        Running,   // begun, not decided
        Succeeded, // the run did its work
        Failed,    // it could not: reason says why
    };
    Q_ENUM(Outcome)

    explicit TimedRun(QObject *parent = nullptr);

    DesktopDuplicator *capture() const { return m_capture; }
    void setCapture(DesktopDuplicator *capture);
    StreamEncoder *recorder() const { return m_recorder; }
    void setRecorder(StreamEncoder *recorder);
    int desktopAnswerLimitMs() const { return m_answerLimitMs; }
    void setDesktopAnswerLimitMs(int ms);
    Outcome outcome() const { return m_outcome; }
    QString reason() const { return m_reason; }

    // "--record N [PATH]": the recorder records seconds into path (empty:
    // a new file in the Videos folder) and stops itself at that length.
    Q_INVOKABLE void beginRecording(const QString &path, int seconds);
    // "--soak N": the window writes the rows and calls endSoak() after the last.
    Q_INVOKABLE void beginSoak();
    Q_INVOKABLE void endSoak();
    // "--snapshot PATH": the window draws itself; only the limit applies here.
    Q_INVOKABLE void beginSnapshot();

    // What the rules take in, as the links report it (public for the
    // tests' tables, which play state sequences through them).
    void followCapture(DesktopDuplicator::State state, const QString &status);
    void followRecorder(StreamEncoder::State state, const QString &status);
    void desktopAnswerLimitPassed();
    void soakEnded(qint64 framesCaptured);

    // Why a run ends when the capture has not started within limitMs:
    // captureWords are the capture's own words for what failed or what it
    // waits for (empty: the advice for a dialog or a back end that never
    // answers); awaitedDesktop tells whether the desktop was asked to share.
    static QString notStartedText(int limitMs, bool awaitedDesktop, const QString &captureWords);

signals:
    void linksChanged();
    void desktopAnswerLimitMsChanged();
    void outcomeChanged();
    void succeeded();
    void failed(const QString &reason);

private:
    void begin();
    void cutShort(const QString &captureWords);
    void succeed();
    void fail(const QString &reason);
    bool decided() const { return m_outcome == Outcome::Succeeded || m_outcome == Outcome::Failed; }

    QPointer<DesktopDuplicator> m_capture;
    QPointer<StreamEncoder> m_recorder;
    int m_answerLimitMs;
    QTimer m_answerTimer; // single shot, from the run's beginning until the capture starts
    Outcome m_outcome = Outcome::Idle;
    QString m_reason;

    bool m_recording = false; // "--record"
    bool m_soak = false;      // "--soak"
    // What the capture did so far (also before the run began).
    DesktopDuplicator::State m_captureState = DesktopDuplicator::State::Idle;
    QString m_captureStatus;
    bool m_captureStarted = false; // it reached Capturing once: no limit from then on
    bool m_desktopAwaited = false; // it asked the desktop, or waited for a desktop service
    QString m_waitWords;           // its words for the last wait or failure before it started
    StreamEncoder::State m_recorderState = StreamEncoder::State::Idle;
    QString m_cutShortReason; // set when the share ended before the recording did
};
