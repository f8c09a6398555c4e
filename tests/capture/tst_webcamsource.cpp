// The webcam source on Qt Multimedia's GStreamer back end, with cameras from
// the test-only device provider (tavrelfakecamera_gstplugin.cpp), seen
// through a frame sink of the monitor capture on a private X display: which
// camera is picked, the no-picture watchdog, the width cap, mirroring and a
// camera that goes away.
#include "capture/desktopduplicator.h"
#include "capture/framecompositor.h"
#include "capture/webcamsource.h"
#include "host/processend.h"
#include "privatexserver.h"
#include "tests/capture/latestframe.h"

#include <QCameraDevice>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QVideoSink>
#include <QtTest>

#include <gst/gst.h>

#include <memory>

namespace {

// The colour painted over the whole private screen; wherever no camera picture is composed, a
// frame pixel should read this, and it is the expected colour for rows that put nothing on air.
constexpr QRgb kDesktop = 0xFF204060;
constexpr QSize kScreen(1280, 720);

// Colour comparison with a default tolerance of 24 per call; the check for the bare desktop after
// a camera leaves passes a tighter 4.
bool near(QRgb a, QRgb b, int tolerance = 24)
{
    return nearColour(a, b, tolerance);
}

// Only for failure messages: drops alpha and prints without zero padding, so green 0xFF00FF00
// prints as "ff00".
QString hex(QRgb c)
{
    return QString::number(c & 0xFFFFFF, 16);
}

// Drives the fake-camera provider that Qt's device monitor uses.
class FakeCameras
{
public:
    // Must run before any camera is added: initialises GStreamer, loads the provider plugin from
    // the test binary's own directory and keeps only the provider, returning false with a warning
    // if either step fails.
    bool load()
    {
        gst_init(nullptr, nullptr);
        const QByteArray path =
            QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/libgsttavrelfakecamera.so"));
        GError *error = nullptr;
        GstPlugin *plugin = gst_plugin_load_file(path.constData(), &error);
        if (!plugin) {
            qWarning("fake cameras: %s", error ? error->message : "?");
            g_clear_error(&error);
            return false;
        }
        gst_object_unref(plugin);
        // Null here means the plugin loaded but registered no provider of that name, which also
        // makes load() fail.
        m_provider = gst_device_provider_factory_get_by_name("tavrelfakecamera");
        return m_provider != nullptr;
    }

    // spec: the fields after "camera, ", e.g. "name=\"Cam\", pattern=green".
    void add(const QString &spec)
    {
        // The provider's "add-camera" action signal takes a structure string such as "camera,
        // name=\"HD Webcam\", pattern=green" and returns a newly allocated path, which is freed
        // here; a null path fails the test but returns only from this helper.
        gchar *path = nullptr;
        g_signal_emit_by_name(m_provider, "add-camera", ("camera, " + spec).toUtf8().constData(), &path);
        QVERIFY2(path, qPrintable(spec));
        g_free(path);
        // The name is the text between the first pair of double quotes, so name=\"USB Camera\"
        // gives "USB Camera"; a repeated name is stored once per camera.
        m_names << spec.section(u'"', 1, 1);
    }
    // Removes one camera by name through the "remove-camera" action and forgets one stored
    // occurrence whether or not the provider found it, so two cameras of the same name take two
    // calls.
    bool remove(const QString &name)
    {
        gboolean removed = FALSE;
        g_signal_emit_by_name(m_provider, "remove-camera", name.toUtf8().constData(), &removed);
        m_names.removeOne(name);
        return removed;
    }
    void removeAll()
    {
        // Iterates a copy because remove() edits m_names; each stored occurrence is removed once,
        // which clears duplicates too.
        for (const QString &name : QStringList(m_names))
            remove(name);
    }
    int count() const { return int(m_names.size()); }

private:
    GstDeviceProvider *m_provider = nullptr;
    // Names of the cameras added since the last removeAll, in order, repeats kept.
    QStringList m_names;
};

} // namespace

// Every test adds its fake cameras, waits for Qt's device list to show them and builds its own
// WebcamSource; the monitor capture, its frame sink and preview are made once and shared by all
// tests, and cleanup() returns the machine to no cameras and an empty camera layer.
class TestWebcamSource : public QObject
{
    Q_OBJECT
public:
    explicit TestWebcamSource(PrivateXServer &server) : m_painter(server.displayName()) {}

private slots:
    void initTestCase();
    void cleanup();

    void pickCamera_data();
    void pickCamera();
    void describeNumbersRepeats_data();
    void describeNumbersRepeats();

    void pickerOnRealInputs_data();
    void pickerOnRealInputs();
    void repeatedNamesPickByName();
    void silentPickedCameraMovesOn();
    void silentChosenCameraAsksForThePrivacySwitch();
    void offAndOnAgainNeverFiresTheOldWatchdog();
    void wideCameraIsCappedAt1920();
    void mirrorFlipsThePicture();
    void unpluggedCameraTurnsOff();
    void newCompositeClearsTheOldLayer();

private:
    void startCapture();
    void waitForInputs(int count);
    QRect pictureRect(QSize camera) const;
    QRgb pictureCentre(QSize camera);

    // Opened on the private display in the constructor; the desktop colour is painted through it
    // in initTestCase.
    XPainter m_painter;
    FakeCameras m_cameras;
    std::unique_ptr<LatestFrame> m_frames;
    std::unique_ptr<QVideoSink> m_preview;
    std::unique_ptr<DesktopDuplicator> m_capture;
    // Parented to the test object, so it lives for the whole run.
    QMediaDevices *m_devices = nullptr;
};

void TestWebcamSource::initTestCase()
{
    QVERIFY(m_painter.isValid());
    m_painter.addRect(QRect(QPoint(0, 0), kScreen), kDesktop & 0xFFFFFF);
    // The provider must exist before the QMediaDevices below, whose monitor then sees each later
    // camera as hot-plugged.
    QVERIFY(m_cameras.load());
    // Qt's device monitor starts with the first QMediaDevices: cameras are
    // added after it, as hot-plugged ones.
    m_devices = new QMediaDevices(this);
    // Every input seen from here on must be a fake one, so a machine camera visible on this back
    // end fails the run here.
    QCOMPARE(QMediaDevices::videoInputs().size(), 0);
    // Started once: no test restarts the capture, so every test composes into the same
    // DesktopDuplicator.
    startCapture();
}

// The frame sink, rate cap and preview are all set before activation, and the call waits up to 10
// s for a first composed frame so tests never read an empty image.
void TestWebcamSource::startCapture()
{
    m_frames = std::make_unique<LatestFrame>();
    m_preview = std::make_unique<QVideoSink>();
    m_capture = std::make_unique<DesktopDuplicator>();
    m_capture->setFrameSink(m_frames.get(), m_frames->sink());
    m_capture->setMaxFps(15);
    m_capture->setVideoSink(m_preview.get());
    m_capture->setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_frames->count() > 0, 10000);
}

// The webcam of each test is already destroyed here; waiting for both the empty device list and a
// null camera layer keeps one test's camera from leaking into the next.
void TestWebcamSource::cleanup()
{
    m_cameras.removeAll();
    QTRY_COMPARE(QMediaDevices::videoInputs().size(), 0);
    QTRY_VERIFY(m_capture->cameraLayer().isNull());
}

// Hot-plugged cameras reach Qt's device list asynchronously, so tests poll for up to 10 s instead
// of reading it once.
void TestWebcamSource::waitForInputs(int count)
{
    QTRY_COMPARE_WITH_TIMEOUT(QMediaDevices::videoInputs().size(), count, 10000);
}

// Where the compositor places a camera picture of the given size on the 1280x720 screen, using the
// layout's last argument as 0.
QRect TestWebcamSource::pictureRect(QSize camera) const
{
    return FrameCompositor::layoutRect(kScreen.width(), kScreen.height(), camera.width(), camera.height(), 0);
}

// Returns 0 rather than reading a null image when no frame has been composed yet.
QRgb TestWebcamSource::pictureCentre(QSize camera)
{
    const QImage frame = m_frames->image();
    return frame.isNull() ? 0 : frame.pixel(pictureRect(camera).center());
}

// picked is an index into descriptions, or -1 for none; tried lists names already attempted and
// greyscale marks sensors that give only grey formats, empty meaning none are.
void TestWebcamSource::pickCamera_data()
{
    QTest::addColumn<QStringList>("descriptions");
    QTest::addColumn<QStringList>("tried");
    QTest::addColumn<QList<bool>>("greyscale");
    QTest::addColumn<int>("picked");
    const QList<bool> none;
    QTest::addRow("infrared, virtual, plain: the plain one")
        << QStringList{"Integrated IR Camera", "Virtual Cam", "HD Webcam"} << QStringList() << none << 2;
    QTest::addRow("only virtual ones, any case: the first")
        << QStringList{"oBs Virtual Camera", "NVIDIA BROADCAST"} << QStringList() << none << 0;
    QTest::addRow("a single one ending in IR: none") << QStringList{"Front IR"} << QStringList() << none << -1;
    QTest::addRow("' IR ' inside") << QStringList{"Cam IR Sensor", "Cam"} << QStringList() << none << 1;
    QTest::addRow("infrared by word") << QStringList{"Infrared Sensor", "Cam"} << QStringList() << none << 1;
    // "ir" inside a word does not count as infrared, so the only camera, index 0, is picked.
    QTest::addRow("IR without spaces is a letter pair") << QStringList{"Mirror Cam"} << QStringList() << none << 0;
    QTest::addRow("tried ones skipped") << QStringList{"A", "B"} << QStringList{"A"} << none << 1;
    QTest::addRow("tried plain, then virtual") << QStringList{"OBS Cam", "B"} << QStringList{"B"} << none << 0;
    QTest::addRow("all tried: none") << QStringList{"A", "B"} << QStringList{"A", "B"} << none << -1;
    // "cam" does not match "Cam", so the camera is still untried and index 0 is picked.
    QTest::addRow("tried is case-sensitive") << QStringList{"Cam"} << QStringList{"cam"} << none << 0;
    QTest::addRow("greyscale-only sensor is infrared")
        << QStringList{"Depth Sensor", "HD Webcam"} << QStringList() << QList<bool>{true, false} << 1;
    QTest::addRow("only greyscale: none") << QStringList{"Depth Sensor"} << QStringList() << QList<bool>{true} << -1;
    // Each of the first six names is passed over, leaving "HD" at index 6.
    QTest::addRow("every keyword") << QStringList{"Utility",     "NDI Source", "DroidCam", "Snap Camera",
                                                  "XSplit VCam", "Camo",       "HD"}
                                   << QStringList() << none << 6;
    QTest::addRow("nothing listed") << QStringList() << QStringList() << none << -1;
}

// The picker is a static function, tested here without any device.
void TestWebcamSource::pickCamera()
{
    QFETCH(QStringList, descriptions);
    QFETCH(QStringList, tried);
    QFETCH(QList<bool>, greyscale);
    QFETCH(int, picked);
    QCOMPARE(WebcamSource::pickCamera(descriptions, tried, greyscale), picked);
}

void TestWebcamSource::describeNumbersRepeats_data()
{
    QTest::addColumn<QStringList>("descriptions");
    QTest::addColumn<QStringList>("names");
    QTest::addRow("distinct kept") << QStringList{"A", "B"} << QStringList{"A", "B"};
    // Each repeat gets " (n)" with n its occurrence count in list order, the first occurrence
    // keeping the bare name.
    QTest::addRow("repeats numbered in list order")
        << QStringList{"HD Camera", "Other", "HD Camera", "HD Camera"}
        << QStringList{"HD Camera", "Other", "HD Camera (2)", "HD Camera (3)"};
    // The second "Cam" would be "Cam (2)", which a real camera already uses, so it becomes "Cam
    // (3)".
    QTest::addRow("a real name that looks numbered")
        << QStringList{"Cam (2)", "Cam", "Cam"} << QStringList{"Cam (2)", "Cam", "Cam (3)"};
}

void TestWebcamSource::describeNumbersRepeats()
{
    QFETCH(QStringList, descriptions);
    QFETCH(QStringList, names);
    QCOMPARE(WebcamSource::describe(descriptions), names);
}

// Rows add real fake cameras; colour is what the centre of a 640x480 picture's place should show
// once the picked camera is live.
void TestWebcamSource::pickerOnRealInputs_data()
{
    // Each camera shows one colour, so the frame tells which one is on air.
    QTest::addColumn<QStringList>("cameras");
    QTest::addColumn<QString>("picked"); // empty: none; "*": the first listed
    QTest::addColumn<QString>("status"); // when none is picked
    QTest::addColumn<WebcamSource::State>("state");
    QTest::addColumn<QRgb>("colour");
    QTest::addRow("infrared, virtual, plain")
        << QStringList{R"(name="Integrated IR Camera", pattern=red)", R"(name="Virtual Cam", pattern=blue)",
                       R"(name="HD Webcam", pattern=green)"}
        << "HD Webcam" << QString() << WebcamSource::State::Live << QRgb(0xFF00FF00);
    QTest::addRow("only virtual ones: the first listed")
        << QStringList{R"(name="OBS Virtual Camera", pattern=white)", R"(name="nvidia broadcast", pattern=white)"}
        << "*" << QString() << WebcamSource::State::Live << QRgb(0xFFFFFFFF);
    QTest::addRow("greyscale sensor beside a webcam")
        << QStringList{R"(name="Depth Sensor", pattern=white, format=GRAY8)", R"(name="HD Webcam", pattern=blue)"}
        << "HD Webcam" << QString() << WebcamSource::State::Live << QRgb(0xFF0000FF);
    // For rows that pick nothing the test returns before the colour is read, so kDesktop here is
    // only a placeholder for the column.
    QTest::addRow("only infrared") << QStringList{R"(name="Front IR", pattern=white)"} << QString()
                                   << "Only infrared cameras found" << WebcamSource::State::NoCamera << QRgb(kDesktop);
    QTest::addRow("only a 16-bit greyscale sensor")
        << QStringList{R"(name="Depth Sensor", pattern=white, format=GRAY16_LE)"} << QString()
        << "Only infrared cameras found" << WebcamSource::State::NoCamera << QRgb(kDesktop);
    QTest::addRow("no camera") << QStringList() << QString() << "No camera found" << WebcamSource::State::NoCamera
                               << QRgb(kDesktop);
}

void TestWebcamSource::pickerOnRealInputs()
{
    QFETCH(QStringList, cameras);
    QFETCH(QString, picked);
    QFETCH(QString, status);
    QFETCH(WebcamSource::State, state);
    QFETCH(QRgb, colour);
    for (const QString &spec : cameras)
        m_cameras.add(spec);
    waitForInputs(int(cameras.size()));
    // Checks that the greyscale detection the picker relies on recognises both 8-bit and 16-bit
    // grey formats on a real device.
    for (const QCameraDevice &input : QMediaDevices::videoInputs()) {
        if (input.description() == QLatin1String("Depth Sensor"))
            QVERIFY(WebcamSource::isGreyscaleOnly(input)); // GRAY8 and GRAY16_LE read as Y8 and Y16
    }

    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    QCOMPARE(webcam.devices().size(), cameras.size());
    QSignalSpy active(&webcam, &WebcamSource::activeChanged);
    webcam.setActive(true);
    if (picked.isEmpty()) {
        QCOMPARE(webcam.status(), status);
        QCOMPARE(webcam.state(), state);
        QVERIFY(!webcam.active());
        // One activeChanged is emitted even though the webcam ends inactive.
        QCOMPARE(active.count(), 1);
        QCOMPARE(webcam.deviceName(), QString());
        return;
    }
    // "*" resolves to the first name in the webcam's own list, whichever virtual camera that is.
    const QString expected = picked == QLatin1String("*") ? webcam.devices().first() : picked;
    QCOMPARE(webcam.deviceName(), expected);
    QVERIFY(webcam.autoPicked());
    QVERIFY(webcam.active());
    // The live status is "Live: " and the device name followed by two spaces and more text, as in
    // "Live: Cinema Cam  3840×2160"; the trailing spaces keep one name from matching a longer one.
    QTRY_VERIFY_WITH_TIMEOUT(webcam.status().startsWith(QStringLiteral("Live: ") + expected + QStringLiteral("  ")),
                             10000);
    QCOMPARE(webcam.state(), state);
    QTRY_VERIFY2_WITH_TIMEOUT(near(pictureCentre(QSize(640, 480)), colour), qPrintable(hex(pictureCentre({640, 480}))),
                              10000);
}

// Two cameras with the same name are told apart only by the numbered names from describe(), and
// setting a numbered name selects the matching device.
void TestWebcamSource::repeatedNamesPickByName()
{
    m_cameras.add(R"(name="USB Camera", pattern=red)");
    m_cameras.add(R"(name="USB Camera", pattern=blue)");
    waitForInputs(2);
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    QCOMPARE(webcam.devices(), (QStringList{"USB Camera", "USB Camera (2)"}));
    // The second listed, by its numbered name, is the one on air.
    webcam.setDeviceName(QStringLiteral("USB Camera (2)"));
    webcam.setActive(true);
    QVERIFY(!webcam.autoPicked());
    QTRY_VERIFY_WITH_TIMEOUT(webcam.status().startsWith(QStringLiteral("Live: USB Camera (2)  ")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_capture->cameraLayer().isNull(), 10000);
    // Samples the middle of the 640x480 camera layer, before switching to the other camera.
    const QRgb second = m_capture->cameraLayer().pixel(320, 240);
    webcam.setDeviceName(QStringLiteral("USB Camera"));
    QTRY_VERIFY_WITH_TIMEOUT(webcam.status().startsWith(QStringLiteral("Live: USB Camera  ")), 10000);
    // Waits for a colour different from the first sample, so the next sample comes from the newly
    // chosen camera and not a leftover picture.
    QTRY_VERIFY_WITH_TIMEOUT(
        !m_capture->cameraLayer().isNull() && !near(m_capture->cameraLayer().pixel(320, 240), second), 10000);
    const QRgb first = m_capture->cameraLayer().pixel(320, 240);
    // Either pairing passes; what matters is that the two names showed different colours, one red
    // and one blue.
    QVERIFY2((near(first, 0xFFFF0000) && near(second, 0xFF0000FF)) ||
                 (near(first, 0xFF0000FF) && near(second, 0xFFFF0000)),
             qPrintable(hex(first) + u' ' + hex(second)));
}

// Both cameras are silent: the auto-picked one is abandoned after the watchdog, the next candidate
// is tried, and the last one's failure is reported without turning the webcam off.
void TestWebcamSource::silentPickedCameraMovesOn()
{
    m_cameras.add(R"(name="Alpha Cam", silent=true)");
    m_cameras.add(R"(name="Beta Virtual Cam", silent=true)");
    waitForInputs(2);
    QStringList statuses; // outlives the webcam, which says "Off" as it goes
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    // Every status is recorded because the "trying" message is replaced by "Starting Beta Virtual
    // Cam" at once and would be missed by polling.
    connect(&webcam, &WebcamSource::statusChanged, &webcam, [&] { statuses << webcam.status(); });
    QElapsedTimer clock;
    clock.start();
    webcam.setActive(true);
    // The plain camera is preferred over the virtual one, so Alpha goes on air first.
    QCOMPARE(webcam.deviceName(), QStringLiteral("Alpha Cam"));

    QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(QStringLiteral("No picture from Alpha Cam, trying Beta Virtual Cam")),
                             6000);
    // 3900 ms leaves 100 ms of timer slack below a 4 s watchdog.
    QVERIFY2(clock.elapsed() >= 3900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(webcam.deviceName(), QStringLiteral("Beta Virtual Cam"));
    QCOMPARE(webcam.status(), QStringLiteral("Starting Beta Virtual Cam"));
    QCOMPARE(webcam.state(), WebcamSource::State::Starting);

    // The last candidate fails too: the status names it and the camera stays open.
    QTRY_COMPARE_WITH_TIMEOUT(
        webcam.status(),
        QStringLiteral(
            "No picture from Beta Virtual Cam. Check the camera privacy switch, or right-click to pick another"),
        6000);
    QCOMPARE(webcam.state(), WebcamSource::State::NoPicture);
    QVERIFY(webcam.active());
    QVERIFY(webcam.autoPicked());
    // Turned off, the camera keeps saying what went wrong.
    webcam.setActive(false);
    QCOMPARE(webcam.state(), WebcamSource::State::NoPicture);
}

// A camera chosen by name that sends no picture gets the privacy-switch message and stays selected
// and active.
void TestWebcamSource::silentChosenCameraAsksForThePrivacySwitch()
{
    m_cameras.add(R"(name="Alpha Cam", silent=true)");
    m_cameras.add(R"(name="Beta Cam", pattern=green)");
    waitForInputs(2);
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    webcam.setDeviceName(QStringLiteral("Alpha Cam"));
    webcam.setActive(true);
    // The "Starting" status is already set when setActive returns.
    QCOMPARE(webcam.status(), QStringLiteral("Starting Alpha Cam"));
    QTRY_COMPARE_WITH_TIMEOUT(
        webcam.status(),
        QStringLiteral("No picture from Alpha Cam. Check the camera privacy switch, or right-click to pick another"),
        6000);
    // The operator's choice stands: no other camera is tried (shown only by waiting).
    QTest::qWait(500);
    QCOMPARE(webcam.deviceName(), QStringLiteral("Alpha Cam"));
    QVERIFY(webcam.active());
}

void TestWebcamSource::offAndOnAgainNeverFiresTheOldWatchdog()
{
    m_cameras.add(R"(name="Alpha Cam", silent=true)");
    waitForInputs(1);
    WebcamSource webcam;
    webcam.setDeviceName(QStringLiteral("Alpha Cam"));
    webcam.setActive(true);
    // The case is the timing: the first start's watchdog must fall due
    // during the second start, 2 s into it.
    QTest::qWait(2000);
    webcam.setActive(false);
    QCOMPARE(webcam.status(), QStringLiteral("Off"));
    // Two clocks: one started before the restart (never shorter than the
    // time since it), one after (never longer).
    QElapsedTimer beforeRestart;
    beforeRestart.start();
    webcam.setActive(true);
    QElapsedTimer sinceRestart;
    sinceRestart.start();
    // The first start's watchdog falls due now: it must not judge this start.
    QTest::qWait(3000);
    const QString status = webcam.status();
    const qint64 mostMs = beforeRestart.elapsed();
    // Only a machine that slept past this start's own watchdog may show its verdict.
    QVERIFY2(status == QStringLiteral("Starting Alpha Cam") || mostMs >= WebcamSource::kNoPictureMs,
             qPrintable(QStringLiteral("%1 after %2 ms").arg(status).arg(mostMs)));
    QTRY_VERIFY_WITH_TIMEOUT(webcam.status().startsWith(QStringLiteral("No picture from Alpha Cam.")), 3000);
    // The verdict that finally comes must belong to this start, at least 3900 ms after it.
    QVERIFY2(sinceRestart.elapsed() >= 3900, qPrintable(QString::number(sinceRestart.elapsed())));
}

// A 3840x2160 camera is reported at its own size in the status while its layer is halved to
// 1920x1080, keeping 16:9.
void TestWebcamSource::wideCameraIsCappedAt1920()
{
    m_cameras.add(R"(name="Cinema Cam", width=3840, height=2160, fps=5, pattern=smpte)");
    waitForInputs(1);
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    webcam.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(webcam.status(), QStringLiteral("Live: Cinema Cam  3840\u00d72160"), 8000);
    const QImage layer = m_capture->cameraLayer();
    QCOMPARE(layer.size(), QSize(1920, 1080));
    // The layer is opaque 32-bit RGB with no alpha channel.
    QCOMPARE(layer.format(), QImage::Format_RGB32);
    QVERIFY(layer.hasAlphaChannel() == false);
    QCOMPARE(webcam.framesSent() >= 1, true);
}

// Mirroring is checked on the composed frame: the bars' white and blue edges must change sides
// when it turns on.
void TestWebcamSource::mirrorFlipsThePicture()
{
    // SMPTE bars: the grey bar (full white in GStreamer's pattern) at the
    // left edge, blue at the right, in the upper part.
    m_cameras.add(R"(name="Bars Cam", width=640, height=480, pattern=smpte)");
    waitForInputs(1);
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    webcam.setMirror(false);
    webcam.setActive(true);
    const QRect rect = pictureRect(QSize(640, 480));
    // Points 1/28 of the picture's width in from each edge, a quarter of the way into the
    // outermost of the seven bars, and a quarter of the way down, in the upper bars.
    const QPoint left(rect.left() + rect.width() / 28, rect.top() + rect.height() / 4);
    const QPoint right(rect.right() - rect.width() / 28, rect.top() + rect.height() / 4);
    const QRgb grey = 0xFFFFFFFF;
    const QRgb blue = 0xFF0000FF;
    const auto pixelAt = [this](QPoint p) {
        const QImage frame = m_frames->image();
        return frame.isNull() ? QRgb(0) : frame.pixel(p);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(near(pixelAt(left), grey) && near(pixelAt(right), blue),
                              qPrintable(hex(pixelAt(left)) + u' ' + hex(pixelAt(right))), 10000);
    // Changed while live, with no restart; the next composed frames must show the flip.
    webcam.setMirror(true);
    QTRY_VERIFY2_WITH_TIMEOUT(near(pixelAt(left), blue) && near(pixelAt(right), grey),
                              qPrintable(hex(pixelAt(left)) + u' ' + hex(pixelAt(right))), 10000);
}

// Unplugging the live camera turns the webcam off as Disconnected, with one activeChanged and one
// devicesChanged, and clears the layer at once.
void TestWebcamSource::unpluggedCameraTurnsOff()
{
    m_cameras.add(R"(name="HD Webcam", pattern=green)");
    waitForInputs(1);
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    webcam.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(near(pictureCentre(QSize(640, 480)), 0xFF00FF00), 10000);
    QSignalSpy active(&webcam, &WebcamSource::activeChanged);
    QSignalSpy devices(&webcam, &WebcamSource::devicesChanged);
    QVERIFY(m_cameras.remove(QStringLiteral("HD Webcam")));
    QTRY_COMPARE_WITH_TIMEOUT(webcam.status(), QStringLiteral("Camera disconnected"), 10000);
    QCOMPARE(webcam.state(), WebcamSource::State::Disconnected);
    QVERIFY(!webcam.active());
    QCOMPARE(active.count(), 1);
    QCOMPARE(devices.count(), 1);
    QVERIFY(webcam.devices().isEmpty());
    // The layer is null immediately, but composed frames only show the desktop later, hence the
    // polled check with tolerance 4 below.
    QVERIFY(m_capture->cameraLayer().isNull());
    // After the composite's fade, later frames show the desktop where the camera was.
    QTRY_VERIFY2_WITH_TIMEOUT(near(pictureCentre(QSize(640, 480)), kDesktop, 4),
                              qPrintable(hex(pictureCentre({640, 480}))), 10000);
}

// Moving the webcam to another capture clears the old capture's layer at once; the new one fills
// with the next pictures and empties when the webcam is turned off.
void TestWebcamSource::newCompositeClearsTheOldLayer()
{
    m_cameras.add(R"(name="HD Webcam", pattern=green)");
    waitForInputs(1);
    DesktopDuplicator other;
    WebcamSource webcam;
    webcam.setComposite(m_capture.get());
    webcam.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(!m_capture->cameraLayer().isNull(), 10000);
    webcam.setComposite(&other);
    QVERIFY(m_capture->cameraLayer().isNull());
    QTRY_VERIFY_WITH_TIMEOUT(!other.cameraLayer().isNull(), 10000);
    webcam.setActive(false);
    QVERIFY(other.cameraLayer().isNull());
    QCOMPARE(webcam.status(), QStringLiteral("Off"));
    QCOMPARE(webcam.state(), WebcamSource::State::Off);
}

// The display and both environment variables are set before QGuiApplication exists, so the xcb
// platform and the GStreamer media back end take effect; a failed X server ends the run with 1.
static int runTests(int argc, char **argv)
{
    PrivateXServer server;
    if (!server.start(kScreen)) {
        qCritical("Xvfb did not start");
        return 1;
    }
    qputenv("DISPLAY", server.displayName());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QGuiApplication app(argc, argv);
    TestWebcamSource test(server);
    return QTest::qExec(&test, argc, argv);
}

// The test result becomes the exit status through endProcess.
int main(int argc, char **argv)
{
    // Like the application: Qt Multimedia's exit-time teardown can abort
    // in libpulse (see host/processend.h).
    endProcess(runTests(argc, argv));
}

#include "tst_webcamsource.moc"
