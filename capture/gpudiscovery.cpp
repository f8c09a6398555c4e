#include "capture/gpudiscovery.h"

#include "capture/avhandles.h"
#include "core/logcategories.h"
#include "host/drmdevices.h"
#include "host/sharedlibrary.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QVariantMap>

#include <memory>

namespace {
struct VendorEntry
{
    GpuDiscovery::Vendor vendor;
    QString family;
    QStringList runtimes; // the Linux libraries of the vendor's encoder runtime, tried in order
};

VendorEntry classify(quint32 vendorId)
{
    using V = GpuDiscovery::Vendor;
    switch (vendorId) {
    case 0x10DE:
        return {V::Nvidia, QStringLiteral("NVENC"), {QStringLiteral("libnvidia-encode.so.1")}};
    case 0x1002:
    case 0x1022:
        return {V::Amd, QStringLiteral("AMF"), {QStringLiteral("libamfrt64.so.1")}};
    case 0x8086:
    case 0x8087:
        return {
            V::Intel,
            QStringLiteral("QSV"),
            {QStringLiteral("libmfx-gen.so.1.2"), QStringLiteral("libvpl.so.2"), QStringLiteral("libmfxhw64.so.1")}};
    case 0x1414:
        return {V::Microsoft, {}, {}};
    default:
        return {V::Other, {}, {}};
    }
}

// The vendors' hardware encoders the probe tries; the list of those that
// open keeps this order.
const char *const kProbedEncoders[] = {"h264_nvenc", "hevc_nvenc", "av1_nvenc", "h264_amf",   "hevc_amf",  "av1_amf",
                                       "h264_qsv",   "hevc_qsv",   "av1_qsv",   "h264_vaapi", "hevc_vaapi"};

// The software encoders the recording and the live encoder fall back to, in
// their order (libx264rgb never: browsers cannot decode its 4:4:4 output).
const char *const kSoftwareEncoders[] = {"libopenh264", "libx264", "libx265"};

// The families the last enumeration found a hardware adapter for.
QMutex g_familiesMutex;
bool g_enumerated = false;
QStringList g_familiesPresent;

QString familyOfEncoder(const QString &encoderName)
{
    if (encoderName.endsWith(u"_nvenc"))
        return QStringLiteral("NVENC");
    if (encoderName.endsWith(u"_amf"))
        return QStringLiteral("AMF");
    if (encoderName.endsWith(u"_qsv"))
        return QStringLiteral("QSV");
    if (encoderName.endsWith(u"_vaapi"))
        return QStringLiteral("VAAPI");
    return {};
}

// Whether the encoder opens for a small NV12 picture, FFmpeg hushed: failed
// trials would fill the log. The mutex keeps two probes from restoring each
// other's quiet level.
bool encoderOpens(const char *name)
{
    static QMutex levelMutex;
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return false;
    av::CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return false;
    ctx->width = 256;
    ctx->height = 256;
    ctx->time_base = {1, 30};
    ctx->framerate = {30, 1};
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // A software encoder gets the format it takes; hardware ones all take NV12.
    if (codec->pix_fmts && codec->pix_fmts[0] != AV_PIX_FMT_NONE) {
        bool nv12 = false;
        for (const AVPixelFormat *f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            nv12 = nv12 || *f == AV_PIX_FMT_NV12;
        if (!nv12)
            ctx->pix_fmt = codec->pix_fmts[0];
    }
    ctx->bit_rate = 1000000;
    QMutexLocker lock(&levelMutex);
    const int previousLevel = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    // x265 prints its banner itself, past FFmpeg's log.
    AVDictionary *options = nullptr;
    if (qstrcmp(name, "libx265") == 0)
        av_dict_set(&options, "x265-params", "log-level=none", 0);
    const int rc = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    ctx.reset(); // closing prints too (libx264's statistics)
    av_log_set_level(previousLevel);
    return rc >= 0;
}

QMutex g_testHooksMutex;
GpuDiscovery::HostPaths g_testPaths;
std::function<QStringList()> g_testProbe;
} // namespace

GpuDiscovery::HostPaths GpuDiscovery::systemHostPaths()
{
    return {QStringLiteral("/sys"), systemLibraryFolders()};
}

void GpuDiscovery::setHostPathsForTesting(const HostPaths &paths)
{
    QMutexLocker lock(&g_testHooksMutex);
    g_testPaths = paths;
}

void GpuDiscovery::setEncoderProbeForTesting(std::function<QStringList()> probe)
{
    QMutexLocker lock(&g_testHooksMutex);
    g_testProbe = std::move(probe);
}

QStringList GpuDiscovery::probeEncoders()
{
    QStringList working;
    for (const char *name : kProbedEncoders) {
        if (encoderOpens(name))
            working.append(QString::fromLatin1(name));
    }
    return working;
}

QStringList GpuDiscovery::probeSoftwareEncoders()
{
    QStringList working;
    for (const char *name : kSoftwareEncoders) {
        if (encoderOpens(name))
            working.append(QString::fromLatin1(name));
    }
    return working;
}

bool GpuDiscovery::saidNoDeviceFor(const QString &encoderName)
{
    const QString family = familyOfEncoder(encoderName);
    QMutexLocker lock(&g_familiesMutex);
    return g_enumerated && !family.isEmpty() && !g_familiesPresent.contains(family);
}

GpuDiscovery::GpuDiscovery(QObject *parent) : QObject(parent)
{
    std::function<QStringList()> probeEncoders = &GpuDiscovery::probeEncoders;
    {
        QMutexLocker lock(&g_testHooksMutex);
        m_paths = g_testPaths.sysfsRoot.isEmpty() ? systemHostPaths() : g_testPaths;
        if (g_testProbe)
            probeEncoders = g_testProbe;
    }
    refresh();

    // The probe opens real encoders, which can take a while with drivers
    // present; it runs once, off the GUI thread. A result arriving after this
    // object is gone is dropped with the connection.
    auto result = std::make_shared<QStringList>();
    auto software = std::make_shared<QStringList>();
    QThread *probe = QThread::create([result, software, probeEncoders] {
        *result = probeEncoders();
        *software = probeSoftwareEncoders();
    });
    connect(probe, &QThread::finished, this, [this, result, software] {
        m_workingEncoders = *result;
        m_softwareEncoders = *software;
        m_probing = false;
        emit changed();
    });
    connect(probe, &QThread::finished, probe, &QObject::deleteLater);
    probe->start();
    // A thread that could not be created never finishes: the probe is over
    // then, with nothing found, rather than "checking" for ever.
    if (!probe->isRunning() && !probe->isFinished()) {
        qCWarning(lcCapture, "GPU discovery: the encoder probe could not start");
        delete probe;
        m_probing = false;
    }
}

QString GpuDiscovery::vendorName(Vendor vendor)
{
    switch (vendor) {
    case Vendor::Nvidia:
        return QStringLiteral("NVIDIA");
    case Vendor::Amd:
        return QStringLiteral("AMD");
    case Vendor::Intel:
        return QStringLiteral("Intel");
    case Vendor::Microsoft:
        return QStringLiteral("Microsoft");
    case Vendor::Other:
        break;
    }
    return QStringLiteral("Unknown");
}

QList<GpuDiscovery::AdapterInfo> GpuDiscovery::enumerateAdapters() const
{
    QList<AdapterInfo> list;
    for (const DrmDevice &device : listDrmDevices(m_paths.sysfsRoot)) {
        const VendorEntry entry = classify(device.vendorId);
        AdapterInfo info;
        info.vendor = entry.vendor;
        info.vendorId = device.vendorId;
        info.deviceId = device.deviceId;
        info.dedicatedVideoMemory = device.videoMemoryBytes;
        // sysfs has no marketing name: vendor, PCI ids and the kernel driver.
        info.name = QStringLiteral("%1 %2:%3")
                        .arg(vendorName(entry.vendor))
                        .arg(device.vendorId, 4, 16, QLatin1Char('0'))
                        .arg(device.deviceId, 4, 16, QLatin1Char('0'));
        if (!device.driver.isEmpty())
            info.name += QStringLiteral(" (%1)").arg(device.driver);
        info.software = entry.vendor == Vendor::Microsoft;
        if (!info.software) {
            info.encoder = entry.family;
            for (const QString &library : entry.runtimes) {
                for (const QString &folder : m_paths.libraryFolders) {
                    if (sharedLibraryLoads(QDir(folder).filePath(library))) {
                        info.encoderReady = true;
                        break;
                    }
                }
                if (info.encoderReady)
                    break;
            }
        }
        list.append(info);
    }
    return list;
}

void GpuDiscovery::refresh()
{
    const QList<AdapterInfo> list = enumerateAdapters();
    const AdapterInfo *best = nullptr;
    for (const AdapterInfo &a : list) {
        if (a.software || a.encoder.isEmpty() || !a.encoderReady)
            continue;
        // Strictly more memory wins: on a tie the earlier adapter stays.
        if (!best || a.dedicatedVideoMemory > best->dedicatedVideoMemory)
            best = &a;
    }
    m_preferredEncoder = best ? best->encoder : QString();
    m_adapterList = list;
    {
        QMutexLocker lock(&g_familiesMutex);
        g_enumerated = true;
        g_familiesPresent.clear();
        for (const AdapterInfo &a : list) {
            if (!a.software && !a.encoder.isEmpty() && !g_familiesPresent.contains(a.encoder))
                g_familiesPresent.append(a.encoder);
        }
    }
    emit changed();
}

QVariantList GpuDiscovery::adapters() const
{
    QVariantList out;
    for (const AdapterInfo &a : m_adapterList) {
        out.append(QVariantMap{
            {QStringLiteral("name"), a.name},
            {QStringLiteral("vendor"), vendorName(a.vendor)},
            {QStringLiteral("vramMiB"), QVariant::fromValue<quint64>(a.dedicatedVideoMemory >> 20)},
            {QStringLiteral("encoder"), a.encoder},
            {QStringLiteral("encoderReady"), a.encoderReady},
            {QStringLiteral("software"), a.software},
        });
    }
    return out;
}

void GpuDiscovery::setWorkingEncoders(const QStringList &names)
{
    if (m_workingEncoders == names)
        return;
    m_workingEncoders = names;
    emit changed();
}
