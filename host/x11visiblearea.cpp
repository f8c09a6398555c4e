// The part of our own windows that the screen shows, worked out from the X
// server's window tree (QueryTree gives each parent's children from the
// bottom of the stack to the top) and the windows' geometry.
#include "host/x11visiblearea.h"

#include "host/xcbreply.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

// How often the tree is asked again when no event said it changed.
constexpr qint64 kRequeryMs = 1000;
// Longs of a declared opaque region read at most: four a rectangle.
constexpr quint32 kOpaqueRegionMaxLongs = 4 * 256;
// Ancestors walked at most: a window manager nests a client two or three deep.
constexpr int kMaxDepth = 32;

// Rectangles in the coordinates of the parent's inside, offset to the root's.
QRect outerRect(const xcb_get_geometry_reply_t &g, QPoint parentInside)
{
    return QRect(parentInside.x() + g.x, parentInside.y() + g.y, g.width + 2 * g.border_width,
                 g.height + 2 * g.border_width);
}

QRect innerRect(const xcb_get_geometry_reply_t &g, QPoint parentInside)
{
    return QRect(parentInside.x() + g.x + g.border_width, parentInside.y() + g.y + g.border_width, g.width, g.height);
}

// The rectangles a window declares opaque (_NET_WM_OPAQUE_REGION, in its
// own coordinates).
QList<QRect> declaredOpaque(const xcb_get_property_reply_t *declared)
{
    QList<QRect> rects;
    if (!declared || declared->type != XCB_ATOM_CARDINAL || declared->format != 32)
        return rects;
    const auto *values = static_cast<const quint32 *>(xcb_get_property_value(declared));
    const int count = xcb_get_property_value_length(declared) / 4;
    for (int i = 0; i + 3 < count; i += 4)
        rects.append(QRect(qint32(values[i]), qint32(values[i + 1]), qint32(values[i + 2]), qint32(values[i + 3])));
    return rects;
}

// The children of `tree` stacked above `child` (QueryTree lists them bottom
// to top); false when `child` is not among them.
bool childrenAbove(const xcb_query_tree_reply_t &tree, xcb_window_t child, QList<xcb_window_t> *above)
{
    const xcb_window_t *children = xcb_query_tree_children(&tree);
    const int count = xcb_query_tree_children_length(&tree);
    const auto at = std::find(children, children + count, child);
    if (at == children + count)
        return false;
    *above = QList<xcb_window_t>(at + 1, children + count);
    return true;
}

} // namespace

struct X11VisibleArea::Level
{
    xcb_window_t window;       // a followed window or one of its ancestors
    xcb_window_t parent;       // ...and its parent
    QList<xcb_window_t> above; // the parent's children stacked above `window`, bottom to top
};

X11VisibleArea::X11VisibleArea(xcb_connection_t *conn, xcb_window_t root) : m_conn(conn), m_root(root) {}

X11VisibleArea::~X11VisibleArea()
{
    if (!xcb_connection_has_error(m_conn))
        selectStructureEvents({});
}

bool X11VisibleArea::setWindows(const QList<quintptr> &ids)
{
    if (ids == m_windows)
        return false;
    m_windows = ids;
    m_stale = true;
    return true;
}

X11VisibleArea::Change X11VisibleArea::handleEvent(const xcb_generic_event_t *event)
{
    if (m_windows.isEmpty())
        return Change::None;
    // Sent before the tree was last asked, read only now: the answer has it.
    if (!m_stale && xcbSequenceBefore(event->full_sequence, m_answerSequence))
        return Change::None;
    switch (event->response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
        const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        bool near = false;
        if (!m_stale && follow(*e, &near))
            return near ? Change::Followed : Change::None;
        // A top-level window that changes away from ours, above or below
        // them, changes nothing here (a drag across the rest of the screen).
        const QRect now(e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width);
        if (e->event == m_root && !now.intersects(m_bounds) && !isPartOfAnswer(e->window))
            return Change::None;
        break;
    }
    // Only a window that was part of the answer can change it by leaving.
    case XCB_UNMAP_NOTIFY:
        if (!isPartOfAnswer(reinterpret_cast<const xcb_unmap_notify_event_t *>(event)->window))
            return Change::None;
        break;
    case XCB_DESTROY_NOTIFY:
        if (!isPartOfAnswer(reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window))
            return Change::None;
        break;
    case XCB_MAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
        break;
    default:
        return Change::None;
    }
    m_stale = true;
    return Change::Unknown;
}

// A window in front of ours that moved or changed size and stays where it
// was in the stack: its new place needs no question to the server. False
// when the event is about another window, or the window was restacked;
// *near: it lay or lies on our windows.
bool X11VisibleArea::follow(const xcb_configure_notify_event_t &e, bool *near)
{
    bool followed = false;
    for (Followed &f : m_followed) {
        for (Place &place : f.places) {
            if (place.parent != e.event)
                continue;
            if (place.window == e.window)
                return false; // ours, or an ancestor: its clip and its place in the stack are asked again
            for (qsizetype j = 0; j < place.above.size(); ++j) {
                InFront &w = place.above[j];
                if (w.window != e.window)
                    continue;
                // The event names the sibling it lies on: another one than
                // the last answer's means it moved in the stack too.
                const xcb_window_t below = j == 0 ? place.window : place.above[j - 1].window;
                if (e.above_sibling != below)
                    return false;
                const QRect outer(place.parentInside + QPoint(e.x, e.y),
                                  QSize(e.width + 2 * e.border_width, e.height + 2 * e.border_width));
                *near = *near || w.outer.intersects(f.shown) || outer.intersects(f.shown);
                w.borderPx = e.border_width;
                w.outer = outer;
                followed = true;
            }
        }
    }
    if (followed && *near)
        work(QRegion(m_area), true); // a copy: work() starts the area afresh
    return followed;
}

bool X11VisibleArea::refresh()
{
    // A stale answer waits for area(): the tree is asked once per picture
    // read, however many events a drag sends between two of them.
    if (m_stale || m_windows.isEmpty() || m_sinceQuery.elapsed() < kRequeryMs)
        return false;
    const QRegion before = m_area;
    query();
    return m_area != before;
}

bool X11VisibleArea::isPartOfAnswer(xcb_window_t window) const
{
    return m_chain.contains(window) || m_inFront.contains(window);
}

// What of a window in front hides what lies under it. A window with an
// alpha channel (a 32-bit visual: translucent terminals, the shadows that
// client-decorated windows draw around themselves) may let a window under
// it show through; it hides only the part it declares opaque, nothing when
// it declares none.
QRegion X11VisibleArea::opaquePart(const InFront &w)
{
    if (!w.alpha)
        return QRegion(w.outer);
    const QRect inside = w.outer.adjusted(w.borderPx, w.borderPx, -w.borderPx, -w.borderPx);
    QRegion opaque;
    for (const QRect &rect : w.declaredOpaque)
        opaque += rect.translated(inside.topLeft()).intersected(inside);
    return opaque;
}

// The area from the followed windows and what lies in front of them; what
// the area had before and no longer has, though ours is still there, is
// told as covered, and after a window in front moved, what it has and had
// not as uncovered.
void X11VisibleArea::work(const QRegion &before, bool moveFollowed)
{
    if (!m_changes)
        m_changes.emplace();
    Changes &changes = *m_changes;
    m_area = QRegion();
    m_inFront.clear();
    // The windows in front of ours, the topmost first, with what they hide.
    struct Hiding
    {
        xcb_window_t window;
        bool topLevel;
        QRect outer;
        QRegion opaque;
    };
    QList<Hiding> hiding;
    QRegion shownAll;
    for (const Followed &f : std::as_const(m_followed)) {
        shownAll += f.shown;
        QRegion visible(f.shown);
        // An ancestor's siblings lie in front of everything inside it: the
        // outermost level's first, each level's from the top of its stack.
        for (qsizetype i = f.places.size(); i-- > 0;) {
            const Place &place = f.places[i];
            for (qsizetype j = place.above.size(); j-- > 0;) {
                const InFront &w = place.above[j];
                // One that leaves (unmapped, gone) is asked about again,
                // also when it lies elsewhere: it may have moved here first.
                m_inFront.insert(w.window);
                if (!w.drawing || !w.outer.intersects(f.shown))
                    continue;
                const QRegion opaque = opaquePart(w) & f.shown;
                visible -= opaque;
                hiding.append({w.window, place.parent == m_root, w.outer, opaque});
            }
        }
        m_area += visible;
    }
    // What ours showed and still would but for a window in front: that
    // window is new there, and may not have drawn yet.
    QRegion covered = (before & shownAll) - m_area;
    changes.inFront.clear();
    for (const Hiding &w : std::as_const(hiding)) {
        changes.inFront.append({w.window, w.topLevel, w.outer, w.opaque});
        const QRegion part = covered & w.opaque;
        if (part.isEmpty())
            continue;
        changes.covered.append({w.window, w.topLevel, w.outer, part, moveFollowed});
        covered -= part;
    }
    if (!covered.isEmpty())
        changes.covered.append({XCB_NONE, false, QRect(), covered, moveFollowed});
    changes.visible = m_area;
    // Ours stayed where it was: what the move left is the window's old place.
    if (moveFollowed)
        changes.uncovered += m_area - before;
}

QRegion X11VisibleArea::area()
{
    if (m_stale)
        query();
    return m_area;
}

std::optional<X11VisibleArea::Changes> X11VisibleArea::takeChanges()
{
    return std::exchange(m_changes, std::nullopt);
}

void X11VisibleArea::query()
{
    // A request without a reply whose number marks where this answer starts.
    m_answerSequence = xcb_no_operation(m_conn).sequence;
    const QRegion before = m_area;
    m_stale = false;
    m_sinceQuery.start();
    m_bounds = QRect();
    m_chain.clear();
    if (m_windows.isEmpty()) {
        m_followed.clear();
        work(before, false);
        selectStructureEvents({});
        return;
    }
    if (m_opaqueRegionAtom == XCB_NONE) {
        static const char kName[] = "_NET_WM_OPAQUE_REGION";
        XcbPtr<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, sizeof kName - 1, kName), nullptr));
        if (atom)
            m_opaqueRegionAtom = atom->atom;
    }

    QList<QList<Level>> chains;
    QSet<xcb_window_t> parents;
    QHash<xcb_window_t, QList<xcb_window_t>> found;
    bool raced = false;
    for (quintptr id : std::as_const(m_windows)) {
        QList<Level> chain;
        // A window manager reparenting it meanwhile: a second walk finds the new place.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_raced = false;
            chain = chainOf(xcb_window_t(id));
            if (!m_raced)
                break;
        }
        raced = raced || m_raced;
        QList<xcb_window_t> ancestors;
        for (const Level &level : std::as_const(chain)) {
            parents.insert(level.parent);
            m_chain.insert(level.window);
            ancestors.append(level.parent);
        }
        if (!ancestors.isEmpty())
            found.insert(xcb_window_t(id), ancestors);
        chains.append(std::move(chain));
    }
    m_ancestors = found;
    // Changes from here on are reported as events.
    selectStructureEvents(parents);

    QList<Followed> followed;
    for (const QList<Level> &levels : std::as_const(chains)) {
        if (levels.isEmpty())
            continue; // gone, or not on this screen
        // Every request first, then every reply: one round trip for the lot.
        struct Sibling
        {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_get_property_cookie_t opaqueRegion;
        };
        const xcb_get_window_attributes_cookie_t ownCookie = xcb_get_window_attributes(m_conn, levels.first().window);
        std::vector<xcb_get_geometry_cookie_t> chainCookies;
        std::vector<std::vector<Sibling>> siblingCookies;
        for (const Level &level : levels) {
            chainCookies.push_back(xcb_get_geometry(m_conn, level.window));
            std::vector<Sibling> &cookies = siblingCookies.emplace_back();
            for (xcb_window_t sibling : level.above)
                cookies.push_back({xcb_get_window_attributes(m_conn, sibling), xcb_get_geometry(m_conn, sibling),
                                   xcb_get_property(m_conn, 0, sibling, m_opaqueRegionAtom, XCB_ATOM_CARDINAL, 0,
                                                    kOpaqueRegionMaxLongs)});
        }
        XcbPtr<xcb_get_window_attributes_reply_t> own(xcb_get_window_attributes_reply(m_conn, ownCookie, nullptr));
        std::vector<XcbPtr<xcb_get_geometry_reply_t>> chainGeometry;
        for (const auto &cookie : chainCookies)
            chainGeometry.emplace_back(xcb_get_geometry_reply(m_conn, cookie, nullptr));
        struct SiblingReplies
        {
            XcbPtr<xcb_get_window_attributes_reply_t> attributes;
            XcbPtr<xcb_get_geometry_reply_t> geometry;
            XcbPtr<xcb_get_property_reply_t> opaqueRegion;
        };
        std::vector<std::vector<SiblingReplies>> siblings;
        for (const auto &cookies : siblingCookies) {
            std::vector<SiblingReplies> &replies = siblings.emplace_back();
            for (const Sibling &cookie : cookies)
                replies.push_back(
                    {XcbPtr<xcb_get_window_attributes_reply_t>(
                         xcb_get_window_attributes_reply(m_conn, cookie.attributes, nullptr)),
                     XcbPtr<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(m_conn, cookie.geometry, nullptr)),
                     XcbPtr<xcb_get_property_reply_t>(xcb_get_property_reply(m_conn, cookie.opaqueRegion, nullptr))});
        }

        // Viewable means mapped with every ancestor mapped too.
        if (!own || own->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        // From the root down: where each level's parent has its inside, and
        // the insides of the ancestors that clip the window.
        std::vector<QPoint> parentInside(levels.size());
        QRect clip(QPoint(INT_MIN / 4, INT_MIN / 4), QPoint(INT_MAX / 4, INT_MAX / 4));
        QRect whole;
        QPoint inside(0, 0); // the root's
        bool complete = true;
        for (size_t i = levels.size(); i-- > 0;) {
            parentInside[i] = inside;
            const xcb_get_geometry_reply_t *g = chainGeometry[i].get();
            if (!g) {
                complete = false; // went away while we asked: its DestroyNotify is on its way
                break;
            }
            if (i == 0) {
                whole = outerRect(*g, inside);
            } else {
                const QRect ancestorInside = innerRect(*g, inside);
                clip &= ancestorInside;
                inside = ancestorInside.topLeft();
            }
        }
        if (!complete)
            continue;
        m_bounds |= whole;
        Followed f;
        f.shown = whole & clip;
        for (size_t i = 0; i < size_t(levels.size()); ++i) {
            const Level &level = levels[qsizetype(i)];
            Place place{level.window, level.parent, parentInside[i], {}};
            for (size_t j = 0; j < siblings[i].size(); ++j) {
                const SiblingReplies &s = siblings[i][j];
                InFront w;
                w.window = level.above[qsizetype(j)];
                if (s.attributes && s.geometry) {
                    // Unmapped, gone, or input only: draws nothing.
                    w.drawing = s.attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                                s.attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
                    w.alpha = s.geometry->depth >= 32;
                    w.borderPx = s.geometry->border_width;
                    w.outer = outerRect(*s.geometry, parentInside[i]);
                    if (w.alpha)
                        w.declaredOpaque = declaredOpaque(s.opaqueRegion.get());
                }
                place.above.append(std::move(w));
            }
            f.places.append(std::move(place));
        }
        followed.append(std::move(f));
    }
    m_followed = std::move(followed);
    work(before, false);
    // The picture read next asks again, rather than leave the window unhidden.
    if (raced)
        m_stale = true;
}

// The window's ancestors up to the root, each with the siblings above it;
// empty when the window is gone or not under our root.
QList<X11VisibleArea::Level> X11VisibleArea::chainOf(xcb_window_t window)
{
    // The ancestors the last walk found let the tree of every level be asked
    // at once; the answers show whether they still hold (a window manager
    // reparents a window when it takes it, not while it moves it).
    if (const auto known = m_ancestors.constFind(window); known != m_ancestors.cend()) {
        QList<Level> levels = chainThrough(window, *known);
        if (!levels.isEmpty())
            return levels;
    }
    XcbPtr<xcb_query_tree_reply_t> own(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, window), nullptr));
    if (!own)
        return {};
    QList<Level> levels;
    xcb_window_t current = window;
    xcb_window_t parent = own->parent;
    for (int depth = 0; parent != XCB_NONE && depth < kMaxDepth; ++depth) {
        XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, parent), nullptr));
        if (!tree)
            return {};
        Level level{current, parent, {}};
        if (!childrenAbove(*tree, current, &level.above)) {
            m_raced = true; // moved elsewhere between the two questions: ask again
            return {};
        }
        levels.append(std::move(level));
        current = parent;
        parent = tree->parent;
    }
    if (current != m_root)
        return {};
    return levels;
}

// The chain through ancestors known from before, in one round trip; empty
// when they no longer hold.
QList<X11VisibleArea::Level> X11VisibleArea::chainThrough(xcb_window_t window, const QList<xcb_window_t> &ancestors)
{
    std::vector<xcb_query_tree_cookie_t> cookies;
    for (xcb_window_t ancestor : ancestors)
        cookies.push_back(xcb_query_tree(m_conn, ancestor));
    std::vector<XcbPtr<xcb_query_tree_reply_t>> trees;
    for (const auto &cookie : cookies)
        trees.emplace_back(xcb_query_tree_reply(m_conn, cookie, nullptr));
    QList<Level> levels;
    xcb_window_t current = window;
    for (qsizetype i = 0; i < ancestors.size(); ++i) {
        const xcb_query_tree_reply_t *tree = trees[size_t(i)].get();
        const xcb_window_t grandparent = i + 1 < ancestors.size() ? ancestors[i + 1] : XCB_NONE;
        Level level{current, ancestors[i], {}};
        if (!tree || tree->parent != grandparent || !childrenAbove(*tree, current, &level.above))
            return {};
        levels.append(std::move(level));
        current = ancestors[i];
    }
    if (current != m_root)
        return {};
    return levels;
}

// Asks to be told of changes among the children of these windows (moves,
// resizes, restacking, mapping): every window that can hide ours is one.
void X11VisibleArea::selectStructureEvents(const QSet<xcb_window_t> &parents)
{
    for (xcb_window_t window : std::as_const(m_selected)) {
        if (!parents.contains(window)) {
            const quint32 none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(m_conn, window, XCB_CW_EVENT_MASK, &none);
        }
    }
    for (xcb_window_t window : parents) {
        if (!m_selected.contains(window)) {
            const quint32 mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(m_conn, window, XCB_CW_EVENT_MASK, &mask);
        }
    }
    m_selected = parents;
    xcb_flush(m_conn);
}
