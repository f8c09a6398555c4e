#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;
class QScreen;

// What QML's Screen leaves out: the part of each screen that windows may
// take, without the desktop's panels and docks, and where a window goes in
// it. A window that opens larger than that covers the whole screen, and its
// own menu runs off it; a screen that shrinks leaves a window's far side
// out of reach. All rectangles are in logical pixels of the desktop.
class ScreenAreas : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ScreenAreas(QObject *parent = nullptr);
    static ScreenAreas *create(QQmlEngine *, QJSEngine *) { return new ScreenAreas; }

    // The free area of the screen that holds the point; the primary
    // screen's when no screen holds it, and an empty rectangle without any
    // screen.
    Q_INVOKABLE QRectF availableAreaAt(QPointF point) const;

    // The window moved inside the area as far as needed, and made as small
    // as the area where it is larger, but never below `minimum`. A window
    // that cannot fit even so keeps its top left corner in the area, where
    // its title bar and menus are.
    Q_INVOKABLE QRectF fitInside(QRectF window, QRectF area, QSizeF minimum) const;

    // Where in the area a window of this size covers least of `avoid` (an
    // other window); of equally good places the one nearest the area's
    // middle, then the top right corner: over a main window in the middle
    // of the screen, that leaves its menus, its toolbar and its status line
    // in sight. The top left of the area where the size is larger.
    Q_INVOKABLE QPointF leastCoveringPlace(QSizeF size, QRectF area, QRectF avoid) const;

signals:
    // A screen came or went, or changed its size or its free area.
    void areasChanged();

private:
    void watch(QScreen *screen);
};
