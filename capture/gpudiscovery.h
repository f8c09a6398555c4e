#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

// Which graphics adapters the machine has, which hardware encoder family each
// offers, whether that family's runtime library is installed, which family
// the encoders should try first, and which FFmpeg hardware encoders open.
// Adapters come from the kernel's DRM devices; runtimes are looked for by
// loading the vendors' libraries from absolute paths in the system folders.
class GpuDiscovery : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList adapters READ adapters NOTIFY changed FINAL)
    Q_PROPERTY(QString preferredEncoder READ preferredEncoder NOTIFY changed FINAL)
    Q_PROPERTY(QStringList workingEncoders READ workingEncoders WRITE setWorkingEncoders NOTIFY changed FINAL)
    // The software encoders the encoders fall back to that open here (libx264,
    // ...); empty until the start-up probe has ended.
    Q_PROPERTY(QStringList softwareEncoders READ softwareEncoders NOTIFY changed FINAL)
    // True from construction until the start-up encoder probe has ended: an
    // empty list then means "still looking", afterwards "none opened".
    Q_PROPERTY(bool probing READ probing NOTIFY changed FINAL)

public:
    enum class Vendor : quint8 { Other = 0, Nvidia = 1, Amd = 2, Intel = 3, Microsoft = 4 };

    struct AdapterInfo
    {
        QString name;
        Vendor vendor = Vendor::Other;
        quint32 vendorId = 0;
        quint32 deviceId = 0;
        quint64 dedicatedVideoMemory = 0; // bytes; 0 when the driver does not say
        bool software = false;
        QString encoder; // "NVENC", "AMF", "QSV" or empty
        bool encoderReady = false;
    };

    // Where the machine is read from. Tests point both at fixture folders.
    struct HostPaths
    {
        QString sysfsRoot;
        QStringList libraryFolders;
    };
    static HostPaths systemHostPaths();
    // Applies to objects created afterwards; an empty sysfsRoot restores the system's.
    static void setHostPathsForTesting(const HostPaths &paths);
    // The encoder probe of objects created afterwards, run on their probe
    // thread; an empty function restores FFmpeg's (probeEncoders).
    static void setEncoderProbeForTesting(std::function<QStringList()> probe);

    // The hardware encoders of kProbedEncoders that open on this machine.
    // Any thread; no locks.
    static QStringList probeEncoders();
    // The software encoders of kSoftwareEncoders that open. Any thread.
    static QStringList probeSoftwareEncoders();

    // Whether the adapters enumerated last (by any object) include none of the
    // family this FFmpeg hardware encoder needs ("h264_nvenc": NVENC), so that
    // its failure to open is expected. False before any enumeration and for a
    // name of no known family. Any thread.
    static bool saidNoDeviceFor(const QString &encoderName);

    explicit GpuDiscovery(QObject *parent = nullptr);

    QVariantList adapters() const;
    QString preferredEncoder() const { return m_preferredEncoder; }
    QStringList workingEncoders() const { return m_workingEncoders; }
    void setWorkingEncoders(const QStringList &names);
    QStringList softwareEncoders() const { return m_softwareEncoders; }
    bool probing() const { return m_probing; }
    QList<AdapterInfo> adapterList() const { return m_adapterList; }

    static QString vendorName(Vendor vendor);

    // Enumerates the adapters again and chooses the preferred family; emits
    // changed even when nothing differs. The encoder probe is not repeated.
    Q_INVOKABLE void refresh();

signals:
    void changed();

private:
    QList<AdapterInfo> enumerateAdapters() const;

    HostPaths m_paths;
    QList<AdapterInfo> m_adapterList;
    QString m_preferredEncoder;
    QStringList m_workingEncoders;
    QStringList m_softwareEncoders;
    bool m_probing = true;
};
