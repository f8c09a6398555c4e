#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// What QML's Screen leaves out: the part of each screen that windows may
// take, without the desktop's panels and docks. A window that opens larger
// than that covers the whole screen, and its own menu runs off it.
class ScreenAreas : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    static ScreenAreas *create(QQmlEngine *, QJSEngine *) { return new ScreenAreas; }

    // The free area of the screen that holds the point, in logical pixels
    // of the desktop; the primary screen's when no screen holds it, and an
    // empty rectangle without any screen.
    Q_INVOKABLE QRectF availableAreaAt(QPointF point) const;
};
