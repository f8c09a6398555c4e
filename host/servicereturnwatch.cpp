#include "host/servicereturnwatch.h"

#include "host/portalbackend.h"
#include "host/sessionbus.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <functional>
#include <utility>

namespace {

constexpr int kCancelCheckMs = 50;
// A return the watches cannot see (the runtime folder made anew, a name
// taken before the watch began) is found this late at most.
constexpr int kRecheckMs = 2000;

// One wait: `back` is asked at the start, whenever a watch fires and every
// kRecheckMs; between, the thread's event loop turns, which is what brings
// the watches' news.
class Wait
{
public:
    enum class End { Back, TimeUp, Cancelled };

    explicit Wait(const std::atomic<bool> *cancel) : m_cancel(cancel)
    {
        m_cancelCheck.setInterval(kCancelCheckMs);
        QObject::connect(&m_cancelCheck, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        m_recheck.setInterval(kRecheckMs);
        QObject::connect(&m_recheck, &QTimer::timeout, &m_loop, [this] { changed(); });
    }

    // The signal that says the service may be back.
    template <typename Sender, typename Signal> void wakeOn(const Sender *sender, Signal signal)
    {
        QObject::connect(sender, signal, &m_loop, [this] { changed(); });
    }

    // limitMs < 0: no limit.
    End until(const std::function<bool()> &back, int limitMs)
    {
        QElapsedTimer waited;
        waited.start();
        m_cancelCheck.start();
        m_recheck.start();
        for (;;) {
            if (m_cancel && m_cancel->load())
                return End::Cancelled;
            if (std::exchange(m_changed, false) && back())
                return End::Back;
            if (limitMs >= 0 && waited.elapsed() >= limitMs)
                return End::TimeUp;
            m_loop.exec();
        }
    }

private:
    void changed()
    {
        m_changed = true;
        m_loop.quit();
    }

    const std::atomic<bool> *m_cancel;
    QEventLoop m_loop;
    QTimer m_cancelCheck;
    QTimer m_recheck;
    bool m_changed = true;
};

} // namespace

bool ServiceReturnWatch::waitForPipeWire(const std::atomic<bool> *cancel, const PipeWireProbe::Result &seen,
                                         PipeWireProbe::Result *found)
{
    // The daemon makes its socket anew when it starts: the folder changes.
    // Only its answer tells whether it is back: a killed daemon leaves its
    // socket behind, a hung one or another program on its socket takes
    // connections and never replies.
    QFileSystemWatcher folder;
    const QString socketFolder = QFileInfo(PipeWireProbe::socketPath()).absolutePath();
    if (QFileInfo::exists(socketFolder))
        folder.addPath(socketFolder);
    Wait wait(cancel);
    wait.wakeOn(&folder, &QFileSystemWatcher::directoryChanged);
    const auto news = [&] {
        *found = PipeWireProbe::ask(cancel);
        return found->finding != PipeWireProbe::Finding::Cancelled &&
               (found->finding == PipeWireProbe::Finding::Answers || !found->sameFindingAs(seen));
    };
    return wait.until(news, -1) == Wait::End::Back;
}

bool ServiceReturnWatch::waitForBusName(const QString &busName, const std::atomic<bool> *cancel, int retryMs)
{
    QDBusServiceWatcher name(busName, sessionbus::connection(), QDBusServiceWatcher::WatchForRegistration);
    Wait wait(cancel);
    wait.wakeOn(&name, &QDBusServiceWatcher::serviceRegistered);
    const PortalBackEnd backEnd{busName, QString()};
    return wait.until([&backEnd] { return backEnd.running(); }, retryMs) != Wait::End::Cancelled;
}
