// Adapter discovery over fixture sysfs trees and library folders, the real
// encoder probe of this machine, and what the encoders log of hardware
// encoders that cannot open here.

#include "capture/gpudiscovery.h"
#include "delivery/encoderinstance.h"
#include "delivery/ffmpeglog.h"
#include "host/sharedlibrary.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// A small library that loads anywhere: stands in for a vendor runtime.
QString loadableLibrary()
{
    for (const QString &folder : systemLibraryFolders()) {
        const QString path = QDir(folder).filePath(u"libdl.so.2"_qs);
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Cards as "vendor:device:MiB", optionally "cardN=" in front; MiB 0 writes
// no memory attribute (most drivers report none).
bool buildSysfs(const QString &root, const QStringList &cards)
{
    for (int i = 0; i < cards.size(); ++i) {
        QString entry = cards[i];
        QString card = QStringLiteral("card%1").arg(i);
        if (const int eq = entry.indexOf(u'='); eq > 0) {
            card = entry.left(eq);
            entry = entry.mid(eq + 1);
        }
        const QStringList parts = entry.split(u':');
        const QString device = root + QStringLiteral("/class/drm/") + card + QStringLiteral("/device");
        if (!QDir().mkpath(device) || !writeText(device + u"/vendor"_qs, "0x" + parts[0].toLatin1() + "\n") ||
            !writeText(device + u"/device"_qs, "0x" + parts[1].toLatin1() + "\n"))
            return false;
        const quint64 mib = parts[2].toULongLong();
        if (mib > 0 && !writeText(device + u"/mem_info_vram_total"_qs, QByteArray::number(mib << 20) + "\n"))
            return false;
    }
    // Connector entries live beside the cards and are not adapters.
    return QDir().mkpath(root + QStringLiteral("/class/drm/card0-HDMI-A-1"));
}
QMutex g_messagesMutex;
QStringList g_messages; // "category level text"
QtMessageHandler g_previousHandler = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_messagesMutex);
        const char *level = type == QtDebugMsg ? "debug" : type == QtInfoMsg ? "info" : "warning";
        g_messages << QStringLiteral("%1 %2 %3")
                          .arg(QString::fromLatin1(context.category), QString::fromLatin1(level), message);
    }
    g_previousHandler(type, context, message);
}
} // namespace

class TestGpuDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup() { GpuDiscovery::setHostPathsForTesting({}); }
    void adapterTable_data();
    void adapterTable();
    void refreshAndWorkingEncoders();
    void realProbeFindsNoHardware();
    void noDeviceOfTheFamily_data();
    void noDeviceOfTheFamily();
    void unopenedHardwareEncoderLoggedOnce();

private:
    QString m_library;
    // Under the build folder: /tmp may forbid mapping code from it.
    QTemporaryDir m_dir{qEnvironmentVariable("TAVREL_BUILD_DIR", QDir::tempPath()) + u"/gpu-fixture-XXXXXX"_qs};
    int m_fixture = 0;
};

void TestGpuDiscovery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_library = loadableLibrary();
    QVERIFY2(!m_library.isEmpty(), "no libdl.so.2 in the system library folders");
}

void TestGpuDiscovery::adapterTable_data()
{
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<QStringList>("runtimes");       // loadable copies in the library folder
    QTest::addColumn<QStringList>("brokenRuntimes"); // files of that name that do not load
    QTest::addColumn<QString>("preferred");
    // One line per adapter: vendor, encoder, ready, software, MiB.
    QTest::addColumn<QStringList>("adapters");

    QTest::addRow("NVIDIA beside Intel, both runtimes")
        << QStringList{"8086:9a49:128", "10de:2484:8192"} << QStringList{"libmfx-gen.so.1.2", "libnvidia-encode.so.1"}
        << QStringList() << "NVENC" << QStringList{"Intel QSV ready hw 128", "NVIDIA NVENC ready hw 8192"};
    QTest::addRow("NVIDIA runtime missing")
        << QStringList{"8086:9a49:128", "10de:2484:8192"} << QStringList{"libmfx-gen.so.1.2"} << QStringList() << "QSV"
        << QStringList{"Intel QSV ready hw 128", "NVIDIA NVENC missing hw 8192"};
    QTest::addRow("equal memory: the first adapter wins")
        << QStringList{"1002:73bf:8192", "10de:2484:8192"} << QStringList{"libamfrt64.so.1", "libnvidia-encode.so.1"}
        << QStringList() << "AMF" << QStringList{"AMD AMF ready hw 8192", "NVIDIA NVENC ready hw 8192"};
    QTest::addRow("two NVIDIA adapters of equal memory")
        << QStringList{"10de:2484:8192", "10de:2204:8192"} << QStringList{"libnvidia-encode.so.1"} << QStringList()
        << "NVENC" << QStringList{"NVIDIA NVENC ready hw 8192", "NVIDIA NVENC ready hw 8192"};
    QTest::addRow("basic display adapter only") << QStringList{"1414:008c:0"} << QStringList() << QStringList() << ""
                                                << QStringList{"Microsoft - missing sw 0"};
    QTest::addRow("Intel with only the legacy runtime")
        << QStringList{"8086:3e92:0"} << QStringList{"libmfxhw64.so.1"} << QStringList() << "QSV"
        << QStringList{"Intel QSV ready hw 0"};
    QTest::addRow("runtime present but not loadable")
        << QStringList{"10de:2484:8192"} << QStringList() << QStringList{"libnvidia-encode.so.1"} << ""
        << QStringList{"NVIDIA NVENC missing hw 8192"};
    QTest::addRow("unknown vendor has no family") << QStringList{"1af4:1050:0"} << QStringList{"libvpl.so.2"}
                                                  << QStringList() << "" << QStringList{"Unknown - missing hw 0"};
    QTest::addRow("cards in number order")
        << QStringList{"card10=10de:2484:4096", "card2=8086:9a49:0"} << QStringList{"libvpl.so.2"} << QStringList()
        << "QSV" << QStringList{"Intel QSV ready hw 0", "NVIDIA NVENC missing hw 4096"};
    QTest::addRow("a name with a final line break is no card")
        << QStringList{"card0=8086:9a49:0", "card1\n=10de:2484:8192"} << QStringList{"libvpl.so.2"} << QStringList()
        << "QSV" << QStringList{"Intel QSV ready hw 0"};
    QTest::addRow("no DRM devices") << QStringList() << QStringList() << QStringList() << "" << QStringList();
}

void TestGpuDiscovery::adapterTable()
{
    QFETCH(QStringList, cards);
    QFETCH(QStringList, runtimes);
    QFETCH(QStringList, brokenRuntimes);
    QFETCH(QString, preferred);
    QFETCH(QStringList, adapters);

    const QString root = m_dir.filePath(QStringLiteral("fixture%1").arg(++m_fixture));
    const QString sysfs = root + u"/sys"_qs;
    const QString libs = root + u"/lib"_qs;
    QVERIFY(QDir().mkpath(sysfs) && QDir().mkpath(libs));
    if (!cards.isEmpty())
        QVERIFY(buildSysfs(sysfs, cards));
    for (const QString &name : runtimes)
        QVERIFY(QFile::copy(m_library, libs + u'/' + name));
    for (const QString &name : brokenRuntimes)
        QVERIFY(writeText(libs + u'/' + name, "not a shared object"));
    GpuDiscovery::setHostPathsForTesting({sysfs, {root + u"/empty"_qs, libs}});

    GpuDiscovery gpus;
    QSignalSpy probed(&gpus, &GpuDiscovery::changed);
    QCOMPARE(gpus.preferredEncoder(), preferred);
    QStringList seen;
    for (const QVariant &v : gpus.adapters()) {
        const QVariantMap a = v.toMap();
        const QString encoder = a.value(u"encoder"_qs).toString();
        seen << QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(a.value(u"vendor"_qs).toString(), encoder.isEmpty() ? u"-"_qs : encoder,
                         a.value(u"encoderReady"_qs).toBool() ? u"ready"_qs : u"missing"_qs,
                         a.value(u"software"_qs).toBool() ? u"sw"_qs : u"hw"_qs)
                    .arg(a.value(u"vramMiB"_qs).toULongLong());
        QVERIFY(a.value(u"name"_qs).toString().startsWith(a.value(u"vendor"_qs).toString()));
    }
    QCOMPARE(seen, adapters);
    // Let the probe thread report before the object goes.
    QVERIFY(probed.wait(10000));
}

void TestGpuDiscovery::refreshAndWorkingEncoders()
{
    const QString root = m_dir.filePath(u"refresh"_qs);
    QVERIFY(buildSysfs(root, {"10de:2484:8192"}));
    GpuDiscovery::setHostPathsForTesting({root, {}});
    GpuDiscovery gpus;
    QSignalSpy changed(&gpus, &GpuDiscovery::changed);
    QVERIFY(changed.wait(10000)); // the probe's result
    changed.clear();

    gpus.refresh(); // nothing differs, still announced
    QCOMPARE(changed.count(), 1);
    QCOMPARE(gpus.adapters().size(), 1);

    // A second card appears: refresh sees it.
    QVERIFY(buildSysfs(root, {"10de:2484:8192", "8086:9a49:0"}));
    gpus.refresh();
    QCOMPARE(gpus.adapters().size(), 2);

    gpus.setWorkingEncoders({u"h264_nvenc"_qs});
    QCOMPARE(changed.count(), 3);
    gpus.setWorkingEncoders({u"h264_nvenc"_qs});
    QCOMPARE(changed.count(), 3); // equal list ignored
    QCOMPARE(gpus.workingEncoders(), QStringList{u"h264_nvenc"_qs});
}

void TestGpuDiscovery::realProbeFindsNoHardware()
{
    av_log_set_level(AV_LOG_WARNING);
    QCOMPARE(GpuDiscovery::probeEncoders(), QStringList());
    QCOMPARE(av_log_get_level(), AV_LOG_WARNING);

    GpuDiscovery gpus; // the machine itself
    // An empty list while probing means "still looking"; once the probe has
    // ended it means "none", and the end is announced.
    QVERIFY(gpus.probing());
    QSignalSpy changed(&gpus, &GpuDiscovery::changed);
    QVERIFY(changed.wait(10000));
    QVERIFY(!gpus.probing());
    QCOMPARE(gpus.workingEncoders(), QStringList());
    // The software encoder every recording here uses is listed beside them.
    QVERIFY2(gpus.softwareEncoders().contains(u"libx264"_qs), qPrintable(gpus.softwareEncoders().join(u", ")));
    QCOMPARE(GpuDiscovery::probeSoftwareEncoders(), gpus.softwareEncoders());
    QCOMPARE(av_log_get_level(), AV_LOG_WARNING);
    av_log_set_level(AV_LOG_INFO);
}

void TestGpuDiscovery::noDeviceOfTheFamily_data()
{
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<bool>("noDevice");
    const QStringList nvidiaOnly{"10de:2484:8192"};
    QTest::newRow("NVENC on an NVIDIA card") << nvidiaOnly << "h264_nvenc" << false;
    QTest::newRow("QSV without an Intel card") << nvidiaOnly << "h264_qsv" << true;
    QTest::newRow("AMF without an AMD card") << nvidiaOnly << "hevc_amf" << true;
    QTest::newRow("QSV on an Intel card beside") << QStringList{"10de:2484:8192", "8086:9a49:0"} << "av1_qsv" << false;
    QTest::newRow("no cards at all") << QStringList() << "h264_nvenc" << true;
    // A software encoder has no device to miss.
    QTest::newRow("software") << QStringList() << "libx264" << false;
    // The basic display adapter offers no encoder family.
    QTest::newRow("basic display adapter") << QStringList{"1414:008c:0"} << "h264_nvenc" << true;
}

void TestGpuDiscovery::noDeviceOfTheFamily()
{
    QFETCH(QStringList, cards);
    QFETCH(QString, encoder);
    QFETCH(bool, noDevice);
    const QString root = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(root + u"/class/drm"_qs));
    if (!cards.isEmpty())
        QVERIFY(buildSysfs(root, cards));
    GpuDiscovery::setHostPathsForTesting({root, {}});
    GpuDiscovery gpus;
    QCOMPARE(GpuDiscovery::saidNoDeviceFor(encoder), noDevice);
    QSignalSpy probed(&gpus, &GpuDiscovery::changed);
    QVERIFY(probed.wait(10000));
}

// A hardware encoder that cannot open on this machine is logged once a run
// at most: at debug level when the discovery found no device of its family
// (here NVENC), else as a warning (here QSV, with an Intel card the fixture
// claims). FFmpeg's own lines about it do not reach the log.
void TestGpuDiscovery::unopenedHardwareEncoderLoggedOnce()
{
    const QStringList hardware = GpuDiscovery::probeEncoders();
    if (hardware.contains(u"h264_nvenc"_qs) || hardware.contains(u"h264_qsv"_qs))
        QSKIP("this machine opens a hardware encoder");
    const QString root = m_dir.filePath(u"intel"_qs);
    QVERIFY(buildSysfs(root, {"8086:9a49:0"}));
    GpuDiscovery::setHostPathsForTesting({root, {}});
    GpuDiscovery gpus;
    QSignalSpy probed(&gpus, &GpuDiscovery::changed);
    QVERIFY(probed.wait(10000));

    // As in the application, where the publishers route FFmpeg's errors to the log.
    installFfmpegLogCallback();
    av_log_set_level(AV_LOG_INFO);
    QLoggingCategory::setFilterRules(QStringLiteral("tavrel.encoder.debug=true"));
    g_previousHandler = qInstallMessageHandler(keepMessage);
    EncoderInstance::Settings settings;
    settings.target = EncoderInstance::liveTarget();
    settings.sourceSizePx = QSize(320, 240);
    settings.outputSizePx = QSize(320, 240);
    settings.candidates = {u"h264_nvenc"_qs, u"h264_qsv"_qs, u"libx264"_qs};
    for (int start = 0; start < 3; ++start) {
        QString error;
        const std::unique_ptr<EncoderInstance> instance = EncoderInstance::open(settings, &error);
        QVERIFY2(instance, qPrintable(error));
        QCOMPARE(instance->codecName(), u"libx264"_qs);
    }
    qInstallMessageHandler(g_previousHandler);
    QLoggingCategory::setFilterRules({});

    QMutexLocker lock(&g_messagesMutex);
    const QStringList nvenc = g_messages.filter(u"h264_nvenc"_qs);
    const QStringList qsv = g_messages.filter(u"h264_qsv"_qs);
    QVERIFY2(nvenc.size() == 1 && nvenc.first().startsWith(u"tavrel.encoder debug encoder: h264_nvenc"),
             qPrintable(nvenc.join(u'\n')));
    QVERIFY2(qsv.size() == 1 && qsv.first().startsWith(u"tavrel.encoder warning encoder: h264_qsv"),
             qPrintable(qsv.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestGpuDiscovery)
#include "tst_gpudiscovery.moc"
