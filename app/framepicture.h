#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

#include <optional>

// Shows the frames given to its sink, on every scene graph: Qt Quick's
// VideoOutput draws nothing under the software renderer. A frame whose
// pixels equal the shown one draws nothing (a still desktop costs no
// redraws), and frames that arrive while the window cannot be seen are not
// copied at all; the newest is taken once it shows again.
class FramePicture : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    // Owned: give it to the frame source, as with VideoOutput's.
    Q_PROPERTY(QVideoSink *videoSink READ videoSink CONSTANT FINAL)
    Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged FINAL)
    // Where the picture lies within the item, in item coordinates.
    Q_PROPERTY(QRectF contentRect READ contentRect NOTIFY contentRectChanged FINAL)
    // Frames that changed the picture, since the item was made.
    Q_PROPERTY(int picturesTaken READ picturesTaken NOTIFY picturesTakenChanged FINAL)
    // Whether the picture can be seen now: the item visible, its window shown,
    // exposed and not minimised. A frame source can spare the frames meanwhile.
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged FINAL)

public:
    enum FillMode { Stretch, PreserveAspectFit };
    Q_ENUM(FillMode)

    explicit FramePicture(QQuickItem *parent = nullptr);

    QVideoSink *videoSink() const { return m_sink; }
    FillMode fillMode() const { return m_fillMode; }
    void setFillMode(FillMode mode);
    QRectF contentRect() const;
    int picturesTaken() const { return m_picturesTaken; }
    bool shown() const { return m_shown; }

signals:
    void fillModeChanged();
    void contentRectChanged();
    void picturesTakenChanged();
    void shownChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchWindow(QQuickWindow *window);
    bool canBeSeen() const;
    void updateShown();
    void exposureChanged();
    void takeFrame(const QVideoFrame &frame);
    void takeWaitingFrame();
    bool adopt(const QVideoFrame &frame);

    QVideoSink *m_sink = nullptr;    // child
    QPointer<QQuickWindow> m_window; // whose exposure gates the copies
    FillMode m_fillMode = PreserveAspectFit;
    QImage m_picture; // what is shown; read by the renderer while the GUI thread waits
    // The newest frame not taken while the window could not be seen (an
    // invalid one too: it clears the picture).
    std::optional<QVideoFrame> m_waiting;
    bool m_pictureNew = false; // the texture must be made again
    int m_picturesTaken = 0;
    bool m_shown = false;
};
