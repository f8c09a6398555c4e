// The focused window of a sway desktop through its IPC socket: which node of
// a tree is the window in front, the round trip against a stand-in sway that
// speaks the i3 IPC protocol, its window events, and a peer that breaks the
// protocol or goes away.
#include "host/swayfocusedwindow.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray ipcMessage(quint32 type, const QByteArray &payload)
{
    QByteArray out("i3-ipc");
    const quint32 header[2] = {quint32(payload.size()), type};
    out.append(reinterpret_cast<const char *>(header), sizeof header);
    return out + payload;
}

QJsonObject node(const char *type, const QString &name, bool focused, const QJsonArray &nodes = {},
                 const QJsonArray &floating = {})
{
    return {{"type", QString::fromLatin1(type)},
            {"name", name},
            {"focused", focused},
            {"nodes", nodes},
            {"floating_nodes", floating}};
}

QJsonObject desktop(const QJsonObject &workspaceContent)
{
    return node("root", "root", false,
                {node("output", "HEADLESS-1", false, {node("workspace", "1", false, {workspaceContent})})});
}

// A stand-in sway: answers GET_TREE with `tree` on every connection, and
// sends a window event to every connection that subscribed, on request.
class SwayStandIn : public QObject
{
public:
    explicit SwayStandIn(const QString &path)
    {
        QLocalServer::removeServer(path);
        m_server.listen(path);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
        });
    }
    QJsonObject tree;
    QByteArray brokenAnswer; // sent instead of the tree when not empty

    void sendWindowEvent()
    {
        for (QLocalSocket *s : std::as_const(m_subscribers))
            s->write(ipcMessage(0x80000003u, R"({"change":"focus"})"));
    }
    int subscribers() const { return int(m_subscribers.size()); }
    void close()
    {
        for (QLocalSocket *s : m_server.findChildren<QLocalSocket *>())
            s->abort();
        m_server.close();
    }

private:
    void answer(QLocalSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        while (buffer.size() >= 14) {
            quint32 header[2];
            std::memcpy(header, buffer.constData() + 6, sizeof header);
            if (buffer.size() < 14 + qsizetype(header[0]))
                return;
            buffer.remove(0, 14 + header[0]);
            if (header[1] == 2) {
                m_subscribers.append(socket);
                socket->write(ipcMessage(2, R"({"success":true})"));
            } else if (header[1] == 4) {
                socket->write(brokenAnswer.isEmpty() ? ipcMessage(4, QJsonDocument(tree).toJson()) : brokenAnswer);
            }
        }
    }

    QLocalServer m_server;
    QHash<QLocalSocket *, QByteArray> m_buffers;
    QList<QLocalSocket *> m_subscribers;
};

} // namespace

class TestSwayFocusedWindow : public QObject
{
    Q_OBJECT

private slots:
    void focusedTitle_data();
    void focusedTitle();
    void titleAndEventsThroughTheSocket();
    void brokenOrMissingSwayReadsEmpty();
};

void TestSwayFocusedWindow::focusedTitle_data()
{
    QTest::addColumn<QJsonObject>("tree");
    QTest::addColumn<QString>("title");
    QTest::addRow("tiled window in front")
        << desktop(node("con", "", false, {node("con", "Notes", false), node("con", "KeePassXC", true)}))
        << "KeePassXC";
    QTest::addRow("floating window in front") << node("root", "root", false,
                                                      {node("workspace", "1", false, {node("con", "Editor", false)},
                                                            {node("floating_con", "Bitwarden", true)})})
                                              << "Bitwarden";
    QTest::addRow("empty workspace has the focus") << node("root", "root", false, {node("workspace", "2", true)}) << "";
    QTest::addRow("no node has the focus") << desktop(node("con", "Editor", false)) << "";
}

void TestSwayFocusedWindow::focusedTitle()
{
    QFETCH(QJsonObject, tree);
    QFETCH(QString, title);
    QCOMPARE(SwayFocusedWindow::focusedTitle(tree), title);
}

void TestSwayFocusedWindow::titleAndEventsThroughTheSocket()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sway-ipc.sock"));
    SwayStandIn sway(path);
    sway.tree = desktop(node("con", QString(600, QLatin1Char('x')) + QStringLiteral(" password"), true));
    SwayFocusedWindow window(path);
    QSignalSpy changed(&window, &SwayFocusedWindow::changed);
    QTRY_COMPARE(sway.subscribers(), 1);
    // Cut to the length the privacy rule reads.
    QCOMPARE(window.title(510), QString(510, QLatin1Char('x')));

    sway.tree = desktop(node("con", QStringLiteral("KeePassXC"), true));
    sway.sendWindowEvent();
    QVERIFY(changed.wait(5000));
    QCOMPARE(window.title(510), QStringLiteral("KeePassXC"));
}

void TestSwayFocusedWindow::brokenOrMissingSwayReadsEmpty()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sway-ipc.sock"));
    {
        SwayFocusedWindow nobody(path);
        QCOMPARE(nobody.title(510), QString());
    }
    SwayStandIn sway(path);
    sway.tree = desktop(node("con", QStringLiteral("Editor"), true));
    SwayFocusedWindow window(path);
    QCOMPARE(window.title(510), QStringLiteral("Editor"));
    // Not the protocol's magic, then a length far beyond any tree.
    sway.brokenAnswer = QByteArray("NOT-IPC") + QByteArray(20, '\0');
    QCOMPARE(window.title(510), QString());
    sway.brokenAnswer = ipcMessage(4, {}).left(6) + QByteArray("\xff\xff\xff\x7f\x04\0\0\0", 8);
    QCOMPARE(window.title(510), QString());
    // Sway went away: empty, and no wait beyond the answer's time-out.
    sway.close();
    QElapsedTimer asked;
    asked.start();
    QCOMPARE(window.title(510), QString());
    QVERIFY(asked.elapsed() < 3000);
}

QTEST_GUILESS_MAIN(TestSwayFocusedWindow)
#include "tst_swayfocusedwindow.moc"
