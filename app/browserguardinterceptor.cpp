#include "app/browserguardinterceptor.h"

#include "core/logcategories.h"
#include "core/peeraddress.h"

#include <QHostAddress>
#include <QtWebEngineCore/QWebEngineUrlRequestInfo>

namespace {

// A literal address as the socket layer would use it: IPv4-mapped IPv6
// (::ffff:a.b.c.d) connects to the IPv4 address, so it is judged as one.
bool parseAddress(QString host, QHostAddress *address)
{
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty() || !address->setAddress(host))
        return false;
    if (address->protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 ipv4 = address->toIPv4Address(&mapped);
        if (mapped)
            address->setAddress(ipv4);
    }
    return true;
}

bool isLocalAddress(const QHostAddress &address)
{
    // On Linux a connection to the unspecified address (0.0.0.0 or ::) lands on this machine.
    return address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv4) ||
           address == QHostAddress(QHostAddress::AnyIPv6);
}

bool isWebScheme(const QString &scheme)
{
    static const QSet<QString> schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ws"),
                                       QStringLiteral("wss"),  QStringLiteral("data"),  QStringLiteral("blob")};
    return schemes.contains(scheme);
}

} // namespace

const QSet<int> &BrowserGuardInterceptor::blockedLocalPorts()
{
    static const QSet<int> ports{4444, 4445, 11434, 1234, 4455, 8443, 8444, 8080, 8765, 17493};
    return ports;
}

bool BrowserGuardInterceptor::isLocalHost(const QString &host)
{
    QString h = host.toLower();
    // "localhost." is the same host as "localhost" to the resolver.
    if (h.endsWith(u'.'))
        h.chop(1);
    if (h == u"localhost" || h.endsWith(u".localhost"))
        return true;
    QHostAddress address;
    return parseAddress(h, &address) && isLocalAddress(address);
}

bool BrowserGuardInterceptor::isBlockedRequest(const QUrl &request, const QUrl &page)
{
    const QString scheme = request.scheme().toLower();
    const QString pageScheme = page.scheme().toLower();
    if (scheme == u"file")
        return pageScheme != u"file";
    if (!isWebScheme(scheme))
        return true;

    const QString host = request.host(QUrl::FullyDecoded);
    const int defaultPort = (scheme == u"https" || scheme == u"wss") ? 443 : 80;
    const int port = request.port(defaultPort);
    if (isLocalHost(host))
        return blockedLocalPorts().contains(port);

    // Only literal addresses are judged; a name's address is the resolver's
    // business. The local network is what the listeners here serve as such
    // (this machine was judged above).
    QHostAddress address;
    if (!parseAddress(host, &address) || !peeraddress::isLocalPeer(address))
        return false;
    return !(pageScheme == u"file" || isLocalHost(page.host(QUrl::FullyDecoded)));
}

void BrowserGuardInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const QUrl request = info.requestUrl();
    const QUrl page = info.firstPartyUrl();
    if (!isBlockedRequest(request, page))
        return;
    info.block(true);
    // Query and password may carry tokens; neither belongs in the log.
    qCWarning(lcBrowser, "browser source request blocked: %s (page %s)",
              request.toString(QUrl::RemoveQuery | QUrl::RemovePassword).toLocal8Bit().constData(),
              page.host().toLocal8Bit().constData());
}
