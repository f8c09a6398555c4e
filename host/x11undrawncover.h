#pragma once

#include "host/x11visiblearea.h"

#include <QHash>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSet>
#include <QSize>

#include <optional>

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

// Where the screen does not show yet what the window tree says it shows
// over our windows.
//
// A window mapped or raised over ours has ours for its picture there until
// its program draws, however long that takes: X leaves the pixels under a
// window without a background (as games, video players and most toolkits
// make them) as they were, and a compositing manager gives a new window a
// copy of the screen under it. That part goes where the window goes, stays
// when ours moves away, and is let go where the window draws or when it is
// unmapped. Without a compositor, any drawing there (the root window's
// damage) is the window's own, but for its picture copied along when it
// moves. With one, the screen is drawn by the compositor: a part is let go
// where the window drew and the compositor painted after. A window mapped
// at once after it was made may have drawn before it could be watched:
// once the compositor paints all of it, it counts as drawn, but for the
// windows inside it that were watched from the start (a program's window
// in a window manager's frame, which the program may draw long after).
// Until a window watched from its mapping draws at all, the compositor does
// not show it: ours shows through wherever it lies over ours.
//
// A window that moves over ours, or with a compositor comes in front of it
// after it has been shown, has its own picture there, but a compositor
// shows the change only when it next paints: that part waits for a painting
// that takes in all of the window at one of its places since (a compositor
// paints the whole of a window it moves, raises or shows). The other way
// round, the part of ours that a window in front moved off still shows that
// window until the screen is drawn there.
//
// Lives on the thread of the connection it is given, which must outlive it;
// the grabber hands it the connection's events in order.
class X11UndrawnCover
{
public:
    X11UndrawnCover(xcb_connection_t *conn, xcb_window_t root, const QRect &screen, int screenNumber,
                    quint8 damageEventBase, quint8 xfixesEventBase);
    ~X11UndrawnCover();

    // The window tree changed in a way that may cover our windows: drawing
    // seen before it shows the stacking before it.
    void stackingChanged();
    // One rectangle of the screen's drawing (the root window's damage,
    // root coordinates); `more`: the same report goes on. True when the
    // screen now shows something else of ours than before.
    bool screenDrawn(const QRect &area, bool more);
    // Any other event of the connection: the damage of the windows it
    // watches, the compositing manager coming or going, top-level windows
    // made, mapped, moved, reparented and gone. True when it was one of its
    // own alone.
    bool handleEvent(const xcb_generic_event_t *event);
    // The visible area's latest work (none: it has not worked since the
    // last call).
    void add(const std::optional<X11VisibleArea::Changes> &changes);
    // What shows ours though the tree has another window there (root
    // coordinates).
    QRegion area() const;
    // What of the visible area the screen still shows covered (root
    // coordinates).
    QRegion stillCovered() const { return m_stillCovered; }
    // Our windows are no longer hidden: nothing is held.
    void clear();
    bool compositing() const { return m_compositing; }

private:
    // A top-level window made or mapped while a compositor runs, or a
    // window a window manager took from the root into its frame: its own
    // drawing since it was last mapped (its coordinates, inferiors
    // included), and the part of it the compositor has painted since.
    struct Watch
    {
        xcb_damage_damage_t damage = 0; // none once it has been shown everywhere (no drawing reported)
        quint32 createdSequence = 0;    // its first report (the whole window) is no drawing
        xcb_window_t parent = XCB_NONE; // the root, or the frame it was put in
        QSet<xcb_window_t> clients;     // watched windows put into it
        // Watched since before it could be seen: none of its drawing missed.
        bool complete = false;
        bool mapped = false; // a child of the root, mapped
        bool fresh = false;  // mapped, and not yet shown everywhere
        // Taken as drawn once the compositor painted it whole: what of it
        // may have been drawn before it was watched (its coordinates).
        std::optional<QRegion> drawnUnwatched;
        // Moved or resized with this sequence number: the damage reported
        // for the whole window next is not its drawing.
        std::optional<quint32> changedAt;
        QPoint origin; // of its inside on the root
        QSize size;
        int borderPx = 0;
        QRegion drawn;
        QRegion shown;
    };
    // What of a top-level window's picture is ours as it was under it.
    struct Held
    {
        QRegion area; // its coordinates, from the outer top-left
        QRect outer;  // where it is, border included
        // Moved without a compositor: the next drawing there is its
        // picture copied along.
        bool copyPending = false;
    };
    // A part of ours that a window moved over, or that another window's
    // part came to, until the screen shows that window there.
    struct Waiting
    {
        QRegion area;
        xcb_window_t window = XCB_NONE; // in front there, when known
        bool topLevel = false;
        // Where it has been since it covered this part, border included; the latest last.
        QList<QRect> places;
    };

    bool holdsOurs(const X11VisibleArea::Covered &part) const;
    QRegion drawnBy(const Waiting &waiting, const QRegion &report) const;
    QRegion heldDrawnBy(xcb_window_t window, const QRegion &report, bool drawnBefore) const;
    bool notShownYet(xcb_window_t window) const;
    QRegion pictureOf(const Watch &w, bool shownOnly) const;
    bool isFresh(const Watch &w) const;
    void paintedFresh(const QRegion &report);
    bool releaseHeld(const QRegion &report);
    void settleShown();
    void showUnwatched(Watch &w);
    void settle(xcb_window_t window, Watch &w);
    xcb_damage_damage_t createDamage(xcb_window_t window, quint32 *sequence);
    void moved(xcb_window_t window, const QRect &outer);
    void created(const xcb_create_notify_event_t &e);
    void mapped(xcb_window_t window, quint32 sequence);
    void unmapped(xcb_window_t window);
    void reparented(const xcb_reparent_notify_event_t &e, quint32 sequence);
    void forget(xcb_window_t window);
    void unwatchAll();
    void compositorChanged(bool running);

    xcb_connection_t *m_conn;
    xcb_window_t m_root;
    QRect m_screen;
    quint8 m_damageEventBase;
    quint8 m_xfixesEventBase;
    xcb_atom_t m_compositorAtom = XCB_NONE; // _NET_WM_CM_Sn, held by the screen's compositing manager
    bool m_compositing = false;
    QHash<xcb_window_t, Watch> m_watches;
    QSet<xcb_window_t> m_fresh; // top-level watched windows not yet shown everywhere
    QHash<xcb_window_t, Held> m_held;
    QList<Waiting> m_waiting;
    QList<X11VisibleArea::Covered> m_inFront; // as the visible area last had them
    QRegion m_stillCovered;
    QRegion m_leftBehind; // where held parts were before their windows moved, since the last add()
    QRegion m_report;     // the screen's drawing reported so far, of a report that goes on
    // The reports of the screen's drawing since the last stacking change,
    // until the visible area next works.
    QList<QRegion> m_reportsSinceChange;
    bool m_collecting = false;
};
