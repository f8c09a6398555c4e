/*
 * Lists DRM cards from sysfs. The card directories are matched by name and sorted by number, then
 * each card's device folder is read for its vendor, device, video memory and driver. readNumber
 * turns a one-line attribute file into a number, and gives nothing when the file is missing or is
 * not a number. That result decides whether a card is kept (the vendor) or a field stays zero.
 */
#include "host/drmdevices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace {
// sysfs attributes are one line of text, here "0x10de" or a decimal count.
std::optional<quint64> readNumber(const QString &path, int base)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only the first 64 bytes are read, and they are trimmed so that a sysfs attribute's trailing
    // newline does not make the number invalid.
    const QByteArray text = file.read(64).trimmed();
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, base);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}
} // namespace

QList<DrmDevice> listDrmDevices(const QString &sysfsRoot)
{
    // The whole name must match: "$" would also match before a final line break.
    static const QRegularExpression cardName(QRegularExpression::anchoredPattern(QStringLiteral("card(\\d+)")));
    const QDir drm(sysfsRoot + QStringLiteral("/class/drm"));
    QList<std::pair<int, QString>> cards;
    // Connector entries such as card0-HDMI-A-1 also live in this folder; the anchored pattern
    // keeps only plain cardN names.
    for (const QString &name : drm.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QRegularExpressionMatch m = cardName.match(name);
        if (m.hasMatch())
            cards.append({m.captured(1).toInt(), name});
    }
    // The pairs sort by number first, so card2 comes before card10, the reverse of what sorting by
    // name would give.
    std::sort(cards.begin(), cards.end());

    QList<DrmDevice> devices;
    for (const auto &[number, name] : std::as_const(cards)) {
        Q_UNUSED(number);
        const QString device = drm.filePath(name) + QStringLiteral("/device");
        // base 0: "0x10de" reads as hexadecimal.
        const std::optional<quint64> vendor = readNumber(device + QStringLiteral("/vendor"), 0);
        if (!vendor)
            continue;
        DrmDevice d;
        d.card = name;
        d.vendorId = quint32(*vendor);
        // An unreadable device id leaves 0 and keeps the card.
        d.deviceId = quint32(readNumber(device + QStringLiteral("/device"), 0).value_or(0));
        // amdgpu reports its VRAM; other drivers tell nothing here.
        d.videoMemoryBytes = readNumber(device + QStringLiteral("/mem_info_vram_total"), 10).value_or(0);
        // The driver entry is normally a link to the driver's folder, whose last path part is the
        // driver name; an entry that is not a link falls back to its own name.
        const QFileInfo driverLink(device + QStringLiteral("/driver"));
        if (driverLink.exists())
            d.driver = QFileInfo(driverLink.symLinkTarget().isEmpty() ? driverLink.absoluteFilePath()
                                                                      : driverLink.symLinkTarget())
                           .fileName();
        devices.append(d);
    }
    return devices;
}
