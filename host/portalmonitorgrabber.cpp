// Monitor capture on a Wayland desktop: the desktop portal's screen cast
// hands out a PipeWire stream of the monitor the user chose, and this grabber
// reads it. The compositor sends a picture only when the screen changed;
// mouse buttons are not to be had (Wayland keeps them from other programs).
#include "host/monitorgrabber.h"

#include "core/logcategories.h"
#include "host/pipewireprobe.h"
#include "host/pipewirescreenstream.h"
#include "host/portalbackend.h"
#include "host/screencastportal.h"
#include "host/servicereturnwatch.h"

#include <QElapsedTimer>
#include <QThread>

#include <optional>
#include <utility>

namespace {

// How long the compositor may take to agree on a picture format once the
// stream is connected.
constexpr qint64 kFormatWaitMs = 10000;
constexpr qint64 kFormatWaitSliceNs = 50 * 1000 * 1000;
// The desktop closes the session when the user stops sharing and removes
// the stream's node at the same moment; which of the two this process
// hears first is up to the bus and PipeWire.
constexpr int kSessionCloseGraceMs = 1000;
constexpr int kSessionCloseCheckMs = 20;
// A back end that is not running is asked again this often while the
// capture waits for its name on the bus: the bus starts one on demand only
// when it is asked for.
constexpr int kBackEndRetryMs = 5000;
// How long after PipeWire or the portal's back end came back a portal that
// refuses a session is taken to be settling (the refusal lasted about 0.3 s
// on a loaded machine).
constexpr int kSettleAfterReturnMs = 3000;

// The portal's words for why it did not start, with what to do: the back
// end it names is the one the portal found for this desktop when it started.
QString portalFailureText(ScreenCastPortal::Outcome outcome, const ScreenCastPortal &portal)
{
    const QString detail = portal.detail();
    const PortalBackEnd &backEnd = portal.backEnd();
    switch (outcome) {
    case ScreenCastPortal::Outcome::NoPortal:
        return QStringLiteral("Desktop portal connection failed (%1): install xdg-desktop-portal and %2, then log "
                              "in again")
            .arg(detail, backEnd.package);
    case ScreenCastPortal::Outcome::NoMonitor:
        if (detail == u"the portal offers nothing to share")
            return QStringLiteral("Desktop portal screen cast failed (nothing offered to share): its back end (%1) "
                                  "cannot share the screen now, as when it cannot reach PipeWire; check that PipeWire "
                                  "runs (systemctl --user start pipewire wireplumber), then log in again")
                .arg(backEnd.package);
        return QStringLiteral("Desktop portal screen cast failed (no monitors offered): its back end (%1) cannot "
                              "share a monitor now; log in again to restart it")
            .arg(backEnd.package);
    case ScreenCastPortal::Outcome::Declined:
        return QStringLiteral("Screen sharing was declined on the desktop; Start stream asks again");
    case ScreenCastPortal::Outcome::Failed:
        return QStringLiteral("Desktop portal screen cast failed (%1)").arg(detail);
    case ScreenCastPortal::Outcome::Unanswered:
        if (!portal.backEndAsked())
            return QStringLiteral("Desktop portal screen cast failed (%1): the desktop portal does not answer; restart "
                                  "it (systemctl --user restart xdg-desktop-portal), or log in again")
                .arg(detail);
        if (!backEnd.busName.isEmpty())
            return QStringLiteral("Desktop portal screen cast failed (%1): the desktop portal's back end (%2) does "
                                  "not answer; restart it (systemctl --user restart %2), or log in again")
                .arg(detail, backEnd.package);
        return QStringLiteral("Desktop portal screen cast failed (%1): the desktop portal's back end does not "
                              "answer; log in again")
            .arg(detail);
    case ScreenCastPortal::Outcome::NoBackEnd:
        return QStringLiteral("Waiting for the desktop portal's back end (%1), which is not running (%2): start it "
                              "(systemctl --user start %1) or install it; the capture starts again by itself once it "
                              "runs")
            .arg(backEnd.package, detail);
    case ScreenCastPortal::Outcome::Started:
    case ScreenCastPortal::Outcome::Cancelled:
        break;
    }
    return {};
}

// What keeps the capture from PipeWire, by what lies at its socket, with
// what to do. The system's own words for a missing socket ("Host is down")
// tell a user nothing.
QString pipeWireWaitText(const PipeWireProbe::Result &pipeWire)
{
    const QString startIt = QStringLiteral("start it (systemctl --user start pipewire wireplumber); the capture "
                                           "starts again by itself once it runs");
    switch (pipeWire.finding) {
    case PipeWireProbe::Finding::SocketMissing:
        return QStringLiteral("Waiting for PipeWire, which is not running (its socket %1 is missing): %2")
            .arg(pipeWire.socketPath, startIt);
    case PipeWireProbe::Finding::NothingListens:
        return QStringLiteral("Waiting for PipeWire, which is not running (nothing listens on its socket %1): %2")
            .arg(pipeWire.socketPath, startIt);
    case PipeWireProbe::Finding::NoAnswer:
        return QStringLiteral("Waiting for PipeWire, which does not answer (nothing replies on its socket %1 within "
                              "%2 s): restart it (systemctl --user restart pipewire wireplumber), or end the program "
                              "that holds its socket; the capture starts again by itself once it answers")
            .arg(pipeWire.socketPath)
            .arg(PipeWireProbe::kAnswerLimitMs / 1000);
    case PipeWireProbe::Finding::Unreachable:
        return QStringLiteral("Waiting for PipeWire, which cannot be reached (%1 on its socket %2): restart it "
                              "(systemctl --user restart pipewire wireplumber); the capture starts again by itself "
                              "once it answers")
            .arg(pipeWire.detail, pipeWire.socketPath);
    case PipeWireProbe::Finding::Answers:
    case PipeWireProbe::Finding::Cancelled:
        break;
    }
    return {};
}

MonitorGrabber::OpenResult openResultOf(ScreenCastPortal::Outcome outcome)
{
    switch (outcome) {
    case ScreenCastPortal::Outcome::NoPortal:
        return MonitorGrabber::OpenResult::NoConnection;
    case ScreenCastPortal::Outcome::Declined:
        return MonitorGrabber::OpenResult::Declined;
    case ScreenCastPortal::Outcome::NoBackEnd:
        return MonitorGrabber::OpenResult::ServiceAway;
    default:
        return MonitorGrabber::OpenResult::NoDuplication;
    }
}

class PortalMonitorGrabber final : public MonitorGrabber
{
public:
    PortalMonitorGrabber(const QString &restoreToken, bool askAgain)
        : m_restoreToken(restoreToken), m_askAgain(askAgain)
    {
    }

    // The stream goes before the portal session it belongs to.
    ~PortalMonitorGrabber() override
    {
        m_stream.reset();
        m_portal.reset();
    }

    void setCancelFlag(const std::atomic<bool> *flag) override { m_cancel = flag; }
    void setAskingListener(std::function<void()> listener) override { m_asking = std::move(listener); }

    // May be called again after ServiceAway: each call starts afresh.
    OpenResult open(int monitorIndex) override
    {
        m_stream.reset();
        m_portal.reset();
        m_monitors.clear();
        m_away = Away::Nothing;
        // Without PipeWire the desktop cannot share the screen, and its
        // portal may never answer the request to start (the dialog would
        // seem to hang): said at once, by the name of what is missing, and
        // the capture waits for it. A wait that just heard from it is not
        // asked again.
        m_pipeWire = m_pipeWireFound ? *std::exchange(m_pipeWireFound, std::nullopt) : PipeWireProbe::ask(m_cancel);
        if (m_pipeWire.finding != PipeWireProbe::Finding::Answers) {
            if (m_pipeWire.finding != PipeWireProbe::Finding::Cancelled) {
                m_failure = pipeWireWaitText(m_pipeWire);
                qCInfo(lcCapture, "capture: PipeWire at %s: %s", qPrintable(m_pipeWire.socketPath),
                       qPrintable(m_pipeWire.detail));
            }
            m_away = Away::PipeWire;
            return OpenResult::ServiceAway;
        }
        m_portal = std::make_unique<ScreenCastPortal>(m_cancel);
        m_portal->setAskingListener(m_asking);
        // Just after a wait saw it back, the desktop is still settling.
        const int settleMs = std::exchange(m_serviceBack, false) ? kSettleAfterReturnMs : 0;
        const ScreenCastPortal::Outcome outcome = m_portal->start(m_restoreToken, m_askAgain, settleMs);
        m_tokenRefused = m_tokenRefused || m_portal->restoreTokenRefused();
        if (outcome != ScreenCastPortal::Outcome::Started) {
            m_failure = portalFailureText(outcome, *m_portal);
            // Once for a wait that asks again and again.
            if (m_portal->detail() != m_loggedDetail)
                qCInfo(lcCapture, "capture: the desktop portal did not start screen sharing: %s",
                       qPrintable(m_portal->detail()));
            m_loggedDetail = m_portal->detail();
            if (outcome == ScreenCastPortal::Outcome::NoBackEnd) {
                m_away = Away::PortalBackEnd;
                m_backEndBusName = m_portal->backEnd().busName;
            }
            return openResultOf(outcome);
        }
        // A new choice replaces the old token, which the portal may not take again.
        m_restoreToken = m_portal->restoreToken();
        const QList<ScreenCastPortal::Stream> streams = m_portal->streams();
        for (int i = 0; i < streams.size(); ++i)
            m_monitors.append({portalMonitorName(i), QRect(streams[i].positionPx, streams[i].sizePx),
                               QStringLiteral("desktop portal")});
        if (monitorIndex >= streams.size())
            return OpenResult::NoMonitor;
        const int fd = m_portal->openPipeWireRemote();
        if (fd < 0) {
            m_failure = QStringLiteral("PipeWire connection failed (%1)").arg(m_portal->detail());
            return OpenResult::NoDevice;
        }
        const bool pointerMeta = m_portal->pointerAsMetadata();
        if (!pointerMeta)
            qCInfo(lcCapture, "capture: the compositor draws the pointer into the picture; Show cursor cannot hide it");
        m_stream = std::make_unique<PipeWireScreenStream>();
        if (!m_stream->connect(fd, streams[monitorIndex].nodeId, pointerMeta) || !waitForFormat()) {
            m_failure = QStringLiteral("PipeWire stream failed (%1)").arg(m_stream->errorText());
            return OpenResult::NoDuplication;
        }
        m_size = m_stream->sizePx();
        return OpenResult::Ok;
    }

    // The stream itself follows a new size; a broken one cannot be mended
    // here, and comes back as Broken (or Ended).
    bool recreate() override { return m_stream && m_stream->state() == PipeWireScreenStream::State::Streaming; }

    QSize sizePx() const override { return m_size; }

    Acquire acquireNextFrame(qint64 timeoutUs, FrameInfo *info) override
    {
        *info = FrameInfo();
        if (!m_stream)
            return Acquire::AccessLost;
        const PipeWireScreenStream::Changes changes = m_stream->wait(timeoutUs * 1000);
        if (const std::optional<Acquire> end = checkEnded())
            return *end;
        info->imageChanged = changes.image;
        info->pointerMoved = changes.pointer;
        info->shapeChanged = changes.shape;
        if (changes.resized) {
            m_size = m_stream->sizePx();
            info->sizeChanged = true;
        }
        const bool any = changes.image || changes.pointer || changes.shape || changes.resized;
        return any ? Acquire::Frame : Acquire::Timeout;
    }

    Acquire fetchImage() override
    {
        if (!m_stream)
            return Acquire::AccessLost;
        // Nothing new since the last fetch (a size change whose picture has
        // not come yet): the last one stays, when it has the right size (a
        // monitor turned a quarter has as many bytes, in other rows).
        if (m_stream->takeImage(&m_image)) {
            m_imageSizePx = m_size;
        } else if (m_imageSizePx != m_size) {
            m_image = QByteArray(qsizetype(m_size.width()) * m_size.height() * 4, '\0');
            m_imageSizePx = m_size;
        }
        return Acquire::Frame;
    }

    uchar *imageBits() override { return reinterpret_cast<uchar *>(m_image.data()); }
    int imageBytesPerLine() const override { return m_size.width() * 4; }
    // The portal's picture has no place for our own windows to be left out.
    QList<QRect> excludedRects() const override { return {}; }

    bool pointerVisible() const override { return m_stream && m_stream->pointerVisible(); }
    QPoint pointerPositionPx() const override { return m_stream ? m_stream->pointerPositionPx() : QPoint(); }
    const PointerShape &pointerShape() const override { return m_stream ? m_stream->pointerShape() : m_noShape; }
    bool leftButtonDown() const override { return false; }
    bool rightButtonDown() const override { return false; }

    QString failureText() const override { return m_failure; }
    bool asksTheDesktop() const override { return true; }

    bool waitForService() override
    {
        m_serviceBack = false;
        switch (m_away) {
        case Away::PipeWire: {
            PipeWireProbe::Result found;
            if (!ServiceReturnWatch::waitForPipeWire(m_cancel, m_pipeWire, &found))
                return false;
            m_serviceBack = found.finding == PipeWireProbe::Finding::Answers;
            m_pipeWireFound = found;
            return true;
        }
        case Away::PortalBackEnd:
            if (!ServiceReturnWatch::waitForBusName(m_backEndBusName, m_cancel, kBackEndRetryMs))
                return false;
            m_serviceBack = PortalBackEnd{m_backEndBusName, QString()}.running();
            return true;
        case Away::Nothing:
            break;
        }
        return !(m_cancel && m_cancel->load());
    }
    bool serviceBack() const override { return m_serviceBack; }
    QList<MonitorDescription> sharedMonitors() const override { return m_monitors; }
    QString restoreToken() const override { return m_restoreToken; }
    bool restoreTokenRefused() const override { return m_tokenRefused; }

private:
    bool waitForFormat()
    {
        QElapsedTimer waited;
        waited.start();
        while (m_stream->state() == PipeWireScreenStream::State::Connecting) {
            if ((m_cancel && m_cancel->load()) || waited.elapsed() >= kFormatWaitMs)
                return false;
            const PipeWireScreenStream::Changes early = m_stream->wait(kFormatWaitSliceNs);
            Q_UNUSED(early); // the first picture is read once the format is known
        }
        return m_stream->state() == PipeWireScreenStream::State::Streaming;
    }

    // Only the desktop's own close of the session is the user's choice
    // (Ended); a stream that failed or lost its node or its connection
    // while the session stays is a fault, which a new run can mend once
    // PipeWire is back.
    std::optional<Acquire> checkEnded()
    {
        const PipeWireScreenStream::State state = m_stream->state();
        const bool streamGone =
            state == PipeWireScreenStream::State::Ended || state == PipeWireScreenStream::State::Failed;
        if (!streamGone && !m_portal->sessionClosed())
            return std::nullopt;
        if (streamGone)
            waitForSessionClose();
        if (m_portal->sessionClosed()) {
            m_failure = QStringLiteral("Screen sharing was stopped on the desktop; Start stream shares again");
            return Acquire::Ended;
        }
        m_failure = QStringLiteral("PipeWire stream failed (%1)").arg(m_stream->errorText());
        return Acquire::Broken;
    }

    void waitForSessionClose()
    {
        QElapsedTimer waited;
        waited.start();
        while (!m_portal->sessionClosed() && waited.elapsed() < kSessionCloseGraceMs && !(m_cancel && m_cancel->load()))
            QThread::msleep(kSessionCloseCheckMs);
    }

    // What the last open() found not running.
    enum class Away { Nothing, PipeWire, PortalBackEnd };

    QString m_restoreToken;
    bool m_askAgain = false;
    bool m_tokenRefused = false;
    const std::atomic<bool> *m_cancel = nullptr;
    std::function<void()> m_asking;
    Away m_away = Away::Nothing;
    PipeWireProbe::Result m_pipeWire; // what the last open() found
    // What the last wait found, for the next open().
    std::optional<PipeWireProbe::Result> m_pipeWireFound;
    bool m_serviceBack = false;
    QString m_backEndBusName;
    QString m_loggedDetail;
    std::unique_ptr<ScreenCastPortal> m_portal;
    std::unique_ptr<PipeWireScreenStream> m_stream;
    QList<MonitorDescription> m_monitors;
    QSize m_size;
    QByteArray m_image;
    QSize m_imageSizePx; // what m_image holds
    QString m_failure;
    PointerShape m_noShape;
};

} // namespace

std::unique_ptr<MonitorGrabber> createPortalMonitorGrabber(const QString &restoreToken, bool askAgain)
{
    return std::make_unique<PortalMonitorGrabber>(restoreToken, askAgain);
}

QString portalMonitorName(int index)
{
    return index == 0 ? QStringLiteral("Shared screen") : QStringLiteral("Shared screen %1").arg(index + 1);
}
