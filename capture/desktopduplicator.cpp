#include "capture/desktopduplicator.h"

#include "core/logcategories.h"

#include "capture/framecompositor.h"
#include "capture/framepool.h"
#include "capture/previewframe.h"
#include "host/monitorgrabber.h"
#include "host/waylandsession.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
const QString kOverlayResourcePrefix = QStringLiteral(":/assets/premium/overlays/");
constexpr int kStatsEveryFrames = 15;
constexpr int kPrivacyRefreshMs = 500;
constexpr int kWaitingRetryMs = 500;
constexpr int kAccessLostWaitMs = 100;
constexpr int kFailureWaitMs = 200;
// How long before its due time a changed desktop image is fetched.
constexpr double kImageLeadMs = 4.0;

QString capturingText(int width, int height, int maxFps)
{
    return QStringLiteral("Capturing %1x%2 @ <=%3 fps").arg(width).arg(height).arg(maxFps);
}

void fillRect(uchar *bits, int bytesPerLine, const QRect &rect, quint32 pixel)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(bits + qsizetype(y) * bytesPerLine);
        std::fill(row + rect.left(), row + rect.right() + 1, pixel);
    }
}

QMutex g_factoryMutex;
DesktopDuplicator::GrabberFactory g_grabberFactory;
DesktopDuplicator::TokenStore g_tokenStore; // GUI thread

std::unique_ptr<MonitorGrabber> createGrabber(bool portal, const QString &restoreToken, bool askAgain)
{
    QMutexLocker lock(&g_factoryMutex);
    if (g_grabberFactory)
        return g_grabberFactory();
    return portal ? createPortalMonitorGrabber(restoreToken, askAgain) : createX11MonitorGrabber();
}

const char *const kRunGenerationProperty = "tavrelRunGeneration";
quint64 g_runGenerations = 0; // GUI thread

quint64 runGenerationOf(const QThread *thread)
{
    return thread->property(kRunGenerationProperty).toULongLong();
}

// The picker's last row on a Wayland desktop: choosing it asks the portal again.
const QString kAnotherMonitorName = QStringLiteral("portal:another");

QVariantMap monitorRow(const QString &name, const QSize &sizePx, const QString &adapter, int index, const QString &text)
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("widthPx"), sizePx.width()},
            {QStringLiteral("heightPx"), sizePx.height()},
            {QStringLiteral("adapter"), adapter},
            {QStringLiteral("index"), index},
            {QStringLiteral("text"), text},
            {QStringLiteral("asksPortal"), name == kAnotherMonitorName}};
}

QString monitorLine(const QString &name, const QSize &sizePx, const QString &adapter)
{
    return QStringLiteral("%1  %2x%3  (%4)").arg(name).arg(sizePx.width()).arg(sizePx.height()).arg(adapter);
}
} // namespace

// State of one run of the capture loop; lives on the capture thread.
struct DesktopDuplicator::RunState
{
    std::unique_ptr<MonitorGrabber> grabber;
    bool duplicated = false; // false: waiting for the display to come back
    bool ended = false;      // the desktop ended the capture: the loop stops
    quint64 generation = 0;  // the run's number, for what it reports after its end
    int outputIndex = 0;     // the monitor's row in the picker
    int maxFps = 30;
    double intervalMs = 1000.0 / 30;
    double nextDueMs = 0;
    QElapsedTimer clock; // the run clock: pacing and sink timestamps
    QElapsedTimer sincePresent;
    int width = 0;
    int height = 0;
    // The latest desktop image lives in the grabber's buffer; each present
    // copies it into a frame of this pool and composes there.
    // Ten frames can be out at once: the one being composed, four waiting
    // for the recorder and two for the live encoder, one in each encoder's
    // hands, and the last presented; twelve leave some room. Freeing frames
    // that come back only to allocate them again cost 5 % of the process's
    // CPU in a loaded recording.
    std::shared_ptr<FramePool> pool = FramePool::create(12);
    bool hasFrame = false;
    bool imagePending = false;   // the desktop changed; fetched when the next frame is presented
    double fetchedForDueMs = -1; // the due time whose image was fetched ahead of it
    bool changed = false;
    bool maskedLastFrame = false; // the last frame went out as the privacy fill
    PointerState pointer;
    int shown = 0;
    int skipped = 0;
    FrameCompositor compositor;

    double nowMs() const { return clock.nsecsElapsed() / 1e6; }
    void resetBuffer()
    {
        const QSize size = grabber->sizePx();
        width = size.width();
        height = size.height();
        hasFrame = false;
        imagePending = false;
        // An image fetched ahead of its due time has gone with the old
        // buffer: the next one is fetched anew, or no frame would go out again.
        fetchedForDueMs = -1;
    }
};

DesktopDuplicator::DesktopDuplicator(QObject *parent) : QObject(parent), m_portalCapture(isWaylandSession())
{
    refreshOutputs();
}

DesktopDuplicator::~DesktopDuplicator()
{
    stopCapture();
}

void DesktopDuplicator::setVideoSink(QVideoSink *sink)
{
    if (m_videoSink == sink)
        return;
    m_videoSink = sink;
    emit videoSinkChanged();
    restart();
}

void DesktopDuplicator::setOutputSink(QVideoSink *sink)
{
    if (m_outputSink == sink)
        return;
    m_outputSink = sink;
    m_outputWanted.store(sink != nullptr);
    m_dirty.store(true);
    emit outputSinkChanged();
}

void DesktopDuplicator::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
    restart();
}

void DesktopDuplicator::setMaxFps(int fps)
{
    fps = qBound(1, fps, 240);
    if (m_maxFps == fps)
        return;
    m_maxFps = fps;
    emit maxFpsChanged();
    restart();
}

void DesktopDuplicator::setConstantFrameRate(bool on)
{
    if (m_constantFrameRate.load() == on)
        return;
    m_constantFrameRate.store(on);
    emit maxFpsChanged();
}

void DesktopDuplicator::setOutputIndex(int index)
{
    if (index < 0 || index == m_outputIndex)
        return;
    m_outputIndex = index;
    emit outputIndexChanged();
    restart();
}

void DesktopDuplicator::setShowCursor(bool on)
{
    if (m_showCursor.load() == on)
        return;
    m_showCursor.store(on);
    emit showCursorChanged();
}

void DesktopDuplicator::setHighlightClicks(bool on)
{
    if (m_highlightClicks.load() == on)
        return;
    m_highlightClicks.store(on);
    emit highlightClicksChanged();
}

void DesktopDuplicator::setPrivacyMask(bool on)
{
    // Also when the switch holds this value already but was turned from
    // another thread: the property's readers have not heard of it yet.
    if (m_privacyMask->exchange(on) == on && m_privacyMaskAnnounced == on)
        return;
    m_privacyMaskAnnounced = on;
    emit privacyMaskChanged();
}

void DesktopDuplicator::announcePrivacyMask()
{
    const bool on = m_privacyMask->load();
    if (on == m_privacyMaskAnnounced)
        return;
    m_privacyMaskAnnounced = on;
    emit privacyMaskChanged();
}

void DesktopDuplicator::setOverlayLayout(int layout)
{
    layout = qBound(0, layout, 7);
    const int current = m_overlayLayout.load();
    if (layout == current)
        return;
    // The time goes first: the capture thread only ends a move whose start time
    // it has seen, so it cannot end this one by mistake.
    m_layoutChangedMs.store(QDateTime::currentMSecsSinceEpoch());
    m_previousLayout.store(current);
    m_overlayLayout.store(layout);
    m_dirty.store(true);
    emit overlayLayoutChanged();
}

QString DesktopDuplicator::sceneOverlay() const
{
    QMutexLocker lock(&m_layerMutex);
    return m_sceneOverlay;
}

QSizeF DesktopDuplicator::previewSize() const
{
    const quint64 packed = m_previewSizePx.load();
    return {double(packed >> 32), double(packed & 0xffffffffu)};
}

void DesktopDuplicator::setPreviewSize(const QSizeF &sizePx)
{
    // Rounded up: a frame a fraction of a pixel larger than the preview still
    // covers it without being stretched.
    const auto whole = [](qreal v) { return v > 0 ? int(std::ceil(std::min<qreal>(v, 65535))) : 0; };
    const QSize size(whole(sizePx.width()), whole(sizePx.height()));
    const quint64 packed = size.isEmpty() ? 0 : (quint64(size.width()) << 32 | quint64(size.height()));
    if (m_previewSizePx.exchange(packed) == packed)
        return;
    m_dirty.store(true);
    emit previewSizeChanged();
}

void DesktopDuplicator::setPreviewWanted(bool wanted)
{
    if (m_previewWanted.exchange(wanted) == wanted)
        return;
    // Seen again: the picture shown is the one from before it was hidden,
    // and a still desktop would never replace it. Stored after the flag, so
    // the present this forces cannot still read it as unwanted.
    if (wanted)
        m_dirty.store(true);
    emit previewWantedChanged();
}

QSize DesktopDuplicator::frameSizePx() const
{
    const quint64 packed = m_frameSizePx.load();
    return {int(packed >> 32), int(packed & 0xffffffffu)};
}

void DesktopDuplicator::setFrameSink(const void *owner, FrameSink sink)
{
    QMutexLocker lock(&m_sinkMutex);
    m_sharedSinks.remove(owner);
    if (sink)
        m_sinks.insert(owner, std::move(sink));
    else
        m_sinks.remove(owner);
}

void DesktopDuplicator::setSharedFrameSink(const void *owner, SharedFrameSink sink)
{
    QMutexLocker lock(&m_sinkMutex);
    m_sinks.remove(owner);
    if (sink)
        m_sharedSinks.insert(owner, std::move(sink));
    else
        m_sharedSinks.remove(owner);
}

void DesktopDuplicator::setPortalTokenStore(TokenStore store)
{
    g_tokenStore = std::move(store);
}

void DesktopDuplicator::setGrabberFactoryForTesting(GrabberFactory factory)
{
    QMutexLocker lock(&g_factoryMutex);
    g_grabberFactory = std::move(factory);
}

void DesktopDuplicator::setCameraLayer(const QImage &image)
{
    QMutexLocker lock(&m_layerMutex);
    m_cameraLayer = image;
    m_dirty.store(true);
}

void DesktopDuplicator::setNowPlayingCard(const QImage &image)
{
    QMutexLocker lock(&m_layerMutex);
    m_nowPlayingCard = image;
    m_dirty.store(true);
}

void DesktopDuplicator::setRegion(int x, int y, int w, int h)
{
    const QRect region = (w < 1 || h < 1) ? QRect() : QRect(x, y, w, h);
    QMutexLocker lock(&m_regionMutex);
    if (region == m_region)
        return;
    m_region = region;
    m_dirty.store(true);
}

void DesktopDuplicator::clearRegion()
{
    setRegion(0, 0, 0, 0);
}

void DesktopDuplicator::setBrowserLayer(const QImage &img)
{
    QMutexLocker lock(&m_layerMutex);
    m_browserLayer = img;
    m_dirty.store(true);
}

void DesktopDuplicator::clearBrowserLayer()
{
    setBrowserLayer(QImage());
}

void DesktopDuplicator::setSceneOverlay(const QString &path)
{
    QImage image;
    if (!path.isEmpty()) {
        // Scene overlays arrive from the governor, whose targets can come from
        // remote clients and the AI: only our own compiled-in overlays are
        // read, never an arbitrary file.
        const QString clean = QDir::cleanPath(path);
        if (clean.startsWith(kOverlayResourcePrefix) && clean.size() > kOverlayResourcePrefix.size())
            image = QImage(clean);
        else
            qCWarning(lcCapture, "Scene overlay refused: not one of the application's overlays");
    }
    {
        QMutexLocker lock(&m_layerMutex);
        m_sceneOverlay = path;
        m_sceneOverlayImage = image;
        m_dirty.store(true);
    }
    emit sceneOverlayChanged();
}

QStringList DesktopDuplicator::positionNames()
{
    return {QStringLiteral("Bottom right"), QStringLiteral("Full frame"),  QStringLiteral("Top left"),
            QStringLiteral("Top right"),    QStringLiteral("Bottom left"), QStringLiteral("Middle left"),
            QStringLiteral("Middle right"), QStringLiteral("Big centre")};
}

void DesktopDuplicator::refreshOutputs()
{
    if (m_portalCapture) {
        // The desktop tells what is shared only when it is asked: a capture
        // that runs asks the portal again (with the kept choice, so nobody
        // is asked), and the rows follow what it gives now.
        applySharedMonitors(m_portalMonitors, QString());
        if (m_captureThread)
            restart();
        return;
    }
    listX11MonitorRows();
    // The index in use now names another monitor (the screen was split, the
    // monitor moved, resized or renamed): the run goes on the monitor the
    // index names, as a new choice of it would.
    if (m_captureThread && m_monitorKeys.value(m_outputIndex) != m_runMonitorKey)
        restart();
}

void DesktopDuplicator::listX11MonitorRows()
{
    QStringList lines;
    QVariantList entries;
    QStringList keys;
    const QList<MonitorDescription> monitors = listX11Monitors();
    for (const MonitorDescription &m : monitors) {
        const QRect &g = m.geometryPx;
        keys.append(QStringLiteral("%1 %2,%3 %4x%5 %6")
                        .arg(m.name)
                        .arg(g.x())
                        .arg(g.y())
                        .arg(g.width())
                        .arg(g.height())
                        .arg(m.adapter));
        const QString line = monitorLine(m.name, g.size(), m.adapter);
        entries.append(monitorRow(m.name, g.size(), m.adapter, int(lines.size()), line));
        lines.append(line);
    }
    setMonitorRows(lines, entries, keys);
}

// The capture found its monitor at another size than the picker's row
// says (a new mode, a projector, a game, also while no capture ran): the
// row says the new size too, without "Refresh monitors".
void DesktopDuplicator::followMonitorSize(int index, QSize sizePx)
{
    if (m_portalCapture) {
        if (index < 0 || index >= m_portalMonitors.size() ||
            m_portalMonitors.at(index).value(QStringLiteral("sizePx")).toSize() == sizePx)
            return;
        QList<QVariantMap> monitors = m_portalMonitors;
        monitors[index].insert(QStringLiteral("sizePx"), sizePx);
        applySharedMonitors(monitors, QString());
        return;
    }
    const QVariantMap row = m_monitors.value(index).toMap();
    if (row.value(QStringLiteral("widthPx")).toInt() == sizePx.width() &&
        row.value(QStringLiteral("heightPx")).toInt() == sizePx.height())
        return;
    listX11MonitorRows();
    // The grabber found the monitor again under its index: the run already
    // captures what that row now names, and needs no restart for it.
    if (index == m_outputIndex)
        m_runMonitorKey = m_monitorKeys.value(index);
}

void DesktopDuplicator::setMonitorRows(const QStringList &lines, const QVariantList &entries, const QStringList &keys)
{
    m_monitorKeys = keys;
    if (lines != m_outputs) {
        m_outputs = lines;
        m_monitors = entries;
        // The picker may choose another index here, which restarts the run.
        emit outputsChanged();
    }
}

void DesktopDuplicator::chooseAnotherMonitor()
{
    if (!m_portalCapture)
        return;
    m_askPortalAgain = true;
    if (m_captureThread)
        restart();
}

// The rows of a portal capture: the monitors the desktop gave the last run
// (one placeholder before the first), then the row that asks it again. The
// keys stay empty: a row's monitor is whatever the desktop shares under it.
void DesktopDuplicator::applySharedMonitors(const QList<QVariantMap> &monitors, const QString &restoreToken,
                                            bool tokenRefused)
{
    // A refused token is never offered again, also when the new share gave
    // none (the user declined): an empty one is dropped from the store.
    if ((!restoreToken.isEmpty() || tokenRefused) && restoreToken != m_portalToken) {
        m_portalToken = restoreToken;
        if (g_tokenStore.save)
            g_tokenStore.save(restoreToken);
    }
    m_portalMonitors = monitors;
    QStringList lines;
    QVariantList entries;
    const auto add = [&](const QString &name, const QSize &size, const QString &text) {
        entries.append(monitorRow(name, size, QStringLiteral("desktop portal"), int(lines.size()), text));
        lines.append(text);
    };
    if (monitors.isEmpty())
        add(portalMonitorName(0), QSize(), QStringLiteral("Screen chosen in the desktop portal"));
    for (const QVariantMap &m : monitors) {
        const QString name = m.value(QStringLiteral("name")).toString();
        const QSize size = m.value(QStringLiteral("sizePx")).toSize();
        add(name, size, monitorLine(name, size, QStringLiteral("desktop portal")));
    }
    add(kAnotherMonitorName, QSize(), QStringLiteral("Choose another monitor..."));
    setMonitorRows(lines, entries, QStringList(lines.size(), QString()));
}

void DesktopDuplicator::restart()
{
    stopCapture();
    if (m_captureEnded) {
        m_captureEnded = false;
        emit statusChanged();
    }
    if (!m_active || !m_videoSink)
        return;
    m_stopRequested.store(false);
    // The run's settings travel with the thread: the setters write them only
    // after the previous thread has been joined.
    RunRequest request;
    request.maxFps = m_maxFps;
    request.outputIndex = m_outputIndex;
    if (m_portalCapture) {
        if (!m_portalTokenLoaded && g_tokenStore.load)
            m_portalToken = g_tokenStore.load();
        m_portalTokenLoaded = true;
        request.restoreToken = m_portalToken;
        request.askAgain = std::exchange(m_askPortalAgain, false);
    }
    m_runMonitorKey = m_monitorKeys.value(request.outputIndex);
    m_captureThread = QThread::create([this, request] { captureLoop(request); });
    // Each run's thread carries a number no other run has: what an ended run
    // reports late is told from the run started after it.
    m_captureThread->setProperty(kRunGenerationProperty, ++g_runGenerations);
    m_captureThread->setObjectName(QStringLiteral("capture"));
    m_captureThread->start(QThread::InheritPriority);
}

void DesktopDuplicator::stopCapture()
{
    if (!m_captureThread)
        return;
    m_stopRequested.store(true);
    m_captureThread->wait();
    delete m_captureThread;
    m_captureThread = nullptr;
}

void DesktopDuplicator::captureLoop(const RunRequest &request)
{
    // X11 has no timer-resolution setting: poll() already wakes within the millisecond.
    RunState run;
    run.maxFps = request.maxFps;
    run.intervalMs = 1000.0 / std::max(1, request.maxFps);
    run.generation = runGenerationOf(QThread::currentThread());
    if (!setUpRun(run, request))
        return;
    while (!m_stopRequested.load() && !run.ended)
        runPass(run);
    qCInfo(lcCapture, "capture: stopped after %d frames (%d skipped: only the pointer moved; %d frame buffers made)",
           run.shown, run.skipped, run.pool->allocations());
    if (!run.ended)
        postStatus(State::Stopped, QStringLiteral("Stopped"));
}

bool DesktopDuplicator::setUpRun(RunState &run, const RunRequest &request)
{
    const int outputIndex = request.outputIndex;
    run.grabber = createGrabber(m_portalCapture, request.restoreToken, request.askAgain);
    run.grabber->setCancelFlag(&m_stopRequested);
    // The window says what it waits for while the desktop's dialog is up,
    // and no watchdog takes the wait for a stall. With a choice kept from
    // before no dialog comes: the share is only starting, unless the desktop
    // refuses the choice and asks after all.
    const bool asks = run.grabber->asksTheDesktop();
    const QString dialogText = QStringLiteral("Waiting for the desktop's screen-sharing dialog");
    const QString startingText = request.restoreToken.isEmpty() || request.askAgain
                                     ? dialogText
                                     : QStringLiteral("Starting the screen share with the monitor chosen before");
    run.grabber->setAskingListener([this, dialogText] { postStatus(State::WaitingForDesktop, dialogText); });
    if (asks)
        postStatus(State::WaitingForDesktop, startingText);
    MonitorGrabber::OpenResult opened = MonitorGrabber::OpenResult::Ok;
    for (;;) {
        // A try after a wait that saw no sure return keeps saying what it
        // waits for until it has news (a picture, the dialog, another
        // failure).
        opened = run.grabber->open(outputIndex);
        reportSharedMonitors(*run.grabber);
        if (m_stopRequested.load())
            break;
        if (opened != MonitorGrabber::OpenResult::ServiceAway)
            break;
        // Not a fault that a restart mends: the run waits for the service
        // however long it is away, and starts as soon as it is back.
        postStatus(State::WaitingForService, run.grabber->failureText());
        if (!run.grabber->waitForService())
            break;
        // Back: what the run waits for now is the desktop's answer, which
        // must not be told as the service's absence.
        if (asks && run.grabber->serviceBack())
            postStatus(State::WaitingForDesktop, startingText);
    }
    // Stopped while the desktop asked the user, or while waiting for a
    // service: what the window shows must not go on saying it waits.
    if (m_stopRequested.load()) {
        postStatus(State::Stopped, QStringLiteral("Stopped"));
        return false;
    }
    // A capture that could not start has ended too (a timed recording waits
    // for nothing more): said with its status, in one change.
    switch (opened) {
    case MonitorGrabber::OpenResult::NoMonitor:
        endRun(run, State::NoMonitor, QStringLiteral("No monitor at index %1").arg(outputIndex));
        return false;
    case MonitorGrabber::OpenResult::NoConnection:
    case MonitorGrabber::OpenResult::NoDevice:
    case MonitorGrabber::OpenResult::NoDuplication:
        // The display server's own words for what it lacks or refused.
        endRun(run, State::OpenFailed, run.grabber->failureText());
        return false;
    case MonitorGrabber::OpenResult::Declined:
        endRun(run, State::Ended, run.grabber->failureText());
        return false;
    case MonitorGrabber::OpenResult::ServiceAway: // only when stopped, above
    case MonitorGrabber::OpenResult::Ok:
        break;
    }
    run.duplicated = true;
    run.outputIndex = outputIndex;
    // The mode may have changed while no capture ran.
    followNewSize(run);
    run.changed = false;
    run.nextDueMs = 0;
    run.clock.start();
    run.sincePresent.start();
    return true;
}

// What the desktop portal gave this run, for the picker and the next run.
void DesktopDuplicator::reportSharedMonitors(const MonitorGrabber &grabber)
{
    const QList<MonitorDescription> shared = grabber.sharedMonitors();
    const QString token = grabber.restoreToken();
    const bool refused = grabber.restoreTokenRefused();
    if (shared.isEmpty() && token.isEmpty() && !refused)
        return;
    QList<QVariantMap> monitors;
    for (const MonitorDescription &m : shared)
        monitors.append({{QStringLiteral("name"), m.name}, {QStringLiteral("sizePx"), m.geometryPx.size()}});
    QMetaObject::invokeMethod(
        this, [this, monitors, token, refused] { applySharedMonitors(monitors, token, refused); },
        Qt::QueuedConnection);
}

// The run takes the grabber's size: at its start, when the compositor
// changed the monitor's size within the run (the frames follow from its
// first picture of the new size on), and when X11 recreated the capture
// after a mode change. The status and the picker say the size.
void DesktopDuplicator::followNewSize(RunState &run)
{
    run.resetBuffer();
    m_frameSizePx.store(quint64(quint32(run.width)) << 32 | quint32(run.height));
    postStatus(State::Capturing, capturingText(run.width, run.height, run.maxFps));
    reportMonitorSize(run);
}

void DesktopDuplicator::reportMonitorSize(const RunState &run)
{
    const quint64 generation = run.generation;
    const int index = run.outputIndex;
    const QSize size(run.width, run.height);
    QMetaObject::invokeMethod(
        this,
        [this, generation, index, size] {
            if (m_captureThread && runGenerationOf(m_captureThread) == generation)
                followMonitorSize(index, size);
        },
        Qt::QueuedConnection);
}

// The run ends by itself; `why` and `state` replace the status (a grabber
// with no words of its own gets general ones). A run started meanwhile has
// not ended. The user's own end of the share (Ended) leaves the capture
// inactive, so the controls offer to start it again.
void DesktopDuplicator::endRun(RunState &run, State state, const QString &why)
{
    run.ended = true;
    const quint64 generation = run.generation;
    const QString text = why.isEmpty() ? QStringLiteral("Capture ended") : why;
    QMetaObject::invokeMethod(
        this,
        [this, generation, state, text] {
            if (!m_captureThread || runGenerationOf(m_captureThread) != generation)
                return;
            applyStatus(state, text, true);
            if (state == State::Ended && m_active) {
                m_active = false;
                emit activeChanged();
            }
        },
        Qt::QueuedConnection);
}

bool DesktopDuplicator::recreateDuplication(RunState &run)
{
    run.duplicated = run.grabber->recreate();
    if (!run.duplicated)
        return false;
    if (run.grabber->sizePx() != QSize(run.width, run.height))
        followNewSize(run);
    else
        run.resetBuffer();
    return true;
}

void DesktopDuplicator::runPass(RunState &run)
{
    if (!run.duplicated) {
        if (!sleepUnlessStopped(kWaitingRetryMs))
            return;
        if (recreateDuplication(run))
            postStatus(State::Capturing, capturingText(run.width, run.height, run.maxFps));
        else
            postStatus(State::ScreenUnavailable,
                       QStringLiteral("Screen unavailable (display off or secure desktop); retrying"));
        return;
    }

    // Wake at the due time, to the microsecond (a little earlier when a
    // changed image is to be fetched ahead of it); once it has passed
    // (nothing to present yet), look again every millisecond.
    const double untilDueMs = run.nextDueMs - run.nowMs();
    const bool fetchAhead = run.imagePending && run.fetchedForDueMs != run.nextDueMs && untilDueMs > kImageLeadMs;
    const double wakeMs = fetchAhead ? untilDueMs - kImageLeadMs + 0.25 : untilDueMs;
    const double timeoutMs = wakeMs > 0 ? std::min(run.intervalMs, wakeMs) : 1.0;
    MonitorGrabber::FrameInfo info;
    switch (run.grabber->acquireNextFrame(qint64(timeoutMs * 1000), &info)) {
    case MonitorGrabber::Acquire::AccessLost:
        if (!sleepUnlessStopped(kAccessLostWaitMs))
            return;
        if (!recreateDuplication(run)) {
            postStatus(State::AccessLost, QStringLiteral("Duplication lost; retrying"));
            sleepUnlessStopped(kWaitingRetryMs);
        }
        return;
    case MonitorGrabber::Acquire::Failed:
        postStatus(State::ReadFailed, run.grabber->failureText());
        if (sleepUnlessStopped(kFailureWaitMs))
            recreateDuplication(run);
        return;
    case MonitorGrabber::Acquire::Ended:
        endRun(run, State::Ended, run.grabber->failureText());
        return;
    case MonitorGrabber::Acquire::Broken:
        endRun(run, State::ReadFailed, run.grabber->failureText());
        return;
    case MonitorGrabber::Acquire::Timeout:
        break;
    case MonitorGrabber::Acquire::Frame:
        if (info.sizeChanged)
            followNewSize(run);
        if (info.imageChanged) {
            run.imagePending = true;
            run.changed = true;
        } else {
            ++run.skipped; // only the pointer changed
        }
        if (info.pointerMoved) {
            run.pointer.visible = run.grabber->pointerVisible();
            run.pointer.positionPx = run.grabber->pointerPositionPx();
            run.changed = true;
        }
        if (info.shapeChanged) {
            run.pointer.shape = run.grabber->pointerShape();
            run.pointer.positionPx = run.grabber->pointerPositionPx();
            run.changed = true;
        }
        break;
    }

    // Change sources besides the desktop and the pointer.
    if (run.compositor.updateClicks(m_highlightClicks.load(), run.grabber->leftButtonDown(),
                                    run.grabber->rightButtonDown(), run.clock.elapsed()))
        run.changed = true;
    // A mask raised from another thread sets no dirty flag: its first frame
    // goes out at the next due time also when frames go out only on change.
    const bool masked = m_privacyMask->load();
    if (masked != run.maskedLastFrame)
        run.changed = true;
    if (masked && run.sincePresent.elapsed() >= kPrivacyRefreshMs)
        run.changed = true;
    if (m_dirty.exchange(false))
        run.changed = true;
    if (run.compositor.animating(m_previousLayout.load(), masked))
        run.changed = true;

    // The image is fetched just before its frame is due: the round trip to the
    // X server varies with its load, and taken at the due time it would shift
    // the frame by that much. A change after the fetch goes out with the next frame.
    const double leftMs = run.nextDueMs - run.nowMs();
    if (run.imagePending && leftMs > 0.5 && leftMs <= kImageLeadMs && run.fetchedForDueMs != run.nextDueMs) {
        if (!takePendingImage(run))
            return;
        run.fetchedForDueMs = run.nextDueMs;
    }

    const bool due = run.nowMs() >= run.nextDueMs - 0.5;
    if (!(run.hasFrame || run.imagePending) || !due || !(m_constantFrameRate.load() || run.changed))
        return; // an early change waits for its due time
    if (run.imagePending && run.fetchedForDueMs != run.nextDueMs && !takePendingImage(run))
        return;
    if (run.hasFrame)
        present(run);
}

// Fetches the desktop image that changed since the last present. Reading it
// only when a frame goes out spares the copies of images nobody would see.
bool DesktopDuplicator::takePendingImage(RunState &run)
{
    switch (run.grabber->fetchImage()) {
    case MonitorGrabber::Acquire::Frame:
        break;
    case MonitorGrabber::Acquire::Failed:
        postStatus(State::ReadFailed, run.grabber->failureText());
        if (sleepUnlessStopped(kFailureWaitMs))
            recreateDuplication(run);
        return false;
    default:
        if (sleepUnlessStopped(kAccessLostWaitMs) && !recreateDuplication(run)) {
            postStatus(State::AccessLost, QStringLiteral("Duplication lost; retrying"));
            sleepUnlessStopped(kWaitingRetryMs);
        }
        return false;
    }
    // Our own windows (the main window with its preview) never reach a frame.
    const QRect bounds(0, 0, run.width, run.height);
    for (const QRect &rect : run.grabber->excludedRects())
        fillRect(run.grabber->imageBits(), run.grabber->imageBytesPerLine(), rect.intersected(bounds),
                 FrameCompositor::kPrivacyFill);
    run.imagePending = false;
    run.hasFrame = true;
    // A new image is a change even when the frame that noticed the damage has
    // already gone out with the image fetched before it.
    run.changed = true;
    return true;
}

void DesktopDuplicator::present(RunState &run)
{
    // Nothing changed since the last present (no damage, pointer, layer or
    // setting change, no animation): the frame is composed the same as the
    // one the window shows already. The sinks still get it, at the paced
    // rate; handing it to the preview again would only redraw the window.
    const bool pictureChanged = run.changed;
    const double now = run.nowMs();
    if (now - run.intervalMs > run.nextDueMs + run.intervalMs)
        run.nextDueMs = now + run.intervalMs; // more than two intervals late: start afresh
    else
        run.nextDueMs += run.intervalMs;

    std::shared_ptr<CapturedFrame> frame = run.pool->take(run.width, run.height);
    if (!frame)
        return;
    frame->copyFrom(run.grabber->imageBits(), run.grabber->imageBytesPerLine());
    run.maskedLastFrame = composeFrame(run, frame->bits(), frame->bytesPerLine());
    // The mask can go up while the frame is composed (the privacy rule
    // raises it from a thread of its own): once it is up, no frame leaves
    // unmasked, whenever its picture was taken.
    if (!run.maskedLastFrame && m_privacyMask->load()) {
        fillRect(frame->bits(), frame->bytesPerLine(), QRect(0, 0, run.width, run.height),
                 FrameCompositor::kPrivacyFill);
        run.maskedLastFrame = true;
    }

    {
        QMutexLocker lock(&m_sinkMutex);
        const qint64 t = run.clock.elapsed();
        frame->setTimestampMs(t);
        for (auto it = m_sinks.cbegin(); it != m_sinks.cend(); ++it)
            it.value()(frame->bits(), frame->bytesPerLine(), run.width, run.height, t);
        const SharedFrame shared = frame;
        for (auto it = m_sharedSinks.cbegin(); it != m_sharedSinks.cend(); ++it)
            it.value()(shared);
    }
    if (pictureChanged && m_previewWanted.load())
        deliverPreview(*frame);

    m_framesPresented.fetch_add(1);
    ++run.shown;
    run.sincePresent.restart();
    if (run.shown % kStatsEveryFrames == 0) {
        const int shown = run.shown;
        const int skipped = run.skipped;
        QMetaObject::invokeMethod(
            this,
            [this, shown, skipped] {
                m_framesShown = shown;
                m_framesSkipped = skipped;
                emit statsChanged();
            },
            Qt::QueuedConnection);
    }
    // A change that arrived after this frame's image was fetched still has
    // to go out, also when frames are presented only on change.
    run.changed = run.imagePending;
}

bool DesktopDuplicator::composeFrame(RunState &run, uchar *bits, int bytesPerLine)
{
    FrameCompositor::Inputs in;
    in.privacyMask = m_privacyMask->load();
    in.showCursor = m_showCursor.load();
    // The setter writes the time before the previous layout; reading in the
    // opposite order never pairs a new move with an old start time.
    in.previousLayout = m_previousLayout.load();
    in.layoutChangedMs = m_layoutChangedMs.load();
    in.overlayLayout = m_overlayLayout.load();
    in.wallClockMs = QDateTime::currentMSecsSinceEpoch();
    in.monotonicMs = run.clock.elapsed();
    CompositorLayers layers;
    if (!in.privacyMask) {
        QMutexLocker lock(&m_layerMutex);
        layers.camera = m_cameraLayer;
        layers.browser = m_browserLayer;
        layers.scene = m_sceneOverlayImage;
        layers.card = m_nowPlayingCard;
    }
    const FrameCompositor::Target target{bits, bytesPerLine, run.width, run.height};
    const bool moveDone = run.compositor.compose(target, layers, in, run.pointer);
    // End only the move this frame saw: when the GUI thread has started
    // another one meanwhile, its start time or previous layout differ and the
    // exchange leaves it running.
    if (moveDone && in.previousLayout >= 0 && m_layoutChangedMs.load() == in.layoutChangedMs) {
        int expected = in.previousLayout;
        m_previousLayout.compare_exchange_strong(expected, -1);
    }
    return in.privacyMask;
}

void DesktopDuplicator::deliverPreview(const CapturedFrame &frame)
{
    QRect region;
    {
        QMutexLocker lock(&m_regionMutex);
        region = m_region;
    }
    QRect crop;
    if (!region.isEmpty()) {
        crop = region.intersected(QRect(0, 0, frame.width(), frame.height()));
        crop.setWidth(crop.width() & ~1);
        crop.setHeight(crop.height() & ~1);
        if (crop.width() < 2 || crop.height() < 2 || crop == QRect(0, 0, frame.width(), frame.height()))
            crop = QRect();
    }
    QVideoFrame preview = makePreviewFrame(frame, crop, previewSize().toSize());
    // The output window shows the whole frame at its own size.
    QVideoFrame output;
    if (m_outputWanted.load())
        output = makePreviewFrame(frame, QRect(), QSize());
    {
        QMutexLocker lock(&m_previewMutex);
        m_pendingPreview = preview;
        m_pendingOutput = output;
    }
    if (!m_previewPosted.exchange(true))
        QMetaObject::invokeMethod(this, &DesktopDuplicator::showLatestPreview, Qt::QueuedConnection);
}

void DesktopDuplicator::showLatestPreview()
{
    // Cleared before taking the frame: a frame stored after this point posts anew.
    m_previewPosted.store(false);
    QVideoFrame frame;
    QVideoFrame output;
    {
        QMutexLocker lock(&m_previewMutex);
        frame = std::exchange(m_pendingPreview, QVideoFrame());
        output = std::exchange(m_pendingOutput, QVideoFrame());
    }
    if (!frame.isValid())
        return;
    if (m_videoSink)
        m_videoSink->setVideoFrame(frame);
    if (m_outputSink)
        m_outputSink->setVideoFrame(output.isValid() ? output : frame);
}

bool DesktopDuplicator::sleepUnlessStopped(int ms)
{
    // Slept in slices so that a restart never waits out a recovery pause.
    QElapsedTimer slept;
    slept.start();
    while (!m_stopRequested.load()) {
        const qint64 left = ms - slept.elapsed();
        if (left <= 0)
            return true;
        QThread::msleep(std::min<qint64>(left, 20));
    }
    return false;
}

void DesktopDuplicator::postStatus(State state, const QString &text)
{
    QMetaObject::invokeMethod(
        this, [this, state, text] { applyStatus(state, text); }, Qt::QueuedConnection);
}

void DesktopDuplicator::applyStatus(State state, const QString &text, bool captureEnded)
{
    // The state is set first: a reader woken by statusChanged sees both.
    if (state != m_state) {
        m_state = state;
        emit stateChanged();
    }
    if (text == m_status && (!captureEnded || m_captureEnded))
        return;
    if (text != m_status)
        qCInfo(lcCapture, "capture: %s", qPrintable(text));
    m_status = text;
    if (captureEnded)
        m_captureEnded = true;
    emit statusChanged();
}
