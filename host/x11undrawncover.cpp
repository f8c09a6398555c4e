// Parts of our windows where the screen does not show yet what the window
// tree says, from the DAMAGE extension's reports of the screen's drawing
// and of the drawing of windows just mapped under a compositing manager.
#include "host/x11undrawncover.h"

#include "host/xcbreply.h"

#include <QByteArray>

#include <utility>
#include <vector>

namespace {

// Reports of the screen's drawing kept between a stacking change and the
// next work of the visible area (a burst of small drawing): dropping the
// older ones only makes a part wait for the next drawing.
constexpr int kMaxReports = 32;
// Places of a window kept for a part it covers: the one it covered it from
// and the latest ones. Dropping one only makes the part wait for a later
// painting.
constexpr int kMaxPlaces = 16;

// Whether a report of the screen's drawing takes in all of the rectangle
// that the screen shows.
bool takesInWhole(const QRegion &report, const QRect &rect, const QRect &screen)
{
    const QRect whole = rect & screen;
    return whole.isEmpty() || (QRegion(whole) - report).isEmpty();
}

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

// Whether a newly covered part holds ours until the window draws there: it
// was mapped or raised there (not moved), without a compositor or with one
// that shows the window new.
bool X11UndrawnCover::holdsOurs(const X11VisibleArea::Covered &part) const
{
    if (!part.topLevel || part.window == XCB_NONE)
        return false;
    if (!m_compositing)
        return !part.byMove;
    // Moved there before it drew at all, ours shows through it.
    const auto w = m_watches.constFind(part.window);
    return w != m_watches.cend() && w->fresh && (!part.byMove || notShownYet(part.window));
}

// What of a part a window moved over, or raised over with a compositor, a
// report of the screen's drawing shows as the stacking has it now.
QRegion X11UndrawnCover::drawnBy(const Waiting &waiting, const QRegion &report) const
{
    if (!m_compositing || waiting.window == XCB_NONE)
        return report; // only the window in front (or one above it) draws there
    // The compositor shows it where it paints all of it. A painting that
    // leaves out part of the window may be one it began before it learnt
    // where the window is now; one that takes in a place it has left shows
    // it there or further on its way.
    for (const QRect &place : waiting.places) {
        if (takesInWhole(report, place, m_screen))
            return report;
    }
    return {};
}

// What of a held part a report of the screen's drawing shows as the
// window's own picture (root coordinates). drawnBefore: with a compositor,
// the window's drawing counts only where the compositor painted it after it
// drew (the report came before the part was known).
QRegion X11UndrawnCover::heldDrawnBy(xcb_window_t window, const QRegion &report, bool drawnBefore) const
{
    if (!m_compositing)
        return report;
    const auto w = m_watches.constFind(window);
    if (w == m_watches.cend() || !w->fresh)
        return report;
    return report & pictureOf(*w, drawnBefore);
}

// Watched from its mapping and not drawn since: a compositor does not show
// it at all.
bool X11UndrawnCover::notShownYet(xcb_window_t window) const
{
    if (!m_compositing)
        return false;
    const auto w = m_watches.constFind(window);
    return w != m_watches.cend() && w->fresh && w->complete && !w->drawnUnwatched && pictureOf(*w, false).isEmpty();
}

// Where a watched window's own picture is, root coordinates: what it and
// the windows put into it drew (shownOnly: and the compositor painted after).
QRegion X11UndrawnCover::pictureOf(const Watch &w, bool shownOnly) const
{
    QRegion picture = (shownOnly ? w.shown : w.drawn).translated(w.origin);
    if (w.drawnUnwatched)
        picture += w.drawnUnwatched->translated(w.origin);
    for (xcb_window_t client : w.clients) {
        if (const auto c = m_watches.constFind(client); c != m_watches.cend())
            picture += (shownOnly ? c->shown : c->drawn).translated(c->origin);
    }
    return picture;
}

bool X11UndrawnCover::isFresh(const Watch &w) const
{
    if (w.parent == m_root)
        return w.fresh;
    const auto frame = m_watches.constFind(w.parent);
    return frame != m_watches.cend() && frame->fresh;
}

bool X11UndrawnCover::screenDrawn(const QRect &area, bool more)
{
    // Nothing is held or waits, no window is watched and no stacking change
    // is being followed: the screen's drawing tells nothing. That is the
    // usual case, and a busy screen sends many rectangles a frame.
    if (m_held.isEmpty() && m_waiting.isEmpty() && m_stillCovered.isEmpty() && m_fresh.isEmpty() && !m_collecting) {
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
    bool changed = false;
    // Drawn there since the window in front moved off: ours, or on its way to be.
    if (m_stillCovered.intersects(report)) {
        m_stillCovered -= report;
        changed = true;
    }
    if (!m_fresh.isEmpty())
        paintedFresh(report);
    if (!m_held.isEmpty() && releaseHeld(report))
        changed = true;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const QRegion shown = drawnBy(*it, report) & it->area;
        if (!shown.isEmpty()) {
            it->area -= shown;
            changed = true;
        }
        if (it->area.isEmpty())
            it = m_waiting.erase(it);
        else
            ++it;
    }
    if (!m_fresh.isEmpty())
        settleShown();
    return changed;
}

// The compositor painted what the windows not yet shown everywhere drew
// there before, or all of one whose first drawing may have gone unseen.
void X11UndrawnCover::paintedFresh(const QRegion &report)
{
    for (xcb_window_t window : std::as_const(m_fresh)) {
        const auto w = m_watches.find(window);
        if (w == m_watches.end())
            continue;
        const QRect outer = QRect(w->origin, w->size).adjusted(-w->borderPx, -w->borderPx, w->borderPx, w->borderPx);
        if (!w->complete && !w->drawnUnwatched && !w->size.isEmpty() && takesInWhole(report, outer, m_screen))
            showUnwatched(*w);
        w->shown += w->drawn & report.translated(-w->origin);
        for (xcb_window_t client : std::as_const(w->clients)) {
            if (const auto c = m_watches.find(client); c != m_watches.end())
                c->shown += c->drawn & report.translated(-c->origin);
        }
    }
}

// Lets go what of the held parts the report shows as their windows' own
// pictures; true when something went.
bool X11UndrawnCover::releaseHeld(const QRegion &report)
{
    bool went = false;
    for (auto it = m_held.begin(); it != m_held.end();) {
        // Its picture copied to where it moved: no new drawing.
        if (std::exchange(it->copyPending, false) && (report - it->outer).isEmpty()) {
            ++it;
            continue;
        }
        const QRegion shown = heldDrawnBy(it.key(), report, false).translated(-it->outer.topLeft()) & it->area;
        if (!shown.isEmpty()) {
            it->area -= shown;
            went = true;
        }
        if (it->area.isEmpty())
            it = m_held.erase(it);
        else
            ++it;
    }
    return went;
}

// Shown everywhere: from now on a window whose picture was there before.
void X11UndrawnCover::settleShown()
{
    for (auto it = m_fresh.begin(); it != m_fresh.end();) {
        const auto w = m_watches.find(*it);
        if (w != m_watches.end() &&
            (w->size.isEmpty() || !(QRegion(QRect(w->origin, w->size)) - pictureOf(*w, true)).isEmpty())) {
            ++it;
            continue;
        }
        if (w != m_watches.end())
            settle(*it, *w);
        it = m_fresh.erase(it);
    }
}

// The compositor painted all of a window that may have drawn before it was
// watched: what it drew then is on the screen now. The windows put into it
// that were watched from before it was mapped have missed nothing: their
// parts count where they draw (a program's window in a window manager's
// frame, which the program may draw long after the frame).
void X11UndrawnCover::showUnwatched(Watch &w)
{
    QRegion unwatched(QRect(QPoint(), w.size));
    std::vector<xcb_get_geometry_cookie_t> cookies;
    for (xcb_window_t client : std::as_const(w.clients)) {
        if (const auto c = m_watches.constFind(client); c != m_watches.cend() && c->complete)
            cookies.push_back(xcb_get_geometry(m_conn, client));
    }
    for (const xcb_get_geometry_cookie_t &cookie : cookies) {
        XcbPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m_conn, cookie, nullptr));
        if (g)
            unwatched -= QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
    }
    w.drawnUnwatched = unwatched;
}

// Shown everywhere: nothing of it holds ours, and its drawing need not
// reach us until it is next unmapped.
void X11UndrawnCover::settle(xcb_window_t window, Watch &w)
{
    w.fresh = false;
    m_held.remove(window);
    if (w.damage) {
        xcb_damage_destroy(m_conn, w.damage);
        w.damage = 0;
    }
    for (xcb_window_t client : std::as_const(w.clients)) {
        const auto c = m_watches.find(client);
        if (c != m_watches.end() && c->damage) {
            xcb_damage_destroy(m_conn, c->damage);
            c->damage = 0;
        }
    }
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
        w->size = QSize(notify->geometry.width, notify->geometry.height);
        // Creating the damage reports the whole window once, and so does
        // moving or resizing it: that is no drawing.
        const QRect area(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
        if (w->changedAt == event->full_sequence && area == QRect(QPoint(), w->size)) {
            w->changedAt.reset();
            return true;
        }
        if (!xcbSequenceBefore(w->createdSequence, event->full_sequence) || !isFresh(*w))
            return true;
        w->drawn += area & QRect(QPoint(), w->size);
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
    case XCB_CREATE_NOTIFY:
        created(*reinterpret_cast<const xcb_create_notify_event_t *>(event));
        break;
    case XCB_MAP_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_map_notify_event_t *>(event);
        if (m_compositing && e->event == m_root)
            mapped(e->window, event->full_sequence);
        break;
    }
    // Its picture is gone from the screen.
    case XCB_UNMAP_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_unmap_notify_event_t *>(event);
        if (e->event == m_root) {
            m_held.remove(e->window);
            unmapped(e->window);
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_destroy_notify_event_t *>(event);
        if (e->event == m_root) {
            m_held.remove(e->window);
            forget(e->window);
        }
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_reparent_notify_event_t *>(event);
        if (e->event == m_root)
            reparented(*e, event->full_sequence);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        if (e->event != m_root)
            break;
        moved(e->window, QRect(e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width));
        const auto w = m_watches.find(e->window);
        if (w == m_watches.end() || w->parent != m_root)
            break;
        const QPoint origin(e->x + e->border_width, e->y + e->border_width);
        if (origin == w->origin && QSize(e->width, e->height) == w->size)
            break;
        w->origin = origin;
        w->size = QSize(e->width, e->height);
        w->borderPx = e->border_width;
        w->changedAt = event->full_sequence;
        for (xcb_window_t client : std::as_const(w->clients)) {
            if (const auto c = m_watches.find(client); c != m_watches.end())
                c->changedAt = event->full_sequence;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

// A top-level window moved or changed size: what of its picture holds ours
// goes with it.
void X11UndrawnCover::moved(xcb_window_t window, const QRect &outer)
{
    const auto held = m_held.find(window);
    if (held == m_held.end() || held->outer == outer)
        return;
    if (held->outer.topLeft() != outer.topLeft()) {
        m_leftBehind += held->area.translated(held->outer.topLeft());
        held->copyPending = !m_compositing;
    }
    held->outer = outer;
}

void X11UndrawnCover::add(const std::optional<X11VisibleArea::Changes> &changes)
{
    if (!changes)
        return;
    const QRegion darkBefore = area() + m_leftBehind;
    m_leftBehind = QRegion();
    m_inFront = changes->inFront;
    // A window mapped or raised over ours holds ours there, wherever it
    // goes, until it draws. Any other part is the part of the window in
    // front there now: what no window covers any more shows ours, or is no
    // longer ours.
    QList<Waiting> candidates = m_waiting;
    QRegion coveredNow;
    for (const X11VisibleArea::Covered &part : changes->covered) {
        coveredNow += part.area;
        if (!holdsOurs(part)) {
            candidates.append({part.area, part.window, part.topLevel, {part.windowRect}});
            continue;
        }
        QRegion undrawn = part.area;
        for (const QRegion &report : std::as_const(m_reportsSinceChange))
            undrawn -= heldDrawnBy(part.window, report, true);
        if (undrawn.isEmpty())
            continue;
        Held &held = m_held[part.window];
        held.area = held.area.translated(held.outer.topLeft() - part.windowRect.topLeft()) +
                    undrawn.translated(-part.windowRect.topLeft());
        held.outer = part.windowRect;
    }
    QList<Waiting> parts;
    for (const Waiting &old : std::as_const(candidates)) {
        QRegion rest = old.area;
        for (const X11VisibleArea::Covered &front : changes->inFront) {
            if (rest.isEmpty())
                break;
            const QRegion part = rest & front.area;
            if (part.isEmpty())
                continue;
            rest -= part;
            Waiting now{part, front.window, front.topLevel, {front.windowRect}};
            if (front.window == old.window) {
                now.places = old.places;
                if (now.places.isEmpty() || now.places.last() != front.windowRect) {
                    if (now.places.size() >= kMaxPlaces)
                        now.places.removeAt(1);
                    now.places.append(front.windowRect);
                }
            }
            parts.append(std::move(now));
        }
    }
    // What was drawn since the change, as the stacking has it now.
    for (auto it = parts.begin(); it != parts.end();) {
        for (const QRegion &report : std::as_const(m_reportsSinceChange))
            it->area -= drawnBy(*it, report);
        if (it->area.isEmpty())
            it = parts.erase(it);
        else
            ++it;
    }
    m_waiting = std::move(parts);
    // Where a window in front moved off, the screen shows it until drawn
    // there; not so where it had not been drawn yet.
    m_stillCovered += changes->uncovered - coveredNow - darkBefore;
    m_stillCovered &= changes->visible;
    // The visible area has worked: what a later change covers, it reports.
    m_reportsSinceChange.clear();
    m_collecting = false;
}

QRegion X11UndrawnCover::area() const
{
    QRegion all;
    for (const Waiting &waiting : m_waiting)
        all += waiting.area;
    if (m_held.isEmpty())
        return all;
    for (auto it = m_held.cbegin(); it != m_held.cend(); ++it) {
        if (!notShownYet(it.key())) {
            all += it->area.translated(it->outer.topLeft());
            continue;
        }
        // Not shown at all: ours shows through it wherever it lies over ours.
        for (const X11VisibleArea::Covered &front : m_inFront) {
            if (front.window == it.key())
                all += front.area;
        }
    }
    return all;
}

void X11UndrawnCover::clear()
{
    m_held.clear();
    m_waiting.clear();
    m_inFront.clear();
    m_stillCovered = QRegion();
    m_leftBehind = QRegion();
}

xcb_damage_damage_t X11UndrawnCover::createDamage(xcb_window_t window, quint32 *sequence)
{
    const xcb_damage_damage_t damage = xcb_generate_id(m_conn);
    *sequence = xcb_damage_create(m_conn, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES).sequence;
    return damage;
}

// A window made on the root is watched at once, before it can be mapped
// and draw; so is a program's window that a window manager will put into
// its frame.
void X11UndrawnCover::created(const xcb_create_notify_event_t &e)
{
    if (!m_compositing || e.parent != m_root || m_watches.contains(e.window))
        return;
    Watch w;
    w.parent = m_root;
    w.origin = QPoint(e.x + e.border_width, e.y + e.border_width);
    w.size = QSize(e.width, e.height);
    w.borderPx = e.border_width;
    w.damage = createDamage(e.window, &w.createdSequence);
    m_watches.insert(e.window, std::move(w));
}

void X11UndrawnCover::mapped(xcb_window_t window, quint32 sequence)
{
    auto w = m_watches.find(window);
    if (w == m_watches.end()) {
        // Made before we watched: where it is was not told.
        w = m_watches.insert(window, Watch());
        w->parent = m_root;
        w->damage = createDamage(window, &w->createdSequence);
        XcbPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, window), nullptr));
        if (g) {
            w->origin = QPoint(g->x + g->border_width, g->y + g->border_width);
            w->size = QSize(g->width, g->height);
            w->borderPx = g->border_width;
        }
    } else if (!w->damage) {
        w->damage = createDamage(window, &w->createdSequence);
    }
    // Mapped before its watch began: it may have drawn meanwhile.
    w->complete = !xcbSequenceBefore(sequence, w->createdSequence);
    if (w->parent != m_root) {
        if (const auto frame = m_watches.find(w->parent); frame != m_watches.end())
            frame->clients.remove(window);
        w->parent = m_root;
    }
    w->mapped = true;
    w->fresh = true;
    // Mapped again: a compositor keeps nothing of what it showed before.
    w->drawnUnwatched.reset();
    w->drawn = QRegion();
    w->shown = QRegion();
    // The windows put into it are seen from now on.
    for (xcb_window_t client : std::as_const(w->clients)) {
        if (const auto c = m_watches.find(client); c != m_watches.end()) {
            c->complete = c->damage && !xcbSequenceBefore(sequence, c->createdSequence);
            c->drawn = QRegion();
            c->shown = QRegion();
        }
    }
    m_fresh.insert(window);
}

void X11UndrawnCover::unmapped(xcb_window_t window)
{
    const auto w = m_watches.find(window);
    if (w == m_watches.end())
        return;
    w->mapped = false;
    w->fresh = false;
    m_fresh.remove(window);
    // Watched again before it is next mapped, so that none of its drawing is missed.
    if (!w->damage)
        w->damage = createDamage(window, &w->createdSequence);
    for (xcb_window_t client : std::as_const(w->clients)) {
        const auto c = m_watches.find(client);
        if (c != m_watches.end() && !c->damage)
            c->damage = createDamage(client, &c->createdSequence);
    }
}

// Out of the root into a frame, or back.
void X11UndrawnCover::reparented(const xcb_reparent_notify_event_t &e, quint32 sequence)
{
    const auto w = m_watches.find(e.window);
    if (w == m_watches.end())
        return;
    if (w->parent != m_root) {
        if (const auto frame = m_watches.find(w->parent); frame != m_watches.end())
            frame->clients.remove(e.window);
    }
    const auto frame = m_watches.find(e.parent);
    if (e.parent != m_root && frame == m_watches.end()) {
        // In a window not watched: what it draws tells nothing.
        if (w->damage)
            xcb_damage_destroy(m_conn, w->damage);
        m_watches.erase(w);
        m_fresh.remove(e.window);
        return;
    }
    // Watched since before it could be seen there: nothing of it drawn is missed.
    w->complete = w->damage && !w->mapped && !xcbSequenceBefore(sequence, w->createdSequence);
    w->parent = e.parent;
    w->mapped = false;
    w->fresh = false;
    m_fresh.remove(e.window);
    if (e.parent != m_root)
        frame->clients.insert(e.window);
}

// Gone, with the windows in it: the server freed their damage.
void X11UndrawnCover::forget(xcb_window_t window)
{
    const auto w = m_watches.constFind(window);
    if (w == m_watches.cend())
        return;
    const QSet<xcb_window_t> clients = w->clients;
    m_watches.remove(window);
    for (xcb_window_t client : clients)
        m_watches.remove(client);
    m_fresh.remove(window);
}

void X11UndrawnCover::unwatchAll()
{
    for (const Watch &w : std::as_const(m_watches)) {
        if (w.damage)
            xcb_damage_destroy(m_conn, w.damage);
    }
    m_watches.clear();
    m_fresh.clear();
}

void X11UndrawnCover::compositorChanged(bool running)
{
    if (running == m_compositing)
        return;
    m_compositing = running;
    if (!running)
        unwatchAll();
}
