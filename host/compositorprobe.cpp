/*
 * Asks the X server, through Qt's Xlib display, whether the compositing-manager selection for the
 * default screen has an owner.
 */
#include "host/compositorprobe.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

bool CompositorProbe::compositorRunning()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // Screen 0, for example, gives _NET_WM_CM_S0.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    // Only an atom that exists can name an owned selection.
    const Atom selection = XInternAtom(display, name.constData(), True);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}
