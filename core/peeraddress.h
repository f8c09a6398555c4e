#pragma once

#include <QHostAddress>

// Which peers are this machine or its local network, and which peers are one
// machine, for every listener that serves the local network (the viewer, the
// phone camera, the remote control): one rule, so that a device one of them
// serves is not refused by another.
namespace peeraddress {

// True for this machine and the local network: loopback (127.0.0.0/8, ::1),
// the private IPv4 ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16),
// IPv4 link-local 169.254.0.0/16 (a network without DHCP), and IPv6
// link-local fe80::/10 and unique-local fc00::/7 (an IPv6-only network). An
// IPv4 address mapped into IPv6 (::ffff:a.b.c.d, as a dual-stack listener
// shows IPv4 peers) is judged as that IPv4 address. Public, carrier-grade
// NAT (100.64.0.0/10), unspecified, broadcast and multicast addresses are
// not local.
bool isLocalPeer(const QHostAddress &address);

// The same peer as one value: IPv4-mapped IPv6 as its IPv4 address, an
// IPv6 scope id ("%eth0") dropped. Loopback addresses stay apart.
QHostAddress plain(const QHostAddress &address);

// One key per peer machine, for the shares a listener gives each: plain(),
// and every loopback address (127.0.0.0/8, ::1) is this machine, 127.0.0.1.
// A program here may bind any of sixteen million loopback addresses and
// must not count as as many machines.
QHostAddress machineKey(const QHostAddress &address);

} // namespace peeraddress
