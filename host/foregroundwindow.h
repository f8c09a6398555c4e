#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The title of the window in front, for the privacy rule: the EWMH active
// window (_NET_ACTIVE_WINDOW on the root), or, without a window manager that
// sets it, the window holding the keyboard focus walked up to the nearest
// window that has a name. Talks to the X server on a connection of its own and
// reconnects when the server comes back. On a sway desktop it asks sway
// instead (its IPC sees every window); on other Wayland desktops only
// XWayland windows are visible to it (seesWindows() says so). Used only on
// the thread it was made on, which must run an event loop; the only file
// that includes xcb for this.
class SwayFocusedWindow;

class ForegroundWindow : public QObject
{
    Q_OBJECT
public:
    // Longest title handed out, in UTF-16 code units.
    static constexpr int kMaxTitleUnits = 510;

    // display: an X display name; empty means $DISPLAY.
    explicit ForegroundWindow(const QByteArray &display = {}, QObject *parent = nullptr);
    ~ForegroundWindow() override;

    // The current title (_NET_WM_NAME, else WM_NAME), at most kMaxTitleUnits
    // long; empty when no window is in front; nothing when the window in
    // front cannot be read (the display or sway is gone or too slow to
    // answer). A few round trips to the X server.
    std::optional<QString> title();

    // Whether the window in front can be read on this desktop: on X11, and
    // on a Wayland desktop only where sway's IPC tells it (SWAYSOCK). GNOME
    // and KDE give an ordinary program no such thing.
    static bool seesWindows();

signals:
    // Another window came to the front, or the front window's title changed.
    // Emitted as the X server reports it, between ticks.
    void changed();

private:
    struct Connection;

    bool ensureConnected();
    void disconnectFromServer();
    void handleEvents(bool fromSocket);

    QByteArray m_display;
    QElapsedTimer m_lastAttempt; // since the last connection attempt
    std::unique_ptr<Connection> m_x;
    SwayFocusedWindow *m_sway = nullptr; // child, on a sway desktop
};
