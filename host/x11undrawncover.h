#pragma once

#include "host/x11visiblearea.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>

#include <optional>

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

// The parts of our windows that another window has lately come over and
// the screen does not show yet. Until a window's program draws, the screen
// keeps what it showed there: X leaves the pixels under a window without a
// background (as games, video players and most toolkits make them) as they
// were. A compositing manager shows a new window only once it has drawn,
// and any change of the stacking only when it next paints. By the window
// tree alone, that part would go out with our window's picture in it.
//
// A part waits until the screen is drawn there after the change that
// covered it. Without a compositor, any drawing there (the root window's
// damage) is the window's own. With one, the screen is drawn by the
// compositor, which may still be painting the stacking from before: a part
// waits for a painting that takes in all of the window that covers it (a
// compositor paints the whole of a window it moves, raises or shows), and a
// window that has just been mapped must have drawn there first. A part
// waits kWaitMs at most: a window may never draw a part of itself.
// Lives on the thread of the connection it is given, which must outlive it;
// the grabber hands it the connection's events in order.
class X11UndrawnCover
{
public:
    static constexpr qint64 kWaitMs = 2000;

    X11UndrawnCover(xcb_connection_t *conn, xcb_window_t root, const QRect &screen, int screenNumber,
                    quint8 damageEventBase, quint8 xfixesEventBase);
    ~X11UndrawnCover();

    // The window tree changed in a way that may cover our windows: drawing
    // seen before it shows the stacking before it.
    void stackingChanged();
    // One rectangle of the screen's drawing (the root window's damage,
    // root coordinates); `more`: the same report goes on. True when a
    // waiting part was drawn.
    bool screenDrawn(const QRect &area, bool more);
    // Any other event of the connection: the damage of the windows it
    // watches, the compositing manager coming or going, top-level windows
    // mapped, moved and gone. True when it was one of its own alone.
    bool handleEvent(const xcb_generic_event_t *event);
    // Parts that other windows came over, from the visible area's latest
    // work (none: it has not worked since the last call).
    void add(const std::optional<QList<X11VisibleArea::Covered>> &parts);
    // Drops the parts that waited kWaitMs, and the watches of windows
    // mapped that long ago; true when a part went.
    bool expire();
    // What waits, root coordinates.
    QRegion area() const;
    // Our windows are no longer hidden: nothing waits.
    void clear() { m_waiting.clear(); }
    bool compositing() const { return m_compositing; }

private:
    // A top-level window mapped while a compositor runs: its own drawing
    // (window coordinates), and the part of it the compositor has painted
    // on the screen since it was drawn.
    struct Watch
    {
        xcb_damage_damage_t damage = 0;
        quint32 createdSequence = 0; // its first report (the whole window) is no drawing
        QPoint origin;               // of the window's inside on the root
        QRegion drawn;
        QRegion shown;
        QElapsedTimer since;
    };
    struct Waiting
    {
        QRegion area;
        xcb_window_t window = XCB_NONE; // in front there, when known
        bool topLevel = false;
        QRect windowRect; // where it is, border included
        QElapsedTimer since;
    };

    QRegion drawnBy(const Waiting &waiting, const QRegion &report, bool drawnBefore) const;
    void watch(xcb_window_t window);
    void unwatch(xcb_window_t window, bool destroyed);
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
    QList<Waiting> m_waiting;
    QRegion m_report; // the screen's drawing reported so far, of a report that goes on
    // The reports of the screen's drawing since the last stacking change,
    // until the visible area next works.
    QList<QRegion> m_reportsSinceChange;
    bool m_collecting = false;
};
