#pragma once

// Local-network addresses of the test's own, for a test that needs another
// machine than this one (every loopback address is this machine): a veth
// pair in the network namespace that scripts/with-own-network.sh gives the
// test (never the machine's own network), with 10.77.0.1/24 and as many
// further addresses of that network as asked on one end, and addresses of
// other networks where a test needs them. A connection from one of them to
// another (or to loopback) is a peer of the local network as far as a
// server can tell. tests/node/lannetwork.mjs makes the same for the Node
// tests.

#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace lanaddress {

namespace detail {

inline bool ip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The veth pair, made once per process; false, with the reason, outside a
// network of the test's own.
inline bool pair(QString *why)
{
    if (qEnvironmentVariable("TAVREL_TEST_OWN_NETWORK") != u"1") {
        if (why)
            *why = QStringLiteral("needs a network namespace of its own (scripts/with-own-network.sh)");
        return false;
    }
    // The pair stays for the process; later calls only add addresses.
    static const bool made = ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}) &&
                             ip({"link", "set", "lan0", "up"}) && ip({"link", "set", "lan1", "up"});
    if (!made && why)
        *why = QStringLiteral("ip could not make the veth pair lan0/lan1");
    return made;
}

} // namespace detail

// 10.77.0.1 .. 10.77.0.<count>, made once per process; empty, with the
// reason, outside a network of the test's own.
inline QList<QHostAddress> addresses(int count, QString *why = nullptr)
{
    if (!detail::pair(why))
        return {};
    static int added = 0;
    QList<QHostAddress> result;
    for (int i = 1; i <= count; ++i) {
        const QString address = QStringLiteral("10.77.0.%1").arg(i);
        if (i > added) {
            if (!detail::ip({"addr", "add", address + QStringLiteral("/24"), "dev", "lan0"})) {
                if (why)
                    *why = QStringLiteral("ip could not add %1").arg(address);
                return {};
            }
            added = i;
        }
        result << QHostAddress(address);
    }
    return result;
}

// Two addresses of another network on the same pair, for a peer of a kind
// the 10/8 addresses are not (a link-local 169.254.x.y, a public one): the
// first for the server to be reached at, the second for the peer. Empty,
// with the reason, outside a network of the test's own.
inline QList<QHostAddress> otherNetwork(const QString &first, const QString &second, int prefixBits,
                                        QString *why = nullptr)
{
    if (!detail::pair(why))
        return {};
    static QStringList added;
    for (const QString &address : {first, second}) {
        if (added.contains(address))
            continue;
        if (!detail::ip({"addr", "add", address + QStringLiteral("/%1").arg(prefixBits), "dev", "lan0"})) {
            if (why)
                *why = QStringLiteral("ip could not add %1").arg(address);
            return {};
        }
        added << address;
    }
    return {QHostAddress(first), QHostAddress(second)};
}

} // namespace lanaddress
