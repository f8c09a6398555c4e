#include "host/foregroundwindow.h"

#include "core/logcategories.h"
#include "host/swayfocusedwindow.h"
#include "host/waylandsession.h"
#include "host/xcbreply.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>

namespace {

// Enough bytes for kMaxTitleUnits UTF-16 units of any UTF-8 text (at most
// three bytes per unit), read in 32-bit units: a window with a huge title
// costs no more than one with a short one.
constexpr quint32 kTitleReadLongs = (ForegroundWindow::kMaxTitleUnits * 3 + 3) / 4;
// A server that is gone is asked again no sooner than this.
constexpr qint64 kReconnectIntervalMs = 2000;
// Nested windows are few; this only guards against a broken tree.
constexpr int kMaxWalkDepth = 32;
constexpr quint32 kWatchMask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;

xcb_atom_t internAtom(xcb_connection_t *conn, const QByteArray &name)
{
    XcbPtr<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, quint16(name.size()), name.constData()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

XcbPtr<xcb_get_property_reply_t> readProperty(xcb_connection_t *conn, xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type, quint32 longs)
{
    xcb_generic_error_t *error = nullptr;
    XcbPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, type, 0, longs), &error));
    std::free(error); // a window that vanished meanwhile simply has no title
    return reply;
}

QString cutTitle(QString title)
{
    if (title.size() > ForegroundWindow::kMaxTitleUnits) {
        title.truncate(ForegroundWindow::kMaxTitleUnits);
        if (title.back().isHighSurrogate())
            title.chop(1); // never half a character
    }
    return title;
}

void warnWhenBlindOnce()
{
    static std::atomic<bool> warned{false};
    if (!ForegroundWindow::seesWindows() && !warned.exchange(true))
        qCWarning(lcGovernor, "Privacy rule: it cannot see windows on this desktop (Wayland gives no program the "
                              "window in front); a protected window in front does not mask the screen");
}

} // namespace

struct ForegroundWindow::Connection
{
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t netActiveWindow = XCB_ATOM_NONE;
    xcb_atom_t netWmName = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    xcb_window_t watched = XCB_NONE; // the front window, watched for title changes
    QSocketNotifier *notifier = nullptr;

    ~Connection()
    {
        if (notifier) {
            // May be inside the notifier's own signal: it goes once that returns.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        xcb_disconnect(conn);
    }

    bool broken() const { return xcb_connection_has_error(conn) != 0; }

    // The EWMH active window; XCB_NONE when a window manager says none is
    // active. Sets *managed to whether a window manager publishes it at all.
    xcb_window_t activeWindow(bool *managed) const
    {
        const auto reply = readProperty(conn, root, netActiveWindow, XCB_ATOM_WINDOW, 1);
        *managed = reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32;
        if (!*managed || xcb_get_property_value_length(reply.get()) < 4)
            return XCB_NONE;
        return *static_cast<const xcb_window_t *>(xcb_get_property_value(reply.get()));
    }

    // Without a window manager: the focus window, or with the focus following
    // the pointer the top-level window under it, walked up to the first
    // window that has a name.
    xcb_window_t focusedNamedWindow(QString *title) const
    {
        XcbPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        if (!focus)
            return XCB_NONE;
        xcb_window_t window = focus->focus;
        if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root) {
            XcbPtr<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
            window = pointer ? pointer->child : XCB_NONE;
        }
        for (int depth = 0; depth < kMaxWalkDepth && window != XCB_NONE && window != root; ++depth) {
            if (const std::optional<QString> name = nameOf(window)) {
                *title = *name;
                return window;
            }
            XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
            window = tree ? tree->parent : XCB_NONE;
        }
        return XCB_NONE;
    }

    // _NET_WM_NAME when set and not empty, else WM_NAME; nullopt when the
    // window has neither. Invalid UTF-8 becomes replacement characters.
    std::optional<QString> nameOf(xcb_window_t window) const
    {
        bool named = false;
        if (const auto net = readProperty(conn, window, netWmName, utf8String, kTitleReadLongs);
            net && net->type == utf8String && net->format == 8) {
            named = true;
            const int length = xcb_get_property_value_length(net.get());
            if (length > 0)
                return cutTitle(
                    QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(net.get())), length));
        }
        if (const auto legacy = readProperty(conn, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kTitleReadLongs);
            legacy && legacy->type != XCB_ATOM_NONE && legacy->format == 8) {
            const char *bytes = static_cast<const char *>(xcb_get_property_value(legacy.get()));
            const int length = xcb_get_property_value_length(legacy.get());
            // STRING is Latin-1; compound text is ASCII in its plain parts.
            return cutTitle(legacy->type == utf8String ? QString::fromUtf8(bytes, length)
                                                       : QString::fromLatin1(bytes, length));
        }
        return named ? std::optional<QString>(QString()) : std::nullopt;
    }

    // Title changes of the front window are reported only while it is watched.
    void watch(xcb_window_t window)
    {
        if (window == watched)
            return;
        if (watched != XCB_NONE) {
            const quint32 none = 0;
            xcb_change_window_attributes(conn, watched, XCB_CW_EVENT_MASK, &none);
        }
        if (window != XCB_NONE)
            xcb_change_window_attributes(conn, window, XCB_CW_EVENT_MASK, &kWatchMask);
        watched = window;
    }

    // Whether an event means the front window or its title may have changed.
    bool relevant(const xcb_generic_event_t *event) const
    {
        switch (event->response_type & ~0x80) {
        case XCB_PROPERTY_NOTIFY: {
            const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (p->window == root)
                return p->atom == netActiveWindow;
            return p->window == watched && (p->atom == netWmName || p->atom == XCB_ATOM_WM_NAME);
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
            return true; // how the focus moves without a window manager
        default:
            return false; // errors of requests on windows that have gone, and the rest
        }
    }
};

ForegroundWindow::ForegroundWindow(const QByteArray &display, QObject *parent) : QObject(parent), m_display(display)
{
    warnWhenBlindOnce();
    if (isWaylandSession() && !qEnvironmentVariableIsEmpty("SWAYSOCK")) {
        m_sway = new SwayFocusedWindow(qEnvironmentVariable("SWAYSOCK"), this);
        connect(m_sway, &SwayFocusedWindow::changed, this, &ForegroundWindow::changed);
        return;
    }
    ensureConnected();
}

bool ForegroundWindow::seesWindows()
{
    return !isWaylandSession() || !qEnvironmentVariableIsEmpty("SWAYSOCK");
}

ForegroundWindow::~ForegroundWindow() = default;

bool ForegroundWindow::ensureConnected()
{
    if (m_x && !m_x->broken())
        return true;
    if (m_x)
        disconnectFromServer();
    if (m_lastAttempt.isValid() && m_lastAttempt.elapsed() < kReconnectIntervalMs)
        return false;
    m_lastAttempt.start();

    int screenNumber = 0;
    xcb_connection_t *conn = xcb_connect(m_display.isEmpty() ? nullptr : m_display.constData(), &screenNumber);
    auto x = std::make_unique<Connection>();
    x->conn = conn;
    if (x->broken())
        return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return false;
    x->root = it.data->root;
    x->netActiveWindow = internAtom(conn, QByteArrayLiteral("_NET_ACTIVE_WINDOW"));
    x->netWmName = internAtom(conn, QByteArrayLiteral("_NET_WM_NAME"));
    x->utf8String = internAtom(conn, QByteArrayLiteral("UTF8_STRING"));
    // The root reports a new active window (and focus moves without a window manager).
    xcb_change_window_attributes(conn, x->root, XCB_CW_EVENT_MASK, &kWatchMask);
    xcb_flush(conn);
    if (x->broken())
        return false;
    // A child: gone with this object at the latest, even when its deferred
    // deletion never runs because the event loop has ended.
    x->notifier = new QSocketNotifier(xcb_get_file_descriptor(conn), QSocketNotifier::Read, this);
    connect(x->notifier, &QSocketNotifier::activated, this, [this] { handleEvents(true); });
    m_x = std::move(x);
    return true;
}

void ForegroundWindow::disconnectFromServer()
{
    m_x.reset();
}

std::optional<QString> ForegroundWindow::title()
{
    if (m_sway)
        return m_sway->title(kMaxTitleUnits);
    if (!ensureConnected())
        return std::nullopt;
    bool managed = false;
    QString title;
    xcb_window_t window = m_x->activeWindow(&managed);
    if (window != XCB_NONE)
        title = m_x->nameOf(window).value_or(QString());
    else if (!managed)
        window = m_x->focusedNamedWindow(&title);
    m_x->watch(window);
    xcb_flush(m_x->conn);
    // Replies were awaited above; events that came with them wait in xcb's queue.
    handleEvents(false);
    if (!m_x || m_x->broken()) { // gone meanwhile: what was read is no answer
        disconnectFromServer();
        return std::nullopt;
    }
    return title;
}

void ForegroundWindow::handleEvents(bool fromSocket)
{
    if (!m_x)
        return;
    bool changedNow = false;
    for (;;) {
        XcbPtr<xcb_generic_event_t> event(fromSocket ? xcb_poll_for_event(m_x->conn)
                                                     : xcb_poll_for_queued_event(m_x->conn));
        if (!event)
            break;
        changedNow = m_x->relevant(event.get()) || changedNow;
    }
    if (m_x->broken()) {
        // The server went away; reconnect on the next question.
        disconnectFromServer();
        return;
    }
    if (!changedNow)
        return;
    if (fromSocket)
        emit changed();
    else // inside title(): let its caller finish first
        QMetaObject::invokeMethod(this, &ForegroundWindow::changed, Qt::QueuedConnection);
}
