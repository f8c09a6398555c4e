#include "desktopduplicator.h"

#include <QDateTime>
#include <QDir>
#include <QMutexLocker>
#include <QThread>

namespace {
const QString kOverlayResourcePrefix = QStringLiteral(":/assets/premium/overlays/");
} // namespace

DesktopDuplicator::DesktopDuplicator(QObject *parent) : QObject(parent)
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
    if (m_privacyMask.load() == on)
        return;
    m_privacyMask.store(on);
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

void DesktopDuplicator::setFrameSink(const void *owner, FrameSink sink)
{
    QMutexLocker lock(&m_sinkMutex);
    if (sink)
        m_sinks.insert(owner, std::move(sink));
    else
        m_sinks.remove(owner);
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
            qWarning("Scene overlay refused: not one of the application's overlays");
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

void DesktopDuplicator::refreshOutputs() {}

void DesktopDuplicator::restart() {}

void DesktopDuplicator::stopCapture() {}
