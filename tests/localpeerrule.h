#pragma once

// The check each local-network server (the viewer, the phone camera,
// obs-websocket) makes that it uses the one peer rule of
// core/peeraddress.h, which tests/core/tst_peeraddress.cpp tests whole: a
// peer of a link-local address (a network without DHCP) is served, one of a
// public address is cut. Both are addresses of the test's own network
// (tests/lanaddress.h), beside one to reach the server at.

#include "tests/lanaddress.h"

#include <QtTest>

#include <optional>

namespace localpeerrule {

inline void addRows()
{
    QTest::addColumn<QString>("server"); // an address of the test's own network to reach the server at
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("prefixBits");
    QTest::addColumn<bool>("served");
    QTest::addRow("link-local 169.254/16") << "169.254.77.1"
                                           << "169.254.77.2" << 16 << true;
    QTest::addRow("public") << "198.51.100.1"
                            << "198.51.100.2" << 24 << false;
}

struct Row
{
    QHostAddress server;
    QHostAddress peer;
    bool served = false;
};

// The current row's addresses, added to the test's own network; none, with
// the reason, outside one.
inline std::optional<Row> currentRow(QString *why)
{
    QFETCH(QString, server);
    QFETCH(QString, peer);
    QFETCH(int, prefixBits);
    QFETCH(bool, served);
    const QList<QHostAddress> network = lanaddress::otherNetwork(server, peer, prefixBits, why);
    if (network.isEmpty())
        return std::nullopt;
    return Row{network[0], network[1], served};
}

} // namespace localpeerrule
