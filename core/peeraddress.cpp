#include "core/peeraddress.h"

#include <optional>

namespace peeraddress {

namespace {

// In `prefixBits` of the address, as an IPv4 network.
constexpr bool inIPv4(quint32 address, quint32 network, int prefixBits)
{
    return (address >> (32 - prefixBits)) == (network >> (32 - prefixBits));
}

// The IPv4 address, also of an IPv4-mapped IPv6 one (::ffff:a.b.c.d), and
// of nothing else (Qt's toIPv4Address also takes :: for 0.0.0.0).
std::optional<quint32> ipv4Of(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toIPv4Address();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (v6[i] != 0)
            return std::nullopt;
    }
    if (v6[10] != 0xFF || v6[11] != 0xFF)
        return std::nullopt;
    return quint32(v6[12]) << 24 | quint32(v6[13]) << 16 | quint32(v6[14]) << 8 | quint32(v6[15]);
}

bool isIPv4Loopback(quint32 v4)
{
    return inIPv4(v4, 0x7F000000u, 8);
}

} // namespace

QHostAddress plain(const QHostAddress &address)
{
    // Rebuilt from the bytes: no scope id, and ::ffff:a.b.c.d as a.b.c.d.
    if (const std::optional<quint32> v4 = ipv4Of(address))
        return QHostAddress(*v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    return QHostAddress(address.toIPv6Address());
}

bool isLocalPeer(const QHostAddress &address)
{
    if (const std::optional<quint32> v4 = ipv4Of(address)) {
        return isIPv4Loopback(*v4)              // 127.0.0.0/8
               || inIPv4(*v4, 0x0A000000u, 8)   // 10.0.0.0/8
               || inIPv4(*v4, 0xAC100000u, 12)  // 172.16.0.0/12
               || inIPv4(*v4, 0xC0A80000u, 16)  // 192.168.0.0/16
               || inIPv4(*v4, 0xA9FE0000u, 16); // 169.254.0.0/16, link-local
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return address.isLoopback()                         // ::1
           || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) // fe80::/10, link-local
           || (v6[0] & 0xFE) == 0xFC;                   // fc00::/7, unique-local
}

QHostAddress machineKey(const QHostAddress &address)
{
    const QHostAddress key = plain(address);
    const std::optional<quint32> v4 = ipv4Of(key);
    if ((v4 && isIPv4Loopback(*v4)) || key.isLoopback())
        return QHostAddress(QHostAddress::LocalHost);
    return key;
}

} // namespace peeraddress
