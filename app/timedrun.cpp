#include "app/timedrun.h"

#include "app/appcontrol.h"
#include "host/portalbackend.h"

TimedRun::TimedRun(QObject *parent) : QObject(parent), m_answerLimitMs(AppControl::desktopAnswerLimitMs())
{
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &TimedRun::desktopAnswerLimitPassed);
}

void TimedRun::setCapture(DesktopDuplicator *capture)
{
    if (m_capture == capture)
        return;
    if (m_capture)
        disconnect(m_capture, nullptr, this, nullptr);
    m_capture = capture;
    if (capture) {
        // The words may change within a state (another failure, another
        // wait). A new state is announced before its words are set: it is
        // read once both are.
        const auto follow = [this, capture = QPointer(capture)] {
            if (capture)
                followCapture(capture->state(), capture->status());
        };
        connect(capture, &DesktopDuplicator::statusChanged, this, follow);
        connect(capture, &DesktopDuplicator::stateChanged, this, follow, Qt::QueuedConnection);
        follow();
    }
    emit linksChanged();
}

void TimedRun::setRecorder(StreamEncoder *recorder)
{
    if (m_recorder == recorder)
        return;
    if (m_recorder)
        disconnect(m_recorder, nullptr, this, nullptr);
    m_recorder = recorder;
    if (recorder)
        connect(recorder, &StreamEncoder::stateChanged, this,
                [this, recorder] { followRecorder(recorder->state(), recorder->status()); });
    emit linksChanged();
}

void TimedRun::setDesktopAnswerLimitMs(int ms)
{
    ms = std::max(1, ms);
    if (ms == m_answerLimitMs)
        return;
    m_answerLimitMs = ms;
    emit desktopAnswerLimitMsChanged();
}

void TimedRun::beginRecording(const QString &path, int seconds)
{
    m_recording = true;
    // Asked first: a share that already ended stops it again at once, and
    // its end ends the run.
    if (m_recorder)
        m_recorder->startRecording(path, seconds);
    begin();
    if (!m_recorder)
        fail(QStringLiteral("Timed recording failed: there is no recorder"));
}

void TimedRun::beginSoak()
{
    m_soak = true;
    begin();
}

void TimedRun::beginSnapshot()
{
    begin();
}

void TimedRun::endSoak()
{
    soakEnded(m_capture ? m_capture->framesPresented() : 0);
}

void TimedRun::begin()
{
    if (m_outcome == Outcome::Idle) {
        m_outcome = Outcome::Running;
        emit outcomeChanged();
    }
    if (!m_captureStarted && !m_answerTimer.isActive())
        m_answerTimer.start(m_answerLimitMs);
    if (m_captureState == DesktopDuplicator::State::Ended)
        cutShort(m_captureStatus);
}

void TimedRun::followCapture(DesktopDuplicator::State state, const QString &status)
{
    using State = DesktopDuplicator::State;
    const State before = m_captureState;
    m_captureState = state;
    m_captureStatus = status;
    switch (state) {
    case State::Capturing:
        m_captureStarted = true;
        m_answerTimer.stop();
        m_waitWords.clear();
        break;
    case State::Idle:
    case State::Stopped: // a restart on the way: the last words stand
        break;
    case State::WaitingForDesktop:
        // The dialog's own words say nothing a user at the terminal needs:
        // the words of a failure before it, if any, stand. A service that
        // was waited for is back now: its words no longer say what holds
        // the run up.
        m_desktopAwaited = m_desktopAwaited || !m_captureStarted;
        if (before == State::WaitingForService)
            m_waitWords.clear();
        break;
    case State::WaitingForService:
        m_desktopAwaited = m_desktopAwaited || !m_captureStarted;
        m_waitWords = status;
        break;
    case State::Ended:
        if (m_outcome == Outcome::Running)
            cutShort(status);
        break;
    case State::NoMonitor:
    case State::ScreenUnavailable:
    case State::AccessLost:
    case State::OpenFailed:
    case State::ReadFailed:
        // Waited out or restarted by the governor's recovery; before the
        // first picture these are what the run's end says, should the
        // limit pass.
        if (!m_captureStarted)
            m_waitWords = status;
        break;
    }
}

void TimedRun::followRecorder(StreamEncoder::State state, const QString &status)
{
    using State = StreamEncoder::State;
    m_recorderState = state;
    if (!m_recording || m_outcome != Outcome::Running)
        return;
    switch (state) {
    case State::Saved:
        if (m_cutShortReason.isEmpty())
            succeed();
        else
            fail(m_cutShortReason);
        break;
    case State::Incomplete:
    case State::OpenFailed:
    case State::Stopped:
        fail(m_cutShortReason.isEmpty() ? QStringLiteral("Timed recording failed: ") + status : m_cutShortReason);
        break;
    case State::Idle:
    case State::Waiting:
    case State::Recording:
    case State::Streaming:
    case State::SizeChanged:
    case State::EncodeFailed:
    case State::StreamEnded:
    case State::Finishing:
        break;
    }
}

// The user ended the share on the desktop: a recording ends with what it
// has (its end fails the run), a soak ends now.
void TimedRun::cutShort(const QString &captureWords)
{
    if (decided())
        return;
    if (m_recording) {
        const QString reason = QStringLiteral("Timed recording cut short, the capture ended: ") + captureWords;
        if (!m_recorder) {
            fail(reason);
            return;
        }
        // A recording that reached its length keeps it.
        if (!m_cutShortReason.isEmpty() || m_recorderState == StreamEncoder::State::Finishing)
            return;
        m_cutShortReason = reason;
        m_recorder->stopRecording();
        return;
    }
    if (m_soak)
        fail(QStringLiteral("Soak run cut short, the capture ended: ") + captureWords);
}

void TimedRun::desktopAnswerLimitPassed()
{
    if (m_outcome != Outcome::Running || m_captureStarted)
        return;
    fail(notStartedText(m_answerLimitMs, m_desktopAwaited, m_waitWords));
}

void TimedRun::soakEnded(qint64 framesCaptured)
{
    if (!m_soak || m_outcome != Outcome::Running)
        return;
    if (framesCaptured > 0) {
        succeed();
        return;
    }
    QString reason = QStringLiteral("Soak run failed: the capture gave no picture in the whole run");
    if (!m_captureStatus.isEmpty())
        reason += QStringLiteral(" (") + m_captureStatus + u')';
    fail(reason);
}

QString TimedRun::notStartedText(int limitMs, bool awaitedDesktop, const QString &captureWords)
{
    const int limitS = qRound(limitMs / 1000.0);
    if (!awaitedDesktop) {
        const QString ended = QStringLiteral("Timed run ended: the capture did not start within %1 s").arg(limitS);
        return captureWords.isEmpty() ? ended : ended + QStringLiteral(": ") + captureWords;
    }
    const QString ended =
        QStringLiteral("Timed run ended: the desktop did not answer the request to share the screen within %1 s")
            .arg(limitS);
    if (!captureWords.isEmpty())
        return ended + QStringLiteral(": ") + captureWords;
    const PortalBackEnd backEnd = PortalBackEnd::forThisDesktop();
    const QString restart = backEnd.busName.isEmpty()
                                ? QStringLiteral("log in again")
                                : QStringLiteral("restart the desktop portal's back end (systemctl --user restart %1)")
                                      .arg(backEnd.package);
    return ended + QStringLiteral(": answer its screen-sharing dialog, or ") + restart;
}

void TimedRun::succeed()
{
    if (decided())
        return;
    m_outcome = Outcome::Succeeded;
    m_answerTimer.stop();
    emit outcomeChanged();
    emit succeeded();
}

void TimedRun::fail(const QString &reason)
{
    if (decided())
        return;
    m_outcome = Outcome::Failed;
    m_reason = reason;
    m_answerTimer.stop();
    emit outcomeChanged();
    emit failed(reason);
}
