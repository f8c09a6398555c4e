#include "app/screenareas.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <array>
#include <limits>

ScreenAreas::ScreenAreas(QObject *parent) : QObject(parent)
{
    const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen *screen) {
        watch(screen);
        emit areasChanged();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &ScreenAreas::areasChanged);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &ScreenAreas::areasChanged);
    for (QScreen *screen : QGuiApplication::screens())
        watch(screen);
}

void ScreenAreas::watch(QScreen *screen)
{
    // The free area follows the desktop's panels (on X11 the window
    // manager's _NET_WORKAREA), which may change after the size.
    connect(screen, &QScreen::geometryChanged, this, &ScreenAreas::areasChanged);
    connect(screen, &QScreen::availableGeometryChanged, this, &ScreenAreas::areasChanged);
}

QRectF ScreenAreas::availableAreaAt(QPointF point) const
{
    QScreen *screen = QGuiApplication::screenAt(point.toPoint());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? QRectF(screen->availableGeometry()) : QRectF();
}

QRectF ScreenAreas::fitInside(QRectF window, QRectF area, QSizeF minimum) const
{
    if (area.isEmpty())
        return window;
    const qreal width = window.width() > area.width() ? std::max(minimum.width(), area.width()) : window.width();
    const qreal height = window.height() > area.height() ? std::max(minimum.height(), area.height()) : window.height();
    // std::max last: where even the minimum is too large, the left and top
    // edges stay in the area.
    const qreal x = std::max(area.left(), std::min(window.x(), area.right() - width));
    const qreal y = std::max(area.top(), std::min(window.y(), area.bottom() - height));
    return {x, y, width, height};
}

QPointF ScreenAreas::leastCoveringPlace(QSizeF size, QRectF area, QRectF avoid) const
{
    const qreal lastX = std::max(area.left(), area.right() - size.width());
    const qreal lastY = std::max(area.top(), area.bottom() - size.height());
    // The covered part of one side is least at an end of the range or where
    // the window just clears the other one; the middle breaks ties.
    const std::array xs{lastX, area.left(), avoid.right(), avoid.left() - size.width(),
                        area.center().x() - size.width() / 2};
    const std::array ys{area.top(), lastY, avoid.bottom(), avoid.top() - size.height(),
                        area.center().y() - size.height() / 2};
    QPointF best = area.topLeft();
    qreal bestCovered = std::numeric_limits<qreal>::max();
    qreal bestDistance = std::numeric_limits<qreal>::max();
    for (const qreal xWanted : xs) {
        for (const qreal yWanted : ys) {
            const QPointF at(std::clamp(xWanted, area.left(), lastX), std::clamp(yWanted, area.top(), lastY));
            const QRectF covered = QRectF(at, size).intersected(avoid);
            const qreal coveredArea = covered.isValid() ? covered.width() * covered.height() : 0;
            const QPointF fromMiddle = QRectF(at, size).center() - area.center();
            const qreal distance = fromMiddle.manhattanLength();
            if (coveredArea < bestCovered || (coveredArea == bestCovered && distance < bestDistance)) {
                best = at;
                bestCovered = coveredArea;
                bestDistance = distance;
            }
        }
    }
    return best;
}
