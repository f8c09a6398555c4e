// The focused window of a sway desktop through its IPC socket: which node of
// a tree is the window in front, the round trip against a stand-in sway that
// speaks the i3 IPC protocol, its window events, and a peer that breaks the
// protocol or goes away.
#include "host/swayfocusedwindow.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>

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

// A stand-in sway on a thread of its own (the client waits for its answers
// on the test's thread): answers GET_TREE with the tree set last on every
// connection, and sends a window event to every connection that subscribed.
class SwayStandIn
{
public:
    explicit SwayStandIn(const QString &path)
    {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        onThread([this, path] {
            QLocalServer::removeServer(path);
            m_server = new QLocalServer(&m_anchor);
            m_server->listen(path);
            QObject::connect(m_server, &QLocalServer::newConnection, &m_anchor, [this] {
                while (QLocalSocket *socket = m_server->nextPendingConnection())
                    QObject::connect(socket, &QLocalSocket::readyRead, &m_anchor, [this, socket] { answer(socket); });
            });
        });
    }
    ~SwayStandIn()
    {
        onThread([this] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
    }

    void setTree(const QJsonObject &tree)
    {
        QMutexLocker lock(&m_mutex);
        m_tree = tree;
    }
    // Sent instead of the tree when not empty.
    void setBrokenAnswer(const QByteArray &bytes)
    {
        QMutexLocker lock(&m_mutex);
        m_brokenAnswer = bytes;
    }
    // How long a busy sway takes to answer a question.
    void setAnswerDelayMs(int ms)
    {
        QMutexLocker lock(&m_mutex);
        m_answerDelayMs = ms;
    }
    void sendWindowEvent()
    {
        onThread([this] {
            for (QLocalSocket *s : std::as_const(m_subscribers))
                s->write(ipcMessage(0x80000003u, R"({"change":"focus"})"));
        });
    }
    int subscribers()
    {
        int n = 0;
        onThread([&] { n = int(m_subscribers.size()); });
        return n;
    }
    void close()
    {
        onThread([this] {
            for (QLocalSocket *s : m_server->findChildren<QLocalSocket *>())
                s->abort();
            m_server->close();
        });
    }

private:
    void onThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_anchor, work, Qt::BlockingQueuedConnection);
    }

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
            QMutexLocker lock(&m_mutex);
            if (header[1] == 2) {
                m_subscribers.append(socket);
                socket->write(ipcMessage(2, R"({"success":true})"));
            } else if (header[1] == 4) {
                const QByteArray answer =
                    m_brokenAnswer.isEmpty() ? ipcMessage(4, QJsonDocument(m_tree).toJson()) : m_brokenAnswer;
                QPointer<QLocalSocket> to(socket);
                QTimer::singleShot(m_answerDelayMs, &m_anchor, [to, answer] {
                    if (to)
                        to->write(answer);
                });
            }
        }
    }

    QThread m_thread;
    QObject m_anchor;
    QLocalServer *m_server = nullptr; // on m_thread
    QHash<QLocalSocket *, QByteArray> m_buffers;
    QList<QLocalSocket *> m_subscribers;
    QMutex m_mutex; // guards the two below
    QJsonObject m_tree;
    QByteArray m_brokenAnswer;
    int m_answerDelayMs = 0;
};

// What the privacy rule is handed; "<unreadable>" when nothing.
QString read(SwayFocusedWindow &window)
{
    return window.title(510).value_or(QStringLiteral("<unreadable>"));
}

} // namespace

class TestSwayFocusedWindow : public QObject
{
    Q_OBJECT

private slots:
    void focusedTitle_data();
    void focusedTitle();
    void titleAndEventsThroughTheSocket();
    void brokenSlowOrMissingSwayIsUnreadable();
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
    sway.setTree(desktop(node("con", QString(600, QLatin1Char('x')) + QStringLiteral(" password"), true)));
    SwayFocusedWindow window(path);
    QSignalSpy changed(&window, &SwayFocusedWindow::changed);
    QTRY_COMPARE(sway.subscribers(), 1);
    // Cut to the length the privacy rule reads.
    QCOMPARE(read(window), QString(510, QLatin1Char('x')));

    sway.setTree(desktop(node("con", QStringLiteral("KeePassXC"), true)));
    sway.sendWindowEvent();
    QVERIFY(changed.wait(5000));
    QCOMPARE(read(window), QStringLiteral("KeePassXC"));
}

// Nothing to read is not an empty desktop: the privacy rule must not take
// it for one and lift its mask.
void TestSwayFocusedWindow::brokenSlowOrMissingSwayIsUnreadable()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sway-ipc.sock"));
    {
        SwayFocusedWindow nobody(path);
        QCOMPARE(read(nobody), QStringLiteral("<unreadable>"));
    }
    SwayStandIn sway(path);
    sway.setTree(desktop(node("con", QStringLiteral("Editor"), true)));
    SwayFocusedWindow window(path);
    QCOMPARE(read(window), QStringLiteral("Editor"));
    // Not the protocol's magic, a length far beyond any tree, a tree that is
    // no JSON.
    const QList<QByteArray> broken = {
        QByteArray("NOT-IPC") + QByteArray(20, '\0'),
        ipcMessage(4, {}).left(6) + QByteArray("\xff\xff\xff\x7f\x04\0\0\0", 8),
        ipcMessage(4, R"({"type":"root","nodes":[)"),
    };
    for (const QByteArray &answer : broken) {
        sway.setBrokenAnswer(answer);
        QCOMPARE(read(window), QStringLiteral("<unreadable>"));
    }
    sway.setBrokenAnswer({});
    QCOMPARE(read(window), QStringLiteral("Editor"));
    // A sway too busy to answer within the wait; its late answer is not
    // taken for the next question's.
    sway.setAnswerDelayMs(1500);
    QCOMPARE(read(window), QStringLiteral("<unreadable>"));
    sway.setAnswerDelayMs(0);
    sway.setTree(desktop(node("con", QStringLiteral("KeePassXC"), true)));
    QCOMPARE(read(window), QStringLiteral("KeePassXC"));
    // Sway went away: nothing, and no wait beyond the answer's time-out.
    sway.close();
    QElapsedTimer asked;
    asked.start();
    QCOMPARE(read(window), QStringLiteral("<unreadable>"));
    QVERIFY(asked.elapsed() < 3000);
}

QTEST_GUILESS_MAIN(TestSwayFocusedWindow)
#include "tst_swayfocusedwindow.moc"
