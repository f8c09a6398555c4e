#include "host/xlibconnectionloss.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<XlibConnectionLost> g_lost{nullptr};
std::atomic<Display *> g_qtDisplay{nullptr};

QString connectionErrorText(int code)
{
    switch (code) {
    case XCB_CONN_ERROR:
        return QStringLiteral("I/O error");
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        return QStringLiteral("an extension is not supported");
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return QStringLiteral("out of memory");
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        return QStringLiteral("request too long");
    case XCB_CONN_CLOSED_PARSE_ERR:
        return QStringLiteral("bad display name");
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return QStringLiteral("no such screen");
    default:
        return QStringLiteral("connection error %1").arg(code);
    }
}

int onIoError(Display *display)
{
    xcb_connection_t *connection = XGetXCBConnection(display);
    const QString why = connectionErrorText(connection ? xcb_connection_has_error(connection) : XCB_CONN_ERROR);
    const bool mayReturn = display == g_qtDisplay.load();
    if (XlibConnectionLost lost = g_lost.load())
        lost(why, mayReturn);
    if (!mayReturn)
        std::exit(1); // what Xlib would do next; `lost` was told not to return
    return 0;
}

void onExit(Display *, void *)
{
    // The I/O error handler has dealt with the loss: Xlib goes on, and every
    // later call on this connection fails without waiting for the server.
}
} // namespace

bool installXlibConnectionLossHandler(XlibConnectionLost lost)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    g_lost.store(lost);
    g_qtDisplay.store(display);
    XSetIOErrorHandler(onIoError);
    XSetIOErrorExitHandler(display, onExit, nullptr);
    return true;
}
