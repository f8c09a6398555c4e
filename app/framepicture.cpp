#include "app/framepicture.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QVideoSink>

#include <cstring>

namespace {
// Whether the frame's mapped pixels equal the picture's, row by row (the
// strides may differ).
bool samePixels(const QImage &picture, const uchar *bits, qsizetype bytesPerLine, QSize size, QImage::Format format)
{
    if (picture.isNull() || picture.size() != size || picture.format() != format)
        return false;
    const qsizetype rowBytes = qsizetype(size.width()) * picture.depth() / 8;
    for (int y = 0; y < size.height(); ++y) {
        if (std::memcmp(picture.constScanLine(y), bits + y * bytesPerLine, size_t(rowBytes)) != 0)
            return false;
    }
    return true;
}
} // namespace

FramePicture::FramePicture(QQuickItem *parent) : QQuickItem(parent), m_sink(new QVideoSink(this))
{
    setFlag(ItemHasContents);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &FramePicture::takeFrame);
    // Made with a parent already in a window: the base class's constructor
    // told only itself of the scene change.
    watchWindow(window());
}

void FramePicture::watchWindow(QQuickWindow *window)
{
    if (m_window == window)
        return;
    if (m_window) {
        m_window->removeEventFilter(this);
        disconnect(m_window, nullptr, this, nullptr);
    }
    m_window = window;
    // A window shown, restored or mapped again is exposed: the moment the
    // frame that waited can be seen.
    if (m_window) {
        m_window->installEventFilter(this);
        // Hiding and minimising need not bring an expose event of their own.
        connect(m_window, &QWindow::visibilityChanged, this, &FramePicture::updateShown);
    }
    updateShown();
}

void FramePicture::setFillMode(FillMode mode)
{
    if (m_fillMode == mode)
        return;
    m_fillMode = mode;
    emit fillModeChanged();
    emit contentRectChanged();
    update();
}

QRectF FramePicture::contentRect() const
{
    const QRectF box = boundingRect();
    if (m_picture.isNull() || m_fillMode == Stretch)
        return box;
    const QSizeF fitted = QSizeF(m_picture.size()).scaled(box.size(), Qt::KeepAspectRatio);
    return QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

bool FramePicture::canBeSeen() const
{
    const QQuickWindow *w = window();
    return isVisible() && w && w->isVisible() && w->isExposed() && w->visibility() != QWindow::Minimized;
}

void FramePicture::updateShown()
{
    const bool shown = canBeSeen();
    if (shown == m_shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

void FramePicture::exposureChanged()
{
    updateShown();
    takeWaitingFrame();
}

void FramePicture::takeFrame(const QVideoFrame &frame)
{
    if (!canBeSeen()) {
        // Holding the frame costs a reference, copying it a whole picture.
        m_waiting = frame;
        return;
    }
    m_waiting.reset();
    adopt(frame);
}

void FramePicture::takeWaitingFrame()
{
    if (m_waiting && canBeSeen())
        adopt(*std::exchange(m_waiting, std::nullopt));
}

bool FramePicture::adopt(const QVideoFrame &frame)
{
    const QSize oldSize = m_picture.size();
    if (!frame.isValid()) {
        if (m_picture.isNull())
            return false;
        m_picture = QImage();
    } else {
        const QImage::Format format = QVideoFrameFormat::imageFormatFromPixelFormat(frame.pixelFormat());
        QVideoFrame mapped = frame;
        if (format != QImage::Format_Invalid && mapped.map(QVideoFrame::ReadOnly)) {
            const bool same = samePixels(m_picture, mapped.bits(0), mapped.bytesPerLine(0), mapped.size(), format);
            // A copy: the frame's buffer goes back to its source once unmapped.
            if (!same)
                m_picture =
                    QImage(mapped.bits(0), mapped.width(), mapped.height(), mapped.bytesPerLine(0), format).copy();
            mapped.unmap();
            if (same)
                return false;
        } else {
            QImage converted = frame.toImage();
            if (converted == m_picture)
                return false;
            m_picture = std::move(converted);
        }
    }
    m_pictureNew = true;
    ++m_picturesTaken;
    emit picturesTakenChanged();
    if (m_picture.size() != oldSize)
        emit contentRectChanged();
    update();
    return true;
}

void FramePicture::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        emit contentRectChanged();
        update();
    }
}

void FramePicture::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        watchWindow(value.window);
        // A new window has no texture of ours yet.
        m_pictureNew = true;
    }
    if (change == ItemVisibleHasChanged) {
        updateShown();
        takeWaitingFrame();
    }
}

bool FramePicture::eventFilter(QObject *watched, QEvent *event)
{
    // Queued: the expose event is still on its way to the window.
    if (watched == m_window && event->type() == QEvent::Expose)
        QMetaObject::invokeMethod(this, &FramePicture::exposureChanged, Qt::QueuedConnection);
    return QQuickItem::eventFilter(watched, event);
}

QSGNode *FramePicture::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(oldNode);
    if (m_picture.isNull() || width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        m_pictureNew = true;
    }
    if (m_pictureNew) {
        // The node deletes the texture it held.
        node->setTexture(window()->createTextureFromImage(m_picture));
        m_pictureNew = false;
    }
    node->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
    node->setRect(contentRect());
    node->setSourceRect(QRectF(QPointF(0, 0), QSizeF(m_picture.size())));
    return node;
}
