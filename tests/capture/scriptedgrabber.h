#pragma once

// A monitor grabber that plays a script instead of talking to a display
// server, so that every way the capture loop can fail or recover is
// reachable from a test. The script is shared with the test, which may
// change it while the capture thread plays it.

#include "host/monitorgrabber.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

struct GrabberScript
{
    enum class Step {
        Change,     // the desktop changed: the next fetch reads `colour`
        Quiet,      // nothing within the time-out
        Lost,       // access lost
        Fail,       // any other failure, said by `failure`
        FetchFails, // the desktop changed, but reading it fails as `failure` says
        End,        // the desktop ended the capture, as `failure` says
        Break,      // the capture broke for good, as `failure` says
        Resize,     // the monitor took `resizeTo`, with a new image
    };

    QMutex mutex;
    MonitorGrabber::OpenResult openResult = MonitorGrabber::OpenResult::Ok;
    QSize sizePx{64, 48};
    QList<Step> steps;           // played one per acquisition; then quiet
    QList<bool> recreateResults; // one per re-creation; then success
    QList<QSize> recreateSizes;  // the size after each successful re-creation; then unchanged
    QString failure;             // failureText() after a failed open, acquisition or end
    // As the desktop portal's grabber: open() asks the desktop, and while
    // holdOpen is set it waits for the answer (until the capture stops);
    // afterwards it reports this token, or that the one it had was refused.
    bool asksTheDesktop = false;
    bool holdOpen = false;
    // open() tells the capture that the desktop may put its dialog up.
    bool asksTheUser = false;
    // A service the grabber needs is away: open() says so with `failure`,
    // and waitForService() waits until this is cleared.
    bool serviceAway = false;
    int opens = 0;
    int serviceWaits = 0;
    QString restoreToken;
    bool restoreTokenRefused = false;
    QList<MonitorDescription> sharedMonitors; // what the desktop shares, as the portal's grabber tells it
    quint32 colour = 0xFF204060;              // what the desktop shows, 0xAARRGGBB
    QSize resizeTo;                           // the monitor's size after a Resize step
    int fetches = 0;
    int recreates = 0;
    // Called under the mutex before each acquisition; may change the script.
    std::function<void(GrabberScript &, qint64 timeoutUs)> beforeAcquire;
    // Called under the mutex after each successful fetch.
    std::function<void(GrabberScript &)> afterFetch;
};

// A step by the name a test's data table gives it: change, lost, fail,
// fetchfail, end, resize; anything else is quiet.
inline GrabberScript::Step grabberStepNamed(const QString &name)
{
    static const QHash<QString, GrabberScript::Step> steps{
        {QStringLiteral("change"), GrabberScript::Step::Change},
        {QStringLiteral("lost"), GrabberScript::Step::Lost},
        {QStringLiteral("fail"), GrabberScript::Step::Fail},
        {QStringLiteral("fetchfail"), GrabberScript::Step::FetchFails},
        {QStringLiteral("end"), GrabberScript::Step::End},
        {QStringLiteral("break"), GrabberScript::Step::Break},
        {QStringLiteral("resize"), GrabberScript::Step::Resize}};
    return steps.value(name, GrabberScript::Step::Quiet);
}

class ScriptedGrabber final : public MonitorGrabber
{
public:
    explicit ScriptedGrabber(std::shared_ptr<GrabberScript> script) : m_script(std::move(script)) {}

    OpenResult open(int) override
    {
        QMutexLocker lock(&m_script->mutex);
        ++m_script->opens;
        if (m_script->asksTheUser && m_asking)
            m_asking();
        while (m_script->holdOpen && !(m_cancel && m_cancel->load())) {
            lock.unlock();
            QThread::msleep(5);
            lock.relock();
        }
        m_failure = m_script->failure;
        if (m_script->serviceAway)
            return OpenResult::ServiceAway;
        if (m_script->openResult == OpenResult::Ok)
            reset(m_script->sizePx);
        return m_script->openResult;
    }
    bool waitForService() override
    {
        QMutexLocker lock(&m_script->mutex);
        ++m_script->serviceWaits;
        while (m_script->serviceAway) {
            if (m_cancel && m_cancel->load())
                return false;
            lock.unlock();
            QThread::msleep(5);
            lock.relock();
        }
        return true;
    }
    // Its wait ends only when the service is back.
    bool serviceBack() const override { return true; }
    void setAskingListener(std::function<void()> listener) override { m_asking = std::move(listener); }
    bool recreate() override
    {
        QMutexLocker lock(&m_script->mutex);
        ++m_script->recreates;
        m_open = m_script->recreateResults.isEmpty() || m_script->recreateResults.takeFirst();
        if (m_open)
            reset(m_script->recreateSizes.isEmpty() ? m_size : m_script->recreateSizes.takeFirst());
        return m_open;
    }
    QSize sizePx() const override { return m_size; }

    Acquire acquireNextFrame(qint64 timeoutUs, FrameInfo *info) override
    {
        *info = FrameInfo();
        GrabberScript::Step step = GrabberScript::Step::Quiet;
        {
            QMutexLocker lock(&m_script->mutex);
            if (!m_open)
                return Acquire::AccessLost;
            if (m_fresh) {
                // A new capture reports the whole picture once, as the X11 grabber does.
                m_fresh = false;
                info->imageChanged = true;
                return Acquire::Frame;
            }
            if (m_script->beforeAcquire)
                m_script->beforeAcquire(*m_script, timeoutUs);
            if (!m_script->steps.isEmpty())
                step = m_script->steps.takeFirst();
            m_failure = m_script->failure;
        }
        switch (step) {
        case GrabberScript::Step::Quiet:
            // A real grabber blocks for the whole time-out when nothing changed.
            QThread::usleep(quint64(std::max<qint64>(timeoutUs, 100)));
            return Acquire::Timeout;
        case GrabberScript::Step::Lost:
            return Acquire::AccessLost;
        case GrabberScript::Step::End:
            return Acquire::Ended;
        case GrabberScript::Step::Break:
            return Acquire::Broken;
        case GrabberScript::Step::Resize: {
            QMutexLocker lock(&m_script->mutex);
            reset(m_script->resizeTo);
            m_fresh = false;
            info->sizeChanged = true;
            info->imageChanged = true;
            return Acquire::Frame;
        }
        case GrabberScript::Step::Fail:
            return Acquire::Failed;
        case GrabberScript::Step::FetchFails:
            m_fetchFails = true;
            [[fallthrough]];
        case GrabberScript::Step::Change:
            info->imageChanged = true;
            return Acquire::Frame;
        }
        return Acquire::Timeout;
    }

    Acquire fetchImage() override
    {
        QMutexLocker lock(&m_script->mutex);
        if (std::exchange(m_fetchFails, false))
            return Acquire::Failed;
        std::fill(m_image.begin(), m_image.end(), m_script->colour);
        ++m_script->fetches;
        if (m_script->afterFetch)
            m_script->afterFetch(*m_script);
        return Acquire::Frame;
    }
    uchar *imageBits() override { return reinterpret_cast<uchar *>(m_image.data()); }
    int imageBytesPerLine() const override { return m_size.width() * 4; }
    QList<QRect> excludedRects() const override { return {}; }
    QString failureText() const override { return m_failure; }
    void setCancelFlag(const std::atomic<bool> *flag) override { m_cancel = flag; }
    bool asksTheDesktop() const override
    {
        QMutexLocker lock(&m_script->mutex);
        return m_script->asksTheDesktop;
    }
    QString restoreToken() const override
    {
        QMutexLocker lock(&m_script->mutex);
        return m_script->restoreToken;
    }
    bool restoreTokenRefused() const override
    {
        QMutexLocker lock(&m_script->mutex);
        return m_script->restoreTokenRefused;
    }
    QList<MonitorDescription> sharedMonitors() const override
    {
        QMutexLocker lock(&m_script->mutex);
        return m_script->sharedMonitors;
    }
    bool pointerVisible() const override { return false; }
    QPoint pointerPositionPx() const override { return {}; }
    const PointerShape &pointerShape() const override { return m_shape; }
    bool leftButtonDown() const override { return false; }
    bool rightButtonDown() const override { return false; }

private:
    void reset(QSize size)
    {
        m_size = size;
        m_image.assign(size_t(size.width()) * size_t(size.height()), 0);
        m_open = true;
        m_fresh = true;
    }

    std::shared_ptr<GrabberScript> m_script;
    const std::atomic<bool> *m_cancel = nullptr;
    std::function<void()> m_asking;
    QSize m_size;
    std::vector<quint32> m_image;
    bool m_open = false;
    bool m_fresh = false;
    bool m_fetchFails = false;
    QString m_failure;
    PointerShape m_shape;
};
