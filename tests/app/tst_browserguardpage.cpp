// The request guard inside a real web engine page: a request to one of our
// ports on this machine never reaches its listener, one to a free port does.

#include "app/browserguardinterceptor.h"

#include <QGuiApplication>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <QtWebEngineQuick/QQuickWebEngineProfile>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace {

// Warnings are collected from whatever thread logs them, guarded by the mutex above. The test
// searches them for the guard's log line.
QMutex g_warningsMutex;
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

// Installed as the message handler, it keeps a copy of each warning and then hands every message,
// of any type, to the handler it replaced, so output still reaches the console.
void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg) {
        QMutexLocker lock(&g_warningsMutex);
        g_warnings.append(message);
    }
    g_previousHandler(type, context, message);
}

// Returns a copy taken under the lock, so the caller can search it while the handler keeps
// appending.
QStringList warnings()
{
    QMutexLocker lock(&g_warningsMutex);
    return g_warnings;
}

// Answers every request on its port with a fixed body and counts the connections.
class Listener : public QObject
{
public:
    // Binds loopback on the given port, or on a free one when the port is 0, and returns false
    // when the port cannot be bound. Each accepted connection is counted before anything is read
    // from it.
    bool listen(quint16 port, const QByteArray &contentType, const QByteArray &body)
    {
        m_contentType = contentType;
        m_body = body;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The reply waits for a read holding the blank line that ends the request
                    // headers; the rest of the request is ignored.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // Every request gets the same 200 answer. The open CORS header lets the page's
                    // fetch succeed, no-store keeps it from being cached, and Connection: close
                    // matches the disconnect that follows.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + m_contentType +
                                  "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: " +
                                  QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
                    socket->disconnectFromHost();
                });
                // Each socket deletes itself once it is closed, whether by the peer or by the
                // disconnect above.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }

private:
    QTcpServer m_server;
    QByteArray m_contentType;
    QByteArray m_body;
    int m_connections = 0;
};

} // namespace

class TestBrowserGuardPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void blockedPortNeverReached();
};

void TestBrowserGuardPage::initTestCase()
{
    auto *profile = QQuickWebEngineProfile::defaultProfile();
    // The guard goes on the default profile, which the WebEngineView below uses, and the memory
    // cache keeps nothing on disk between runs.
    profile->setUrlRequestInterceptor(new BrowserGuardInterceptor(qApp));
    profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
    g_previousHandler = qInstallMessageHandler(collectWarnings);
}

void TestBrowserGuardPage::blockedPortNeverReached()
{
    // Another test may hold one of these; any blocked port proves the rule.
    Listener guarded;
    quint16 guardedPort = 0;
    // Tries each candidate in turn and keeps the first one it can bind.
    for (const quint16 candidate : {quint16(17493), quint16(4445), quint16(4444)}) {
        if (guarded.listen(candidate, "text/plain", "reached")) {
            guardedPort = candidate;
            break;
        }
    }
    if (!guardedPort)
        QSKIP("no blocked port free on loopback");
    // Confirms that the bound port is one the guard blocks, so the outcome below tests the guard's
    // rule.
    QVERIFY(BrowserGuardInterceptor::blockedLocalPorts().contains(guardedPort));

    Listener open;
    // Port 0 gives a free port, which the guard must let through.
    QVERIFY(open.listen(0, "text/plain", "reached"));

    // The blocked probe settles before the free one starts: had it not been
    // blocked, it would have reached its listener first.
    const QByteArray page = QStringLiteral(R"(<!doctype html><html><body><script>
async function probe(url) {
    try { await fetch(url, {mode: 'no-cors', cache: 'no-store'}); return 'reached'; }
    catch (e) { return 'failed'; }
}
(async () => {
    const guarded = await probe('http://127.0.0.1:%1/probe?t=0123456789abcdef');
    const open = await probe('http://127.0.0.1:%2/probe');
    document.title = 'done ' + guarded + ' ' + open;
})();
</script></body></html>)")
                                .arg(guardedPort)
                                .arg(open.port())
                                .toUtf8();
    // The page itself is served over HTTP from loopback, so it is a page on this machine, not a
    // file or internet page.
    Listener pageServer;
    QVERIFY(pageServer.listen(0, "text/html", page));

    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
import QtQuick.Window
import QtWebEngine
Window {
    width: 320; height: 240; visible: true
    property alias view: view
    WebEngineView { id: view; anchors.fill: parent }
})");
    QCOMPARE(engine.rootObjects().size(), 1);
    QObject *view = engine.rootObjects().first()->property("view").value<QObject *>();
    QVERIFY(view);
    view->setProperty("url", QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(pageServer.port())));

    // The title is written only once both probes have settled; the long timeout covers the web
    // engine starting up.
    QTRY_VERIFY_WITH_TIMEOUT(view->property("title").toString().startsWith(u"done "), 60000);
    QCOMPARE(view->property("title").toString(), QStringLiteral("done failed reached"));
    // Beyond the fetch failing, the guarded listener must not even have been connected to.
    QCOMPARE(guarded.connections(), 0);
    QVERIFY(open.connections() >= 1);

    // The logged request drops the probe's query string, and the page is named by its host.
    const QString expected =
        QStringLiteral("browser source request blocked: http://127.0.0.1:%1/probe (page 127.0.0.1)").arg(guardedPort);
    QVERIFY2(warnings().contains(expected), qPrintable(warnings().join(u'\n')));
}

int main(int argc, char *argv[])
{
    // The web engine must be set up before the application object exists.
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    TestBrowserGuardPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browserguardpage.moc"
