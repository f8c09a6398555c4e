// PhoneCamera: the pairing token, the link the phone opens and its QR code.
#include "capture/phonecamera.h"

#include "core/logcategories.h"
#include "core/peeraddress.h"
#include "core/terminalnote.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>

#include <qrcodegen.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace {
constexpr int kQuietZoneModules = 3;
constexpr QRgb kDarkModule = 0xFF0B0712;
const QString kNoLanAddress = QStringLiteral("127.0.0.1");

std::function<QList<PhoneCamera::InterfaceInfo>()> &interfacesForTesting()
{
    static std::function<QList<PhoneCamera::InterfaceInfo>()> interfaces;
    return interfaces;
}
} // namespace

void PhoneCamera::rotateToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    m_token = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    const QString address = lanAddress();
    m_linkReachable = address != kNoLanAddress;
    m_pairUrl =
        QStringLiteral("https://%1:%2/cam?t=%3").arg(address).arg(m_httpsPort).arg(QString::fromLatin1(m_token));
    m_qrDataUrl = makeQrDataUrl(m_pairUrl, kQrModulePx);
    m_needKey = true;
    // The old link's connections no longer earn their slots by it.
    for (Connection &connection : m_connectionBuffers)
        connection.holdsToken = false;
    // Whoever runs the application without looking at its window (a remote
    // session, a machine without a screen) pairs the phone with this line;
    // the token stays out of the log.
    if (m_tlsServer)
        printOnTerminal(QStringLiteral("Phone link: ") + m_pairUrl);
    emit stateChanged();
}

QList<PhoneCamera::InterfaceInfo> PhoneCamera::systemInterfaces()
{
    QList<InterfaceInfo> interfaces;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : all) {
        InterfaceInfo info;
        info.humanReadableName = iface.humanReadableName();
        info.type = iface.type();
        info.flags = iface.flags();
        for (const QNetworkAddressEntry &entry : iface.addressEntries())
            info.addresses << entry.ip();
        interfaces << info;
    }
    return interfaces;
}

void PhoneCamera::setInterfacesForTesting(std::function<QList<InterfaceInfo>()> interfaces)
{
    interfacesForTesting() = std::move(interfaces);
}

QString PhoneCamera::lanAddress()
{
    const auto &forTesting = interfacesForTesting();
    return lanAddressFrom(forTesting ? forTesting() : systemInterfaces());
}

QString PhoneCamera::lanAddressFrom(const QList<InterfaceInfo> &interfaces)
{
    // The first of the best rank: a Wi-Fi or Ethernet link before any other,
    // and on either an address of the private ranges (given by DHCP) before
    // a self-assigned link-local one (a network without DHCP).
    QString best;
    int bestRank = -1;
    for (const InterfaceInfo &iface : interfaces) {
        // A link without carrier (a container bridge with no container, an
        // unplugged cable) reports Ethernet and up, but no phone is there.
        const auto flags = iface.flags;
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        const bool isVirtual = iface.humanReadableName.contains(QLatin1String("vpn"), Qt::CaseInsensitive) ||
                               iface.type == QNetworkInterface::Virtual;
        const bool isLan =
            (iface.type == QNetworkInterface::Wifi || iface.type == QNetworkInterface::Ethernet) && !isVirtual;
        for (const QHostAddress &address : iface.addresses) {
            // Only the addresses the peer filter serves: a phone sent to
            // 172.32.0.0 or above (public) would be refused. The link names
            // an IPv4 address.
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() ||
                !peeraddress::isLocalPeer(address))
                continue;
            const int rank = (isLan ? 2 : 0) + (address.isLinkLocal() ? 0 : 1);
            if (rank > bestRank) {
                best = address.toString();
                bestRank = rank;
            }
        }
    }
    return best.isEmpty() ? kNoLanAddress : best;
}

QString PhoneCamera::makeQrDataUrl(const QString &text, int modulePx)
{
    // The library throws when the text does not fit the largest symbol.
    std::optional<qrcodegen::QrCode> encoded;
    try {
        encoded.emplace(qrcodegen::QrCode::encodeText(text.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM));
    } catch (const std::exception &error) {
        qCWarning(lcPhone, "phone camera: no QR code: %s", error.what());
        return {};
    }
    const qrcodegen::QrCode &qr = *encoded;
    const int modules = qr.getSize();
    const int sidePx = modulePx * (modules + 2 * kQuietZoneModules);
    QImage image(sidePx, sidePx, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (!qr.getModule(x, y))
                continue;
            const int left = modulePx * (kQuietZoneModules + x);
            const int top = modulePx * (kQuietZoneModules + y);
            for (int row = top; row < top + modulePx; ++row) {
                QRgb *pixels = reinterpret_cast<QRgb *>(image.scanLine(row));
                std::fill(pixels + left, pixels + left + modulePx, kDarkModule);
            }
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}
