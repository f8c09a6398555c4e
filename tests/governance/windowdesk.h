/*
 * Opens an xcb connection to one display, looks up four atoms once, then creates titled, mapped
 * windows and brings them forward. With a window manager that announces itself through
 * _NET_SUPPORTING_WM_CHECK, windows are raised by a _NET_ACTIVE_WINDOW client message to the root;
 * without one, by setting input focus directly. Every request that changes the server is followed
 * by sync(), so a test can read the result at once. activeWindow() reads back the window the
 * window manager published. isValid() should be checked first: after a failed connection the
 * screen stays null and the atom lookups are skipped.
 */
#pragma once

// Titled top-level windows on an X server, brought to the front as a user or
// a pager would: the privacy rule's view of the desktop in tests.

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

// Titled top-level windows, activated the way a user would.
class WindowDesk
{
public:
    explicit WindowDesk(const QByteArray &display)
    {
        int screenNumber = 0;
        m_conn = xcb_connect(display.constData(), &screenNumber);
        // On error the constructor stops here, so m_screen stays null and isValid() reports false.
        if (xcb_connection_has_error(m_conn))
            return;
        // Uses the first screen listed in the server's setup.
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_netActive = atom("_NET_ACTIVE_WINDOW");
        m_netName = atom("_NET_WM_NAME");
        m_utf8 = atom("UTF8_STRING");
        m_wmCheck = atom("_NET_SUPPORTING_WM_CHECK");
    }
    ~WindowDesk() { xcb_disconnect(m_conn); }

    bool isValid() const { return m_screen != nullptr; }

    // A window with _NET_WM_NAME and/or WM_NAME (null: not set).
    xcb_window_t open(const QByteArray &netName, const QByteArray &legacyName = {}, xcb_window_t parent = XCB_NONE)
    {
        const xcb_window_t window = xcb_generate_id(m_conn);
        const bool child = parent != XCB_NONE;
        // Top-level windows go at 100,100 on the root and children at 10,10 inside their parent;
        // both are 200 by 150 with no border.
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, window, child ? parent : m_screen->root, child ? 10 : 100,
                          child ? 10 : 100, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, 0,
                          nullptr);
        if (!netName.isNull())
            setName(window, netName);
        if (!legacyName.isNull())
            xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                quint32(legacyName.size()), legacyName.constData());
        xcb_map_window(m_conn, window);
        sync();
        return window;
    }

    void setName(xcb_window_t window, const QByteArray &name)
    {
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, window, m_netName, m_utf8, 8, quint32(name.size()),
                            name.constData());
        sync();
    }

    // With a window manager: the request a pager sends; without one: the focus.
    void activate(xcb_window_t window)
    {
        if (!windowManagerRunning()) {
            // With PointerRoot as the revert mode, focus falls back to whatever is under the
            // pointer if this window goes away.
            xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
            sync();
            return;
        }
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_netActive;
        event.data.data32[0] = 2; // from a pager: never refused as focus stealing
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with the substructure masks so that the window manager, which listens
        // there, receives the request.
        xcb_send_event(m_conn, 0, m_screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
        sync();
    }

    void focusNothing()
    {
        xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        sync();
    }

    xcb_window_t activeWindow() const
    {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(
                m_conn, xcb_get_property(m_conn, 0, m_screen->root, m_netActive, XCB_ATOM_WINDOW, 0, 1), nullptr),
            &std::free);
        // Fewer than four bytes means the property is absent or empty, for example before any
        // window manager set it; no window is reported then.
        if (!reply || xcb_get_property_value_length(reply.get()) < 4)
            return XCB_NONE;
        return *static_cast<xcb_window_t *>(xcb_get_property_value(reply.get()));
    }

    bool windowManagerRunning() const
    {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(
                m_conn, xcb_get_property(m_conn, 0, m_screen->root, m_wmCheck, XCB_ATOM_WINDOW, 0, 1), nullptr),
            &std::free);
        // Exactly one window id, four bytes, means a window manager has announced itself.
        return reply && xcb_get_property_value_length(reply.get()) == 4;
    }

    // GetInputFocus needs a reply, so waiting for it makes the server handle every earlier request
    // on this connection first.
    void sync() { std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

private:
    xcb_atom_t atom(const char *name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, quint16(qstrlen(name)), name), nullptr),
            &std::free);
        // A failed lookup yields XCB_ATOM_NONE instead of an atom.
        return reply ? reply->atom : XCB_ATOM_NONE;
    }

    xcb_connection_t *m_conn = nullptr;
    xcb_screen_t *m_screen = nullptr;
    xcb_atom_t m_netActive = XCB_ATOM_NONE;
    xcb_atom_t m_netName = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    xcb_atom_t m_wmCheck = XCB_ATOM_NONE;
};
