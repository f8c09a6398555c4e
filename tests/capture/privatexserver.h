#pragma once

// A private virtual X server for capture tests, so that each test owns its
// screen content, its monitors and its server's life, and parallel tests never
// disturb each other. Also a small xcb client that paints known content.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

class PrivateXServer
{
public:
    ~PrivateXServer() { stop(); }

    // Starts Xvfb with one screen of the given size. With display < 0 the
    // server chooses a free display number itself (-displayfd), except in a
    // network namespace of its own (scripts/with-own-network.sh): a server
    // there finds free numbers by their abstract sockets, which it sees only
    // in its own namespace, and would take a number another namespace's
    // server has, sharing its compiled keymap and socket files. There the
    // number is taken by the lock files in /tmp, which every namespace
    // shares, from the range the namespaced test services take theirs from.
    bool start(QSize sizePx, int display = -1)
    {
        if (display < 0 && qEnvironmentVariableIsSet("TAVREL_TEST_OWN_NETWORK"))
            return startInRange(sizePx, 100 + int(::getpid() % 300), 100);
        m_size = sizePx;
        m_process = std::make_unique<QProcess>();
        QStringList args;
        if (display >= 0)
            args << QStringLiteral(":%1").arg(display);
        // -noreset: RandR monitors set by a client survive that client.
        args << QStringLiteral("-displayfd") << QStringLiteral("1") << QStringLiteral("-screen") << QStringLiteral("0")
             << QStringLiteral("%1x%2x24").arg(sizePx.width()).arg(sizePx.height()) << QStringLiteral("-nolisten")
             << QStringLiteral("tcp") << QStringLiteral("-noreset") << QStringLiteral("+extension")
             << QStringLiteral("RANDR") << QStringLiteral("+extension") << QStringLiteral("DAMAGE")
             << QStringLiteral("+extension") << QStringLiteral("MIT-SHM") << extraArguments;
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        // The server ends with the test, even when the test crashes.
        m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process->start(QStringLiteral("Xvfb"), args);
        if (!m_process->waitForStarted(5000))
            return false;
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!out.contains('\n') && !deadline.hasExpired()) {
            if (m_process->state() != QProcess::Running)
                return false;
            m_process->waitForReadyRead(100);
            out += m_process->readAllStandardOutput();
        }
        bool ok = false;
        m_number = out.trimmed().toInt(&ok);
        return ok;
    }

    // Ends the server the way a crash or a logout would: the connection drops.
    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    // Starts on a free display far above the numbers that servers choosing
    // for themselves take (they pick the lowest free one), so that no other
    // test's server can take this number while this one is down.
    bool startOnHighNumber(QSize sizePx) { return startInRange(sizePx, 500 + int(::getpid() % 400), 40); }

    bool restart() { return start(m_size, m_number); }

    int number() const { return m_number; }
    // Given to Xvfb after the usual ones ("-extension MIT-SHM" takes one away).
    QStringList extraArguments;
    QByteArray displayName() const { return ":" + QByteArray::number(m_number); }
    QSize size() const { return m_size; }

    // Adds a mode of this size to the screen's output (Xvfb takes any
    // timing; only the size matters), for setMode(). No mode may be larger
    // than the size the server started with.
    bool addMode(QSize sizePx) const
    {
        const QString name = modeName(sizePx);
        const int w = sizePx.width(), h = sizePx.height();
        return xrandr({QStringLiteral("--newmode"), name, QStringLiteral("60"), QString::number(w),
                       QString::number(w + 8), QString::number(w + 16), QString::number(w + 24), QString::number(h),
                       QString::number(h + 2), QString::number(h + 4), QString::number(h + 6)}) &&
               xrandr({QStringLiteral("--addmode"), QStringLiteral("screen"), name});
    }

    // Switches the screen's output to a mode added before (or the size the
    // server started with), as a monitor's resolution change does: the
    // screen takes the mode's size.
    bool setMode(QSize sizePx) const
    {
        return xrandr(
            {QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"), modeName(sizePx)});
    }

    // Splits the screen into monitors (name, rectangle) with xrandr.
    bool setMonitors(const QList<QPair<QString, QRect>> &monitors) const
    {
        bool first = true;
        for (const auto &[name, rect] : monitors) {
            // The first monitor takes the screen's output, so the server's
            // automatic whole-screen monitor goes away.
            const QString geometry =
                QStringLiteral("%1/100x%2/100+%3+%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
            const QStringList args{QStringLiteral("-d"),
                                   QString::fromLatin1(displayName()),
                                   QStringLiteral("--setmonitor"),
                                   name,
                                   geometry,
                                   first ? QStringLiteral("screen") : QStringLiteral("none")};
            QProcess xrandr;
            xrandr.setStandardOutputFile(QProcess::nullDevice());
            xrandr.start(QStringLiteral("xrandr"), args);
            if (!xrandr.waitForFinished(10000) || xrandr.exitStatus() != QProcess::NormalExit || xrandr.exitCode() != 0)
                return false;
            first = false;
        }
        return true;
    }

private:
    static QString modeName(QSize sizePx) { return QStringLiteral("%1x%2").arg(sizePx.width()).arg(sizePx.height()); }

    bool xrandr(const QStringList &arguments) const
    {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral("xrandr"),
                      QStringList{QStringLiteral("-d"), QString::fromLatin1(displayName())} + arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // The first of `count` numbers from `first` that no server holds: a
    // server on a taken number exits at once, seeing its lock file.
    bool startInRange(QSize sizePx, int first, int count)
    {
        for (int n = first; n < first + count; ++n) {
            if (start(sizePx, n))
                return true;
        }
        return false;
    }

    std::unique_ptr<QProcess> m_process;
    QSize m_size;
    int m_number = -1;
};

// Paints solid rectangles as override-redirect windows, moves, stacks and
// unmaps them as a window manager would, and moves the pointer.
class XPainter
{
public:
    explicit XPainter(const QByteArray &display)
    {
        int screenNumber = 0;
        m_conn = xcb_connect(display.constData(), &screenNumber);
        if (xcb_connection_has_error(m_conn))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&it);
        m_screen = it.data;
    }
    ~XPainter() { xcb_disconnect(m_conn); }

    bool isValid() const { return m_screen != nullptr; }

    // A window filled with 0xRRGGBB; returns its id.
    xcb_window_t addRect(const QRect &rect, quint32 rgb)
    {
        const xcb_window_t window = xcb_generate_id(m_conn);
        const quint32 values[] = {rgb, 1};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, window, m_screen->root, qint16(rect.x()), qint16(rect.y()),
                          quint16(rect.width()), quint16(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_conn, window);
        sync();
        return window;
    }

    // A window with an alpha channel (a 32-bit visual, as translucent and
    // client-decorated windows have) filled with 0xAARRGGBB; a non-empty
    // opaquePart (in the window's own coordinates) is declared as its
    // _NET_WM_OPAQUE_REGION. 0 when the server offers no 32-bit visual.
    xcb_window_t addTranslucentRect(const QRect &rect, quint32 argb, const QRect &opaquePart)
    {
        xcb_visualid_t visual = 0;
        for (auto depths = xcb_screen_allowed_depths_iterator(m_screen); depths.rem && !visual;
             xcb_depth_next(&depths)) {
            if (depths.data->depth != 32)
                continue;
            for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    visual = v.data->visual_id;
                    break;
                }
            }
        }
        if (!visual)
            return 0;
        const xcb_colormap_t colormap = xcb_generate_id(m_conn);
        xcb_create_colormap(m_conn, XCB_COLORMAP_ALLOC_NONE, colormap, m_screen->root, visual);
        const xcb_window_t window = xcb_generate_id(m_conn);
        // A window of another depth than its parent needs its own border pixel and colormap.
        const quint32 values[] = {argb, 0, 1, colormap};
        xcb_create_window(m_conn, 32, window, m_screen->root, qint16(rect.x()), qint16(rect.y()), quint16(rect.width()),
                          quint16(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
        if (!opaquePart.isEmpty()) {
            static const char kName[] = "_NET_WM_OPAQUE_REGION";
            xcb_intern_atom_reply_t *atom =
                xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, sizeof kName - 1, kName), nullptr);
            const quint32 region[] = {quint32(opaquePart.x()), quint32(opaquePart.y()), quint32(opaquePart.width()),
                                      quint32(opaquePart.height())};
            if (atom)
                xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 4,
                                    region);
            std::free(atom);
        }
        xcb_map_window(m_conn, window);
        sync();
        return window;
    }

    // A window a window manager takes and frames, at `rect` as the program
    // asks (the user-set position of its size hints). It has no background:
    // until its program draws, the server leaves whatever the screen held
    // there, as with a window that renders its first picture late.
    xcb_window_t addUndrawnWindow(const QRect &rect, bool mapped = true)
    {
        const xcb_window_t window = xcb_generate_id(m_conn);
        const quint32 values[] = {XCB_BACK_PIXMAP_NONE};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, window, m_screen->root, qint16(rect.x()), qint16(rect.y()),
                          quint16(rect.width()), quint16(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXMAP, values);
        // WM_NORMAL_HINTS: USPosition | USSize, then x, y, width, height.
        quint32 hints[18] = {1 | 2, quint32(rect.x()), quint32(rect.y()), quint32(rect.width()),
                             quint32(rect.height())};
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            18, hints);
        if (mapped)
            xcb_map_window(m_conn, window);
        sync();
        return window;
    }

    // A frame filled with 0xRRGGBB made around `client` at `clientPx` and
    // mapped with it in one go, as a window manager frames a program's
    // window; returns the frame's id.
    xcb_window_t addFrame(const QRect &rect, quint32 rgb, xcb_window_t client, QPoint clientPx)
    {
        const xcb_window_t frame = xcb_generate_id(m_conn);
        const quint32 values[] = {rgb, 1};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, frame, m_screen->root, qint16(rect.x()), qint16(rect.y()),
                          quint16(rect.width()), quint16(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_reparent_window(m_conn, client, frame, qint16(clientPx.x()), qint16(clientPx.y()));
        xcb_map_window(m_conn, client);
        xcb_map_window(m_conn, frame);
        sync();
        return frame;
    }

    // Draws the whole window in 0xRRGGBB, as its program would.
    void fill(xcb_window_t window, quint32 rgb)
    {
        const xcb_gcontext_t gc = xcb_generate_id(m_conn);
        xcb_create_gc(m_conn, gc, window, XCB_GC_FOREGROUND, &rgb);
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, window), nullptr);
        const xcb_rectangle_t all{0, 0, quint16(geometry ? geometry->width : 0),
                                  quint16(geometry ? geometry->height : 0)};
        std::free(geometry);
        xcb_poly_fill_rectangle(m_conn, window, gc, 1, &all);
        xcb_free_gc(m_conn, gc);
        sync();
    }

    void remove(xcb_window_t window)
    {
        xcb_destroy_window(m_conn, window);
        sync();
    }

    // What a window manager does to a window it minimises.
    void unmap(xcb_window_t window)
    {
        xcb_unmap_window(m_conn, window);
        sync();
    }

    void moveTo(xcb_window_t window, QPoint rootPx)
    {
        const quint32 values[] = {quint32(rootPx.x()), quint32(rootPx.y())};
        xcb_configure_window(m_conn, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        sync();
    }

    // To the top of its siblings, as a click on it would.
    void raise(xcb_window_t window)
    {
        const quint32 mode = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
        sync();
    }

    void map(xcb_window_t window)
    {
        xcb_map_window(m_conn, window);
        sync();
    }

    // Into another window, as a window manager puts a client into its frame.
    void reparent(xcb_window_t window, xcb_window_t parent, QPoint px)
    {
        xcb_reparent_window(m_conn, window, parent, qint16(px.x()), qint16(px.y()));
        sync();
    }

    void recolour(xcb_window_t window, quint32 rgb)
    {
        xcb_change_window_attributes(m_conn, window, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(m_conn, 0, window, 0, 0, 0, 0);
        sync();
    }

    void movePointer(QPoint rootPx)
    {
        xcb_warp_pointer(m_conn, XCB_NONE, m_screen->root, 0, 0, 0, 0, qint16(rootPx.x()), qint16(rootPx.y()));
        sync();
    }

    // Mapped, with every ancestor mapped: drawing there reaches the screen.
    bool viewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), nullptr);
        const bool result = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return result;
    }

    // The window's parent: the root, or a window manager's frame around it.
    xcb_window_t parentOf(xcb_window_t window)
    {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, window), nullptr);
        const xcb_window_t parent = tree ? tree->parent : 0;
        std::free(tree);
        return parent;
    }
    xcb_window_t root() const { return m_screen->root; }

    // Where a window's inside is on the root window.
    QRect rootGeometry(xcb_window_t window)
    {
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, window), nullptr);
        xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
            m_conn, xcb_translate_coordinates(m_conn, window, m_screen->root, 0, 0), nullptr);
        const QRect rect =
            geometry && origin ? QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height) : QRect();
        std::free(geometry);
        std::free(origin);
        return rect;
    }

    // A property change on the root window, which a window manager hears.
    void touchRoot()
    {
        static const char kName[] = "_TAVREL_TEST_TOUCH";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, sizeof kName - 1, kName), nullptr);
        if (atom) {
            const quint32 value = ++m_touches;
            xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, m_screen->root, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                                &value);
        }
        std::free(atom);
        sync();
    }

    // Whether the root window carries the property (a window manager
    // announces itself with _NET_SUPPORTING_WM_CHECK once it is in charge).
    bool rootHasProperty(const QByteArray &name)
    {
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, quint16(name.size()), name.constData()), nullptr);
        xcb_get_property_reply_t *property =
            atom ? xcb_get_property_reply(
                       m_conn, xcb_get_property(m_conn, 0, m_screen->root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                       nullptr)
                 : nullptr;
        const bool set = property && property->type != XCB_NONE;
        std::free(atom);
        std::free(property);
        return set;
    }

    // Whether some client owns the selection (a window or composite manager's).
    bool selectionOwned(const QByteArray &name)
    {
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, quint16(name.size()), name.constData()), nullptr);
        xcb_get_selection_owner_reply_t *owner =
            atom ? xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, atom->atom), nullptr)
                 : nullptr;
        const bool owned = owner && owner->owner != XCB_NONE;
        std::free(atom);
        std::free(owner);
        return owned;
    }

    // A round trip: everything sent before has been carried out.
    void sync() { std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

private:
    xcb_connection_t *m_conn = nullptr;
    xcb_screen_t *m_screen = nullptr;
    quint32 m_touches = 0;
};
