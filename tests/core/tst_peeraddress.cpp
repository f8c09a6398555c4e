// Which peers are this machine or its local network, and which are one
// machine: the one rule every local-network listener uses.
#include "core/peeraddress.h"

#include <QtTest>

// Data-driven test: each row added by rule_data is run through rule, so a new case needs only a
// row and no code.
class TestPeerAddress : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
};

// Each row gives a peer's text address, whether it should count as local, its plain form, and its
// machine key; the plain form and the machine key differ only for loopback.
void TestPeerAddress::rule_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("plain");   // the same peer as one value
    QTest::addColumn<QString>("machine"); // its machine's key

    // This machine: every loopback address is one machine.
    QTest::addRow("IPv4 loopback") << "127.0.0.1" << true << "127.0.0.1"
                                   << "127.0.0.1";
    QTest::addRow("another of 127/8") << "127.45.6.7" << true << "127.45.6.7"
                                      << "127.0.0.1";
    QTest::addRow("IPv6 loopback") << "::1" << true << "::1"
                                   << "127.0.0.1";
    QTest::addRow("IPv4-mapped loopback") << "::ffff:127.0.0.2" << true << "127.0.0.2"
                                          << "127.0.0.1";
    // The private ranges, their edges, and what lies just outside.
    QTest::addRow("10/8") << "10.20.30.40" << true << "10.20.30.40"
                          << "10.20.30.40";
    QTest::addRow("172.16/12, first") << "172.16.0.0" << true << "172.16.0.0"
                                      << "172.16.0.0";
    QTest::addRow("172.16/12, last") << "172.31.255.255" << true << "172.31.255.255"
                                     << "172.31.255.255";
    QTest::addRow("172.15, public") << "172.15.255.255" << false << "172.15.255.255"
                                    << "172.15.255.255";
    QTest::addRow("172.32, public") << "172.32.0.1" << false << "172.32.0.1"
                                    << "172.32.0.1";
    QTest::addRow("192.168/16") << "192.168.1.9" << true << "192.168.1.9"
                                << "192.168.1.9";
    QTest::addRow("192.169, public") << "192.169.0.1" << false << "192.169.0.1"
                                     << "192.169.0.1";
    // A network without DHCP: the devices give themselves link-local addresses.
    QTest::addRow("link-local 169.254/16") << "169.254.3.4" << true << "169.254.3.4"
                                           << "169.254.3.4";
    // Only 169.254/16 is link-local; the next /16 up is public.
    QTest::addRow("169.255, public") << "169.255.0.1" << false << "169.255.0.1"
                                     << "169.255.0.1";
    // IPv4 peers of a dual-stack listener arrive mapped into IPv6.
    QTest::addRow("IPv4-mapped 192.168") << "::ffff:192.168.0.5" << true << "192.168.0.5"
                                         << "192.168.0.5";
    QTest::addRow("IPv4-mapped link-local") << "::ffff:169.254.1.1" << true << "169.254.1.1"
                                            << "169.254.1.1";
    QTest::addRow("IPv4-mapped public") << "::ffff:8.8.8.8" << false << "8.8.8.8"
                                        << "8.8.8.8";
    QTest::addRow("public IPv4") << "8.8.8.8" << false << "8.8.8.8"
                                 << "8.8.8.8";
    QTest::addRow("carrier-grade NAT") << "100.64.0.1" << false << "100.64.0.1"
                                       << "100.64.0.1";
    // The unspecified, broadcast and multicast rows expect false although none of these is a
    // public unicast host.
    QTest::addRow("unspecified IPv4") << "0.0.0.0" << false << "0.0.0.0"
                                      << "0.0.0.0";
    QTest::addRow("broadcast") << "255.255.255.255" << false << "255.255.255.255"
                               << "255.255.255.255";
    QTest::addRow("IPv4 multicast") << "224.0.0.251" << false << "224.0.0.251"
                                    << "224.0.0.251";
    // An IPv6-only network: link-local fe80::/10 and unique-local fc00::/7.
    QTest::addRow("IPv6 link-local") << "fe80::1" << true << "fe80::1"
                                     << "fe80::1";
    // The %eth7 scope is dropped from both the plain form and the machine key, so one peer seen
    // through an interface matches itself.
    QTest::addRow("IPv6 link-local with its scope") << "fe80::1%eth7" << true << "fe80::1"
                                                    << "fe80::1";
    // fe80::/10 covers fe80 through febf, so febf is its last block and fec0 on the next row is
    // just outside it.
    QTest::addRow("last of fe80::/10") << "febf::1" << true << "febf::1"
                                       << "febf::1";
    QTest::addRow("site-local fec0::, retired") << "fec0::1" << false << "fec0::1"
                                                << "fec0::1";
    QTest::addRow("unique-local fd00::/8") << "fd12:3456::1" << true << "fd12:3456::1"
                                           << "fd12:3456::1";
    // fc00::/7 spans fc00 to fdff; this row and the fd12 row cover both of its /8 halves.
    QTest::addRow("unique-local fc00::/8") << "fc00::1" << true << "fc00::1"
                                           << "fc00::1";
    // fe00 lies between fc00::/7 and fe80::/10, in neither range.
    QTest::addRow("fe00::, outside both") << "fe00::1" << false << "fe00::1"
                                          << "fe00::1";
    QTest::addRow("global IPv6") << "2001:db8::1" << false << "2001:db8::1"
                                 << "2001:db8::1";
    QTest::addRow("unspecified IPv6") << "::" << false << "::"
                                      << "::";
    QTest::addRow("IPv6 multicast") << "ff02::1" << false << "ff02::1"
                                    << "ff02::1";
}

void TestPeerAddress::rule()
{
    QFETCH(QString, address);
    QFETCH(bool, local);
    QFETCH(QString, plain);
    QFETCH(QString, machine);
    const QHostAddress peer(address);
    // A mistyped row would parse to a null address, and comparing null with null could pass, so
    // the row fails here and names its text.
    QVERIFY2(!peer.isNull(), qPrintable(address));
    QCOMPARE(peeraddress::isLocalPeer(peer), local);
    // Compared as addresses: a scope id left on would make them differ.
    QCOMPARE(peeraddress::plain(peer), QHostAddress(plain));
    QCOMPARE(peeraddress::machineKey(peer), QHostAddress(machine));
}

// Runs with a core application only, since no GUI is needed to check addresses.
QTEST_GUILESS_MAIN(TestPeerAddress)
#include "tst_peeraddress.moc"
