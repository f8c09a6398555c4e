// Parts of our windows that another window came over and the screen does
// not show yet, from the DAMAGE extension's reports of the screen's drawing
// and of the drawing of windows just mapped under a compositing manager.
#include "host/x11undrawncover.h"

#include "host/xcbreply.h"

#include <QByteArray>

namespace {

// Reports of the screen's drawing kept between a stacking change and the
// next work of the visible area (a burst of small drawing): dropping the
// older ones only makes a part wait for the next drawing.
constexpr int kMaxReports = 32;

} // namespace

X11UndrawnCover::X11UndrawnCover(xcb_connection_t *conn, xcb_window_t root, const QRect &screen, int screenNumber,
                                 quint8 damageEventBase, quint8 xfixesEventBase)
    : m_conn(conn), m_root(root), m_screen(screen), m_damageEventBase(damageEventBase),
      m_xfixesEventBase(xfixesEventBase)
{
    // A compositing manager announces itself by owning this selection; its
    // coming and going is reported as a selection event.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
    XcbPtr<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, quint16(name.size()), name.constData()), nullptr));
    if (!atom)
        return;
    m_compositorAtom = atom->atom;
    xcb_xfixes_select_selection_input(m_conn, m_root, m_compositorAtom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, m_compositorAtom), nullptr));
    m_compositing = owner && owner->owner != XCB_NONE;
}

X11UndrawnCover::~X11UndrawnCover()
{
    if (xcb_connection_has_error(m_conn))
        return;
    unwatchAll();
    if (m_compositorAtom != XCB_NONE)
        xcb_xfixes_select_selection_input(m_conn, m_root, m_compositorAtom, 0);
    xcb_flush(m_conn);
}

void X11UndrawnCover::stackingChanged()
{
    m_reportsSinceChange.clear();
    m_collecting = true;
}

// What of a waiting part a report of the screen's drawing shows as the
// stacking has it now. drawnBefore: a just mapped window's drawing counts
// only where the compositor painted it after it drew (the report came
// before the part was known).
QRegion X11UndrawnCover::drawnBy(const Waiting &waiting, const QRegion &report, bool drawnBefore) const
{
    if (!m_compositing)
        return report; // only the window in front (or one above it) draws there
    // Just mapped: the compositor shows what it has drawn once it paints there.
    if (const auto w = waiting.topLevel ? m_watches.constFind(waiting.window) : m_watches.cend(); w != m_watches.cend())
        return report & (drawnBefore ? w->shown : w->drawn).translated(w->origin);
    // Its picture was there before: the compositor shows it where it paints
    // it. A painting that leaves out part of the window may be one it began
    // before it learnt where the window is now.
    const QRect whole = waiting.windowRect & m_screen;
    if (waiting.window != XCB_NONE && !whole.isEmpty() && !(QRegion(whole) - report).isEmpty())
        return {};
    return report;
}

bool X11UndrawnCover::screenDrawn(const QRect &area, bool more)
{
    // Nothing waits, no window is watched and no stacking change is being
    // followed: the screen's drawing tells nothing. That is the usual case,
    // and a busy screen sends many rectangles a frame.
    if (m_waiting.isEmpty() && m_watches.isEmpty() && !m_collecting) {
        m_report = QRegion();
        return false;
    }
    m_report += area;
    if (more)
        return false;
    const QRegion report = std::exchange(m_report, QRegion());
    if (m_collecting) {
        if (m_reportsSinceChange.size() >= kMaxReports)
            m_reportsSinceChange.removeFirst();
        m_reportsSinceChange.append(report);
    }
    // The compositor painted what these windows drew there before.
    for (Watch &w : m_watches) {
        if (!w.drawn.isEmpty())
            w.shown += w.drawn & report.translated(-w.origin);
    }
    bool drawn = false;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const QRegion shown = drawnBy(*it, report, false) & it->area;
        if (!shown.isEmpty()) {
            it->area -= shown;
            drawn = true;
        }
        if (it->area.isEmpty())
            it = m_waiting.erase(it);
        else
            ++it;
    }
    return drawn;
}

bool X11UndrawnCover::handleEvent(const xcb_generic_event_t *event)
{
    const int type = event->response_type & 0x7f;
    if (type == m_damageEventBase + XCB_DAMAGE_NOTIFY) {
        const auto *notify = reinterpret_cast<const xcb_damage_notify_event_t *>(event);
        const auto w = m_watches.find(notify->drawable);
        if (w == m_watches.end() || w->damage != notify->damage)
            return false;
        w->origin = QPoint(notify->geometry.x, notify->geometry.y);
        // Creating the damage reports the whole window once: that is no drawing.
        if (!xcbSequenceBefore(w->createdSequence, event->full_sequence))
            return true;
        w->drawn += QRect(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
        return true;
    }
    if (type == m_xfixesEventBase + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto *notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t *>(event);
        if (notify->selection != m_compositorAtom)
            return false;
        compositorChanged(notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                          notify->owner != XCB_NONE);
        return true;
    }
    switch (type) {
    case XCB_MAP_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_map_notify_event_t *>(event);
        if (m_compositing && e->event == m_root)
            watch(e->window);
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_unmap_notify_event_t *>(event);
        if (e->event == m_root)
            unwatch(e->window, false);
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_destroy_notify_event_t *>(event);
        if (e->event == m_root)
            unwatch(e->window, true);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        if (e->event != m_root)
            break;
        const QRect outer(e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width);
        if (const auto w = m_watches.find(e->window); w != m_watches.end())
            w->origin = outer.topLeft() + QPoint(e->border_width, e->border_width);
        for (Waiting &waiting : m_waiting) {
            if (waiting.topLevel && waiting.window == e->window)
                waiting.windowRect = outer;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

void X11UndrawnCover::add(const std::optional<QList<X11VisibleArea::Covered>> &parts)
{
    if (!parts)
        return;
    for (const X11VisibleArea::Covered &part : *parts) {
        Waiting waiting;
        waiting.area = part.area;
        waiting.window = part.window;
        waiting.topLevel = part.topLevel;
        waiting.windowRect = part.windowRect;
        for (const QRegion &report : std::as_const(m_reportsSinceChange))
            waiting.area -= drawnBy(waiting, report, true);
        if (waiting.area.isEmpty())
            continue;
        waiting.since.start();
        m_waiting.append(std::move(waiting));
    }
    // The visible area has worked: what a later change covers, it reports.
    m_reportsSinceChange.clear();
    m_collecting = false;
}

bool X11UndrawnCover::expire()
{
    bool went = false;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->since.elapsed() >= kWaitMs) {
            it = m_waiting.erase(it);
            went = true;
        } else {
            ++it;
        }
    }
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        if (it->since.elapsed() >= kWaitMs) {
            xcb_damage_destroy(m_conn, it->damage);
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
    return went;
}

QRegion X11UndrawnCover::area() const
{
    QRegion all;
    for (const Waiting &waiting : m_waiting)
        all += waiting.area;
    return all;
}

// Its drawing is reported from now on; what it drew before this reaches
// us is not, so a part it covers may wait until it draws again.
void X11UndrawnCover::watch(xcb_window_t window)
{
    auto w = m_watches.find(window);
    if (w == m_watches.end()) {
        Watch fresh;
        fresh.damage = xcb_generate_id(m_conn);
        fresh.createdSequence =
            xcb_damage_create(m_conn, fresh.damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES).sequence;
        w = m_watches.insert(window, fresh);
    }
    // Mapped again: a compositor keeps nothing of what it showed before.
    w->drawn = QRegion();
    w->shown = QRegion();
    w->since.start();
}

void X11UndrawnCover::unwatch(xcb_window_t window, bool destroyed)
{
    const auto w = m_watches.find(window);
    if (w == m_watches.end())
        return;
    // The server frees the damage of a window it destroys.
    if (!destroyed)
        xcb_damage_destroy(m_conn, w->damage);
    m_watches.erase(w);
}

void X11UndrawnCover::unwatchAll()
{
    for (const Watch &w : std::as_const(m_watches))
        xcb_damage_destroy(m_conn, w.damage);
    m_watches.clear();
}

void X11UndrawnCover::compositorChanged(bool running)
{
    if (running == m_compositing)
        return;
    m_compositing = running;
    if (!running)
        unwatchAll();
}
