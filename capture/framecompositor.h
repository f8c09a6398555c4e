#pragma once

#include "host/monitorgrabber.h"

#include <QImage>
#include <QRect>
#include <QtGlobal>

#include <vector>

// The layers one composition draws, taken as shared copies under the capture's layer mutex.
struct CompositorLayers
{
    QImage camera;  // picture-in-picture; null: none
    QImage browser; // full-frame web page, any format
    QImage scene;   // full-frame scene image
    QImage card;    // now-playing card with alpha
};

struct PointerState
{
    bool visible = false;
    QPoint positionPx; // the shape's top-left corner on the monitor
    PointerShape shape;
};

// Draws everything that is not the desktop into a captured frame, in place.
// One instance per run of the capture loop (it keeps the fade, click-ring and
// scaling state of that run); used by the capture thread only.
class FrameCompositor
{
public:
    // A frame of 32-bit pixels, bytes B, G, R, X in memory.
    struct Target
    {
        uchar *bits = nullptr;
        int bytesPerLine = 0;
        int width = 0;
        int height = 0;
    };
    struct Inputs
    {
        bool privacyMask = false;
        bool showCursor = true;
        int overlayLayout = 0;
        int previousLayout = -1;    // >= 0 while a layout move runs
        qint64 layoutChangedMs = 0; // wall clock, start of the move
        qint64 wallClockMs = 0;     // now, wall clock (fades and moves)
        qint64 monotonicMs = 0;     // now, same clock as updateClicks (rings)
    };

    static constexpr quint32 kPrivacyFill = 0xFF0B0712;
    static constexpr quint32 kFullFrameBars = 0xFF07050B;
    static constexpr quint32 kCornerBorder = 0xFF7B3FE4;
    static constexpr quint32 kLeftClickRing = 0xFFB388FF;
    static constexpr quint32 kRightClickRing = 0xFFFFC266;
    static constexpr int kMoveMs = 350;
    static constexpr int kFadeMs = 300;
    static constexpr int kRingLifeMs = 420;
    static constexpr int kRingHoldMs = 147;

    // Composes one frame. Returns true when no layout move is running any more
    // (the caller then ends the move it passed in as previousLayout).
    bool compose(const Target &frame, const CompositorLayers &layers, const Inputs &in, const PointerState &pointer);
    // Polls the click state once per pass of the capture loop; true when a
    // frame must be presented to show or erase a ring.
    bool updateClicks(bool highlightClicks, bool leftDown, bool rightDown, qint64 monotonicMs);
    // A layout move or a camera fade needs frames even on a still desktop.
    bool animating(int previousLayout, bool privacyMask) const;

    // Building blocks, exposed for tests and benchmarks.
    struct RingShape
    {
        int radiusPx = 0;
        int alpha = 0; // 0: no ring
    };
    static double easeInOutCubic(double x);
    static QRect layoutRect(int frameW, int frameH, int pictureW, int pictureH, int layout);
    static QRect moveRect(const QRect &from, const QRect &to, double eased);
    static RingShape clickRingShape(qint64 ageMs, bool held);
    static void fill(const Target &frame, quint32 pixel);
    static void drawClickRing(const Target &frame, QPoint centre, int radiusPx, int thicknessPx, quint32 colour,
                              int alpha);
    static void drawPointer(const Target &frame, const PointerShape &shape, QPoint positionPx);
    // Source-over of a premultiplied ARGB32 image at (x, y); parts outside the frame are left out.
    static void blendPremultiplied(const Target &frame, const QImage &premultiplied, int x, int y);
    // Opacity blend of the frame over the copy taken before drawing: k in 0..256.
    static void blendOver(const Target &frame, const uchar *before, int k);

private:
    struct Span
    {
        int begin = 0; // first pixel of the row that is not fully transparent
        int end = 0;   // one past the last
    };
    // A converted, scaled layer, remade only when the image or the size changes.
    struct ScaledCache
    {
        qint64 key = 0;
        QSize size;
        QImage image;
        std::vector<Span> spans; // premultiplied images only: one per row
        const QImage &get(const QImage &source, QSize size, QImage::Format format);
    };

    static void blendRows(const Target &frame, const QImage &image, int x, int y, const std::vector<Span> *spans);

    void placeCamera(const Target &frame, const QImage &picture, double opacity, double moveT, const Inputs &in);
    void drawScaledInto(const Target &frame, const QImage &picture, const QRect &rect);
    void drawFullFrameLayout(const Target &frame, const QImage &picture);
    void drawCornerWithBorder(const Target &frame, const QImage &picture);
    void blendFullFrameOverlay(const Target &frame, const QImage &image, ScaledCache &cache);
    void drawNowPlayingCard(const Target &frame, const QImage &card);

    bool m_cameraWasVisible = false;
    qint64 m_fadeInStartMs = 0;
    qint64 m_fadeOutStartMs = 0;
    QImage m_lastCameraImage;
    bool m_cameraFading = false;

    int m_clickKind = 0; // 0 none, 1 left, 2 right
    bool m_buttonDown = false;
    bool m_clickHeld = false;
    qint64 m_heldMs = 0;
    bool m_ringActive = false;
    qint64 m_clickTimerStartMs = 0;

    ScaledCache m_cameraCache;
    ScaledCache m_sceneCache;
    ScaledCache m_browserCache;
    ScaledCache m_cardCache;
    std::vector<uchar> m_beforeFade;
};
