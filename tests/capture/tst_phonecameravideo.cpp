// The phone camera's picture side, fed through its loopback listener with
// H.264 clips made at test time by libx264 (baseline, Annex B, one access unit
// per chunk): key-frame gating, hostile chunks, the size and frame-rate
// statistics on an injected clock, the silent phone, and where the pictures
// go (the preview sink, the capture's camera layer, the composed frame on a
// private X display).

#include "capture/desktopduplicator.h"
#include "capture/framecompositor.h"
#include "capture/phonecamera.h"
#include "capture/phonecameradecoder.h"
#include "capture/phonecameradecodeworker.h"
#include "tests/capture/h264clip.h"
#include "tests/capture/latestframe.h"
#include "tests/capture/phonecameratestkit.h"
#include "tests/capture/privatexserver.h"

#include <QGuiApplication>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QVideoSink>
#include <QtTest>

#include <memory>

using namespace phonetest;
using h264clip::AccessUnit;

namespace {

constexpr QSize kScreen(1280, 720);
constexpr QRgb kDesktop = 0xFF204060;
constexpr qint64 kClockStartMs = 5000000;
const QString kLive = QStringLiteral("Phone camera live");
const QString kWaiting = QStringLiteral("Waiting for phone\u2026 scan the QR code");

bool near(QRgb a, QRgb b, int tolerance = 40)
{
    return nearColour(a, b, tolerance);
}

void redLeftBlueRight(QImage &picture, int index)
{
    picture.fill(qRgb(0, 0, 255));
    for (int y = 0; y < picture.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width() / 2; ++x)
            row[x] = qRgb(255, 0, 0);
    }
    // A little motion so that deltas are not empty.
    picture.setPixel(index % picture.width(), 0, qRgb(255, 255, 255));
}

// About 3.7 MB as a 1920x1920 key frame: within the 4 MiB body limit.
void noiseTopHalf(QImage &picture, int index)
{
    QRandomGenerator random(quint32(index) + 1);
    picture.fill(qRgb(40, 160, 90));
    for (int y = 0; y < picture.height() / 2; ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            row[x] = random.generate() | 0xFF000000u;
    }
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

} // namespace

class TestPhoneCameraVideo : public QObject
{
    Q_OBJECT
public:
    explicit TestPhoneCameraVideo(PrivateXServer &server) : m_painter(server.displayName()) {}

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void chunkSequence_data();
    void chunkSequence();
    void resolutionFollowsThePictureAtTheNextTick();
    void fpsCountsPicturesBetweenTicks_data();
    void fpsCountsPicturesBetweenTicks();
    void silentPhoneLeavesTheBroadcast_data();
    void silentPhoneLeavesTheBroadcast();
    void picturesReachPreviewLayerAndFrame_data();
    void picturesReachPreviewLayerAndFrame();
    void stopFromThePreviewIsSafe();
    void decodingThreadKeepsOrderAndItsBound();
    void largePicturesAreHandedOnScaledDown_data();
    void largePicturesAreHandedOnScaledDown();

private:
    // Posts one chunk over the loopback listener; the whole answer head.
    QByteArray post(const QByteArray &chunk, const QByteArray &k, qint64 ts = 0);
    AccessUnit nextKey();
    AccessUnit nextDelta();
    QByteArray hostile(const QString &kind);
    void tick(qint64 atMs);

    DataFolders m_folders;
    XPainter m_painter;
    QList<AccessUnit> m_landscape;
    QList<AccessUnit> m_portrait;
    QList<AccessUnit> m_redBlue;
    QList<AccessUnit> m_huge;
    qint64 m_clockMs = kClockStartMs;
    int m_cursor = 0; // next unit of m_landscape for nextKey/nextDelta
    std::unique_ptr<PhoneCamera> m_phone;
    std::unique_ptr<QVideoSink> m_preview;
    std::unique_ptr<QSignalSpy> m_previewFrames;
    std::unique_ptr<DesktopDuplicator> m_capture;
    std::unique_ptr<QTcpSocket> m_client;
};

void TestPhoneCameraVideo::initTestCase()
{
    m_folders.renew();
    QVERIFY(m_painter.isValid());
    m_painter.addRect(QRect(QPoint(0, 0), kScreen), kDesktop & 0xFFFFFF);
    m_landscape = h264clip::encode(QSize(1280, 720), 75, 30);
    m_portrait = h264clip::encode(QSize(720, 1280), 2, 30);
    m_redBlue = h264clip::encode(QSize(1280, 720), 10, 30, redLeftBlueRight);
    // A well-formed picture far above what the page sends (16.8 million
    // pixels): the decoder must refuse it before allocating it.
    m_huge = h264clip::encode(QSize(4096, 4096), 1, 30);
    QCOMPARE(m_huge.size(), 1);
    QCOMPARE(m_landscape.size(), 75);
    QCOMPARE(m_portrait.size(), 2);
    for (int i = 0; i < m_landscape.size(); ++i)
        QCOMPARE(m_landscape[i].key, i % 30 == 0);
    // Key units carry their parameter sets, as the page's encoder sends them.
    const QList<QByteArray> nals = h264clip::nalUnits(m_landscape[0].bytes);
    QVERIFY(std::any_of(nals.cbegin(), nals.cend(), [](const QByteArray &n) { return h264clip::nalType(n) == 7; }));
    QVERIFY(std::any_of(nals.cbegin(), nals.cend(), [](const QByteArray &n) { return h264clip::nalType(n) == 5; }));
}

void TestPhoneCameraVideo::init()
{
    m_clockMs = kClockStartMs;
    m_cursor = 0;
    m_capture = std::make_unique<DesktopDuplicator>();
    m_preview = std::make_unique<QVideoSink>();
    m_previewFrames = std::make_unique<QSignalSpy>(m_preview.get(), &QVideoSink::videoFrameChanged);
    m_phone = std::make_unique<PhoneCamera>();
    m_phone->stopStatsTimerForTesting();
    m_phone->setClockForTesting([this] { return m_clockMs; });
    m_phone->setComposite(m_capture.get());
    m_phone->setVideoSink(m_preview.get());
    QVERIFY2(startOnFreePorts(*m_phone), qPrintable(m_phone->status()));
    m_client = connectClient(false, m_phone->listeningLoopbackPort());
    QVERIFY(m_client);
}

void TestPhoneCameraVideo::cleanup()
{
    m_client.reset();
    m_phone.reset();
    m_previewFrames.reset();
    m_preview.reset();
    m_capture.reset();
}

QByteArray TestPhoneCameraVideo::post(const QByteArray &chunk, const QByteArray &k, qint64 ts)
{
    m_client->write("POST /cam/chunk?t=" + tokenOf(*m_phone) + "&k=" + k + "&ts=" + QByteArray::number(ts) +
                    " HTTP/1.1\r\nHost: phone\r\nContent-Length: " + QByteArray::number(chunk.size()) + "\r\n\r\n" +
                    chunk);
    QByteArray answer;
    // Every chunk answer is a 204 with an empty body: the head is all of it.
    (void)QTest::qWaitFor(
        [&] {
            answer += m_client->readAll();
            return answer.contains("\r\n\r\n") || m_client->state() != QAbstractSocket::ConnectedState;
        },
        10000);
    return answer;
}

AccessUnit TestPhoneCameraVideo::nextKey()
{
    while (m_cursor < m_landscape.size() && !m_landscape[m_cursor].key)
        ++m_cursor;
    return m_cursor < m_landscape.size() ? m_landscape[m_cursor++] : AccessUnit{};
}

AccessUnit TestPhoneCameraVideo::nextDelta()
{
    while (m_cursor < m_landscape.size() && m_landscape[m_cursor].key)
        ++m_cursor;
    return m_cursor < m_landscape.size() ? m_landscape[m_cursor++] : AccessUnit{};
}

// Chunks that no phone's encoder makes, derived from the clip.
QByteArray TestPhoneCameraVideo::hostile(const QString &kind)
{
    const QByteArray key = m_landscape[0].bytes;
    const QList<QByteArray> keyNals = h264clip::nalUnits(key);
    auto firstOfType = [&](int type) {
        for (const QByteArray &nal : keyNals) {
            if (h264clip::nalType(nal) == type)
                return nal;
        }
        return QByteArray();
    };
    if (kind == QLatin1String("random"))
        return randomBytes(4096, 7);
    if (kind == QLatin1String("random behind start codes")) {
        QByteArray bytes;
        for (int i = 0; i < 16; ++i)
            bytes += QByteArray("\x00\x00\x00\x01", 4) + randomBytes(200, 100 + i);
        return bytes;
    }
    if (kind == QLatin1String("truncated key unit"))
        return key.left(key.size() * 6 / 10);
    if (kind == QLatin1String("truncated delta")) {
        const QByteArray delta = nextDelta().bytes;
        return delta.left(delta.size() / 2);
    }
    if (kind == QLatin1String("corrupt delta")) {
        QByteArray delta = nextDelta().bytes;
        // Keep the start code and slice header; scramble the macroblocks.
        const QByteArray noise = randomBytes(delta.size() - 16, 3);
        for (qsizetype i = 16; i < delta.size(); ++i)
            delta[i] = char(delta[i] ^ noise[i - 16]);
        return delta;
    }
    if (kind == QLatin1String("8192x8192 SPS with a slice")) {
        const QByteArray huge = h264clip::spsWithSize(firstOfType(7), 8192, 8192);
        return h264clip::annexB({huge, firstOfType(8), firstOfType(5)});
    }
    if (kind == QLatin1String("a whole 4096x4096 key frame"))
        return m_huge[0].bytes;
    if (kind == QLatin1String("parameter sets only"))
        return h264clip::annexB({firstOfType(7), firstOfType(8)});
    if (kind == QLatin1String("empty NAL units"))
        return QByteArray("\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x01", 15);
    if (kind == QLatin1String("a lone NAL header"))
        return QByteArray("\x00\x00\x00\x01\x65", 5);
    return {};
}

void TestPhoneCameraVideo::tick(qint64 atMs)
{
    m_clockMs = atMs;
    m_phone->statsTick();
}

// A table of chunk sequences. Steps: "key" and "delta" post the clip's next
// unit of that kind with k=1 or k=0; "key/<k>" posts a key unit with that
// k; any other step posts the hostile chunk of that name with k=1. After
// each step: whether the answer asked for a key frame ('+') or not ('-'),
// and the pictures the preview has received so far.
void TestPhoneCameraVideo::chunkSequence_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("needKey");
    QTest::addColumn<QList<int>>("pictures");

    QTest::addRow("a delta first asks for a key frame")
        << QStringList{"delta", "key", "delta", "delta"} << QByteArray("+---") << QList<int>{0, 1, 2, 3};
    QTest::addRow("only k=1 is a key frame")
        << QStringList{"key/true", "key/01", "key/1"} << QByteArray("++-") << QList<int>{0, 0, 1};
    QTest::addRow("corrupt bytes: deltas dropped until the next key frame")
        << QStringList{"key", "delta", "corrupt delta", "delta", "delta", "key", "delta"} << QByteArray("--+++--")
        << QList<int>{1, 2, 2, 2, 2, 3, 4};
    // Hostile chunks passed as key frames reach the decoder: each asks
    // for a key frame, the deltas after it are dropped, and the next key
    // frame decodes as if nothing had happened.
    for (const char *kind :
         {"random", "random behind start codes", "truncated key unit", "truncated delta", "8192x8192 SPS with a slice",
          "a whole 4096x4096 key frame", "parameter sets only", "empty NAL units", "a lone NAL header"}) {
        QTest::addRow("%s", kind) << QStringList{"key", QString::fromLatin1(kind), "delta", "key", "delta"}
                                  << QByteArray("-++--") << QList<int>{1, 1, 1, 2, 3};
    }
}

void TestPhoneCameraVideo::chunkSequence()
{
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, needKey);
    QFETCH(QList<int>, pictures);
    QCOMPARE(m_phone->status(), kWaiting);

    for (int i = 0; i < steps.size(); ++i) {
        const QString step = steps[i];
        QByteArray chunk;
        QByteArray k = "1";
        if (step == QLatin1String("key")) {
            chunk = nextKey().bytes;
        } else if (step == QLatin1String("delta")) {
            chunk = nextDelta().bytes;
            k = "0";
        } else if (step.startsWith(QLatin1String("key/"))) {
            chunk = m_landscape[0].bytes;
            k = step.mid(4).toLatin1();
        } else {
            chunk = hostile(step);
            if (step == QLatin1String("corrupt delta"))
                k = "0";
        }
        QVERIFY2(!chunk.isEmpty(), qPrintable(step));
        const QByteArray answer = post(chunk, k, qint64(i) * 33333);
        QVERIFY2(answer.startsWith("HTTP/1.1 204 No Content\r\n"), answer.constData());
        QCOMPARE(m_client->state(), QAbstractSocket::ConnectedState);
        QVERIFY2(answer.contains("\r\nX-Need-Key: 1\r\n") == (needKey[i] == '+'),
                 qPrintable(QStringLiteral("step %1 (%2): %3").arg(i).arg(step, QString::fromLatin1(answer))));
        QVERIFY2(m_previewFrames->size() == pictures[i],
                 qPrintable(QStringLiteral("step %1 (%2): %3 pictures").arg(i).arg(step).arg(m_previewFrames->size())));
    }
    // The last picture is a whole 1280x720 one, in the layer and the preview.
    QCOMPARE(m_capture->cameraLayer().size(), QSize(1280, 720));
    QCOMPARE(m_preview->videoFrame().size(), QSize(1280, 720));
    QCOMPARE(m_phone->resolution(), QStringLiteral("1280\u00d7720"));
    QCOMPARE(m_phone->status(), kLive);
    QVERIFY(m_phone->connected());
}

void TestPhoneCameraVideo::resolutionFollowsThePictureAtTheNextTick()
{
    QSignalSpy stats(m_phone.get(), &PhoneCamera::statsChanged);
    QCOMPARE(m_phone->resolution(), QString());
    QVERIFY(!post(nextKey().bytes, "1").contains("X-Need-Key"));
    QCOMPARE(stats.size(), 0);
    tick(m_clockMs + 1000);
    QCOMPARE(stats.size(), 1);
    QCOMPARE(m_phone->resolution(), QStringLiteral("1280\u00d7720"));

    // The phone turns: its next key frame is portrait.
    QVERIFY(!post(m_portrait[0].bytes, "1").contains("X-Need-Key"));
    QVERIFY(!post(m_portrait[1].bytes, "0").contains("X-Need-Key"));
    QCOMPARE(stats.size(), 1);
    tick(m_clockMs + 1000);
    QCOMPARE(stats.size(), 2);
    QCOMPARE(m_phone->resolution(), QStringLiteral("720\u00d71280"));
    QCOMPARE(m_capture->cameraLayer().size(), QSize(720, 1280));
    QCOMPARE(m_preview->videoFrame().size(), QSize(720, 1280));
}

void TestPhoneCameraVideo::fpsCountsPicturesBetweenTicks_data()
{
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<double>("fps");
    QTest::addRow("30 in 1000 ms") << 30 << 1000 << 30.0;
    QTest::addRow("none") << 0 << 1000 << 0.0;
    QTest::addRow("15 in 500 ms") << 15 << 500 << 30.0;
    QTest::addRow("a late tick") << 30 << 1500 << 20.0;
}

void TestPhoneCameraVideo::fpsCountsPicturesBetweenTicks()
{
    QFETCH(int, pictures);
    QFETCH(int, intervalMs);
    QFETCH(double, fps);
    // One tick first, so the interval starts at a known time.
    tick(m_clockMs);
    for (int i = 0; i < pictures; ++i)
        QVERIFY(!post(m_landscape[i].bytes, m_landscape[i].key ? "1" : "0").contains("X-Need-Key"));
    QCOMPARE(m_previewFrames->size(), pictures);
    tick(m_clockMs + intervalMs);
    QCOMPARE(m_phone->fps(), fps);
    tick(m_clockMs + 1000);
    QCOMPARE(m_phone->fps(), 0.0);
}

void TestPhoneCameraVideo::silentPhoneLeavesTheBroadcast_data()
{
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("live");
    QTest::addRow("1000 ms") << qint64(1000) << true;
    QTest::addRow("2499 ms") << qint64(2499) << true;
    QTest::addRow("exactly 2500 ms") << qint64(2500) << false;
    QTest::addRow("an hour") << qint64(3600000) << false;
}

void TestPhoneCameraVideo::silentPhoneLeavesTheBroadcast()
{
    QFETCH(qint64, ageMs);
    QFETCH(bool, live);
    QSignalSpy state(m_phone.get(), &PhoneCamera::stateChanged);
    QVERIFY(!post(nextKey().bytes, "1").contains("X-Need-Key"));
    QCOMPARE(state.size(), 1); // waiting -> live, at once
    QVERIFY(m_phone->connected());
    QCOMPARE(m_phone->status(), kLive);
    QVERIFY(!m_capture->cameraLayer().isNull());

    tick(m_clockMs + ageMs);
    QCOMPARE(m_phone->connected(), live);
    QCOMPARE(m_phone->status(), live ? kLive : kWaiting);
    QCOMPARE(m_phone->state(), live ? PhoneCamera::State::Live : PhoneCamera::State::Waiting);
    QCOMPARE(m_capture->cameraLayer().isNull(), !live);
    QCOMPARE(state.size(), live ? 1 : 2);
    if (live)
        return;
    // The phone comes back: live again at once, on a key frame.
    QVERIFY(!post(nextKey().bytes, "1").contains("X-Need-Key"));
    QVERIFY(m_phone->connected());
    QCOMPARE(m_phone->status(), kLive);
    QVERIFY(!m_capture->cameraLayer().isNull());
}

void TestPhoneCameraVideo::picturesReachPreviewLayerAndFrame_data()
{
    QTest::addColumn<bool>("overlayInStream");
    QTest::addColumn<bool>("withPreview");
    QTest::addRow("in the stream, with a preview") << true << true;
    QTest::addRow("kept out of the stream") << false << true;
    QTest::addRow("in the stream, no preview") << true << false;
}

// The composed frame of a capture of the private display: the camera sits
// at its default place, red left of blue as the phone sent it (not mirrored,
// channels in order), or is not there at all.
void TestPhoneCameraVideo::picturesReachPreviewLayerAndFrame()
{
    QFETCH(bool, overlayInStream);
    QFETCH(bool, withPreview);
    LatestFrame frames;
    QVideoSink capturePreview; // a capture runs only with its preview
    m_capture->setVideoSink(&capturePreview);
    m_capture->setFrameSink(&frames, frames.sink());
    m_capture->setMaxFps(15);
    m_capture->setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, 10000);
    m_phone->setOverlayInStream(overlayInStream);
    if (!withPreview)
        m_phone->setVideoSink(nullptr);

    for (int i = 0; i < m_redBlue.size(); ++i)
        QVERIFY(!post(m_redBlue[i].bytes, m_redBlue[i].key ? "1" : "0").contains("X-Need-Key"));
    QCOMPARE(m_previewFrames->size(), withPreview ? m_redBlue.size() : 0);
    if (withPreview) {
        QVideoFrame preview = m_preview->videoFrame();
        QCOMPARE(preview.pixelFormat(), QVideoFrameFormat::Format_BGRA8888);
        const QImage image = preview.toImage();
        QVERIFY(near(image.pixel(320, 360), qRgb(255, 0, 0)));
        QVERIFY(near(image.pixel(960, 360), qRgb(0, 0, 255)));
    }
    QCOMPARE(m_capture->cameraLayer().isNull(), !overlayInStream);

    const QRect place = FrameCompositor::layoutRect(kScreen.width(), kScreen.height(), 1280, 720, 0);
    const QPoint left(place.left() + place.width() / 4, place.center().y());
    const QPoint right(place.left() + place.width() * 3 / 4, place.center().y());
    if (overlayInStream) {
        QTRY_VERIFY_WITH_TIMEOUT(near(frames.image().pixel(left), qRgb(255, 0, 0)) &&
                                     near(frames.image().pixel(right), qRgb(0, 0, 255)),
                                 10000);
    } else {
        const int seen = frames.count();
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() > seen + 5, 10000);
        QVERIFY(near(frames.image().pixel(left), kDesktop, 8));
        QVERIFY(near(frames.image().pixel(right), kDesktop, 8));
    }
    m_capture->setActive(false);
    m_capture->setFrameSink(&frames, {});
    m_capture->setVideoSink(nullptr);
}

// The user interface may stop or restart the camera from a handler of the
// preview's own signal, that is inside the chunk's decoding.
void TestPhoneCameraVideo::stopFromThePreviewIsSafe()
{
    connect(m_preview.get(), &QVideoSink::videoFrameChanged, m_phone.get(), [this] {
        m_phone->stop();
        QVERIFY(m_phone->start());
    });
    const QByteArray oldToken = tokenOf(*m_phone);
    post(nextKey().bytes, "1");
    QCOMPARE(m_previewFrames->size(), 1);
    // The restart cut every connection and made a new link; nothing of the
    // old run stays in the broadcast.
    QTRY_COMPARE(m_client->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(tokenOf(*m_phone) != oldToken);
    QVERIFY(m_capture->cameraLayer().isNull());
    QCOMPARE(m_phone->status(), kWaiting);
    disconnect(m_preview.get(), nullptr, m_phone.get(), nullptr);

    // The new run decodes from its first key frame.
    m_client = connectClient(false, m_phone->listeningLoopbackPort());
    QVERIFY(m_client);
    QVERIFY(!post(m_landscape[30].bytes, "1").contains("X-Need-Key"));
    QCOMPARE(m_capture->cameraLayer().size(), QSize(1280, 720));
}

// The decoding thread on its own: results come back in the order the
// chunks were given, on the owner's thread; a chunk after one that did not
// decode is refused unless it is a key frame; and chunks beyond the queue
// are refused at once rather than answered ever later.
void TestPhoneCameraVideo::decodingThreadKeepsOrderAndItsBound()
{
    using Worker = PhoneCameraDecodeWorker;
    Worker worker;
    QList<int> pictures;
    const auto record = [&pictures](const Worker::Result &result) {
        QVERIFY(QThread::currentThread() == qApp->thread());
        pictures << result.pictures;
    };
    const QList<Worker::Chunk> chunks{{m_landscape[0].bytes, 0, true, true},
                                      {m_landscape[1].bytes, 1, false, false},
                                      {hostile(QStringLiteral("corrupt delta")), 2, false, false},
                                      {m_landscape[2].bytes, 3, false, false},
                                      {m_landscape[30].bytes, 4, true, false}};
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        // One at a time, so that the queue never fills here.
        QVERIFY(worker.submit(chunks[i], record));
        QTRY_COMPARE(pictures.size(), int(i + 1));
    }
    QCOMPARE(pictures, (QList<int>{1, 1, -1, -1, 1}));

    // A large key frame takes tens of milliseconds to decode: of twenty given
    // at once, the one being decoded and the few that fit wait; the rest are
    // refused at once.
    const QList<AccessUnit> big = h264clip::encode(QSize(1920, 1920), 1, 1, noiseTopHalf, 400000000);
    QCOMPARE(big.size(), 1);
    pictures.clear();
    int accepted = 0;
    for (int i = 0; i < 20; ++i)
        accepted += worker.submit({big[0].bytes, i, true, false}, record) ? 1 : 0;
    QVERIFY2(accepted >= 1 && accepted <= 1 + Worker::kMaxWaitingChunks, qPrintable(QString::number(accepted)));
    QTRY_COMPARE_WITH_TIMEOUT(pictures.size(), accepted, 20000);
    QCOMPARE(pictures, QList<int>(accepted, 1));
}

// The capture places the camera picture into every frame it composes: a
// picture above 1280 on its longer side is handed on scaled down (in the
// pass that converts it), while the resolution shown is what the phone sent.
void TestPhoneCameraVideo::largePicturesAreHandedOnScaledDown_data()
{
    QTest::addColumn<QSize>("decoded");
    QTest::addColumn<QSize>("delivered");
    QTest::addRow("the page's landscape") << QSize(1280, 720) << QSize(1280, 720);
    QTest::addRow("the page's portrait") << QSize(720, 1280) << QSize(720, 1280);
    QTest::addRow("small") << QSize(640, 360) << QSize(640, 360);
    QTest::addRow("1080p") << QSize(1920, 1080) << QSize(1280, 720);
    QTest::addRow("the largest square") << QSize(1920, 1920) << QSize(1280, 1280);
    QTest::addRow("a sliver stays even and non-empty") << QSize(1920, 2) << QSize(1280, 2);
}

void TestPhoneCameraVideo::largePicturesAreHandedOnScaledDown()
{
    QFETCH(QSize, decoded);
    QFETCH(QSize, delivered);
    QCOMPARE(PhoneCameraDecoder::deliveredSize(decoded), delivered);
    if (decoded != QSize(1920, 1920))
        return;
    const QList<AccessUnit> square = h264clip::encode(decoded, 1, 1, redLeftBlueRight);
    QVERIFY(!post(square[0].bytes, "1").contains("X-Need-Key"));
    QCOMPARE(m_capture->cameraLayer().size(), delivered);
    QCOMPARE(m_preview->videoFrame().size(), delivered);
    tick(m_clockMs + 1000);
    QCOMPARE(m_phone->resolution(), QStringLiteral("1920\u00d71920"));
    // Scaled, not cropped: red on the left half, blue on the right.
    const QImage layer = m_capture->cameraLayer();
    QVERIFY(near(layer.pixel(layer.width() / 4, layer.height() / 2), qRgb(255, 0, 0)));
    QVERIFY(near(layer.pixel(layer.width() * 3 / 4, layer.height() / 2), qRgb(0, 0, 255)));
}

int main(int argc, char **argv)
{
    PrivateXServer server;
    if (!server.start(kScreen)) {
        qCritical("Xvfb did not start");
        return 1;
    }
    qputenv("DISPLAY", server.displayName());
    qputenv("QT_QPA_PLATFORM", "xcb");
    av_log_set_level(AV_LOG_ERROR); // libx264's statistics for every clip are noise here
    QGuiApplication app(argc, argv);
    TestPhoneCameraVideo test(server);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_phonecameravideo.moc"
