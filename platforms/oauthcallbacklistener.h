#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class HttpConnectionGate;
class QTcpServer;
class QTcpSocket;

// What one request to the callback listener carried.
struct OAuthCallback
{
    bool pathMatched = false; // a GET of the service's callback path
    bool stateValid = false;  // its "state" equals the expected state
    QString code;
    QString error;
    QString errorDescription;
};

// The browser's OAuth redirect lands here: a one-shot HTTP listener on the
// loopback addresses the redirect's host stands for (127.0.0.1 and ::1 for
// "localhost") that a sign-in service creates while it waits for the browser
// and deletes (deleteLater) once it has an outcome, on cancel or time-out.
// It holds its port on every one of them, or does not listen at all: a
// browser may take any of them, and another program there would be handed
// the code.
//
// Each connection brings one request. A GET of the callback path that
// carries the expected state is answered with a small HTML page and reported
// by one of the two signals; the page is written before the signal, and it
// still reaches the browser when the service deletes the listener from the
// signal's slot. One whose state is missing or wrong (a stale tab, or any
// program or page on this computer) gets the 400 state-mismatch page and is
// otherwise ignored, as are requests on other paths (the browser's icon
// request, say), which get "Not found.": the listener keeps waiting for the
// real redirect until its service gives up. Nothing from a request is echoed
// into a page.
class OAuthCallbackListener : public QObject
{
    Q_OBJECT

public:
    // The values that differ between the services.
    struct Site
    {
        QString callbackPath;
        QString pageTitle;
        QString successText;
        QString failureText;
    };
    static Site twitch();
    static Site youTube();

    // A request head may not grow past this while its end has not arrived.
    static constexpr int kMaxHeadBytes = 16384;
    // Its head deadline and connection caps are the viewer page's (see
    // StreamServer): a connection that does not finish its head in time is
    // cut, and when the caps are full the one silent longest gives way to a
    // newcomer, so idle or half-sent connections cannot pile up nor keep the
    // browser's real callback out.
    // An answered browser that never closes its end is dropped after this.
    static constexpr int kAnsweredLingerMs = 10000;
    // Connections taken from the system's queue in one turn of the event
    // loop: peers that reconnect as soon as they are cut would otherwise be
    // accepted and cut for as long as they keep coming, all in one turn,
    // with every cut socket kept until that turn ends.
    static constexpr int kAcceptsPerTurn = 16;

    OAuthCallbackListener(const Site &site, const QByteArray &expectedState, QObject *parent = nullptr);
    ~OAuthCallbackListener() override;

    // Listens at `port` on every one of `addresses` (port 0: any port free
    // on all of them). False when it cannot be held on one of them, which
    // errorString() names with the reason; an address this computer does
    // not have (::1 where IPv6 is off) is left out, since no program can
    // listen there and no browser can reach it.
    bool listen(quint16 port, const QList<QHostAddress> &addresses = {QHostAddress(QHostAddress::LocalHost)});
    quint16 port() const;
    // The addresses a browser may connect to for the redirect host `host`: an
    // address written as such is itself; "localhost" is every loopback
    // address the system gives for it, and always 127.0.0.1 and ::1, which
    // browsers use for it whatever the system says.
    static QList<QHostAddress> addressesOf(const QString &host);
    QString errorString() const;
    // Accepts no further connection; requests already being read are dropped
    // with the listener.
    void close();
    // Connections held while their request is read (answered ones are not).
    int connectionCount() const;

    static OAuthCallback parseCallbackRequest(const QByteArray &request, const QString &callbackPath,
                                              const QByteArray &expectedState);
    // The complete answer: status line, headers with the page's byte length,
    // and the page with the site's title around one of its fixed texts.
    static QByteArray htmlResponse(int statusCode, const QString &pageTitle, const QString &pageText);

signals:
    // 200, success page: the service exchanges the code.
    void codeReceived(const QString &code);
    // 400, failure page: the provider reported `error` or sent no code.
    // `reason` is its error description, or the error when that is empty.
    void authorizationFailed(const QString &reason);

private:
    void acceptCallbackConnection(QTcpSocket *socket);
    void readCallbackRequest(QTcpSocket *socket);
    void writeHtmlResponse(QTcpSocket *socket, int statusCode, const QString &pageText);
    enum class Bind { Held, Failed, PortTaken };
    Bind listenOnAll(quint16 port, const QList<QHostAddress> &addresses);

    Site m_site;
    QByteArray m_expectedState;
    QList<QTcpServer *> m_servers; // children, one per address held
    QString m_errorString;
    HttpConnectionGate *m_gate = nullptr; // child
};
