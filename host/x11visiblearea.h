#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QRect>
#include <QRegion>
#include <QSet>

#include <xcb/xcb.h>

// Which part of some windows the screen shows, from the X server's window
// tree: each window's rectangle, clipped by its ancestors, less the opaque
// windows stacked above it at every level of the tree. A window that is
// unmapped (minimised) or gone shows nothing.
//
// The tree is asked again only when a structure event (a window mapped,
// unmapped, moved, resized, restacked or reparented) may have changed the
// answer, and once a second in case a change came with no event (a window's
// opaque part redeclared), so an unchanged desktop costs no round trip per
// frame. Lives on the thread of the connection it is given, which must
// outlive it; its events go through handleEvent().
class X11VisibleArea
{
public:
    X11VisibleArea(xcb_connection_t *conn, xcb_window_t root);
    ~X11VisibleArea();

    // The windows to follow (native ids); true when the list changed.
    bool setWindows(const QList<quintptr> &ids);
    // An event read from the connection; true when it may change the area.
    bool handleEvent(const xcb_generic_event_t *event);
    // Asks the tree when something may have changed, or when a second has
    // passed since it last did; true when the area is now different.
    bool refresh();
    // Asks the tree when the last answer is stale; the area in root coordinates.
    QRegion area();
    // The rectangle around the followed windows, covered or not, as the
    // last answer found them (root coordinates).
    QRect bounds() const { return m_bounds; }

private:
    struct Level;
    void query();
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
    QRect m_bounds;                                       // around the followed windows' whole rectangles, as last seen
    QSet<xcb_window_t> m_chain;                           // the followed windows and their ancestors
    QSet<xcb_window_t> m_coverers;                        // windows above that overlapped them
    QSet<xcb_window_t> m_selected;                        // parents whose children's changes are reported to us
    QHash<xcb_window_t, QList<xcb_window_t>> m_ancestors; // of each followed window, parent first
};
