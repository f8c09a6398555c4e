// The desktop portal's screen cast as the capture asks it, against a scripted
// portal on a private session bus (and a PipeWire daemon of the test's own):
// each answer of the desktop (granted, declined, refused, silent, no portal
// at all) and what the client makes of it (and the capture's words when it
// cannot start), what it asks for (restore token, persist mode, pointer
// mode) by the portal's version and offer, the streams it reads from the
// answer, a restore token the desktop refuses, starts one after another in
// one process (the portal's back end keeps every request it answered until
// it is closed, as xdg-desktop-portal-wlr does), a portal that hangs (a stop
// ends the wait; without one the capture says in plain words what does not
// answer), the desktop's close of the session, and a session without
// PipeWire (no socket, a socket nobody listens on, or one that takes
// connections and never answers: a hung daemon, or another program on it)
// or without the portal's back end, whose return is waited for.
#include "host/monitorgrabber.h"
#include "host/pipewireprobe.h"
#include "host/portalbackend.h"
#include "host/screencastportal.h"
#include "host/servicereturnwatch.h"
#include "tests/privatesessionbus.h"
#include "tests/silentunixsocket.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>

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

// The portal's back end as its description file in the test's portal folder
// names it: the wlroots one, whose name the scripted portal holds on the bus
// unless a test takes it away.
const QString kBackEndName = QStringLiteral("org.freedesktop.impl.portal.desktop.wlr");

// What the scripted portal answers, and what it was asked.
struct PortalScript
{
    // How the desktop refuses a restore token it was given.
    enum class TokenRefusal { None, InvalidArgument, SelectAnswer, StartAnswer };

    uint sourceTypes = 1 | 2;
    uint cursorModes = 1 | 2 | 4;
    uint version = 4;
    int selectAnswer = 0;
    int startAnswer = 0; // -1: never answers
    bool noStreams = false;
    bool createSessionHangs = false;       // the method call itself is never answered
    bool backEndAway = false;              // the back end's name is not taken at the start
    bool backEndArrivesWhileAsked = false; // it takes its name just after the portal found it away
    // Sessions refused (answer 2) although the back end runs, as the portal
    // does for a moment after its back end came up.
    int settlingRefusals = 0;
    int sessionsAsked = 0;
    TokenRefusal tokenRefusal = TokenRefusal::None;
    QVariantMap selectOptions; // as asked last
    QList<QVariantMap> allSelectOptions;
    int starts = 0;
    // Every request and session name asked for, and the requests the back
    // end still holds (answered, not closed): a name among them is refused.
    QStringList names;
    QSet<QString> heldRequests;
    QString lastSessionPath;
};

// A request object of the portal: it stays until the client closes it.
class FakeRequest : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")

public:
    FakeRequest(PortalScript &script, QString token, QObject *parent)
        : QObject(parent), m_script(script), m_token(std::move(token))
    {
    }

public slots:
    void Close() { m_script.heldRequests.remove(m_token); }

private:
    PortalScript &m_script;
    QString m_token;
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

    // The desktop closes the session (the user stopped sharing).
    void closeSession()
    {
        m_bus.send(QDBusMessage::createSignal(m_script.lastSessionPath,
                                              QStringLiteral("org.freedesktop.portal.Session"),
                                              QStringLiteral("Closed"))
                   << QVariantMap());
    }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &options)
    {
        if (m_script.createSessionHangs) {
            setDelayedReply(true); // and never replied
            return {};
        }
        ++m_script.sessionsAsked;
        const QString sessionToken = options.value(QStringLiteral("session_handle_token")).toString();
        // As xdg-desktop-portal answers when it cannot reach its back end.
        if (!m_bus.interface()->isServiceRegistered(kBackEndName).value()) {
            if (std::exchange(m_script.backEndArrivesWhileAsked, false))
                m_bus.registerService(kBackEndName);
            return answer(options, 2, {});
        }
        if (m_script.settlingRefusals > 0) {
            --m_script.settlingRefusals;
            return answer(options, 2, {});
        }
        const bool reused = m_script.names.contains(sessionToken);
        m_script.names.append(sessionToken);
        m_script.lastSessionPath = QStringLiteral("/org/freedesktop/portal/desktop/session/x/%1").arg(sessionToken);
        return answer(options, reused ? 2 : 0, {{QStringLiteral("session_handle"), m_script.lastSessionPath}});
    }
    QDBusObjectPath SelectSources(const QDBusObjectPath &, const QVariantMap &options)
    {
        m_script.selectOptions = options;
        m_script.allSelectOptions.append(options);
        const bool restoring = options.contains(QStringLiteral("restore_token"));
        // As xdg-desktop-portal answers a token that is no UUID.
        if (restoring && m_script.tokenRefusal == PortalScript::TokenRefusal::InvalidArgument) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.InvalidArgument"),
                           QStringLiteral("Restore token is not a valid UUID string"));
            return {};
        }
        return answer(
            options,
            restoring && m_script.tokenRefusal == PortalScript::TokenRefusal::SelectAnswer ? 2 : m_script.selectAnswer,
            {});
    }
    QDBusObjectPath Start(const QDBusObjectPath &, const QString &, const QVariantMap &options)
    {
        ++m_script.starts;
        const bool restoring = m_script.selectOptions.contains(QStringLiteral("restore_token"));
        if (restoring && m_script.tokenRefusal == PortalScript::TokenRefusal::StartAnswer)
            return answer(options, 2, {});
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
    // The request's path, as the client computed it; the answer follows the
    // reply. A request whose name the back end still holds is refused, as
    // xdg-desktop-portal-wlr refuses it (the portal then answers 2).
    QDBusObjectPath answer(const QVariantMap &options, int code, const QVariantMap &results)
    {
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
        if (m_script.heldRequests.contains(token))
            code = 2;
        m_script.names.append(token);
        m_script.heldRequests.insert(token);
        m_bus.registerObject(path, new FakeRequest(m_script, token, this), QDBusConnection::ExportAllSlots);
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
                m_ok = bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                       (m_script.backEndAway || bus.registerService(kBackEndName));
            },
            Qt::BlockingQueuedConnection);
    }
    ~PortalThread()
    {
        QMetaObject::invokeMethod(
            &m_anchor,
            [this] {
                // The objects go first, with any call still queued for them
                // (a client's Close): a queued call outliving its connection
                // crashes when it is dropped.
                delete m_portal;
                m_portal = nullptr;
                QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    bool ok() const { return m_ok; }
    void closeSession()
    {
        QMetaObject::invokeMethod(
            &m_anchor, [this] { m_portal->closeSession(); }, Qt::BlockingQueuedConnection);
    }
    // What the portal holds, read on its own thread.
    template <typename T> T read(const std::function<T(const PortalScript &)> &what)
    {
        T value;
        QMetaObject::invokeMethod(
            &m_anchor, [&] { value = what(m_script); }, Qt::BlockingQueuedConnection);
        return value;
    }

private:
    PortalScript &m_script;
    QThread m_thread;
    QObject m_anchor;
    FakePortal *m_portal = nullptr;
    bool m_ok = false;
};

// A PipeWire daemon of the test's own, in a runtime folder of its own: the
// capture asks it before the portal. Point PIPEWIRE_RUNTIME_DIR at another
// folder for a session without PipeWire.
class PrivatePipeWire
{
public:
    bool start()
    {
        if (!m_folder.isValid())
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
        env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
        m_daemon.setProcessEnvironment(env);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.setStandardOutputFile(QProcess::nullDevice());
        m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_daemon.start(QStringLiteral("pipewire"), {});
        if (!m_daemon.waitForStarted(10000))
            return false;
        qputenv("PIPEWIRE_RUNTIME_DIR", m_folder.path().toLocal8Bit());
        return QTest::qWaitFor([&] { return QFileInfo::exists(m_folder.filePath(QStringLiteral("pipewire-0"))); },
                               10000);
    }
    ~PrivatePipeWire()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    QString folder() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
};

} // namespace

class TestScreenCastPortal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void startsOneAfterAnother();
    void backEndComingUp_data();
    void backEndComingUp();
    void cancelWhileThePortalSettles();
    void refusedRestoreToken_data();
    void refusedRestoreToken();
    void cancelEndsAWaitForTheUser_data();
    void cancelEndsAWaitForTheUser();
    void cancelEndsAPortalThatHangs();
    void desktopClosesTheSession();
    void portalThatDoesNotAnswer();
    void noPortalOnTheBus_data();
    void noPortalOnTheBus();
    void serviceAwayAndBack_data();
    void serviceAwayAndBack();

private:
    PrivatePipeWire m_pipeWire;
};

void TestScreenCastPortal::initTestCase()
{
    qDBusRegisterMetaType<IntPair>();
    qDBusRegisterMetaType<PortalStream>();
    qDBusRegisterMetaType<QList<PortalStream>>();
    QVERIFY2(m_pipeWire.start(), "PipeWire did not start");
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
                                  << false << 0u
                                  << "Desktop portal screen cast failed (no monitors offered): its back end "
                                     "(xdg-desktop-portal-wlr) cannot share a monitor now; log in again to restart it";
    QTest::addRow("nothing to share") << 0u << 7u << 4u << 0 << 0 << false << "" << false << int(O::NoMonitor) << "-"
                                      << false << 0u
                                      << "Desktop portal screen cast failed (nothing offered to share): its back end "
                                         "(xdg-desktop-portal-wlr) cannot share the screen now, as when it cannot "
                                         "reach PipeWire; check that PipeWire runs (systemctl --user start pipewire "
                                         "wireplumber), then log in again";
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

// Every restart of the capture makes a new client in the same process: each
// gets its share, under names no earlier request or session had, and each
// request is released once answered.
void TestScreenCastPortal::startsOneAfterAnother()
{
    PortalScript script;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    for (int start = 1; start <= 3; ++start) {
        ScreenCastPortal client;
        QCOMPARE(client.start(QStringLiteral("old"), false), ScreenCastPortal::Outcome::Started);
        QCOMPARE(client.streams().size(), 1);
    }
    const QStringList names = portal.read<QStringList>([](const PortalScript &s) { return s.names; });
    QCOMPARE(names.size(), 12); // per start: a session and three requests
    QCOMPARE(QSet<QString>(names.cbegin(), names.cend()).size(), names.size());
    QTRY_VERIFY(portal.read<bool>([](const PortalScript &s) { return s.heldRequests.isEmpty(); }));
}

void TestScreenCastPortal::backEndComingUp_data()
{
    QTest::addColumn<bool>("arrives"); // the back end takes its name while the portal is asked
    QTest::addColumn<int>("refusals"); // sessions refused although the back end runs
    QTest::addColumn<int>("settleMs"); // the caller saw a service come back just now
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("fewestAsked"); // sessions asked in all
    QTest::addColumn<int>("mostAsked");
    const int started = int(ScreenCastPortal::Outcome::Started);
    const int failed = int(ScreenCastPortal::Outcome::Failed);
    QTest::addRow("it takes its name while the portal is asked") << true << 0 << 0 << started << 2 << 2;
    QTest::addRow("it stays away") << false << 0 << 0 << int(ScreenCastPortal::Outcome::NoBackEnd) << 1 << 1;
    QTest::addRow("refused twice just after a return") << false << 2 << 3000 << started << 3 << 3;
    QTest::addRow("refused with no return") << false << 1 << 0 << failed << 1 << 1;
    // Tries at about 0, 250, 500 and 750 ms; fewer on a slow machine.
    QTest::addRow("refused past the settling time") << false << 1000 << 1000 << failed << 2 << 4;
}

// The desktop starts the portal's back end again beside PipeWire, which the
// capture waited for: the portal, asked in between or a moment after, refuses
// the session. That is no failed share: asked again, the share starts with
// the kept choice. A back end that stays away is waited for, and a refusal
// with no return just before, or past the settling time, is the portal's
// answer.
void TestScreenCastPortal::backEndComingUp()
{
    QFETCH(bool, arrives);
    QFETCH(int, refusals);
    QFETCH(int, settleMs);
    QFETCH(int, outcome);
    QFETCH(int, fewestAsked);
    QFETCH(int, mostAsked);
    PortalScript script;
    script.backEndAway = refusals == 0;
    script.backEndArrivesWhileAsked = arrives;
    script.settlingRefusals = refusals;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    ScreenCastPortal client;
    QElapsedTimer took;
    took.start();
    QCOMPARE(int(client.start(QStringLiteral("kept"), false, settleMs)), outcome);
    QVERIFY(!client.restoreTokenRefused());
    const int asked = portal.read<int>([](const PortalScript &s) { return s.sessionsAsked; });
    QVERIFY2(asked >= fewestAsked && asked <= mostAsked, qPrintable(QString::number(asked)));
    if (outcome == int(ScreenCastPortal::Outcome::Started)) {
        QCOMPARE(portal.read<QString>([](const PortalScript &s) {
            return s.selectOptions.value(QStringLiteral("restore_token")).toString();
        }),
                 QStringLiteral("kept"));
    } else if (outcome == int(ScreenCastPortal::Outcome::Failed)) {
        QCOMPARE(client.detail(), QStringLiteral("CreateSession: answer 2"));
        // Given up once the settling time is over, not much later.
        QVERIFY2(took.elapsed() < settleMs + 5000, qPrintable(QString::number(took.elapsed())));
    }
}

// A stop while the portal settles ends the start at once.
void TestScreenCastPortal::cancelWhileThePortalSettles()
{
    PortalScript script;
    script.settlingRefusals = 1000;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    std::atomic<bool> cancel{false};
    ScreenCastPortal client(&cancel);
    QObject timers;
    QTimer::singleShot(400, &timers, [&cancel] { cancel.store(true); });
    QElapsedTimer took;
    took.start();
    QCOMPARE(client.start(QStringLiteral("kept"), false, 60000), ScreenCastPortal::Outcome::Cancelled);
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
}

void TestScreenCastPortal::refusedRestoreToken_data()
{
    using Refusal = PortalScript::TokenRefusal;
    QTest::addColumn<int>("refusal");
    QTest::addColumn<bool>("refused");
    QTest::addRow("not a token of the portal") << int(Refusal::InvalidArgument) << true;
    QTest::addRow("refused at the selection") << int(Refusal::SelectAnswer) << true;
    QTest::addRow("the restored choice cannot start") << int(Refusal::StartAnswer) << true;
    QTest::addRow("accepted") << int(Refusal::None) << false;
}

// A token the desktop refuses for any reason is given up: the desktop asks
// the user as for a first share, and the new choice's token comes back.
void TestScreenCastPortal::refusedRestoreToken()
{
    QFETCH(int, refusal);
    QFETCH(bool, refused);
    PortalScript script;
    script.tokenRefusal = PortalScript::TokenRefusal(refusal);
    PortalThread portal(script);
    QVERIFY(portal.ok());
    ScreenCastPortal client;
    QCOMPARE(client.start(QStringLiteral("garbage"), false), ScreenCastPortal::Outcome::Started);
    QCOMPARE(client.restoreTokenRefused(), refused);
    QVERIFY(!client.restoreToken().isEmpty());
    const QList<QVariantMap> selects =
        portal.read<QList<QVariantMap>>([](const PortalScript &s) { return s.allSelectOptions; });
    QCOMPARE(selects.size(), refused ? 2 : 1);
    QCOMPARE(selects.first().value(QStringLiteral("restore_token")).toString(), QStringLiteral("garbage"));
    QVERIFY(!selects.last().contains(QStringLiteral("restore_token")) || !refused);
    QCOMPARE(client.streams().size(), 1);
}

void TestScreenCastPortal::cancelEndsAWaitForTheUser_data()
{
    QTest::addColumn<bool>("atSelection");
    // sway's portal asks at the selection, GNOME's and KDE's at the start.
    QTest::addRow("dialog at the selection") << true;
    QTest::addRow("dialog at the start") << false;
}

// A stop ends a wait for the user over the desktop's dialog, at either step.
void TestScreenCastPortal::cancelEndsAWaitForTheUser()
{
    QFETCH(bool, atSelection);
    PortalScript script;
    (atSelection ? script.selectAnswer : script.startAnswer) = -1; // the user never answers
    PortalThread portal(script);
    QVERIFY(portal.ok());
    std::atomic<bool> cancel{false};
    ScreenCastPortal client(&cancel);
    // The stop comes once the dialog is up: the portal has the step's request.
    QElapsedTimer sinceCancel;
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        const bool asking = portal.read<bool>([atSelection](const PortalScript &s) {
            return atSelection ? !s.allSelectOptions.isEmpty() : s.starts > 0;
        });
        if (asking && !cancel.load()) {
            sinceCancel.start();
            cancel.store(true);
        }
    });
    stopper.start(20);
    QCOMPARE(client.start(QString(), false), ScreenCastPortal::Outcome::Cancelled);
    QVERIFY(cancel.load());
    // Without the stop the wait would have no end.
    QVERIFY2(sinceCancel.elapsed() < 10000, qPrintable(QString::number(sinceCancel.elapsed())));
    QCOMPARE(portal.read<int>([](const PortalScript &s) { return s.starts; }), atSelection ? 0 : 1);
}

// A portal that takes a call and never answers it: a stop of the capture
// does not wait for the bus's own time-out.
void TestScreenCastPortal::cancelEndsAPortalThatHangs()
{
    PortalScript script;
    script.createSessionHangs = true;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    std::atomic<bool> cancel{false};
    ScreenCastPortal client(&cancel);
    QTimer::singleShot(300, [&] { cancel.store(true); });
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(client.start(QString(), false), ScreenCastPortal::Outcome::Cancelled);
    QVERIFY2(waited.elapsed() < 10000, qPrintable(QString::number(waited.elapsed())));
}

// The desktop's own close of the session (the user stopped sharing) reaches
// the client; until then the session is open.
void TestScreenCastPortal::desktopClosesTheSession()
{
    PortalScript script;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    ScreenCastPortal client;
    QCOMPARE(client.start(QString(), false), ScreenCastPortal::Outcome::Started);
    QVERIFY(!client.sessionClosed());
    portal.closeSession();
    QTRY_VERIFY(client.sessionClosed());
}

void TestScreenCastPortal::noPortalOnTheBus_data()
{
    QTest::addColumn<QString>("desktop"); // XDG_CURRENT_DESKTOP
    QTest::addColumn<QString>("backEnd");
    QTest::addRow("GNOME") << "ubuntu:GNOME"
                           << "xdg-desktop-portal-gnome";
    QTest::addRow("KDE") << "KDE"
                         << "xdg-desktop-portal-kde";
    QTest::addRow("sway") << "sway"
                          << "xdg-desktop-portal-wlr";
    // Known by its description file only: the name alone would suggest wlr.
    QTest::addRow("Hyprland") << "Hyprland"
                              << "xdg-desktop-portal-hyprland";
    QTest::addRow("a desktop of its own") << ""
                                          << "xdg-desktop-portal-gnome, -kde or -wlr";
}

// Nothing answers for the portal: the capture names what to install, for
// the user's desktop.
void TestScreenCastPortal::noPortalOnTheBus()
{
    QFETCH(QString, desktop);
    QFETCH(QString, backEnd);
    qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
    const auto back = qScopeGuard([] { qputenv("XDG_CURRENT_DESKTOP", "sway"); });
    // The stand-in of an earlier test leaves the bus in the bus's own time:
    // a call that reached it as it went would end in "no reply".
    QTRY_VERIFY(!QDBusConnection::sessionBus()
                     .interface()
                     ->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"))
                     .value());
    ScreenCastPortal client;
    QCOMPARE(client.start(QStringLiteral("old"), false), ScreenCastPortal::Outcome::NoPortal);
    QVERIFY(!client.detail().isEmpty());
    const std::unique_ptr<MonitorGrabber> grabber = createPortalMonitorGrabber(QStringLiteral("old"), false);
    QCOMPARE(grabber->open(0), MonitorGrabber::OpenResult::NoConnection);
    // D-Bus's reason may differ between two attempts (an activation that
    // failed, then a name nobody provides): the form is what counts.
    const QString text = grabber->failureText();
    QVERIFY2(text.startsWith(QStringLiteral("Desktop portal connection failed (")) &&
                 text.contains(QStringLiteral("): install xdg-desktop-portal and ")) && text.contains(backEnd),
             qPrintable(text));
}

// A portal that takes the call and never answers (its back end was stopped,
// and the portal waits for it): the capture names what does not answer and
// what to do, not the bus's words for a missing reply.
void TestScreenCastPortal::portalThatDoesNotAnswer()
{
    PortalScript script;
    script.createSessionHangs = true;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    ScreenCastPortal::setAnswerTimeoutForTesting(1500);
    const auto back = qScopeGuard([] { ScreenCastPortal::setAnswerTimeoutForTesting(0); });
    ScreenCastPortal client;
    QCOMPARE(client.start(QStringLiteral("kept"), false), ScreenCastPortal::Outcome::Unanswered);
    QVERIFY(!client.restoreTokenRefused()); // silence says nothing of the kept choice
    const std::unique_ptr<MonitorGrabber> grabber = createPortalMonitorGrabber(QStringLiteral("kept"), false);
    QCOMPARE(grabber->open(0), MonitorGrabber::OpenResult::NoDuplication);
    QCOMPARE(grabber->failureText(),
             QStringLiteral("Desktop portal screen cast failed (CreateSession: no answer within 1.5 s): the desktop "
                            "portal's back end (xdg-desktop-portal-wlr) does not answer; restart it (systemctl --user "
                            "restart xdg-desktop-portal-wlr), or log in again"));
    QVERIFY(!grabber->restoreTokenRefused());
}

void TestScreenCastPortal::serviceAwayAndBack_data()
{
    QTest::addColumn<bool>("pipeWire"); // else the portal's back end
    // What lies at PipeWire's socket: "" nothing, "refuses", "listens",
    // "accepts" (a SilentUnixSocket of that kind), "hung" (a PipeWire daemon
    // stopped with SIGSTOP).
    QTest::addColumn<QString>("onSocket");
    QTest::addColumn<QString>("status"); // %1: PipeWire's socket
    const QString notRunning = QStringLiteral("Waiting for PipeWire, which is not running (%1): start it (systemctl "
                                              "--user start pipewire wireplumber); the capture starts again by itself "
                                              "once it runs");
    const QString silent = QStringLiteral(
        "Waiting for PipeWire, which does not answer (nothing replies on its socket %1 within 5 s): restart it "
        "(systemctl --user restart pipewire wireplumber), or end the program that holds its socket; the capture "
        "starts again by itself once it answers");
    QTest::addRow("PipeWire: no socket") << true << "" << notRunning.arg(QStringLiteral("its socket %1 is missing"));
    QTest::addRow("PipeWire: a socket nobody listens on")
        << true << "refuses" << notRunning.arg(QStringLiteral("nothing listens on its socket %1"));
    QTest::addRow("PipeWire: a listener that never accepts") << true << "listens" << silent;
    QTest::addRow("PipeWire: a listener that accepts and never answers") << true << "accepts" << silent;
    QTest::addRow("PipeWire: a daemon that hangs") << true << "hung" << silent;
    QTest::addRow("the portal's back end")
        << false << ""
        << "Waiting for the desktop portal's back end (xdg-desktop-portal-wlr), which is not running (CreateSession: "
           "answer 2): start it (systemctl --user start xdg-desktop-portal-wlr) or install it; the capture starts "
           "again by itself once it runs";
}

// Without PipeWire no desktop can share the screen, and its portal may never
// answer (PipeWire is asked first, the portal not at all); without its back
// end the portal refuses every request. Either is said by its name, with
// what to do, and the capture waits for it. A connection to PipeWire's
// socket is no answer: a socket that takes it and says nothing (a program
// on it, a daemon that hangs) is told as such within the probe's limit, and
// the wait does not take it for PipeWire being back. The wait ends as soon
// as the service is back, and a kept choice of monitor survives it.
void TestScreenCastPortal::serviceAwayAndBack()
{
    QFETCH(bool, pipeWire);
    QFETCH(QString, onSocket);
    QFETCH(QString, status);
    PortalScript script;
    script.backEndAway = !pipeWire;
    // Once the service is back the portal still refuses twice.
    script.settlingRefusals = 2;
    PortalThread portal(script);
    QVERIFY(portal.ok());
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    if (pipeWire)
        qputenv("PIPEWIRE_RUNTIME_DIR", empty.path().toLocal8Bit());
    const auto backToOurs = qScopeGuard([this] { qputenv("PIPEWIRE_RUNTIME_DIR", m_pipeWire.folder().toLocal8Bit()); });
    const QString socket = empty.filePath(QStringLiteral("pipewire-0"));

    // PipeWire as it comes back, or as it hangs.
    QProcess daemon;
    const auto stopDaemon = qScopeGuard([&daemon] {
        if (daemon.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(daemon.processId()), SIGCONT);
        daemon.terminate();
        daemon.waitForFinished(5000);
    });
    const auto startDaemon = [&] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), empty.path());
        env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
        daemon.setProcessEnvironment(env);
        daemon.setStandardOutputFile(QProcess::nullDevice());
        daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon.start(QStringLiteral("pipewire"), {});
    };
    const bool hung = onSocket == u"hung";
    std::optional<SilentUnixSocket> holder;
    if (hung) {
        startDaemon();
        QVERIFY(daemon.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 10000));
        QCOMPARE(::kill(pid_t(daemon.processId()), SIGSTOP), 0);
    } else if (!onSocket.isEmpty()) {
        static const QHash<QString, SilentUnixSocket::Kind> kinds{
            {QStringLiteral("refuses"), SilentUnixSocket::Kind::Refuses},
            {QStringLiteral("listens"), SilentUnixSocket::Kind::Listens},
            {QStringLiteral("accepts"), SilentUnixSocket::Kind::Accepts}};
        holder.emplace(socket, kinds.value(onSocket));
        QVERIFY(holder->ok());
    }

    const std::unique_ptr<MonitorGrabber> grabber = createPortalMonitorGrabber(QStringLiteral("kept"), false);
    std::atomic<bool> cancel{false};
    grabber->setCancelFlag(&cancel);
    QObject cancelTimers; // its timers go with this function, before `cancel`
    QElapsedTimer asked;
    asked.start();
    QCOMPARE(grabber->open(0), MonitorGrabber::OpenResult::ServiceAway);
    // The probe's own limit, and room for a loaded machine.
    QVERIFY2(asked.elapsed() < PipeWireProbe::kAnswerLimitMs + 15000, qPrintable(QString::number(asked.elapsed())));
    QCOMPARE(grabber->failureText(), pipeWire ? status.arg(socket) : status);
    if (pipeWire)
        QCOMPARE(portal.read<int>([](const PortalScript &s) { return int(s.names.size()); }), 0);
    QVERIFY(!grabber->restoreTokenRefused());

    if (pipeWire) {
        // As long as the socket stays as it is, the wait sees nothing new:
        // through a whole probe and more of its rechecks.
        QTimer::singleShot(onSocket.isEmpty() ? 2500 : PipeWireProbe::kAnswerLimitMs + 2500, &cancelTimers,
                           [&cancel] { cancel.store(true); });
        QVERIFY2(!grabber->waitForService(), "the wait took a socket that never answered for PipeWire being back");
        QVERIFY(!grabber->serviceBack());
        QCOMPARE(portal.read<int>([](const PortalScript &s) { return int(s.names.size()); }), 0);
        cancel.store(false);
        holder.reset(); // the program that held the socket goes
    }

    // The service comes back while the capture waits: PipeWire in its
    // runtime folder (or the hung one goes on), or the back end on the bus.
    QDBusConnection backEnd = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("back-end"));
    const auto dropBackEnd = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("back-end")); });
    QTimer::singleShot(300, &cancelTimers, [&] {
        if (hung)
            ::kill(pid_t(daemon.processId()), SIGCONT);
        else if (pipeWire)
            startDaemon();
        else
            backEnd.registerService(kBackEndName);
    });
    // A guard: a wait that never saw the return would end here, and fail.
    QTimer::singleShot(120000, &cancelTimers, [&cancel] { cancel.store(true); });
    if (pipeWire) {
        // As the capture does: news that is not PipeWire's answer (the
        // socket went with the program that held it) is tried again, and
        // waited for again.
        for (;;) {
            QVERIFY2(grabber->waitForService() && !cancel.load(), "the wait did not see PipeWire come back");
            if (grabber->serviceBack())
                break;
            QCOMPARE(grabber->open(0), MonitorGrabber::OpenResult::ServiceAway);
        }
        QVERIFY(daemon.state() == QProcess::Running);
    } else {
        // Asked for without its time limit: what ends it is the name on the bus.
        QVERIFY2(ServiceReturnWatch::waitForBusName(kBackEndName, &cancel, 24 * 3600 * 1000) && !cancel.load(),
                 "the wait did not see the back end come back");
        QVERIFY(PortalBackEnd::forThisDesktop().running());
        // As the capture then asks: back, at once.
        QVERIFY(grabber->waitForService());
        QVERIFY(grabber->serviceBack());
    }

    // Tried again, the start gets past what was missing, and past the
    // portal settling after it: no refused session is told.
    const int sessionsBefore = portal.read<int>([](const PortalScript &s) { return s.sessionsAsked; });
    QVERIFY(grabber->open(0) != MonitorGrabber::OpenResult::ServiceAway);
    QVERIFY2(!grabber->failureText().contains(QStringLiteral("CreateSession")), qPrintable(grabber->failureText()));
    QCOMPARE(portal.read<int>([](const PortalScript &s) { return s.sessionsAsked; }), sessionsBefore + 3);
    QVERIFY(!grabber->restoreTokenRefused());
}

int main(int argc, char **argv)
{
    PrivateSessionBus bus;
    if (!bus.start(false)) {
        std::fprintf(stderr, "cannot start a private session bus\n");
        return 1;
    }
    // The back end the capture's words name, where a test does not choose,
    // as the portals' description files of the test's own name them.
    qputenv("XDG_CURRENT_DESKTOP", "sway");
    QTemporaryDir portals;
    const auto describe = [&portals](const QString &file, const QString &name, const QString &useIn) {
        QFile description(portals.filePath(file));
        return description.open(QIODevice::WriteOnly) &&
               description.write(QStringLiteral("[portal]\nDBusName=%1\nInterfaces=org.freedesktop.impl.portal."
                                                "Screenshot;org.freedesktop.impl.portal.ScreenCast;\nUseIn=%2\n")
                                     .arg(name, useIn)
                                     .toUtf8()) > 0;
    };
    if (!portals.isValid() || !describe(QStringLiteral("wlr.portal"), kBackEndName, QStringLiteral("wlroots;sway;")) ||
        !describe(QStringLiteral("hyprland.portal"), QStringLiteral("org.freedesktop.impl.portal.desktop.hyprland"),
                  QStringLiteral("Hyprland;"))) {
        std::fprintf(stderr, "cannot write the portals' description files\n");
        return 1;
    }
    qputenv("XDG_DESKTOP_PORTAL_DIR", portals.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestScreenCastPortal test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screencastportal.moc"
