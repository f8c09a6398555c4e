#pragma once

#include "host/portalbackend.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <optional>

class QEventLoop;

// A client of the desktop portal's screen cast (org.freedesktop.portal.
// ScreenCast on the session bus): one session that asks for one monitor,
// keeps the user's choice (persist mode "until revoked") and opens the
// PipeWire connection to the stream the compositor then sends. Each call
// waits for the portal's answer on the calling thread, turning that thread's
// event loop; a set cancel flag ends the wait (the user may take as long as
// they like over the desktop's dialog). Every request and session this
// process makes has a name of its own: the portal's back end keeps a
// request it answered until it is closed, and refuses a second one under
// the same name.
class ScreenCastPortal : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Started,
        NoPortal,  // nothing answers on the bus for the portal
        NoMonitor, // the portal cannot share monitors here
        Declined,  // the user (or the desktop) said no
        Failed,    // any other refusal or a broken answer: detail() says which
        Cancelled, // the cancel flag was set
        // The portal took a call and gave no answer in time (it, or the back
        // end it waits for, hangs): detail() says which step.
        Unanswered,
        // The portal's back end (backEnd()) is not running: the portal
        // could not pass the request on. detail() says how it failed.
        NoBackEnd,
    };
    struct Stream
    {
        quint32 nodeId = 0;
        QPoint positionPx;
        QSize sizePx;
    };

    explicit ScreenCastPortal(const std::atomic<bool> *cancel = nullptr, QObject *parent = nullptr);
    ~ScreenCastPortal() override; // closes the session

    // Session, monitor selection and start. An empty token, or askAgain,
    // lets the desktop ask the user. A token the portal refuses (not one of
    // its own, or one it cannot restore) is given up: the desktop is asked
    // again without it, and restoreTokenRefused() says so.
    // settleMs: the caller saw PipeWire or the back end come back just now.
    // For that long the portal may still refuse a session although its back
    // end runs (it is settling), and is asked again every
    // kSettleRetryMs rather than taken at its word.
    Outcome start(const QString &restoreToken, bool askAgain, int settleMs = 0);
    // Called on this thread when a start asks for the monitor without a
    // restore token, so that the desktop may put its dialog before the user.
    void setAskingListener(std::function<void()> listener) { m_asking = std::move(listener); }
    // The back end this desktop's screen casts go through, and whether the
    // last start came as far as asking it (the portal answers for its
    // properties itself; every later step goes through the back end).
    const PortalBackEnd &backEnd() const { return m_backEnd; }
    bool backEndAsked() const { return m_step != Step::Capabilities; }
    bool restoreTokenRefused() const { return m_tokenRefused; }
    QString detail() const { return m_detail; }
    QList<Stream> streams() const { return m_streams; }
    // The token that restores this choice next time; empty when the portal
    // keeps none.
    QString restoreToken() const { return m_restoreToken; }
    bool pointerAsMetadata() const { return m_cursorMode == kCursorMetadata; }
    // The descriptor of the PipeWire connection (the caller owns it); -1
    // with detail() on failure.
    int openPipeWireRemote();
    // The desktop closed the session (the user stopped sharing). Looks at
    // what the bus delivered to this thread meanwhile.
    bool sessionClosed();

    static constexpr int kSettleRetryMs = 250;

    static constexpr quint32 kCursorHidden = 1;
    static constexpr quint32 kCursorEmbedded = 2;
    static constexpr quint32 kCursorMetadata = 4;
    // The pointer mode to ask for among those the portal offers.
    static quint32 chooseCursorMode(quint32 available);
    // A name for a request or a session that no other of this process has.
    static QString uniqueHandleToken();
    // How long a call the user does not answer may take (30 s); tests
    // shorten it. 0 restores the default.
    static void setAnswerTimeoutForTesting(int timeoutMs);

private slots:
    void onResponse(uint response, const QVariantMap &results);
    void onSessionClosed();

private:
    // The steps of a start, for what a failure says about the restore token.
    enum class Step { Capabilities, CreateSession, SelectSources, Start };

    Outcome startOnce(const QString &restoreToken);
    // startOnce(), asked again while a refused session is the portal's
    // moment of settling rather than its answer.
    Outcome startSettled(const QString &restoreToken, int settleMs);
    // A failure at a step the back end answers, told apart by whether the
    // back end runs.
    bool backEndGone();
    void closeSession();
    bool readCapabilities();
    QVariant portalProperty(const QString &name);
    // Calls a method and waits (cancellably) for its reply; an error reply
    // when it failed, timed out or was cancelled (then m_outcome says so).
    QDBusMessage callAndWait(const QDBusMessage &call, int timeoutMs);
    // Calls a method that answers through a Request object; the results of
    // its Response, or nullopt with m_outcome / m_detail set.
    std::optional<QVariantMap> request(const QString &method, const QVariantList &arguments, QVariantMap options);
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    void parseStreams(const QVariant &streams);

    const std::atomic<bool> *m_cancel;
    QDBusConnection m_bus;
    PortalBackEnd m_backEnd;
    std::function<void()> m_asking;
    QString m_sessionPath;
    bool m_sessionClosed = false;
    quint32 m_version = 0;
    quint32 m_cursorMode = kCursorEmbedded;
    Step m_step = Step::Capabilities; // the step in progress, or the one that failed
    bool m_backEndRanWhenAsked = true;
    bool m_tokenRefused = false;
    // The answer of the request in flight.
    QEventLoop *m_waitLoop = nullptr; // the wait in progress, ended by an answer
    bool m_answered = false;
    uint m_response = 0;
    QVariantMap m_results;

    Outcome m_outcome = Outcome::Failed;
    QString m_detail;
    QList<Stream> m_streams;
    QString m_restoreToken;
};
