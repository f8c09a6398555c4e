// The viewer page stays reachable while slow clients hold, lose and retake
// the server's HTTP connections; it measures how long page requests wait.
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "viewertestclients.h"

#include <QStandardPaths>
#include <QtTest>

using namespace viewertest;

class TestViewerSlowClients : public QObject, private viewertest::ServerCase
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();
    void slowClientsCannotShutOutThePage_data();
    void slowClientsCannotShutOutThePage();

private:
};

void TestViewerSlowClients::init()
{
    QVERIFY(startServer());
}

void TestViewerSlowClients::cleanup()
{
    stopServer();
}

void TestViewerSlowClients::slowClientsCannotShutOutThePage_data()
{
    // Slow clients from other hosts than the viewer's, or from the viewer's
    // own address (127.0.0.1, where the page requests come from); every
    // client reconnects when it is cut.
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<bool>("trickle");
    QTest::addColumn<QString>("prefix");
    const QString otherHosts = QStringLiteral("127.0.1.");
    const QString viewersOwn = QStringLiteral("127.0.0.");
    QTest::addRow("one host: partial heads, a byte a second") << 100 << 1 << true << otherHosts;
    QTest::addRow("one host: connections that send nothing") << 300 << 1 << false << otherHosts;
    QTest::addRow("four hosts: partial heads, a byte a second") << 100 << 4 << true << otherHosts;
    QTest::addRow("viewer's own address: 300 that send nothing") << 300 << 1 << false << viewersOwn;
    QTest::addRow("viewer's own address: 500 that send nothing") << 500 << 1 << false << viewersOwn;
    QTest::addRow("viewer's own address: 300 partial heads") << 300 << 1 << true << viewersOwn;
}

void TestViewerSlowClients::slowClientsCannotShutOutThePage()
{
    QFETCH(int, clients);
    QFETCH(int, addresses);
    QFETCH(bool, trickle);
    QFETCH(QString, prefix);
    SlowClients slow(m_server->listeningHttpPort(), clients, addresses, trickle, prefix);
    // The server is full: at least one address is at its own cap.
    QTRY_VERIFY_WITH_TIMEOUT(slow.connected() >= StreamServer::kMaxHttpConnectionsPerAddress, 5000);
    // Page requests while the slow clients hold, lose and retake their slots,
    // for longer than the head deadline.
    const QByteArray request = "GET /?t=" + tokenOf(*m_server) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    QElapsedTimer attack;
    attack.start();
    int requests = 0;
    int answered = 0;
    qint64 slowestMs = 0;
    while (attack.elapsed() < StreamServer::kHttpHeadTimeoutMs + 1500) {
        QElapsedTimer one;
        one.start();
        ++requests;
        if (httpExchange(m_server->listeningHttpPort(), {request}, 0).startsWith("HTTP/1.1 200 OK\r\n"))
            ++answered;
        slowestMs = std::max(slowestMs, one.elapsed());
        QTest::qWait(100); // a page request every 100 ms through the whole attack
    }
    QVERIFY2(answered == requests, qPrintable(QStringLiteral("%1 of %2 page requests answered, slowest %3 ms")
                                                  .arg(answered)
                                                  .arg(requests)
                                                  .arg(slowestMs)));
    QVERIFY2(slowestMs < 2000, qPrintable(QString::number(slowestMs)));
    QVERIFY(slow.cuts() > 0);
}

QTEST_MAIN(TestViewerSlowClients)
#include "tst_viewerslowclients.moc"
