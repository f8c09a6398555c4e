// The desktop portal's screen cast as the capture asks it, against a scripted
// portal on a private session bus: each answer of the desktop (granted,
// declined, refused, silent, no portal at all) and what the client makes of
// it (and the capture's words when it cannot start), what it asks for
// (restore token, persist mode, pointer mode) by the portal's version and
// offer, and the streams it reads from the answer.
#include "host/monitorgrabber.h"
#include "host/screencastportal.h"
#include "tests/privatesessionbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QThread>
#include <QtTest>

#include <unistd.h>

namespace {

struct IntPair
{
    int a = 0;
    int b = 0;
};
QDBusArgument &operator<<(QDBusArgument &arg, const IntPair &p)
{
    arg.beginStructure();
    arg << p.a << p.b;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, IntPair &p)
{
    arg.beginStructure();
    arg >> p.a >> p.b;
    arg.endStructure();
    return arg;
}

struct PortalStream
{
    uint node = 0;
    QVariantMap properties;
};
QDBusArgument &operator<<(QDBusArgument &arg, const PortalStream &s)
{
    arg.beginStructure();
    arg << s.node << s.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, PortalStream &s)
{
    arg.beginStructure();
    arg >> s.node >> s.properties;
    arg.endStructure();
    return arg;
}

} // namespace

Q_DECLARE_METATYPE(IntPair)
Q_DECLARE_METATYPE(PortalStream)

namespace {

// What the scripted portal answers, and what it was asked.
struct PortalScript
{
    uint sourceTypes = 1 | 2;
    uint cursorModes = 1 | 2 | 4;
    uint version = 4;
    int selectAnswer = 0;
    int startAnswer = 0; // -1: never answers
    bool noStreams = false;
    QVariantMap selectOptions; // as asked
    int starts = 0;
};

class FakePortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint AvailableSourceTypes READ sourceTypes)
    Q_PROPERTY(uint AvailableCursorModes READ cursorModes)
    Q_PROPERTY(uint version READ version)

public:
    FakePortal(PortalScript &script, QDBusConnection bus) : m_script(script), m_bus(bus) {}
    uint sourceTypes() const { return m_script.sourceTypes; }
    uint cursorModes() const { return m_script.cursorModes; }
    uint version() const { return m_script.version; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &options)
    {
        return answer(options, 0,
                      {{QStringLiteral("session_handle"),
                        QStringLiteral("/org/freedesktop/portal/desktop/session/x/%1")
                            .arg(options.value(QStringLiteral("session_handle_token")).toString())}});
    }
    QDBusObjectPath SelectSources(const QDBusObjectPath &, const QVariantMap &options)
    {
        m_script.selectOptions = options;
        return answer(options, m_script.selectAnswer, {});
    }
    QDBusObjectPath Start(const QDBusObjectPath &, const QString &, const QVariantMap &options)
    {
        ++m_script.starts;
        QList<PortalStream> streams;
        if (!m_script.noStreams)
            streams.append({42,
                            {{QStringLiteral("size"), QVariant::fromValue(IntPair{1280, 720})},
                             {QStringLiteral("position"), QVariant::fromValue(IntPair{1920, 0})},
                             {QStringLiteral("source_type"), 1u}}});
        return answer(options, m_script.startAnswer,
                      {{QStringLiteral("streams"), QVariant::fromValue(streams)},
                       {QStringLiteral("restore_token"), QStringLiteral("token-%1").arg(m_script.starts)}});
    }
    QDBusUnixFileDescriptor OpenPipeWireRemote(const QDBusObjectPath &, const QVariantMap &)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        QDBusUnixFileDescriptor descriptor(fds[0]); // copies it
        ::close(fds[0]);
        ::close(fds[1]);
        return descriptor;
    }

private:
    // The request's path, as the client computed it; the answer follows the reply.
    QDBusObjectPath answer(const QVariantMap &options, int code, const QVariantMap &results)
    {
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        if (code >= 0) {
            QDBusMessage response = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                               QStringLiteral("Response"));
            response << uint(code) << results;
            QMetaObject::invokeMethod(
                this, [bus = m_bus, response]() mutable { bus.send(response); }, Qt::QueuedConnection);
        }
        return QDBusObjectPath(path);
    }

    PortalScript &m_script;
    QDBusConnection m_bus;
};

// The portal on a thread and a connection of its own: the client blocks its
// own thread on each call.
class PortalThread
{
public:
    explicit PortalThread(PortalScript &script) : m_script(script)
    {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_anchor,
            [this] {
                QDBusConnection bus =
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
                m_portal = new FakePortal(m_script, bus);
                bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_portal,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
                m_ok = bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
    }
    ~PortalThread()
    {
        QMetaObject::invokeMethod(
            &m_anchor,
            [this] {
                QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
                delete m_portal;
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    bool ok() const { return m_ok; }

private:
    PortalScript &m_script;
    QThread m_thread;
    QObject m_anchor;
    FakePortal *m_portal = nullptr;
    bool m_ok = false;
};

} // namespace

class TestScreenCastPortal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void cancelEndsAWaitForTheUser();
    void noPortalOnTheBus();
};

void TestScreenCastPortal::initTestCase()
{
    qDBusRegisterMetaType<IntPair>();
    qDBusRegisterMetaType<PortalStream>();
    qDBusRegisterMetaType<QList<PortalStream>>();
}

void TestScreenCastPortal::answers_data()
{
    using O = ScreenCastPortal::Outcome;
    QTest::addColumn<uint>("sourceTypes");
    QTest::addColumn<uint>("cursorModes");
    QTest::addColumn<uint>("version");
    QTest::addColumn<int>("selectAnswer");
    QTest::addColumn<int>("startAnswer");
    QTest::addColumn<bool>("noStreams");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("askAgain");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("sentToken"); // "-": none sent
    QTest::addColumn<bool>("persist");
    QTest::addColumn<uint>("cursorMode");
    QTest::addColumn<QString>("status"); // the capture's words when it cannot start
    const QString declined = QStringLiteral("Screen sharing was declined on the desktop; Start stream asks again");
    QTest::addRow("granted, pointer as metadata")
        << 3u << 7u << 4u << 0 << 0 << false << "old" << false << int(O::Started) << "old" << true << 4u << "";
    QTest::addRow("granted, pointer drawn in")
        << 1u << 3u << 4u << 0 << 0 << false << "" << false << int(O::Started) << "-" << true << 2u << "";
    QTest::addRow("the user chooses again")
        << 1u << 7u << 4u << 0 << 0 << false << "old" << true << int(O::Started) << "-" << true << 4u << "";
    QTest::addRow("portal before restore tokens")
        << 1u << 3u << 3u << 0 << 0 << false << "old" << false << int(O::Started) << "-" << false << 2u << "";
    QTest::addRow("declined in the dialog")
        << 1u << 7u << 4u << 0 << 1 << false << "" << false << int(O::Declined) << "-" << true << 4u << declined;
    QTest::addRow("selection refused") << 1u << 7u << 4u << 1 << 0 << false << "" << false << int(O::Declined) << "-"
                                       << true << 4u << declined;
    QTest::addRow("start failed") << 1u << 7u << 4u << 0 << 2 << false << "" << false << int(O::Failed) << "-" << true
                                  << 4u << "Desktop portal screen cast failed (Start: answer 2)";
    QTest::addRow("granted without a stream")
        << 1u << 7u << 4u << 0 << 0 << true << "" << false << int(O::Failed) << "-" << true << 4u
        << "Desktop portal screen cast failed (the portal gave no monitor)";
    QTest::addRow("windows only") << 2u << 7u << 4u << 0 << 0 << false << "" << false << int(O::NoMonitor) << "-"
                                  << false << 0u << "Desktop portal screen cast failed (no monitors offered)";
}

void TestScreenCastPortal::answers()
{
    QFETCH(uint, sourceTypes);
    QFETCH(uint, cursorModes);
    QFETCH(uint, version);
    QFETCH(int, selectAnswer);
    QFETCH(int, startAnswer);
    QFETCH(bool, noStreams);
    QFETCH(QString, token);
    QFETCH(bool, askAgain);
    QFETCH(int, outcome);
    QFETCH(QString, sentToken);
    QFETCH(bool, persist);
    QFETCH(uint, cursorMode);
    QFETCH(QString, status);
    PortalScript script;
    script.sourceTypes = sourceTypes;
    script.cursorModes = cursorModes;
    script.version = version;
    script.selectAnswer = selectAnswer;
    script.startAnswer = startAnswer;
    script.noStreams = noStreams;
    PortalThread portal(script);
    QVERIFY(portal.ok());

    if (!status.isEmpty()) {
        const std::unique_ptr<MonitorGrabber> grabber = createPortalMonitorGrabber(token, askAgain);
        QVERIFY(grabber->open(0) != MonitorGrabber::OpenResult::Ok);
        QCOMPARE(grabber->failureText(), status);
        script.selectOptions.clear();
    }
    ScreenCastPortal client;
    QCOMPARE(int(client.start(token, askAgain)), outcome);
    const QVariantMap &asked = script.selectOptions;
    if (outcome == int(ScreenCastPortal::Outcome::NoMonitor)) {
        QVERIFY(asked.isEmpty()); // nothing asked of a portal that cannot share monitors
        return;
    }
    QCOMPARE(asked.value(QStringLiteral("types")).toUInt(), 1u);
    QCOMPARE(asked.value(QStringLiteral("multiple")).toBool(), false);
    QCOMPARE(asked.value(QStringLiteral("cursor_mode")).toUInt(), cursorMode);
    QCOMPARE(asked.value(QStringLiteral("persist_mode")).toUInt(), persist ? 2u : 0u);
    QCOMPARE(asked.value(QStringLiteral("restore_token"), QStringLiteral("-")).toString(), sentToken);
    if (outcome != int(ScreenCastPortal::Outcome::Started)) {
        QVERIFY(!client.detail().isEmpty());
        return;
    }
    QCOMPARE(client.pointerAsMetadata(), cursorMode == 4u);
    QCOMPARE(client.restoreToken(), QStringLiteral("token-1"));
    QCOMPARE(client.streams().size(), 1);
    QCOMPARE(client.streams().first().nodeId, 42u);
    QCOMPARE(client.streams().first().sizePx, QSize(1280, 720));
    QCOMPARE(client.streams().first().positionPx, QPoint(1920, 0));
    const int fd = client.openPipeWireRemote();
    QVERIFY(fd >= 0);
    ::close(fd);
    QVERIFY(!client.sessionClosed());
}

void TestScreenCastPortal::cancelEndsAWaitForTheUser()
{
    PortalScript script;
    script.startAnswer = -1; // the user never answers the dialog
    PortalThread portal(script);
    QVERIFY(portal.ok());
    std::atomic<bool> cancel{false};
    ScreenCastPortal client(&cancel);
    QTimer::singleShot(300, [&] { cancel.store(true); });
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(client.start(QString(), false), ScreenCastPortal::Outcome::Cancelled);
    QVERIFY(waited.elapsed() < 3000);
}

void TestScreenCastPortal::noPortalOnTheBus()
{
    ScreenCastPortal client;
    QCOMPARE(client.start(QStringLiteral("old"), false), ScreenCastPortal::Outcome::NoPortal);
    QVERIFY(!client.detail().isEmpty());
    const std::unique_ptr<MonitorGrabber> grabber = createPortalMonitorGrabber(QStringLiteral("old"), false);
    QCOMPARE(grabber->open(0), MonitorGrabber::OpenResult::NoConnection);
    // D-Bus's reason may differ between two attempts (an activation that
    // failed, then a name nobody provides): the form is what counts.
    const QString text = grabber->failureText();
    QVERIFY2(text.startsWith(QStringLiteral("Desktop portal connection failed (")) && text.endsWith(u')') &&
                 text.size() > int(qstrlen("Desktop portal connection failed ()")),
             qPrintable(text));
}

int main(int argc, char **argv)
{
    PrivateSessionBus bus;
    if (!bus.start(false)) {
        std::fprintf(stderr, "cannot start a private session bus\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestScreenCastPortal test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screencastportal.moc"
