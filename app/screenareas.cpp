#include "app/screenareas.h"

#include <QGuiApplication>
#include <QScreen>

QRectF ScreenAreas::availableAreaAt(QPointF point) const
{
    QScreen *screen = QGuiApplication::screenAt(point.toPoint());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? QRectF(screen->availableGeometry()) : QRectF();
}
