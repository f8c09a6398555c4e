// The application's servers started, on the ports the window gives them,
// while another program holds one of those ports: the start fails, the typed
// state says so, the status names the port and what to do (the window shows
// it where the operator pressed), the log line says which server, and nothing
// of the server is left behind (no link, its other port given back). Once the
// port is free the next start runs and the failure is gone. The ports are
// the application's own, so this test runs in a network namespace of its own.
#include "capture/phonecamera.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "platforms/obswebsocket.h"
#include "tests/capture/phonecameratestkit.h"

#include <QTcpServer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {
// One server as the table drives it.
struct Subject
{
    std::function<bool()> start;
    std::function<bool()> failed; // the typed state of a failed start
    std::function<bool()> running;
    std::function<QString()> status;
    std::function<QString()> link; // what a client would be given; empty while nothing serves
};

bool portIsFree(int port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, quint16(port));
}
} // namespace

class TestServerPorts : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_folders.renew(); }
    // Each row's server goes with it, and its ports with it.
    void cleanup()
    {
        m_viewer.reset();
        m_phone.reset();
        m_obsws.reset();
    }

    void takenPortFailsTheStart_data();
    void takenPortFailsTheStart();
    void phoneStartsWithItsLoopbackPortTaken();

private:
    Subject subject(const QString &name);

    phonetest::DataFolders m_folders; // the phone's identity and the obs-websocket password live there
    StreamEncoder m_liveEncoder;
    std::unique_ptr<StreamServer> m_viewer;
    std::unique_ptr<PhoneCamera> m_phone;
    std::unique_ptr<ObsWebSocket> m_obsws;
};

// A fresh server of that name with the window's ports (the classes' defaults).
Subject TestServerPorts::subject(const QString &name)
{
    if (name == u"viewer") {
        m_viewer = std::make_unique<StreamServer>();
        m_viewer->setEncoder(&m_liveEncoder);
        StreamServer *s = m_viewer.get();
        return {[s] { return s->start(); }, [s] { return s->state() == StreamServer::State::StartFailed; },
                [s] { return s->running(); }, [s] { return s->status(); }, [s] { return s->urls().join(u' '); }};
    }
    if (name == u"phone") {
        m_phone = std::make_unique<PhoneCamera>();
        PhoneCamera *s = m_phone.get();
        return {[s] { return s->start(); }, [s] { return s->state() == PhoneCamera::State::ListenFailed; },
                [s] { return s->listening(); }, [s] { return s->status(); },
                [s] { return s->pairUrl() + s->qrDataUrl(); }};
    }
    m_obsws = std::make_unique<ObsWebSocket>();
    ObsWebSocket *s = m_obsws.get();
    return {[s] { return s->start(); }, [s] { return s->state() == ObsWebSocket::State::StartFailed; },
            [s] { return s->running(); }, [s] { return s->status(); },
            [s] { return s->listeningPort() > 0 ? QString::number(s->listeningPort()) : QString(); }};
}

void TestServerPorts::takenPortFailsTheStart_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("heldPort");
    QTest::addColumn<QString>("status");       // %1: the held port
    QTest::addColumn<QString>("logLine");      // a pattern; %1: the held port
    QTest::addColumn<QList<int>>("givenBack"); // the server's other ports: free again after the failure

    const QString inUse =
        QStringLiteral("port %1 is in use by another program. Close it, or free the port, then try again.");
    const QString viewerLine = QStringLiteral("^viewer: Could not go live: port %1 is in use");
    QTest::addRow("viewer page 8080") << "viewer" << 8080 << QStringLiteral("Could not go live: ") + inUse << viewerLine
                                      << QList<int>{8765};
    QTest::addRow("viewer stream 8765") << "viewer" << 8765 << QStringLiteral("Could not go live: ") + inUse
                                        << viewerLine << QList<int>{8080};
    QTest::addRow("phone camera 8443") << "phone" << 8443
                                       << QStringLiteral("Could not start the phone camera: ") + inUse
                                       << QStringLiteral("^phone camera: cannot listen on :%1: \\S")
                                       << QList<int>{8444};
    QTest::addRow("obs-websocket 4455")
        << "obsws" << 4455
        << QStringLiteral("Could not start obs-websocket: port %1 is in use by another program (is OBS running?). "
                          "Close it, or free the port, then try again.")
        << QStringLiteral("^obs-websocket: cannot listen on :%1: \\S") << QList<int>{};
}

void TestServerPorts::takenPortFailsTheStart()
{
    QFETCH(QString, server);
    QFETCH(int, heldPort);
    QFETCH(QString, status);
    QFETCH(QString, logLine);
    QFETCH(QList<int>, givenBack);

    QTcpServer holder;
    QVERIFY2(holder.listen(QHostAddress::Any, quint16(heldPort)), qPrintable(holder.errorString()));
    const Subject s = subject(server);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logLine.arg(heldPort)));
    QVERIFY(!s.start());
    QVERIFY(s.failed());
    QVERIFY(!s.running());
    QCOMPARE(s.status(), status.arg(heldPort));
    QCOMPARE(s.link(), QString());
    for (int port : givenBack)
        QVERIFY2(portIsFree(port), qPrintable(QStringLiteral("port %1 still held").arg(port)));

    // Pressed again while the port is still taken: told the same.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logLine.arg(heldPort)));
    QVERIFY(!s.start());
    QVERIFY(s.failed());

    holder.close();
    QVERIFY2(s.start(), qPrintable(s.status()));
    QVERIFY(!s.failed());
    QVERIFY(s.running());
    QVERIFY(!s.link().isEmpty());
    QVERIFY2(!s.status().contains(QString::number(heldPort) + QStringLiteral(" is in use")), qPrintable(s.status()));
}

// The plain test listener beside the phone's HTTPS port is the phone's own
// convenience: with another program on it the phone camera still starts.
void TestServerPorts::phoneStartsWithItsLoopbackPortTaken()
{
    QTcpServer holder;
    QVERIFY2(holder.listen(QHostAddress::LocalHost, 8444), qPrintable(holder.errorString()));
    PhoneCamera phone;
    QVERIFY2(phone.start(), qPrintable(phone.status()));
    QCOMPARE(phone.state(), PhoneCamera::State::Waiting);
    QVERIFY(phone.pairUrl().contains(u":8443/cam?t="));
}

QTEST_MAIN(TestServerPorts)
#include "tst_serverports.moc"
