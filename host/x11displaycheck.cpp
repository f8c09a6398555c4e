/*
 * Opens an xcb connection to the display and closes it again at once, turning xcb's connection
 * error code into a sentence for the log.
 */
#include "host/x11displaycheck.h"

#include <xcb/xcb.h>

QString x11DisplayOpenError(const QByteArray &display)
{
    // A connection that fails is still an object to free (xcb's rule).
    xcb_connection_t *connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
    case 0:
        return {};
    case XCB_CONN_CLOSED_PARSE_ERR:
        return QStringLiteral("the display name is not valid");
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return QStringLiteral("the display has no such screen");
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        // These three codes keep their number in the text.
        return QStringLiteral("the X connection failed (error %1)").arg(error);
    default:
        // Covers XCB_CONN_ERROR (the socket or the server failed) and any code not listed above.
        return QStringLiteral("no X server answers there, or it refused the connection");
    }
}
