#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>

#include <functional>
#include <optional>

// Who of the remote control's connections that have not identified yet waits
// for its Hello, who is greeted, and who is put out or refused to make room.
// ObsWebSocket keeps the sockets and does what this class decides; the rules
// run on a clock it is given, so that they can be tried without sockets.
//
// Shares go by machine (peeraddress::machineKey: every loopback address is
// this machine, which a program here could otherwise multiply by binding
// more of them).
//
// A connection that has its Hello holds one of at most
// kMaxUnidentifiedClients places, at most kMaxUnidentifiedPerAddress of one
// machine, until it identifies or leaves. It is never put out to make room
// before it has had kFairIdentifyMs after its Hello to identify. When the
// places are full, the oldest connection that has had that fair time, of the
// machine holding the most such (of the newcomer's own machine when its
// share is what is full), gives way to the next one due a Hello; only while
// none has had its fair time does the next one wait.
//
// Until its Hello a connection waits, at most kMaxWaitingPerAddress of one
// machine and kMaxWaiting in all. Hellos go out in turns: the address
// (before its machine: 127.0.0.2 is not 127.0.0.1) greeted longest ago
// first, and of one address the connection that came first; an address
// whose connection identified is first again. So a program that holds many
// connections, or drops each at its Hello and comes back, waits its turn
// behind a controller on another address instead of ahead of it. One machine gets at most kGreetingsPerSecond Hellos
// (after a first kGreetingBurst), whatever its addresses. A connection still waiting after the wait limit is refused.
// When the waiting places are full, a newcomer takes the place of the newest waiting connection of the address holding
// the most (of its machine when that is full, else of the machine holding
// the most), when that address holds at least two more than the newcomer's;
// otherwise the newcomer is refused. Refusals are logged, the first at once
// and then in counts every kRefusalLogMs.
//
// Not thread-safe; ObsWebSocket calls it on the GUI thread.
class ObsAdmission
{
public:
    // The caller's name for a connection: any value it does not reuse.
    using Id = qint64;
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    static constexpr int kFairIdentifyMs = 2000;
    static constexpr int kMaxUnidentifiedClients = 64;
    static constexpr int kMaxUnidentifiedPerAddress = 16;
    static constexpr int kGreetingsPerSecond = 32;
    static constexpr int kGreetingBurst = 32;
    static constexpr int kMaxWaitingPerAddress = 256;
    static constexpr int kMaxWaiting = 512;
    static constexpr int kDefaultWaitLimitMs = 10000;
    static constexpr int kRefusalLogMs = 10000;
    // When each address was last greeted is kept this long (the turns), for
    // at most this many addresses (the longest ago forgotten first).
    static constexpr int kGreetingMemoryMs = 10000;
    static constexpr int kMaxRememberedAddresses = 1024;

    // Without a clock, milliseconds since construction.
    explicit ObsAdmission(Clock clock = {});

    // How long a connection may wait for its Hello.
    void setWaitLimitMs(int ms) { m_waitLimitMs = ms; }

    // Before its upgrade is read: whether a connection from `peer` may wait
    // for its Hello (there is a place, or one can be made). A refusal is
    // counted for the log.
    bool mayWait(const QHostAddress &peer);

    struct Arrival
    {
        bool waits = false;
        // A waiting connection that gave way for it: to be refused.
        std::optional<Id> gaveWay;
    };
    // An upgraded connection from `peer`: it waits for its Hello, or is
    // refused (counted for the log).
    Arrival arrive(Id id, const QHostAddress &peer);

    // What is due now, in this order: connections that waited too long for
    // their Hello (to be refused), connections put out to make room (they
    // had their fair time to identify), connections to greet (they hold
    // their place from now on).
    struct Turn
    {
        QList<Id> refused;
        QList<Id> pushedOut;
        QList<Id> greeted;
    };
    Turn turn();

    // It identified: it holds no place any more, and its address (a
    // controller's, which knows the password) takes its next turn first
    // again instead of after every other address.
    void identified(Id id);
    // It left, or was closed for another reason.
    void leave(Id id);
    // Everything forgotten (the server stopped); the counts not yet logged
    // are dropped, so log them first.
    void clear();

    // Whether turns are needed: connections wait for their Hello.
    bool anyWaiting() const { return !m_waitingOrder.isEmpty(); }
    int waiting() const { return int(m_waitingOrder.size()); }
    // Connections greeted that have not identified.
    int unidentified() const { return m_greeted; }

    // Whether refusals are being counted: logRefusals() is due every
    // kRefusalLogMs while it is true.
    bool countingRefusals() const { return m_countingRefusals; }
    // The counts since the last call, one log line per machine; when there
    // were none, the next refusal is logged at once again.
    void logRefusals();

private:
    struct Entry
    {
        QHostAddress machine;
        QHostAddress source; // peeraddress::plain of the peer
        qint64 serial = 0;   // order of arrival
        qint64 arrivedAtMs = 0;
        qint64 greetedAtMs = -1; // -1 while it waits for its Hello
    };
    // What one machine has: its waiting and greeted connections, the pace of
    // its Hellos, what was refused since the last log line.
    struct Share
    {
        int waiting = 0;
        int greeted = 0;
        QHash<QHostAddress, int> waitingBySource; // of those waiting, by address
        double greetings = kGreetingBurst;        // tokens
        qint64 refilledAtMs = 0;
        int refused = 0;
        int pushedOut = 0;
    };

    Share &shareOf(const QHostAddress &machine);
    // The Hellos the machine may send now: its tokens refilled to now.
    static double greetingsAt(const Share &share, qint64 nowMs);
    // The waiting connection that would give way for a newcomer from
    // `source` of `machine`; none when the newcomer is to be refused.
    std::optional<Id> waitingVictimFor(const QHostAddress &machine, const QHostAddress &source) const;
    std::optional<Id> newestWaitingOf(const QHostAddress &source) const;
    // A place among the unidentified for the next of `machine`: true when
    // there is one, maybe made by putting out a connection that had its
    // fair time (added to `pushedOut`).
    bool placeFor(const QHostAddress &machine, qint64 nowMs, QList<Id> *pushedOut);
    void greetTurn(qint64 nowMs, Turn *turn);
    void remove(Id id);
    // One waiting connection of `source` less: greeted or gone.
    static void forgetWaiting(Share *share, const QHostAddress &source);
    void noteRefused(const QHostAddress &machine);
    void forgetIdle(qint64 nowMs);

    Clock m_clock;
    int m_waitLimitMs = kDefaultWaitLimitMs;
    QHash<Id, Entry> m_entries;
    QList<Id> m_waitingOrder; // order of arrival
    int m_greeted = 0;
    qint64 m_serial = 0;
    QHash<QHostAddress, Share> m_shares;
    // When each address was greeted last: the turn (a count of Hellos, so
    // that addresses alternate within one turn too) and the time.
    struct LastGreeted
    {
        qint64 turn = 0;
        qint64 atMs = 0;
    };
    QHash<QHostAddress, LastGreeted> m_lastGreeted; // by source
    qint64 m_hellos = 0;
    bool m_countingRefusals = false;
};
