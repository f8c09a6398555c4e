#include "platforms/obsadmission.h"

#include "core/logcategories.h"
#include "core/peeraddress.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <queue>
#include <tuple>
#include <vector>

namespace {

// The key holding the most in `counts`; between equals, any of them. Null
// when there is none.
const QHostAddress *holdingMost(const QHash<QHostAddress, int> &counts)
{
    const QHostAddress *most = nullptr;
    int mostCount = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (!most || *it > mostCount) {
            most = &it.key();
            mostCount = *it;
        }
    }
    return most;
}

constexpr qint64 kNeverGreeted = std::numeric_limits<qint64>::min();

} // namespace

ObsAdmission::ObsAdmission(Clock clock) : m_clock(std::move(clock))
{
    if (!m_clock) {
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        m_clock = [started] { return started->elapsed(); };
    }
}

ObsAdmission::Share &ObsAdmission::shareOf(const QHostAddress &machine)
{
    auto it = m_shares.find(machine);
    if (it == m_shares.end()) {
        Share share;
        share.refilledAtMs = m_clock();
        it = m_shares.insert(machine, share);
    }
    return *it;
}

double ObsAdmission::greetingsAt(const Share &share, qint64 nowMs)
{
    return std::min<double>(kGreetingBurst,
                            share.greetings + double(nowMs - share.refilledAtMs) * kGreetingsPerSecond / 1000.0);
}

// ---- Waiting for the Hello -------------------------------------------------------

bool ObsAdmission::mayWait(const QHostAddress &peer)
{
    const QHostAddress machine = peeraddress::machineKey(peer);
    if ((m_shares.value(machine).waiting < kMaxWaitingPerAddress && waiting() < kMaxWaiting) ||
        waitingVictimFor(machine, peeraddress::plain(peer)))
        return true;
    noteRefused(machine);
    return false;
}

ObsAdmission::Arrival ObsAdmission::arrive(Id id, const QHostAddress &peer)
{
    Arrival arrival;
    const QHostAddress machine = peeraddress::machineKey(peer);
    const QHostAddress source = peeraddress::plain(peer);
    if (m_shares.value(machine).waiting >= kMaxWaitingPerAddress || waiting() >= kMaxWaiting) {
        arrival.gaveWay = waitingVictimFor(machine, source);
        if (!arrival.gaveWay) {
            noteRefused(machine);
            return arrival;
        }
        noteRefused(m_entries.value(*arrival.gaveWay).machine);
        remove(*arrival.gaveWay);
    }
    m_entries.insert(id, {machine, source, ++m_serial, m_clock()});
    m_waitingOrder.append(id);
    Share &share = shareOf(machine);
    ++share.waiting;
    ++share.waitingBySource[source];
    arrival.waits = true;
    return arrival;
}

std::optional<ObsAdmission::Id> ObsAdmission::waitingVictimFor(const QHostAddress &machine,
                                                               const QHostAddress &source) const
{
    const Share own = m_shares.value(machine);
    QHostAddress scope = machine;
    if (own.waiting < kMaxWaitingPerAddress) {
        // All places are taken, not the machine's share: the machine holding
        // the most gives way, when it holds at least two more.
        QHash<QHostAddress, int> machines;
        for (auto it = m_shares.cbegin(); it != m_shares.cend(); ++it)
            machines.insert(it.key(), it->waiting);
        const QHostAddress *most = holdingMost(machines);
        if (!most)
            return std::nullopt;
        if (*most != machine) {
            if (machines.value(*most) < own.waiting + 2)
                return std::nullopt;
            scope = *most;
        }
    }
    // Within the machine: its address holding the most, when that is not
    // the newcomer's and holds at least two more than the newcomer's.
    const QHash<QHostAddress, int> sources = m_shares.value(scope).waitingBySource;
    const QHostAddress *most = holdingMost(sources);
    if (!most)
        return std::nullopt;
    if (scope == machine && (*most == source || sources.value(*most) < sources.value(source) + 2))
        return std::nullopt;
    return newestWaitingOf(*most);
}

std::optional<ObsAdmission::Id> ObsAdmission::newestWaitingOf(const QHostAddress &source) const
{
    for (auto it = m_waitingOrder.crbegin(); it != m_waitingOrder.crend(); ++it) {
        if (m_entries.constFind(*it)->source == source)
            return *it;
    }
    return std::nullopt;
}

// ---- Turns -----------------------------------------------------------------------

ObsAdmission::Turn ObsAdmission::turn()
{
    const qint64 nowMs = m_clock();
    Turn turn;
    // A Hello that has not come within the wait limit is not coming. The
    // oldest are first in line; the caller's pace of turns is the limit's
    // precision, and no connection needs a timer of its own while it waits.
    while (!m_waitingOrder.isEmpty()) {
        const Id id = m_waitingOrder.first();
        const Entry &entry = *m_entries.constFind(id);
        if (nowMs - entry.arrivedAtMs < m_waitLimitMs)
            break;
        noteRefused(entry.machine);
        remove(id);
        turn.refused.append(id);
    }
    greetTurn(nowMs, &turn);
    forgetIdle(nowMs);
    return turn;
}

void ObsAdmission::greetTurn(qint64 nowMs, Turn *turn)
{
    if (m_waitingOrder.isEmpty())
        return;
    // Each address's waiting connections, oldest first.
    struct Source
    {
        QHostAddress address;
        QHostAddress machine;
        QList<Id> waiting;
        qsizetype next = 0;
    };
    std::vector<Source> sources;
    QHash<QHostAddress, size_t> indexOf;
    for (const Id id : std::as_const(m_waitingOrder)) {
        const Entry &entry = *m_entries.constFind(id);
        auto it = indexOf.constFind(entry.source);
        if (it == indexOf.cend()) {
            it = indexOf.insert(entry.source, sources.size());
            sources.push_back({entry.source, entry.machine, {}});
        }
        sources[*it].waiting.append(id);
    }
    // Turns: the address greeted longest ago (or not lately) first, then the
    // one whose next connection came first.
    using Due = std::tuple<qint64, qint64, size_t>; // turn last greeted, serial, source
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    for (size_t i = 0; i < sources.size(); ++i) {
        const auto last = m_lastGreeted.constFind(sources[i].address);
        due.emplace(last == m_lastGreeted.cend() ? kNeverGreeted : last->turn,
                    m_entries[sources[i].waiting.first()].serial, i);
    }
    // Machines that have no Hello or no place left this turn.
    QList<QHostAddress> spent;
    while (!due.empty()) {
        const size_t index = std::get<2>(due.top());
        due.pop();
        Source &source = sources[index];
        if (spent.contains(source.machine))
            continue;
        if (greetingsAt(shareOf(source.machine), nowMs) < 1 || !placeFor(source.machine, nowMs, &turn->pushedOut)) {
            spent.append(source.machine);
            continue;
        }
        // Making room may have put out connections: look the share up again.
        Share &share = shareOf(source.machine);
        share.greetings = greetingsAt(share, nowMs) - 1;
        share.refilledAtMs = nowMs;
        const Id id = source.waiting[source.next++];
        m_waitingOrder.removeOne(id);
        m_entries[id].greetedAtMs = nowMs;
        forgetWaiting(&share, source.address);
        ++share.greeted;
        ++m_greeted;
        turn->greeted.append(id);
        m_lastGreeted.insert(source.address, {++m_hellos, nowMs});
        if (source.next < source.waiting.size())
            due.emplace(m_hellos, m_entries[source.waiting[source.next]].serial, index);
    }
    while (m_lastGreeted.size() > kMaxRememberedAddresses) {
        const auto longestAgo =
            std::min_element(m_lastGreeted.cbegin(), m_lastGreeted.cend(),
                             [](const LastGreeted &a, const LastGreeted &b) { return a.turn < b.turn; });
        m_lastGreeted.erase(longestAgo);
    }
}

bool ObsAdmission::placeFor(const QHostAddress &machine, qint64 nowMs, QList<Id> *pushedOut)
{
    const bool ownFull = m_shares.value(machine).greeted >= kMaxUnidentifiedPerAddress;
    if (!ownFull && m_greeted < kMaxUnidentifiedClients)
        return true;
    // Those that had their fair time, by machine (only the newcomer's own
    // when its share is what is full): how many, and the oldest.
    struct Fair
    {
        int count = 0;
        Id oldest = 0;
        qint64 oldestSerial = std::numeric_limits<qint64>::max();
    };
    QHash<QHostAddress, Fair> fair;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        const Entry &entry = *it;
        if (entry.greetedAtMs < 0 || nowMs - entry.greetedAtMs < kFairIdentifyMs ||
            (ownFull && entry.machine != machine))
            continue;
        Fair &of = fair[entry.machine];
        ++of.count;
        if (entry.serial < of.oldestSerial) {
            of.oldest = it.key();
            of.oldestSerial = entry.serial;
        }
    }
    // The machine holding the most gives way; between equals, the one whose
    // oldest came first.
    const Fair *most = nullptr;
    QHostAddress mostOf;
    for (auto it = fair.cbegin(); it != fair.cend(); ++it) {
        if (!most || it->count > most->count || (it->count == most->count && it->oldestSerial < most->oldestSerial)) {
            most = &it.value();
            mostOf = it.key();
        }
    }
    if (!most)
        return false;
    pushedOut->append(most->oldest);
    remove(most->oldest);
    ++shareOf(mostOf).pushedOut;
    m_countingRefusals = true;
    return true;
}

// ---- Leaving and forgetting -------------------------------------------------------

void ObsAdmission::identified(Id id)
{
    const auto it = m_entries.constFind(id);
    if (it != m_entries.cend())
        m_lastGreeted.remove(it->source);
    remove(id);
}

void ObsAdmission::leave(Id id)
{
    remove(id);
}

void ObsAdmission::remove(Id id)
{
    const auto it = m_entries.constFind(id);
    if (it == m_entries.cend())
        return;
    Share &share = shareOf(it->machine);
    if (it->greetedAtMs < 0) {
        m_waitingOrder.removeOne(id);
        forgetWaiting(&share, it->source);
    } else {
        --share.greeted;
        --m_greeted;
    }
    m_entries.erase(it);
}

void ObsAdmission::forgetWaiting(Share *share, const QHostAddress &source)
{
    --share->waiting;
    const auto it = share->waitingBySource.find(source);
    if (--*it == 0)
        share->waitingBySource.erase(it);
}

void ObsAdmission::clear()
{
    m_entries.clear();
    m_waitingOrder.clear();
    m_greeted = 0;
    m_shares.clear();
    m_lastGreeted.clear();
    m_countingRefusals = false;
}

void ObsAdmission::forgetIdle(qint64 nowMs)
{
    // Machines that hold nothing, owe no log line and whose pace is whole
    // again; addresses greeted longer ago than the memory of turns.
    m_shares.removeIf([nowMs](const std::pair<const QHostAddress &, Share &> &entry) {
        const Share &share = entry.second;
        return share.waiting == 0 && share.greeted == 0 && share.refused == 0 && share.pushedOut == 0 &&
               greetingsAt(share, nowMs) >= kGreetingBurst;
    });
    m_lastGreeted.removeIf([nowMs](const std::pair<const QHostAddress &, LastGreeted &> &entry) {
        return nowMs - entry.second.atMs > kGreetingMemoryMs;
    });
}

// ---- The log ------------------------------------------------------------------------

void ObsAdmission::noteRefused(const QHostAddress &machine)
{
    Share &share = shareOf(machine);
    // The first refusal is said at once, the ones after it in counts.
    if (!m_countingRefusals) {
        qCWarning(lcRemote,
                  "obs-websocket: refused a connection from %s: %d connections from there wait for their Hello "
                  "(at most %d), %d in all (at most %d)",
                  qPrintable(machine.toString()), share.waiting, kMaxWaitingPerAddress, waiting(), kMaxWaiting);
        m_countingRefusals = true;
        return;
    }
    ++share.refused;
}

void ObsAdmission::logRefusals()
{
    bool any = false;
    for (auto it = m_shares.begin(); it != m_shares.end(); ++it) {
        if (it->refused > 0)
            qCWarning(lcRemote,
                      "obs-websocket: refused %d more connections from %s in %d s: too many waiting for their Hello",
                      it->refused, qPrintable(it.key().toString()), kRefusalLogMs / 1000);
        if (it->pushedOut > 0)
            qCWarning(lcRemote,
                      "obs-websocket: closed %d connections from %s that had not identified %d s after their Hello, "
                      "for others waiting",
                      it->pushedOut, qPrintable(it.key().toString()), kFairIdentifyMs / 1000);
        any = any || it->refused > 0 || it->pushedOut > 0;
        it->refused = 0;
        it->pushedOut = 0;
    }
    // Quiet again: the next refusal is said at once.
    m_countingRefusals = any;
    forgetIdle(m_clock());
}
