// The remote control's admission rules without sockets, on a clock the test
// sets: who waits for a Hello, who is greeted, who makes room and who is
// refused, first in small cases and then in floods of peers played out
// millisecond by millisecond.
#include "platforms/obsadmission.h"

#include <QtTest>

#include <map>

namespace {

using Id = ObsAdmission::Id;

struct Clock
{
    qint64 nowMs = 0;
    ObsAdmission::Clock function()
    {
        return [this] { return nowMs; };
    }
};

QHostAddress address(const QString &text)
{
    return QHostAddress(text);
}

// What a flooding program's connections do once greeted.
enum class Behaviour {
    DropAtHello, // drop at once and come back
    DropAfter,   // drop `dropAfterMs` after the Hello and come back
    Silent,      // never identify: closed by the server 10 s after the Hello
};

// A program on `addresses` addresses counted up from `first` (the last byte),
// keeping `loops` connections open, loop i from address i % addresses. A
// connection refused or closed is reopened `reopenMs` later.
struct Program
{
    QString first;
    int addresses = 1;
    int loops = 1;
    Behaviour behaviour = Behaviour::Silent;
    int dropAfterMs = 0;
};

// The server's turns come this often (its timer), and at every arrival.
constexpr int kTurnMs = 1000 / ObsAdmission::kGreetingsPerSecond;
// The server closes a connection greeted this long ago that has not identified.
constexpr int kIdentifyLimitMs = ObsAdmission::kDefaultWaitLimitMs;
// How soon a refused or closed connection of a flood comes back: at once
// (the next millisecond) would only make the play slower, not different.
constexpr int kReopenMs = 5;

// Peers played against one ObsAdmission, millisecond by millisecond, with
// the admission's own limits checked at every step: no connection put out
// before its fair time, none refused before the wait limit unless at the
// door, per machine and in all no more greeted or waiting than the caps,
// and no machine greeted faster than its pace.
class Play
{
public:
    explicit Play(const QList<Program> &programs) : m_admission(m_clock.function())
    {
        for (const Program &program : programs) {
            const QHostAddress base(program.first);
            for (int i = 0; i < program.loops; ++i)
                m_loops.push_back({QHostAddress(base.toIPv4Address() + quint32(i % program.addresses)),
                                   program.behaviour, program.dropAfterMs});
        }
    }

    // The controller comes from `from` at `atMs` and identifies `identifyMs`
    // after its Hello.
    void controller(const QString &from, qint64 atMs, int identifyMs)
    {
        m_controller = {address(from), atMs, identifyMs};
    }

    // Plays until `untilMs`; false (with the reason) when a rule broke.
    bool run(qint64 untilMs, QString *why)
    {
        for (; m_clock.nowMs <= untilMs; ++m_clock.nowMs) {
            bool arrived = false;
            for (size_t i = 0; i < m_loops.size(); ++i)
                arrived |= stepLoop(int(i));
            arrived |= stepController();
            if (arrived || m_clock.nowMs % kTurnMs == 0)
                takeTurn();
            if (!m_broken.isEmpty())
                break;
        }
        *why = m_broken;
        return m_broken.isEmpty();
    }

    // How the controller fared.
    bool controllerIn() const { return m_controllerIdentifiedAtMs >= 0; }
    qint64 controllerHelloAfterMs() const
    {
        return m_controllerGreetedAtMs < 0 ? -1 : m_controllerGreetedAtMs - m_controller.atMs;
    }
    QString controllerFate() const { return m_controllerFate; }
    int hellos() const { return m_hellos; }

private:
    struct Loop
    {
        QHostAddress from;
        Behaviour behaviour;
        int dropAfterMs = 0;
        Id id = 0; // 0: none open
        qint64 reopenAtMs = 0;
        qint64 greetedAtMs = -1;
    };
    struct Controller
    {
        QHostAddress from;
        qint64 atMs = -1;
        int identifyMs = 0;
    };
    struct Open
    {
        int loop = -1; // -1: the controller
        QHostAddress machine;
        qint64 arrivedAtMs = 0;
        qint64 greetedAtMs = -1;
    };

    static QHostAddress machineOf(const QHostAddress &from)
    {
        return from.isLoopback() ? QHostAddress(QHostAddress::LocalHost) : from;
    }

    // A connection from `from` at the door and, let in, upgraded at once.
    Id connect(const QHostAddress &from, int loop)
    {
        if (!m_admission.mayWait(from))
            return 0;
        const Id id = ++m_ids;
        const ObsAdmission::Arrival arrival = m_admission.arrive(id, from);
        if (arrival.gaveWay)
            closed(*arrival.gaveWay, "gave way at the door");
        if (!arrival.waits)
            return 0;
        m_open.insert(id, {loop, machineOf(from), m_clock.nowMs});
        return id;
    }

    bool stepLoop(int index)
    {
        Loop &loop = m_loops[size_t(index)];
        if (loop.id == 0) {
            if (m_clock.nowMs < loop.reopenAtMs)
                return false;
            loop.id = connect(loop.from, index);
            loop.greetedAtMs = -1;
            if (loop.id == 0)
                loop.reopenAtMs = m_clock.nowMs + kReopenMs;
            return loop.id != 0;
        }
        if (loop.greetedAtMs < 0)
            return false;
        const qint64 sinceHelloMs = m_clock.nowMs - loop.greetedAtMs;
        const bool drops = (loop.behaviour == Behaviour::DropAtHello) ||
                           (loop.behaviour == Behaviour::DropAfter && sinceHelloMs >= loop.dropAfterMs) ||
                           sinceHelloMs >= kIdentifyLimitMs;
        if (drops) {
            m_admission.leave(loop.id);
            closed(loop.id, nullptr);
        }
        return false;
    }

    bool stepController()
    {
        if (m_controller.atMs < 0)
            return false;
        if (m_clock.nowMs == m_controller.atMs) {
            m_controllerId = connect(m_controller.from, -1);
            if (m_controllerId == 0)
                m_controllerFate = QStringLiteral("refused at the door");
            return m_controllerId != 0;
        }
        if (m_controllerGreetedAtMs >= 0 && m_controllerIdentifiedAtMs < 0 && m_open.contains(m_controllerId) &&
            m_clock.nowMs - m_controllerGreetedAtMs >= m_controller.identifyMs) {
            m_admission.identified(m_controllerId);
            m_open.remove(m_controllerId);
            m_controllerIdentifiedAtMs = m_clock.nowMs;
            m_controllerFate = QStringLiteral("identified");
        }
        return false;
    }

    void takeTurn()
    {
        const ObsAdmission::Turn turn = m_admission.turn();
        for (const Id id : turn.refused) {
            const Open &open = m_open.value(id);
            if (m_clock.nowMs - open.arrivedAtMs < kIdentifyLimitMs)
                m_broken = QStringLiteral("refused after %1 ms of waiting").arg(m_clock.nowMs - open.arrivedAtMs);
            closed(id, "waited too long for its Hello");
        }
        for (const Id id : turn.pushedOut) {
            const Open &open = m_open.value(id);
            if (open.greetedAtMs < 0 || m_clock.nowMs - open.greetedAtMs < ObsAdmission::kFairIdentifyMs)
                m_broken = QStringLiteral("put out %1 ms after its Hello").arg(m_clock.nowMs - open.greetedAtMs);
            closed(id, "put out for room");
        }
        for (const Id id : turn.greeted)
            greeted(id);
        checkCaps();
    }

    void greeted(Id id)
    {
        Open &open = m_open[id];
        open.greetedAtMs = m_clock.nowMs;
        ++m_hellos;
        // The pace: a first burst, then the rate, per machine.
        qint64 &firstMs = m_firstHelloAtMs.try_emplace(open.machine.toString(), m_clock.nowMs).first->second;
        int &count = m_hellosOf[open.machine.toString()];
        ++count;
        const double paced =
            ObsAdmission::kGreetingBurst + (m_clock.nowMs - firstMs) * ObsAdmission::kGreetingsPerSecond / 1000.0;
        if (count > paced + 1)
            m_broken = QStringLiteral("%1 Hellos to %2 in %3 ms")
                           .arg(count)
                           .arg(open.machine.toString())
                           .arg(m_clock.nowMs - firstMs);
        if (open.loop >= 0) {
            m_loops[size_t(open.loop)].greetedAtMs = m_clock.nowMs;
        } else {
            m_controllerGreetedAtMs = m_clock.nowMs;
        }
    }

    // The connection is gone: its loop comes back.
    void closed(Id id, const char *why)
    {
        const Open open = m_open.take(id);
        if (open.loop >= 0) {
            Loop &loop = m_loops[size_t(open.loop)];
            loop.id = 0;
            loop.reopenAtMs = m_clock.nowMs + kReopenMs;
        } else if (why && m_controllerIdentifiedAtMs < 0) {
            m_controllerFate = QString::fromLatin1(why);
        }
    }

    void checkCaps()
    {
        QHash<QHostAddress, int> greeted, waiting;
        int greetedInAll = 0;
        for (const Open &open : std::as_const(m_open)) {
            if (open.greetedAtMs >= 0) {
                ++greeted[open.machine];
                ++greetedInAll;
            } else {
                ++waiting[open.machine];
            }
        }
        if (greetedInAll != m_admission.unidentified() || m_open.size() - greetedInAll != m_admission.waiting())
            m_broken = QStringLiteral("the admission counts %1 greeted and %2 waiting, the peers %3 and %4")
                           .arg(m_admission.unidentified())
                           .arg(m_admission.waiting())
                           .arg(greetedInAll)
                           .arg(m_open.size() - greetedInAll);
        if (greetedInAll > ObsAdmission::kMaxUnidentifiedClients || m_admission.waiting() > ObsAdmission::kMaxWaiting)
            m_broken = QStringLiteral("%1 greeted and %2 waiting in all").arg(greetedInAll).arg(m_admission.waiting());
        for (auto it = greeted.cbegin(); it != greeted.cend(); ++it) {
            if (*it > ObsAdmission::kMaxUnidentifiedPerAddress)
                m_broken = QStringLiteral("%1 greeted of %2").arg(*it).arg(it.key().toString());
        }
        for (auto it = waiting.cbegin(); it != waiting.cend(); ++it) {
            if (*it > ObsAdmission::kMaxWaitingPerAddress)
                m_broken = QStringLiteral("%1 waiting of %2").arg(*it).arg(it.key().toString());
        }
    }

    Clock m_clock;
    ObsAdmission m_admission;
    std::vector<Loop> m_loops;
    Controller m_controller;
    Id m_ids = 0;
    QHash<Id, Open> m_open;
    Id m_controllerId = 0;
    qint64 m_controllerGreetedAtMs = -1;
    qint64 m_controllerIdentifiedAtMs = -1;
    QString m_controllerFate = QStringLiteral("never greeted");
    int m_hellos = 0;
    std::map<QString, qint64> m_firstHelloAtMs;
    QHash<QString, int> m_hellosOf;
    QString m_broken;
};

} // namespace

Q_DECLARE_METATYPE(QList<Program>)

class TestObsAdmission : public QObject
{
    Q_OBJECT

private slots:
    void door_data();
    void door();
    void placesGoToTheOldestThatHadItsFairTime_data();
    void placesGoToTheOldestThatHadItsFairTime();
    void turnsGoToTheAddressGreetedLongestAgo();
    void lineBehindSilentHolders();
    void floods_data();
    void floods();
};

// ---- At the door ------------------------------------------------------------------

void TestObsAdmission::door_data()
{
    // Connections wait for their Hello from `holders` (address: how many, in
    // that order); a newcomer from `newcomer` comes.
    QTest::addColumn<QStringList>("holders"); // "address count"
    QTest::addColumn<QString>("newcomer");
    QTest::addColumn<bool>("waits");
    QTest::addColumn<QString>("gaveWayOf"); // the address whose newest gave way; empty: none

    const QString full = QString::number(ObsAdmission::kMaxWaitingPerAddress);
    const QString half = QString::number(ObsAdmission::kMaxWaitingPerAddress / 2);
    QTest::addRow("room") << QStringList{"127.0.0.2 10"} << "127.0.0.1" << true << "";
    QTest::addRow("this machine full, from another of its addresses")
        << QStringList{"127.0.0.2 " + full} << "127.0.0.1" << true << "127.0.0.2";
    QTest::addRow("this machine full, from the address that fills it")
        << QStringList{"127.0.0.2 " + full} << "127.0.0.2" << false << "";
    QTest::addRow("this machine full of two equal addresses, from one of them")
        << QStringList{"127.0.0.2 " + half, "127.0.0.3 " + half} << "127.0.0.3" << false << "";
    QTest::addRow("this machine full, the largest holds one more than the newcomer's address")
        << QStringList{"127.0.0.2 " + half, "127.0.0.3 " + QString::number(ObsAdmission::kMaxWaitingPerAddress / 2 - 1),
                       "127.0.0.4 1"}
        << "127.0.0.3" << false << "";
    QTest::addRow("this machine full, the largest holds two more than the newcomer's address")
        << QStringList{"127.0.0.2 " + QString::number(ObsAdmission::kMaxWaitingPerAddress / 2 + 1),
                       "127.0.0.3 " + QString::number(ObsAdmission::kMaxWaitingPerAddress / 2 - 1)}
        << "127.0.0.3" << true << "127.0.0.2";
    QTest::addRow("another machine full: no matter") << QStringList{"10.0.0.2 " + full} << "10.0.0.3" << true << "";
    QTest::addRow("all full, from a machine holding none")
        << QStringList{"10.0.0.2 " + QString::number(ObsAdmission::kMaxWaitingPerAddress - 1), "10.0.0.4 1",
                       "127.0.0.2 " + full}
        << "10.0.0.3" << true << "127.0.0.2";
    QTest::addRow("all full, from one of the machines that fill it")
        << QStringList{"10.0.0.2 " + QString::number(ObsAdmission::kMaxWaitingPerAddress - 1), "10.0.0.4 1",
                       "127.0.0.2 " + full}
        << "10.0.0.2" << false << "";
    QTest::addRow("the same machine mapped into IPv6")
        << QStringList{"10.0.0.2 " + full} << "::ffff:10.0.0.2" << false << "";
}

void TestObsAdmission::door()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, newcomer);
    QFETCH(bool, waits);
    QFETCH(QString, gaveWayOf);
    Clock clock;
    ObsAdmission admission(clock.function());
    // No turn is taken: they all wait.
    Id id = 0;
    QHash<Id, QString> from;
    for (const QString &holder : holders) {
        const QStringList parts = holder.split(u' ');
        for (int i = 0; i < parts[1].toInt(); ++i) {
            QVERIFY(admission.arrive(++id, address(parts[0])).waits);
            from.insert(id, parts[0]);
        }
    }
    // A refusal, or a connection that gives way, is logged.
    if (!waits || !gaveWayOf.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^obs-websocket: refused a connection")));
    const bool mayWait = admission.mayWait(address(newcomer));
    const ObsAdmission::Arrival arrival = admission.arrive(++id, address(newcomer));
    QCOMPARE(mayWait, waits);
    QCOMPARE(arrival.waits, waits);
    QCOMPARE(arrival.gaveWay ? from.value(*arrival.gaveWay) : QString(), gaveWayOf);
    if (arrival.gaveWay) {
        // The newest of its address.
        Id newest = 0;
        for (auto it = from.cbegin(); it != from.cend(); ++it) {
            if (it.value() == gaveWayOf)
                newest = std::max(newest, it.key());
        }
        QCOMPARE(*arrival.gaveWay, newest);
    }
}

// ---- Places among the unidentified ------------------------------------------------

void TestObsAdmission::placesGoToTheOldestThatHadItsFairTime_data()
{
    // Machines hold places from their Hellos at the given times (ms); at
    // `nowMs` a newcomer from `newcomer` is due its Hello.
    QTest::addColumn<QStringList>("holders"); // "address helloAtMs count"
    QTest::addColumn<QString>("newcomer");
    QTest::addColumn<int>("nowMs");
    QTest::addColumn<QString>("pushedOutOf"); // empty: none, the newcomer waits
    QTest::addColumn<int>("pushedOutHelloAtMs");

    const int fair = ObsAdmission::kFairIdentifyMs;
    const QString perMachine = QString::number(ObsAdmission::kMaxUnidentifiedPerAddress);
    QTest::addRow("its own machine full, none had its fair time")
        << QStringList{"127.0.0.2 0 " + perMachine} << "127.0.0.1" << fair - 1 << "" << 0;
    QTest::addRow("its own machine full, its oldest had its fair time")
        << QStringList{"127.0.0.2 0 1", "127.0.0.3 100 15"} << "127.0.0.1" << fair << "127.0.0.1" << 0;
    QTest::addRow("its own machine full: another machine's are not put out")
        << QStringList{"10.0.0.2 0 16", "127.0.0.2 1000 16"} << "127.0.0.1" << fair + 999 << "" << 0;
    // All places taken by four machines of the network, each holding 16.
    QTest::addRow("all full, the machine with the most that had their fair time")
        << QStringList{"10.0.0.2 0 4", "10.0.0.3 500 16", "10.0.0.2 1500 12", "10.0.0.4 3000 16", "10.0.0.5 3000 16"}
        << "127.0.0.1" << fair + 1100 << "10.0.0.3" << 500;
    QTest::addRow("all full, the largest machine had none: another that had gives way")
        << QStringList{"10.0.0.2 0 1", "10.0.0.3 1000 16", "10.0.0.4 1000 16", "10.0.0.5 1000 16", "10.0.0.6 1000 15"}
        << "127.0.0.1" << fair << "10.0.0.2" << 0;
    QTest::addRow("all full, none had its fair time")
        << QStringList{"10.0.0.2 1 16", "10.0.0.3 1 16", "10.0.0.4 1 16", "10.0.0.5 1 16"} << "127.0.0.1" << fair << ""
        << 0;
}

void TestObsAdmission::placesGoToTheOldestThatHadItsFairTime()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, newcomer);
    QFETCH(int, nowMs);
    QFETCH(QString, pushedOutOf);
    QFETCH(int, pushedOutHelloAtMs);
    Clock clock;
    ObsAdmission admission(clock.function());
    Id id = 0;
    struct Held
    {
        QString from;
        qint64 helloAtMs;
    };
    QHash<Id, Held> held;
    for (const QString &holder : holders) {
        const QStringList parts = holder.split(u' ');
        clock.nowMs = parts[1].toInt();
        // One address at a time, each its own machine's burst of Hellos.
        for (int i = 0; i < parts[2].toInt(); ++i) {
            QVERIFY(admission.arrive(++id, address(parts[0])).waits);
            held.insert(id, {parts[0], clock.nowMs});
        }
        const ObsAdmission::Turn turn = admission.turn();
        QCOMPARE(turn.greeted.size(), parts[2].toInt());
        QVERIFY(turn.pushedOut.isEmpty());
    }
    clock.nowMs = nowMs;
    const Id newcomerId = ++id;
    QVERIFY(admission.arrive(newcomerId, address(newcomer)).waits);
    const ObsAdmission::Turn turn = admission.turn();
    if (pushedOutOf.isEmpty()) {
        QVERIFY(turn.pushedOut.isEmpty());
        QVERIFY(turn.greeted.isEmpty());
        return;
    }
    QCOMPARE(turn.pushedOut.size(), 1);
    QCOMPARE(turn.greeted, QList<Id>{newcomerId});
    const Held out = held.value(turn.pushedOut.first());
    QCOMPARE(QHostAddress(out.from).isLoopback() ? QStringLiteral("127.0.0.1") : out.from, pushedOutOf);
    QCOMPARE(out.helloAtMs, qint64(pushedOutHelloAtMs));
    // The oldest of them: no earlier connection of that machine and time was left.
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (it.value().from == out.from && it.value().helloAtMs == out.helloAtMs)
            QVERIFY(it.key() >= turn.pushedOut.first());
    }
}

// ---- Turns, the wait limit and the pace ---------------------------------------------

// Hellos go to the address greeted longest ago first, and addresses take
// turns: newcomers on other addresses of this machine are greeted before the
// rest of a line that came first, one each in turn.
void TestObsAdmission::turnsGoToTheAddressGreetedLongestAgo()
{
    Clock clock;
    ObsAdmission admission(clock.function());
    // A line of 20 from 127.0.0.2: its machine's places take 16 of them,
    // which then leave.
    for (Id id = 1; id <= 20; ++id)
        QVERIFY(admission.arrive(id, address(QStringLiteral("127.0.0.2"))).waits);
    QCOMPARE(admission.turn().greeted.size(), ObsAdmission::kMaxUnidentifiedPerAddress);
    for (Id id = 1; id <= ObsAdmission::kMaxUnidentifiedPerAddress; ++id)
        admission.leave(id);
    // Then three from 127.0.0.3 and one from 127.0.0.1.
    clock.nowMs = 50;
    for (Id id = 21; id <= 23; ++id)
        QVERIFY(admission.arrive(id, address(QStringLiteral("::ffff:127.0.0.3"))).waits);
    QVERIFY(admission.arrive(24, address(QStringLiteral("127.0.0.1"))).waits);
    clock.nowMs = 100;
    QCOMPARE(admission.turn().greeted, (QList<Id>{21, 24, 17, 22, 18, 23, 19, 20}));

    // 127.0.0.1 was greeted since, but its connection identified: its next
    // one goes first again, before the addresses greeted longer ago (of
    // which 127.0.0.3 was greeted last before 127.0.0.2).
    for (const Id id : {17, 18, 19, 20, 21, 22, 23})
        admission.leave(id);
    admission.identified(24);
    clock.nowMs = 150;
    for (Id id = 25; id <= 26; ++id)
        QVERIFY(admission.arrive(id, address(QStringLiteral("127.0.0.2"))).waits);
    QVERIFY(admission.arrive(27, address(QStringLiteral("127.0.0.3"))).waits);
    QVERIFY(admission.arrive(28, address(QStringLiteral("127.0.0.1"))).waits);
    clock.nowMs = 200;
    QCOMPARE(admission.turn().greeted, (QList<Id>{28, 27, 25, 26}));
}

// Silent holders of this machine's places give way to its line once they
// had their fair time, never before; a connection that waits past the
// limit is refused, the oldest first; another machine is served beside them.
void TestObsAdmission::lineBehindSilentHolders()
{
    Clock clock;
    ObsAdmission admission(clock.function());
    admission.setWaitLimitMs(4000);
    Id id = 0;
    for (int i = 0; i < ObsAdmission::kMaxUnidentifiedPerAddress + 40; ++i)
        QVERIFY(admission.arrive(++id, address(QStringLiteral("127.0.0.2"))).waits);
    QCOMPARE(admission.turn().greeted.size(), ObsAdmission::kMaxUnidentifiedPerAddress);
    const Id other = ++id;
    QVERIFY(admission.arrive(other, address(QStringLiteral("10.0.0.7"))).waits);
    QCOMPARE(admission.turn().greeted, QList<Id>{other});
    clock.nowMs = ObsAdmission::kFairIdentifyMs - 1;
    QVERIFY(admission.turn().greeted.isEmpty());
    clock.nowMs = ObsAdmission::kFairIdentifyMs;
    ObsAdmission::Turn turn = admission.turn();
    QCOMPARE(turn.pushedOut.size(), ObsAdmission::kMaxUnidentifiedPerAddress);
    QCOMPARE(turn.pushedOut.first(), Id(1));
    QCOMPARE(turn.greeted.size(), ObsAdmission::kMaxUnidentifiedPerAddress);
    clock.nowMs = ObsAdmission::kFairIdentifyMs + 1000;
    QVERIFY(admission.turn().greeted.isEmpty());
    // At the wait limit the rest of the line is refused, oldest first.
    clock.nowMs = 4000;
    turn = admission.turn();
    QCOMPARE(turn.refused.size(), 40 - ObsAdmission::kMaxUnidentifiedPerAddress);
    QCOMPARE(turn.refused.first(), Id(2 * ObsAdmission::kMaxUnidentifiedPerAddress + 1));
    QVERIFY(!admission.anyWaiting());
    // Counted since the first connection was put out, and said every
    // kRefusalLogMs while there are any.
    QVERIFY(admission.countingRefusals());
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^obs-websocket: refused 24 more connections from "
                                                           "127\\.0\\.0\\.1 in 10 s")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^obs-websocket: closed 16 connections from 127\\.0\\.0\\.1 that had not")));
    admission.logRefusals();
    QVERIFY(admission.countingRefusals());
    admission.logRefusals();
    QVERIFY(!admission.countingRefusals());
}

// ---- Floods -------------------------------------------------------------------------------

void TestObsAdmission::floods_data()
{
    QTest::addColumn<QList<Program>>("programs");
    QTest::addColumn<QString>("controller");
    QTest::addColumn<int>("identifyMs");  // after its Hello
    QTest::addColumn<bool>("in");         // it identifies
    QTest::addColumn<int>("mostHelloMs"); // at most this long to its Hello, when in

    const int fair = ObsAdmission::kFairIdentifyMs;
    QTest::addRow("16 loops on its own address drop each at its Hello")
        << QList<Program>{{"127.0.0.1", 1, 16, Behaviour::DropAtHello}} << "127.0.0.1" << 20 << true << 1000;
    QTest::addRow("128 loops over 64 loopback addresses drop each at its Hello")
        << QList<Program>{{"127.0.0.2", 64, 128, Behaviour::DropAtHello}} << "127.0.0.1" << 20 << true << 200;
    QTest::addRow("300 silent connections from 127.0.0.2")
        << QList<Program>{{"127.0.0.2", 1, 300, Behaviour::Silent}} << "127.0.0.1" << 20 << true << fair;
    QTest::addRow("300 silent from 127.0.0.2, a controller that takes nearly its fair time")
        << QList<Program>{{"127.0.0.2", 1, 300, Behaviour::Silent}} << "127.0.0.1" << fair - 100 << true << fair;
    QTest::addRow("300 silent from 127.0.0.2, a controller slower than its fair time")
        << QList<Program>{{"127.0.0.2", 1, 300, Behaviour::Silent}} << "127.0.0.1" << fair + 500 << false << 0;
    QTest::addRow("300 silent over 64 loopback addresses")
        << QList<Program>{{"127.0.0.2", 64, 300, Behaviour::Silent}} << "127.0.0.1" << 20 << true << fair;
    QTest::addRow("the network churns: 64 loops over 31 addresses drop each 2 s after its Hello")
        << QList<Program>{{"10.0.0.2", 31, 64, Behaviour::DropAfter, fair}} << "127.0.0.1" << 20 << true << fair;
    QTest::addRow("the network churns and drops late: 3 s after the Hello")
        << QList<Program>{{"10.0.0.2", 31, 64, Behaviour::DropAfter, fair + 1000}} << "127.0.0.1" << 20 << true << fair;
    QTest::addRow("silent machines of the network on every place")
        << QList<Program>{{"10.0.0.2", 8, 160, Behaviour::Silent}} << "127.0.0.1" << 20 << true << fair;
    QTest::addRow("a controller of the network while this machine floods")
        << QList<Program>{{"127.0.0.2", 1, 300, Behaviour::Silent}, {"127.0.0.3", 64, 128, Behaviour::DropAtHello}}
        << "10.0.0.9" << fair - 100 << true << 100;
}

void TestObsAdmission::floods()
{
    QFETCH(QList<Program>, programs);
    QFETCH(QString, controller);
    QFETCH(int, identifyMs);
    QFETCH(bool, in);
    QFETCH(int, mostHelloMs);
    Play play(programs);
    // Into the flood's steady state: every silent holder has been closed
    // and come back at least once.
    constexpr qint64 kControllerAtMs = 12000;
    play.controller(controller, kControllerAtMs, identifyMs);
    QString why;
    QVERIFY2(play.run(kControllerAtMs + 12000, &why), qPrintable(why));
    const QString fate = QStringLiteral("%1, its Hello after %2 ms; %3 Hellos to the flood")
                             .arg(play.controllerFate())
                             .arg(play.controllerHelloAfterMs())
                             .arg(play.hellos());
    QVERIFY2(play.controllerIn() == in, qPrintable(fate));
    if (in)
        QVERIFY2(play.controllerHelloAfterMs() <= mostHelloMs, qPrintable(fate));
    else
        QCOMPARE(play.controllerFate(), QStringLiteral("put out for room"));
}

QTEST_APPLESS_MAIN(TestObsAdmission)
#include "tst_obsadmission.moc"
