#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// The graphics devices the kernel's DRM subsystem lists, read from sysfs
// (<sysfsRoot>/class/drm/cardN/device). Everything capture/ knows about sysfs.
struct DrmDevice
{
    QString card; // "card0"
    quint32 vendorId = 0;
    quint32 deviceId = 0;
    quint64 videoMemoryBytes = 0; // 0 when the driver does not report it
    QString driver;               // the bound kernel driver, empty when none
};

// Cards in number order (card2 before card10). A card without a readable PCI
// vendor id is left out. A missing or unreadable root gives an empty list.
QList<DrmDevice> listDrmDevices(const QString &sysfsRoot);
