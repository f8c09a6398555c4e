// The local AI's view of the screen: frames from the monitor capture on a
// private X server painted with colour blocks, turned into JPEGs the model
// can read, and how a question waits for them.
#include "ai/aiframegrabber.h"
#include "capture/desktopduplicator.h"
#include "localaitestkit.h"
#include "tests/capture/privatexserver.h"
#include "tests/homeoverride.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QVideoSink>

#include <optional>

namespace {

// Two monitors side by side: a 2560 x 1440 one in four colour blocks and a
// 1024 x 768 one in two.
const QRect kBig(0, 0, 2560, 1440);
// It sits right of the big monitor, starting at x 2560, so together they span 3584 x 1440.
const QRect kSmall(2560, 0, 1024, 768);
constexpr QRgb kRed = 0xFFD02020, kGreen = 0xFF20C040, kBlue = 0xFF2040D0, kYellow = 0xFFE0D020;
constexpr QRgb kMagenta = 0xFFC020C0, kCyan = 0xFF20C0C0;

// Compares the red, green and blue channels separately within a tolerance that absorbs JPEG loss;
// alpha is ignored.
bool near(QRgb a, QRgb b, int tolerance = 12)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
           qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString describe(QRgb rgb)
{
    return QStringLiteral("#%1").arg(rgb & 0xFFFFFF, 6, 16, QChar(u'0'));
}

// The JPEG a request takes, or empty bytes; waits up to timeoutMs.
QByteArray grab(AiFrameGrabber &grabber, int timeoutMs = 5000)
{
    // The result lives on the heap and is shared with the callback, so a callback that runs after
    // the wait has given up still writes into live storage.
    auto result = std::make_shared<std::optional<QByteArray>>();
    grabber.requestFrame([result](const QByteArray &jpeg) { *result = jpeg; });
    (void)QTest::qWaitFor([&] { return result->has_value(); }, timeoutMs);
    // "never called" tells a missing callback apart from a callback that delivered empty bytes.
    return result->value_or(QByteArray("never called"));
}

} // namespace

class TestLocalAiVision : public QObject
{
    Q_OBJECT
public:
    explicit TestLocalAiVision(PrivateXServer &server) : m_server(server) {}

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void frameAsJpeg_data();
    void frameAsJpeg();
    void privacyMaskGivesOneFlatColour();
    void noActiveScreenAnswersAtOnce();
    void requestsWaitingTogetherShareOneJpeg();
    void slowEncodeLeavesTheCaptureRunning();
    void destroyedWhileEncoding();
    void screenLink();
    void questionWithTheScreen();
    void questionWithoutAFrame();
    void cancelWhileGrabbingDoesNothing();
    void modelGoneWhileGrabbing();
    void destroyedWhileWaitingForAFrame();

private:
    void startCapture(int outputIndex);
    int indexOf(const QString &monitor) const;
    void startAi(const QString &model);

    // main owns the server and keeps it alive for the whole run.
    PrivateXServer &m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<HomeOverride> m_homeOverride;
    std::unique_ptr<QVideoSink> m_preview;
    std::unique_ptr<DesktopDuplicator> m_capture;
    std::unique_ptr<AiStandIn> m_ollama, m_models;
    std::unique_ptr<LocalAi> m_ai;
};

void TestLocalAiVision::initTestCase()
{
    QVERIFY(m_server.setMonitors({{"big", kBig}, {"small", kSmall}}));
    // Static, so the painter outlives initTestCase and stays connected for every test.
    static XPainter painter(m_server.displayName());
    QVERIFY(painter.isValid());
    // The quadrants are 1280 x 720 each.
    const int halfW = kBig.width() / 2, halfH = kBig.height() / 2;
    // The alpha byte is masked off before the colour is handed to the painter.
    painter.addRect(QRect(0, 0, halfW, halfH), kRed & 0xFFFFFF);
    painter.addRect(QRect(halfW, 0, halfW, halfH), kGreen & 0xFFFFFF);
    painter.addRect(QRect(0, halfH, halfW, halfH), kBlue & 0xFFFFFF);
    painter.addRect(QRect(halfW, halfH, halfW, halfH), kYellow & 0xFFFFFF);
    // The small monitor is split into two 512-pixel-wide halves starting at its own x offset.
    painter.addRect(QRect(kSmall.x(), 0, 512, 768), kMagenta & 0xFFFFFF);
    painter.addRect(QRect(kSmall.x() + 512, 0, 512, 768), kCyan & 0xFFFFFF);

    m_home = std::make_unique<QTemporaryDir>();
    m_homeOverride = std::make_unique<HomeOverride>(m_home->path());
    // With TAVREL_HOME unset, only the temporary home is searched, so no persona file from the
    // user's folders reaches the prompts checked here.
    qunsetenv("TAVREL_HOME");
}

void TestLocalAiVision::init()
{
    m_preview = std::make_unique<QVideoSink>();
    m_capture = std::make_unique<DesktopDuplicator>();
    // The cursor is hidden so sampled pixels show only the painted blocks.
    m_capture->setShowCursor(false);
    m_capture->setVideoSink(m_preview.get());
}

void TestLocalAiVision::cleanup()
{
    // LocalAi goes first because it holds the capture as its screen; the capture goes before the
    // video sink it was given.
    m_ai.reset();
    m_capture.reset();
    m_preview.reset();
    m_models.reset();
    m_ollama.reset();
}

int TestLocalAiVision::indexOf(const QString &monitor) const
{
    const QStringList outputs = m_capture->outputs();
    for (int i = 0; i < outputs.size(); ++i) {
        // Output entries begin with the monitor name and a space, so "big" cannot match a longer
        // name starting with "big".
        if (outputs[i].startsWith(monitor + u' '))
            return i;
    }
    return -1;
}

void TestLocalAiVision::startCapture(int outputIndex)
{
    m_capture->setOutputIndex(outputIndex);
    m_capture->setActive(true);
    // An index with no monitor never shows a frame, so the wait passes at once for such indexes,
    // as startCapture(7) relies on.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->framesShown() > 0 || outputIndex >= m_capture->outputs().size(), 10000);
}

void TestLocalAiVision::startAi(const QString &model)
{
    m_ollama = std::make_unique<AiStandIn>();
    m_models = std::make_unique<AiStandIn>();
    // Ports are picked freely; only m_models serves the model, and m_ollama lists none.
    QVERIFY(m_ollama->listen() && m_models->listen());
    m_models->serveOpenAiModels({model});
    LocalAi::Limits limits = fastLimits();
    // The grabber's default deadline is used so the frameless tests exercise its real timeout.
    limits.frameTimeoutMs = AiFrameGrabber::kDefaultTimeoutMs;
    limits.chatTransferTimeoutMs = 5000;
    limits.chatDeadlineMs = 5000;
    m_ai = makeLocalAi(*m_ollama, *m_models, limits);
    m_ai->setScreen(m_capture.get());
    // Waits for a discovery pass so the model is active before a question is asked.
    QVERIFY(waitForPass(*m_ai));
    QCOMPARE(m_ai->activeModel(), model);
}

void TestLocalAiVision::frameAsJpeg_data()
{
    QTest::addColumn<QString>("monitor");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QList<QPoint>>("points");
    QTest::addColumn<QList<QRgb>>("colours");
    // Each point is the centre of a quadrant after halving: (320, 180) is the middle of the
    // top-left 640 x 360 block.
    QTest::addRow("2560 x 1440 becomes 1280 x 720")
        << "big" << QSize(1280, 720) << QList<QPoint>{{320, 180}, {960, 180}, {320, 540}, {960, 540}}
        << QList<QRgb>{kRed, kGreen, kBlue, kYellow};
    QTest::addRow("1024 x 768 keeps its size")
        << "small" << QSize(1024, 768) << QList<QPoint>{{256, 384}, {768, 384}} << QList<QRgb>{kMagenta, kCyan};
}

void TestLocalAiVision::frameAsJpeg()
{
    QFETCH(QString, monitor);
    QFETCH(QSize, size);
    QFETCH(QList<QPoint>, points);
    QFETCH(QList<QRgb>, colours);
    const int index = indexOf(monitor);
    QVERIFY(index >= 0);
    startCapture(index);
    AiFrameGrabber grabber(this);
    QVERIFY(grabber.setScreen(m_capture.get()));

    const QByteArray jpeg = grab(grabber);
    // Every JPEG starts with the bytes FF D8.
    QVERIFY(jpeg.startsWith("\xff\xd8"));
    const QImage image = QImage::fromData(jpeg, "JPEG");
    QCOMPARE(image.size(), size);
    for (int i = 0; i < points.size(); ++i) {
        const QRgb pixel = image.pixel(points[i]);
        QVERIFY2(near(pixel, colours[i]),
                 qPrintable(describe(pixel) + " where " + describe(colours[i]) + " was painted"));
    }

    // The quality an outside reader estimates from the quantisation tables.
    QTemporaryDir folder;
    QFile file(folder.filePath("frame.jpg"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(jpeg);
    file.close();
    QProcess identify;
    // ImageMagick's identify prints its quality estimate for the %Q format.
    identify.start("identify", {"-format", "%Q", file.fileName()});
    QVERIFY(identify.waitForFinished(10000));
    QCOMPARE(identify.readAllStandardOutput().trimmed(), QByteArray("80"));
    QVERIFY(grabber.setScreen(nullptr));
}

void TestLocalAiVision::privacyMaskGivesOneFlatColour()
{
    startCapture(indexOf("big"));
    m_capture->setPrivacyMask(true);
    AiFrameGrabber grabber(this);
    grabber.setScreen(m_capture.get());
    // Frames composed before the mask may still be on their way: a few more
    // have left the capture since.
    const qint64 presented = m_capture->framesPresented();
    // Frames composed before the mask may still be in flight; waiting for three more presented
    // frames means the grab sees masked ones.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->framesPresented() >= presented + 3, 10000);
    const QImage image = QImage::fromData(grab(grabber), "JPEG");
    QCOMPARE(image.size(), QSize(1280, 720));
    const QRgb fill = image.pixel(0, 0);
    // Every eighth pixel in both directions is compared to the top-left pixel with a tight
    // tolerance of 3.
    for (int y = 0; y < image.height(); y += 8) {
        for (int x = 0; x < image.width(); x += 8)
            QVERIFY2(near(image.pixel(x, y), fill, 3), qPrintable(QStringLiteral("(%1, %2)").arg(x).arg(y)));
    }
}

void TestLocalAiVision::noActiveScreenAnswersAtOnce()
{
    AiFrameGrabber grabber(this);
    bool called = false;
    QByteArray bytes("x");
    // Each request must call back before requestFrame returns and must deliver empty bytes; "x"
    // shows whether the callback actually ran.
    const auto request = [&] {
        called = false;
        bytes = "x";
        grabber.requestFrame([&](const QByteArray &jpeg) {
            called = true;
            bytes = jpeg;
        });
        return called && bytes.isEmpty();
    };
    QVERIFY2(request(), "no screen");
    grabber.setScreen(m_capture.get()); // created, never activated
    QVERIFY2(request(), "inactive screen");
    {
        // doomed is destroyed at the end of this block, after which the grabber's screen reads as
        // null.
        DesktopDuplicator doomed;
        doomed.setActive(true);
        grabber.setScreen(&doomed);
    }
    QVERIFY(grabber.screen() == nullptr);
    QVERIFY2(request(), "destroyed screen");
}

void TestLocalAiVision::requestsWaitingTogetherShareOneJpeg()
{
    startCapture(indexOf("small"));
    AiFrameGrabber grabber(this);
    grabber.setScreen(m_capture.get());
    QByteArray first, second;
    grabber.requestFrame([&first](const QByteArray &jpeg) { first = jpeg; });
    // The GUI thread is busy for 100 ms while frames arrive every 33 ms: the
    // frame taken for the first request serves the second too.
    QTest::qSleep(100);
    grabber.requestFrame([&second](const QByteArray &jpeg) { second = jpeg; });
    QTRY_VERIFY(!first.isEmpty() && !second.isEmpty());
    // Equal data pointers prove both callbacks got the same shared QByteArray from a single
    // encode.
    QCOMPARE(first.constData(), second.constData()); // one encode, shared
}

void TestLocalAiVision::slowEncodeLeavesTheCaptureRunning()
{
    startCapture(indexOf("big"));
    AiFrameGrabber grabber(this);
    // A 60 s deadline keeps the grabber from giving up while the encoder is held.
    grabber.setTimeoutMs(60000);
    QSemaphore entered, release;
    // Let go however the test ends: a held capture thread would hang the cleanup.
    const auto letGo = qScopeGuard([&release] { release.release(100); });
    grabber.setFrameEncoder([&](const CapturedFrame &frame) {
        entered.release();
        release.tryAcquire(1, 30000);
        // The encoder gets the raw captured frame, so the width reported is the big monitor's 2560
        // and not the scaled 1280.
        return QByteArray("slow ") + QByteArray::number(frame.width());
    });
    grabber.setScreen(m_capture.get());
    QByteArray jpeg;
    grabber.requestFrame([&jpeg](const QByteArray &bytes) { jpeg = bytes; });
    QTRY_VERIFY_WITH_TIMEOUT(entered.available() == 1, 10000);

    // The encoder is stuck; the frames go on (every encoder gets them on the
    // capture thread too).
    const qint64 presented = m_capture->framesPresented();
    // Ten more frames presented while the encoder is held show that encoding does not stall the
    // capture.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->framesPresented() >= presented + 10, 10000);
    QVERIFY(jpeg.isEmpty());

    release.release();
    QTRY_COMPARE(jpeg, QByteArray("slow 2560"));
}

void TestLocalAiVision::destroyedWhileEncoding()
{
    startCapture(indexOf("small"));
    QSemaphore entered, release;
    bool called = false;
    {
        AiFrameGrabber grabber(this);
        grabber.setFrameEncoder([&](const CapturedFrame &frame) {
            entered.release();
            release.tryAcquire(1, 30000);
            // After the release the encoder does a real encode, which finishes after the grabber
            // has left scope.
            return AiFrameGrabber::encodeFrame(frame.bits(), frame.bytesPerLine(), frame.width(), frame.height());
        });
        grabber.setScreen(m_capture.get());
        grabber.requestFrame([&called](const QByteArray &) { called = true; });
        QTRY_VERIFY_WITH_TIMEOUT(entered.available() == 1, 10000);
        // The encode goes on while the grabber is destroyed.
        release.release();
    }
    // The JPEG finished for a grabber that is gone: nobody is called, nothing
    // touches the freed grabber.
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

void TestLocalAiVision::screenLink()
{
    startAi("m-vl");
    QSignalSpy changed(m_ai.get(), &LocalAi::screenChanged);
    // Setting the screen it already holds emits no signal.
    m_ai->setScreen(m_capture.get()); // the one it holds
    QCOMPARE(changed.count(), 0);
    m_ai->setScreen(nullptr);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_ai->screen(), nullptr);
    m_ai->setScreen(m_capture.get());
    QCOMPARE(changed.count(), 2);
    // Destroying the capture clears the AI's screen pointer.
    m_capture.reset();
    QCOMPARE(m_ai->screen(), nullptr);
}

void TestLocalAiVision::questionWithTheScreen()
{
    startCapture(indexOf("big"));
    startAi("m-vl");
    QVERIFY(m_ai->activeHasVision());
    // The 200 ms delay keeps the request open while statuses are recorded.
    m_models->scriptChat({AiStandInReply::json(aiwire::chatText("Four blocks.")).delayed(200)});
    QStringList statuses;
    connect(m_ai.get(), &LocalAi::statusChanged, this, [&] { statuses << m_ai->status(); });
    m_ai->ask("what is on screen?", true);
    QTRY_VERIFY(!m_ai->busy());
    // Only the first two statuses are checked; more may follow once the answer arrives.
    QCOMPARE(statuses.mid(0, 2), (QStringList{"Grabbing screen…", "Thinking with m-vl (with screen)…"}));
    QCOMPARE(m_ai->answer(), QStringLiteral("Four blocks."));

    // The second message of the first chat request holds the question as a list of parts.
    const QJsonArray parts = m_models->requestsTo("/v1/chat/completions")
                                 .at(0)
                                 .json()
                                 .value("messages")
                                 .toArray()
                                 .at(1)
                                 .toObject()
                                 .value("content")
                                 .toArray();
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0].toObject().value("text").toString(), QStringLiteral("what is on screen?"));
    QCOMPARE(parts[1].toObject().value("type").toString(), QStringLiteral("image_url"));
    const QString url = parts[1].toObject().value("image_url").toObject().value("url").toString();
    QVERIFY(url.startsWith("data:image/jpeg;base64,"));
    const QImage sent =
        QImage::fromData(QByteArray::fromBase64(url.mid(int(qstrlen("data:image/jpeg;base64,"))).toLatin1()), "JPEG");
    QCOMPARE(sent.size(), QSize(1280, 720));
    // (960, 540) lies in the bottom-right quadrant of the 1280 x 720 image, which is painted
    // yellow.
    QVERIFY(near(sent.pixel(960, 540), kYellow));
}

void TestLocalAiVision::questionWithoutAFrame()
{
    // An active capture with no monitor at its index delivers no frames.
    startCapture(7);
    QVERIFY(m_capture->active());
    startAi("m-vl");
    m_models->scriptChat({AiStandInReply::json(aiwire::chatText("I can't see it."))});
    m_ai->ask("look", true);
    // The status changes synchronously inside ask, before any event is processed.
    QCOMPARE(m_ai->status(), QStringLiteral("Grabbing screen…"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 5000);
    const QJsonArray parts = m_models->requestsTo("/v1/chat/completions")
                                 .at(0)
                                 .json()
                                 .value("messages")
                                 .toArray()
                                 .at(1)
                                 .toObject()
                                 .value("content")
                                 .toArray();
    // When the grabber's deadline passes without a frame, the question is still sent, with a note
    // appended and no image part.
    QCOMPARE(parts, (QJsonArray{QJsonObject{{"type", "text"}, {"text", "look\n(The screen frame was unavailable.)"}}}));

    // complete and runTools send without the picture and without the note.
    bool completed = false;
    m_ai->complete(
        "glance", [&completed](const QString &, bool) { completed = true; }, true);
    QTRY_VERIFY_WITH_TIMEOUT(completed, 5000);
    // at(1) is the second chat request, the one sent by complete.
    const QJsonArray completeParts = m_models->requestsTo("/v1/chat/completions")
                                         .at(1)
                                         .json()
                                         .value("messages")
                                         .toArray()
                                         .at(1)
                                         .toObject()
                                         .value("content")
                                         .toArray();
    QCOMPARE(completeParts, (QJsonArray{QJsonObject{{"type", "text"}, {"text", "glance"}}}));
}

void TestLocalAiVision::cancelWhileGrabbingDoesNothing()
{
    startCapture(7);
    startAi("m-vl");
    m_models->scriptChat({AiStandInReply::json(aiwire::chatText("Still here."))});
    m_ai->ask("look", true);
    // Cancelling during the grab has no effect: the request stays busy and the answer still
    // arrives after the grab times out.
    m_ai->cancel();
    QVERIFY(m_ai->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 5000);
    QCOMPARE(m_ai->answer(), QStringLiteral("Still here."));
}

void TestLocalAiVision::modelGoneWhileGrabbing()
{
    startCapture(7);
    startAi("m-vl");
    m_ai->ask("look", true);
    // The model disappears and rediscovery marks the AI unavailable while the grab is pending.
    m_models->serveOpenAiModels({});
    m_ai->discover();
    QVERIFY(waitForPass(*m_ai));
    QVERIFY(!m_ai->available());
    QVERIFY(m_ai->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!m_ai->busy(), 5000);
    // When the grab ends, nothing is sent because no model remains.
    QCOMPARE(m_models->countTo("/v1/chat/completions"), 0);
}

void TestLocalAiVision::destroyedWhileWaitingForAFrame()
{
    startCapture(7);
    startAi("m-vl");
    bool called = false;
    m_ai->ask("look", true);
    m_ai->complete(
        "look", [&called](const QString &, bool) { called = true; }, true);
    // Both ask and complete are waiting for a frame when their client is destroyed.
    m_ai.reset();
    // The grabber's own deadline passing is what is checked: nothing answers
    // for a destroyed client then either.
    QTest::qWait(AiFrameGrabber::kDefaultTimeoutMs + 300);
    QVERIFY(!called);
    QCOMPARE(m_models->countTo("/v1/chat/completions"), 0);
}

int main(int argc, char **argv)
{
    PrivateXServer server;
    // The screen is 3584 x 1440, wide enough for both monitors side by side.
    if (!server.start(QSize(kBig.width() + kSmall.width(), kBig.height()))) {
        qCritical("Xvfb did not start");
        return 1;
    }
    // DISPLAY and the xcb platform are set before QGuiApplication is built, so the application
    // connects to the private server.
    qputenv("DISPLAY", server.displayName());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    TestLocalAiVision test(server);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localaivision.moc"
