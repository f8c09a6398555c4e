#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QRect>
#include <QRegion>
#include <QSet>

#include <optional>

#include <xcb/xcb.h>

// Which part of some windows the screen shows, from the X server's window
// tree: each window's rectangle, clipped by its ancestors, less the opaque
// windows stacked above it at every level of the tree. A window that is
// unmapped (minimised) or gone shows nothing.
//
// The tree is asked again only when a structure event (a window mapped,
// unmapped, restacked or reparented, one of ours moved) may have changed the
// answer, and once a second in case a change came with no event (a window's
// opaque part redeclared), so an unchanged desktop costs no round trip per
// frame. A window in front that only moves or changes size (a drag across
// ours) is followed from its events alone: the answer then holds at every
// event, not only when the tree was asked. Lives on the thread of the
// connection it is given, which must outlive it; its events go through
// handleEvent().
class X11VisibleArea
{
public:
    // A part of our windows that the screen showed in the last answer but
    // that another window covers in this one.
    struct Covered
    {
        xcb_window_t window = XCB_NONE; // the window in front there (none: not known)
        bool topLevel = false;          // a child of the root: a frame, a menu
        QRect windowRect;               // where that window is, border included (root coordinates)
        QRegion area;                   // root coordinates
        bool byMove = false;            // it moved there, rather than being mapped or raised
    };

    // What changed since the last take: the parts newly covered, and the
    // state after the latest change.
    struct Changes
    {
        QList<Covered> covered; // newly covered, each by the window in front there then
        QList<Covered> inFront; // every window in front of ours now, the topmost first, with what it hides of ours
        QRegion visible;        // the area now
        QRegion uncovered;      // what windows in front uncovered by moving off it
    };

    enum class Change {
        None,     // nothing that shows or hides ours
        Followed, // a window in front moved or changed size: the area has followed it
        Unknown,  // the next area() asks the tree
    };

    X11VisibleArea(xcb_connection_t *conn, xcb_window_t root);
    ~X11VisibleArea();

    // The windows to follow (native ids); true when the list changed.
    bool setWindows(const QList<quintptr> &ids);
    // An event read from the connection, in the order the server sent them.
    Change handleEvent(const xcb_generic_event_t *event);
    // Asks the tree when something may have changed, or when a second has
    // passed since it last did; true when the area is now different.
    bool refresh();
    // Asks the tree when the last answer is stale; the area in root coordinates.
    QRegion area();
    // The last answer with the moves followed since, without asking.
    QRegion lastArea() const { return m_area; }
    // The rectangle around the followed windows, covered or not, as the
    // last answer found them (root coordinates).
    QRect bounds() const { return m_bounds; }
    // Whether the next area() asks the tree again.
    bool isStale() const { return m_stale; }
    // The sequence number of the last answer's first request: a change
    // reported with this number or a later one may be missing from it.
    quint32 answerSequence() const { return m_answerSequence; }
    // What changed since the answers before, once; none when the area has
    // not been worked out since the last take.
    std::optional<Changes> takeChanges();

private:
    struct Level;
    // A window stacked above a followed window or one of its ancestors, as
    // the tree and the moves since describe it.
    struct InFront
    {
        xcb_window_t window = XCB_NONE;
        bool drawing = false; // viewable, and not input only
        bool alpha = false;   // a 32-bit visual: hides only what it declares opaque
        int borderPx = 0;
        QRect outer;                 // root coordinates, border included
        QList<QRect> declaredOpaque; // its own coordinates
    };
    // One level of a followed window's chain: the window or an ancestor,
    // with the windows above it among its parent's children.
    struct Place
    {
        xcb_window_t window = XCB_NONE;
        xcb_window_t parent = XCB_NONE;
        QPoint parentInside;  // root coordinates
        QList<InFront> above; // bottom to top
    };
    struct Followed
    {
        QRect shown;         // what its ancestors leave of it, covered or not (root coordinates)
        QList<Place> places; // its own level first
    };
    static QRegion opaquePart(const InFront &w);
    void query();
    void work(const QRegion &before, bool moveFollowed);
    bool follow(const xcb_configure_notify_event_t &e, bool *near);
    QList<Level> chainOf(xcb_window_t window);
    QList<Level> chainThrough(xcb_window_t window, const QList<xcb_window_t> &ancestors);
    void selectStructureEvents(const QSet<xcb_window_t> &parents);
    bool isPartOfAnswer(xcb_window_t window) const;

    xcb_connection_t *m_conn;
    xcb_window_t m_root;
    xcb_atom_t m_opaqueRegionAtom = XCB_NONE;
    QList<quintptr> m_windows;
    bool m_stale = true;
    bool m_raced = false; // the tree changed while it was walked
    QElapsedTimer m_sinceQuery;
    QRegion m_area;
    QRect m_bounds; // around the followed windows' whole rectangles, as last seen
    quint32 m_answerSequence = 0;
    std::optional<Changes> m_changes;                     // not yet taken
    QList<Followed> m_followed;                           // as the last answer and the moves since have them
    QSet<xcb_window_t> m_chain;                           // the followed windows and their ancestors
    QSet<xcb_window_t> m_inFront;                         // windows stacked above them or their ancestors
    QSet<xcb_window_t> m_selected;                        // parents whose children's changes are reported to us
    QHash<xcb_window_t, QList<xcb_window_t>> m_ancestors; // of each followed window, parent first
};
