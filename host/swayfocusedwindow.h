#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <optional>

class QLocalSocket;

// The focused window of a sway desktop, read through sway's IPC socket
// (SWAYSOCK, the i3 IPC protocol): its title on request, and a signal when
// the focus or the focused window's title changes. Covers native Wayland
// windows and XWayland ones alike. Used only on the thread it was made on,
// which must run an event loop.
class SwayFocusedWindow : public QObject
{
    Q_OBJECT
public:
    explicit SwayFocusedWindow(const QString &socketPath, QObject *parent = nullptr);
    ~SwayFocusedWindow() override;

    // The focused window's title, at most `maxUnits` UTF-16 units; empty
    // when no window has the focus; nothing when sway cannot be reached, does
    // not answer within a second or breaks the protocol. One round trip.
    std::optional<QString> title(int maxUnits);

    // The title of the focused window in a tree as GET_TREE returns it;
    // empty when the focus is on no window (an empty workspace).
    static QString focusedTitle(const QJsonObject &tree);

signals:
    // Another window took the focus, or the focused one changed its title.
    void changed();

private:
    bool ensureEvents();
    bool ensureQueries();
    void readEvents();

    QString m_path;
    QLocalSocket *m_events = nullptr;  // child; subscribed to window events
    QLocalSocket *m_queries = nullptr; // child; asked for the tree
    QByteArray m_eventBuffer;
    QElapsedTimer m_lastAttempt; // since the last connection attempt
};
