// The now-playing card and its poller. The card is driven through snapshots
// and single animation ticks; the poller reads MPRIS players on a session bus
// of the test's own: stand-in players (mpris_helper) for art at odd
// addresses, failing calls and frozen players, and mpv with its MPRIS plugin
// as the real peer.
#include "capture/desktopduplicator.h"
#include "capture/nowplaying.h"
#include "host/coverart.h"
#include "tests/endlesshttp.h"
#include "tests/privatesessionbus.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

namespace {

constexpr QRgb kAccent = 0xFF7B3FE4;
// Card geometry at 560 px: the bar and the two text boxes.
constexpr int kBarLeft = 111;
constexpr int kBarWidth = 435;
constexpr int kBarMiddleY = 96;
const QRect kTitleBox(111, 14, 435, 33);
const QRect kLineBox(111, 50, 435, 29);

MediaSnapshot snapshotOf(const QString &title, bool playing, qint64 positionMs = 0, qint64 durationMs = 0,
                         const QImage &art = {}, const QString &app = QStringLiteral("player"))
{
    MediaSnapshot s;
    s.title = title;
    s.artist = QStringLiteral("Artist");
    s.app = app;
    s.playing = playing;
    s.positionMs = positionMs;
    s.durationMs = durationMs;
    s.art = art;
    return s;
}

QImage solidImage(QColor colour, QSize size = QSize(64, 48))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

int accentColumnsInBar(const QImage &card)
{
    int count = 0;
    for (int x = kBarLeft; x < kBarLeft + kBarWidth; ++x)
        count += near(card.pixel(x, kBarMiddleY), kAccent, 6) ? 1 : 0;
    return count;
}

// Columns of a box that hold a pixel near the given colour.
QList<int> columnsWith(const QImage &card, const QRect &box, QRgb colour, int tolerance)
{
    QList<int> columns;
    for (int x = box.left(); x <= box.right(); ++x) {
        for (int y = box.top(); y <= box.bottom(); ++y) {
            if (near(card.pixel(x, y), colour, tolerance)) {
                columns << x;
                break;
            }
        }
    }
    return columns;
}

// A stand-in player process; ends with the test.
class StandIn
{
public:
    // Only bounds the waits: the helper starts (and joins the bus) in its
    // own time on a busy machine.
    static constexpr int kHelperWaitMs = 30000;

    bool start(const QStringList &args)
    {
        m_process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/mpris_helper"));
        m_process.setArguments(args);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start();
        if (!m_process.waitForStarted(kHelperWaitMs))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(kHelperWaitMs))
                return false;
        }
        return m_process.readLine().trimmed() == "ready";
    }
    bool command(const QByteArray &line)
    {
        m_process.write(line + '\n');
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(kHelperWaitMs))
                return false;
        }
        return m_process.readLine().trimmed() == "ok";
    }
    // "count": GetAll calls answered so far, Get calls failed so far; empty when the helper does not answer.
    QList<int> counts()
    {
        m_process.write("count\n");
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(kHelperWaitMs))
                return {};
        }
        const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
        if (words.size() != 3 || words[0] != "ok")
            return {};
        return {words[1].toInt(), words[2].toInt()};
    }
    qint64 pid() const { return m_process.processId(); }
    ~StandIn()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGCONT);
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

// Serves one fixed HTTP answer on loopback; `body` empty and `stall` true
// sends headers that promise a body and then nothing more.
class ArtServer : public QTcpServer
{
public:
    QByteArray head;
    QByteArray body;
    bool stall = false;

    ArtServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *peer = nextPendingConnection()) {
                connect(peer, &QTcpSocket::readyRead, peer, [this, peer] {
                    if (!peer->readAll().contains("\r\n\r\n"))
                        return;
                    peer->write(head);
                    if (!stall) {
                        peer->write(body);
                        peer->disconnectFromHost();
                    }
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/cover.png").arg(serverPort()); }
};

QByteArray pngBytes(QColor colour)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    solidImage(colour).save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestNowPlaying : public QObject
{
    Q_OBJECT

private slots:
    // The card
    void formatPosition_data();
    void formatPosition();
    void accentFromArt_data();
    void accentFromArt();
    void progressBar_data();
    void progressBar();
    void textStaysInsideTheCard();
    void artIsItsCentredSquare();
    void fadesInElevenTicksAndOutToNothing();
    void pausedTrackFadesOut();
    void newTrackEntersFromNothing();
    void changingCompositeMovesTheCard();

    // Snapshots on the GUI side
    void emptySnapshotChangesNothing();
    void pauseKeepsArt();
    void preparedArtIsTakenAsItIs();
    void sameTrackFromAnotherApp();
    void livePosition();
    void decodeArt_data();
    void decodeArt();

    // The poller against players on the bus
    void artAddresses_data();
    void artAddresses();
    void failedReadFetchesArtAgain();
    void endlessArtStopsAtTheCap();
    void failureAfterTheTitleKeepsTheCard();
    void choosesThePlayingPlayer();
    void oversizedPlayerIsLeftOut_data();
    void oversizedPlayerIsLeftOut();
    void frozenPlayerNeitherStallsNorHoldsDestruction();
    void realPlayer();
};

void TestNowPlaying::formatPosition_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << qint64(0) << "0:00";
    QTest::addRow("just under a minute") << qint64(59'999) << "0:59";
    QTest::addRow("three minutes seven") << qint64(3 * 60'000 + 7'000) << "3:07";
    QTest::addRow("just under an hour") << qint64(3'599'999) << "59:59";
    QTest::addRow("one hour") << qint64(3'600'000) << "1:00:00";
    QTest::addRow("hours, minutes, seconds") << qint64(3'600'000 + 2 * 60'000 + 5'000) << "1:02:05";
    QTest::addRow("negative") << qint64(-5'000) << "0:00";
}

void TestNowPlaying::formatPosition()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(NowPlaying::formatPosition(ms), text);
}

void TestNowPlaying::accentFromArt_data()
{
    QTest::addColumn<QImage>("art");
    QTest::addColumn<double>("hue");
    QTest::addColumn<double>("saturation");
    QTest::addColumn<double>("value");
    QTest::addRow("no art: the default violet") << QImage() << 0.7273 << 0.7237 << 0.8941;
    QTest::addRow("grey art: violet at 0.45") << solidImage(QColor(128, 128, 128)) << 0.75 << 0.45 << 0.75;
    QTest::addRow("vivid red kept") << solidImage(QColor(255, 0, 0)) << 0.0 << 1.0 << 1.0;
    QTest::addRow("dark blue brightened") << solidImage(QColor(0, 0, 80)) << 2.0 / 3 << 1.0 << 0.75;
    QTest::addRow("pale green saturated") << solidImage(QColor(200, 230, 200)) << 1.0 / 3 << 0.45 << 0.902;
    QImage mixed = solidImage(QColor(40, 40, 40), QSize(48, 48));
    QPainter(&mixed).fillRect(0, 0, 12, 48, QColor(255, 140, 0)); // a quarter of vivid orange
    // The vivid quarter outweighs the dull rest: the accent is orange, not grey.
    QTest::addRow("vivid pixels count most") << mixed << 0.0915 << 0.9422 << 0.7629;
}

void TestNowPlaying::accentFromArt()
{
    QFETCH(QImage, art);
    QFETCH(double, hue);
    QFETCH(double, saturation);
    QFETCH(double, value);
    const QColor accent = NowPlaying::accentFromArt(art);
    QCOMPARE(accent.alpha(), 255);
    QVERIFY2(std::abs(accent.hsvHueF() - hue) < 0.01, qPrintable(QString::number(accent.hsvHueF())));
    QVERIFY2(std::abs(accent.hsvSaturationF() - saturation) < 0.01,
             qPrintable(QString::number(accent.hsvSaturationF())));
    QVERIFY2(std::abs(accent.valueF() - value) < 0.01, qPrintable(QString::number(accent.valueF())));
}

void TestNowPlaying::progressBar_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<qint64>("positionMs");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<int>("fillPx");
    QTest::addColumn<bool>("timeShown");
    QTest::addRow("1:05 of 3:00") << 65.0 / 180 << qint64(65'000) << qint64(180'000) << 157 << true;
    QTest::addRow("0:00: never narrower than the bar") << 0.0 << qint64(0) << qint64(180'000) << 4 << true;
    QTest::addRow("past the end: full") << 1.3 << qint64(180'000) << qint64(180'000) << kBarWidth << true;
    QTest::addRow("no length: no bar, no time") << -1.0 << qint64(0) << qint64(0) << 0 << false;
}

void TestNowPlaying::progressBar()
{
    QFETCH(double, progress);
    QFETCH(qint64, positionMs);
    QFETCH(qint64, durationMs);
    QFETCH(int, fillPx);
    QFETCH(bool, timeShown);
    const QImage card = NowPlaying::renderCard(QStringLiteral("Song"), QStringLiteral("Band"), QImage(),
                                               QColor::fromRgba(kAccent), 560, progress, 1.0, positionMs, durationMs);
    QCOMPARE(card.size(), QSize(560, 112));
    QCOMPARE(card.format(), QImage::Format_ARGB32_Premultiplied);
    QVERIFY2(std::abs(accentColumnsInBar(card) - fillPx) <= 2, qPrintable(QString::number(accentColumnsInBar(card))));
    if (fillPx == 0) {
        // No track either: the bar's row looks like the background just above it.
        for (int x = kBarLeft; x < kBarLeft + kBarWidth; x += 20)
            QVERIFY(near(card.pixel(x, kBarMiddleY), card.pixel(x, kBarMiddleY - 5), 3));
    }
    const QRect timeArea(kLineBox.right() - 60, kLineBox.top(), 60, kLineBox.height());
    QCOMPARE(!columnsWith(card, timeArea, qRgb(184, 174, 208), 30).isEmpty(), timeShown);
}

void TestNowPlaying::textStaysInsideTheCard()
{
    const QString longText = QStringLiteral("An Extraordinarily Long Title That Cannot Possibly Fit On The Card");
    const QColor accent = QColor::fromRgba(kAccent);
    const QImage card = NowPlaying::renderCard(longText, longText, QImage(), accent, 560, 0.5, 1.0, 90'000, 180'000);
    // The title is cut with an ellipsis at the text column's edge: text up
    // to near the edge, none beyond it.
    const QList<int> title = columnsWith(card, kTitleBox, qRgb(233, 224, 255), 40);
    QVERIFY(!title.isEmpty());
    QVERIFY2(title.last() <= kTitleBox.right(), qPrintable(QString::number(title.last())));
    QVERIFY2(title.last() >= kTitleBox.right() - 30, qPrintable(QString::number(title.last())));
    // The artist stops before the time text, which keeps its place at the right.
    const QList<int> time = columnsWith(card, kLineBox, qRgb(184, 174, 208), 30);
    QVERIFY(!time.isEmpty());
    const QList<int> artist =
        columnsWith(card, QRect(kLineBox.left(), kLineBox.top(), time.first() - kLineBox.left(), kLineBox.height()),
                    accent.lighter(120).rgb(), 40);
    QVERIFY(!artist.isEmpty());
    QVERIFY2(artist.last() < time.first() - 10,
             qPrintable(QStringLiteral("%1 %2").arg(artist.last()).arg(time.first())));
}

void TestNowPlaying::artIsItsCentredSquare()
{
    // Red, green and blue thirds side by side: the centred square is mostly
    // green, with a sixth of red at its left and of blue at its right.
    QImage art(200, 100, QImage::Format_RGB32);
    QPainter painter(&art);
    painter.fillRect(0, 0, 67, 100, Qt::red);
    painter.fillRect(67, 0, 66, 100, Qt::green);
    painter.fillRect(133, 0, 67, 100, Qt::blue);
    painter.end();
    for (const QImage &given : {art, NowPlaying::cardArt(art, 560)}) {
        const QImage card = NowPlaying::renderCard(QStringLiteral("Song"), QString(), given, QColor::fromRgba(kAccent),
                                                   560, -1, 1.0, 0, 0);
        // The art square is (14, 14, 84, 84).
        QVERIFY2(near(card.pixel(56, 56), qRgb(0, 255, 0), 8), qPrintable(QString::number(card.pixel(56, 56), 16)));
        QVERIFY2(near(card.pixel(20, 56), qRgb(255, 0, 0), 8), qPrintable(QString::number(card.pixel(20, 56), 16)));
        QVERIFY2(near(card.pixel(92, 56), qRgb(0, 0, 255), 8), qPrintable(QString::number(card.pixel(92, 56), 16)));
        // Rounded corners: the square's very corner shows the card, not the art.
        QVERIFY(!near(card.pixel(14, 14), qRgb(255, 0, 0), 60));
    }
}

void TestNowPlaying::fadesInElevenTicksAndOutToNothing()
{
    DesktopDuplicator capture;
    NowPlaying card(NowPlaying::Poller::None);
    card.setComposite(&capture);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 0, 180'000));
    QVERIFY(capture.nowPlayingCard().isNull());

    card.setShowInStream(true); // runs the first tick at once
    QVERIFY(card.animating());
    QVERIFY(!capture.nowPlayingCard().isNull());
    QCOMPARE(capture.nowPlayingCard().size(), QSize(560, 112));
    for (int tick = 2; tick <= 10; ++tick)
        card.animationTick();
    QVERIFY(card.visibility() < 1.0);
    card.animationTick();
    QCOMPARE(card.visibility(), 1.0);
    QCOMPARE(qAlpha(capture.nowPlayingCard().pixel(540, 8)), 235); // full opacity: the background's own alpha
    card.animationTick();
    QCOMPARE(card.animationIntervalMs(), NowPlaying::kStillTickMs); // standing still: tested four times a second

    card.setShowInStream(false);
    QCOMPARE(card.animationIntervalMs(), NowPlaying::kFadeTickMs);
    for (int tick = 2; tick <= 11; ++tick) {
        QVERIFY(!capture.nowPlayingCard().isNull());
        card.animationTick();
    }
    QCOMPARE(card.visibility(), 0.0);
    QVERIFY(capture.nowPlayingCard().isNull());
    QVERIFY(!card.animating());
}

void TestNowPlaying::pausedTrackFadesOut()
{
    DesktopDuplicator capture;
    NowPlaying card(NowPlaying::Poller::None);
    card.setComposite(&capture);
    card.setShowInStream(true);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 0, 180'000));
    for (int tick = 0; tick < 11; ++tick)
        card.animationTick();
    QCOMPARE(card.visibility(), 1.0);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), false, 5'000, 180'000));
    for (int tick = 0; tick < 11; ++tick)
        card.animationTick();
    QCOMPARE(card.visibility(), 0.0);
    QVERIFY(capture.nowPlayingCard().isNull());
    QVERIFY(!card.animating());
}

void TestNowPlaying::newTrackEntersFromNothing()
{
    DesktopDuplicator capture;
    NowPlaying card(NowPlaying::Poller::None);
    card.setComposite(&capture);
    card.setShowInStream(true);
    card.applySnapshot(snapshotOf(QStringLiteral("First"), true, 0, 180'000));
    for (int tick = 0; tick < 11; ++tick)
        card.animationTick();
    QCOMPARE(card.visibility(), 1.0);
    card.applySnapshot(snapshotOf(QStringLiteral("Second"), true, 0, 200'000));
    QVERIFY(card.visibility() < 0.1); // back to nothing, then one step in
    QVERIFY(card.animating());
}

void TestNowPlaying::changingCompositeMovesTheCard()
{
    DesktopDuplicator first;
    DesktopDuplicator second;
    NowPlaying card(NowPlaying::Poller::None);
    card.setComposite(&first);
    card.setShowInStream(true);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 0, 180'000));
    QVERIFY(!first.nowPlayingCard().isNull());
    card.setComposite(&second);
    QVERIFY(first.nowPlayingCard().isNull());
    QVERIFY(!second.nowPlayingCard().isNull());

    // Without a composite the animation stops and the visibility stays.
    const double visibility = card.visibility();
    card.setComposite(nullptr);
    QVERIFY(second.nowPlayingCard().isNull());
    QVERIFY(!card.animating());
    QCOMPARE(card.visibility(), visibility);
}

void TestNowPlaying::emptySnapshotChangesNothing()
{
    NowPlaying card(NowPlaying::Poller::None);
    QSignalSpy track(&card, &NowPlaying::trackChanged);
    card.applySnapshot(MediaSnapshot());
    card.applySnapshot(MediaSnapshot());
    QCOMPARE(track.count(), 0);
    QVERIFY(card.title().isEmpty());
    QVERIFY(!card.playing());
}

void TestNowPlaying::pauseKeepsArt()
{
    NowPlaying card(NowPlaying::Poller::None);
    QSignalSpy track(&card, &NowPlaying::trackChanged);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 0, 180'000, solidImage(Qt::red)));
    QCOMPARE(card.accent().hsvHueF(), 0.0f);
    // Later readings of the same track carry no art: it stays.
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), false, 60'000, 180'000));
    QCOMPARE(track.count(), 2);
    QVERIFY(!card.playing());
    QVERIFY(!card.art().isNull());
    QCOMPARE(card.accent().hsvHueF(), 0.0f);
    // The session went away: everything clears, art included.
    card.applySnapshot(MediaSnapshot());
    QCOMPARE(track.count(), 3);
    QVERIFY(card.art().isNull());
    QCOMPARE(card.accent().rgba(), kAccent);
}

// The poller makes the card's art and the accent where it read the cover,
// off the GUI thread; the GUI side takes them as they are and scales
// nothing (the full picture, here red, would give a red card and accent).
void TestNowPlaying::preparedArtIsTakenAsItIs()
{
    DesktopDuplicator capture;
    NowPlaying card(NowPlaying::Poller::None);
    card.setComposite(&capture);
    card.setShowInStream(true);
    MediaSnapshot s = snapshotOf(QStringLiteral("Song"), true, 0, 180'000, solidImage(Qt::red, QSize(400, 400)));
    s.cardArt = solidImage(Qt::green, QSize(70, 70));
    s.accent = QColor(Qt::blue);
    card.applySnapshot(s);
    for (int tick = 0; tick < 11; ++tick)
        card.animationTick();
    QCOMPARE(card.accent(), QColor(Qt::blue));
    const QImage shown = capture.nowPlayingCard();
    QVERIFY(!shown.isNull());
    // The art square is (14, 14, 84, 84).
    QVERIFY2(near(shown.pixel(56, 56), qRgb(0, 255, 0), 8), qPrintable(QString::number(shown.pixel(56, 56), 16)));
    // A later reading of the same track, paused, keeps both.
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), false, 1'000, 180'000));
    QCOMPARE(card.accent(), QColor(Qt::blue));
}

void TestNowPlaying::sameTrackFromAnotherApp()
{
    DesktopDuplicator capture;
    NowPlaying card(NowPlaying::Poller::None);
    card.setComposite(&capture);
    card.setShowInStream(true);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 0, 180'000, {}, QStringLiteral("first")));
    for (int tick = 0; tick < 11; ++tick)
        card.animationTick();
    QSignalSpy track(&card, &NowPlaying::trackChanged);

    // Without art and in the same state, nothing is news: app keeps its value.
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 2'000, 180'000, {}, QStringLiteral("second")));
    QCOMPARE(track.count(), 0);
    QCOMPARE(card.app(), QStringLiteral("first"));

    // With art it is: app and art change, and the card does not enter again.
    card.applySnapshot(
        snapshotOf(QStringLiteral("Song"), true, 4'000, 180'000, solidImage(Qt::green), QStringLiteral("second")));
    QCOMPARE(track.count(), 1);
    QCOMPARE(card.app(), QStringLiteral("second"));
    QVERIFY(!card.art().isNull());
    QCOMPARE(card.visibility(), 1.0);
}

void TestNowPlaying::livePosition()
{
    NowPlaying card(NowPlaying::Poller::None);
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), false, 60'000, 180'000));
    // The position follows the wall clock: time has to pass for it to move.
    QTest::qWait(150);
    QCOMPARE(card.livePosition(), qint64(60'000)); // paused: still

    // Playing: it runs on by the time since the snapshot, which lies within
    // this clock's (started before it, read after).
    QElapsedTimer aroundSnapshot;
    aroundSnapshot.start();
    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 60'000, 180'000));
    QTest::qWait(150);
    const qint64 position = card.livePosition();
    const qint64 mostMs = aroundSnapshot.elapsed();
    QVERIFY2(position >= 60'150 && position <= 60'000 + mostMs,
             qPrintable(QStringLiteral("%1 after at most %2 ms").arg(position).arg(mostMs)));

    card.applySnapshot(snapshotOf(QStringLiteral("Song"), true, 179'990, 180'000));
    QTest::qWait(50);                               // the clock runs past the track's end
    QCOMPARE(card.livePosition(), qint64(180'000)); // never beyond the end

    card.applySnapshot(snapshotOf(QStringLiteral("Live radio"), true, 0, 0));
    QCOMPARE(card.durationMs(), qint64(0));
}

namespace {
// A PNG whose header claims the given size, with a valid checksum: decoding
// it for real would need width x height x 4 bytes.
QByteArray pngClaiming(int width, int height)
{
    QByteArray png = pngBytes(Qt::red);
    const qsizetype ihdr = png.indexOf("IHDR");
    for (int i = 0; i < 4; ++i) {
        png[ihdr + 4 + i] = char((width >> (24 - 8 * i)) & 0xff);
        png[ihdr + 8 + i] = char((height >> (24 - 8 * i)) & 0xff);
    }
    quint32 crc = 0xFFFFFFFFu;
    for (qsizetype i = ihdr; i < ihdr + 4 + 13; ++i) {
        crc ^= quint8(png[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i)
        png[ihdr + 17 + i] = char((crc >> (24 - 8 * i)) & 0xff);
    return png;
}
} // namespace

// An image without end, sent as fast as the sender can: the read stops at
// the cap, not at the deadline.
void TestNowPlaying::endlessArtStopsAtTheCap()
{
    EndlessHttp::Reply endless;
    endless.contentType = "image/png";
    endless.start = pngBytes(Qt::red);
    endless.limitBytes = qint64(512) * 1024 * 1024;
    EndlessHttp server(endless);
    QVERIFY(server.listen());
    const std::atomic<bool> stop{false};
    QVERIFY(readCoverArt(server.url() + QStringLiteral("/cover.png"), stop).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(server.idle(), 30000);
    // The cap and what the loopback's socket buffers held when the reader closed.
    const qint64 slackBytes = 16 * 1024 * 1024;
    QVERIFY2(server.sentBytes() < kMaxCoverArtBytes + slackBytes,
             qPrintable(QStringLiteral("%1 bytes sent").arg(server.sentBytes())));
}

void TestNowPlaying::decodeArt_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("overLimit");
    QTest::addRow("a cover") << pngBytes(Qt::red) << QSize(64, 48) << false;
    QTest::addRow("a picture that claims 30000 x 30000") << pngClaiming(30000, 30000) << QSize() << true;
    QTest::addRow("not a picture") << QByteArray("<html>nope</html>") << QSize() << false;
    QTest::addRow("nothing") << QByteArray() << QSize() << false;
}

void TestNowPlaying::decodeArt()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    QFETCH(bool, overLimit);
    // Refused for its claimed size before a byte of 3.6 GB is allocated.
    if (overLimit)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("exceeds the current allocation limit")));
    const QImage art = NowPlaying::decodeArt(bytes);
    QCOMPARE(art.isNull(), !size.isValid());
    if (size.isValid())
        QCOMPARE(art.size(), size);
}

void TestNowPlaying::artAddresses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("hasArt");
    QTest::addRow("regular file") << "file" << true;
    QTest::addRow("file behind percent-escapes") << "escaped-file" << true;
    QTest::addRow("FIFO") << "fifo" << false;
    QTest::addRow("/dev/zero") << "device" << false;
    QTest::addRow("9 MiB file") << "huge-file" << false;
    QTest::addRow("empty file") << "empty-file" << false;
    QTest::addRow("not a picture") << "text-file" << false;
    QTest::addRow("http") << "http" << true;
    QTest::addRow("http that never finishes") << "http-stall" << false;
    QTest::addRow("http announcing 9 MiB") << "http-huge" << false;
    QTest::addRow("http 404") << "http-404" << false;
    QTest::addRow("ftp") << "ftp" << false;
}

void TestNowPlaying::artAddresses()
{
    QFETCH(QString, kind);
    QFETCH(bool, hasArt);
    QTemporaryDir dir;
    ArtServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QByteArray png = pngBytes(QColor(20, 160, 60));
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    QString url;
    if (kind == QLatin1String("file")) {
        write(QStringLiteral("cover.png"), png);
        url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("cover.png"))).toString();
    } else if (kind == QLatin1String("escaped-file")) {
        write(QStringLiteral("my cover #1.png"), png);
        url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("my cover #1.png"))).toString(QUrl::FullyEncoded);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("cover.png"))).constData(), 0600), 0);
        url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("cover.png"))).toString();
    } else if (kind == QLatin1String("device")) {
        url = QStringLiteral("file:///dev/zero");
    } else if (kind == QLatin1String("huge-file")) {
        QFile file(dir.filePath(QStringLiteral("cover.png")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
        QVERIFY(file.resize(9 * 1024 * 1024));
        url = QUrl::fromLocalFile(file.fileName()).toString();
    } else if (kind == QLatin1String("empty-file")) {
        write(QStringLiteral("cover.png"), {});
        url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("cover.png"))).toString();
    } else if (kind == QLatin1String("text-file")) {
        write(QStringLiteral("cover.png"), "not a picture at all");
        url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("cover.png"))).toString();
    } else if (kind == QLatin1String("http")) {
        server.head =
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size()) +
            "\r\nConnection: close\r\n\r\n";
        server.body = png;
        url = server.url();
    } else if (kind == QLatin1String("http-stall")) {
        server.head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n" + png.left(40);
        server.stall = true;
        url = server.url();
    } else if (kind == QLatin1String("http-huge")) {
        server.head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 9437184\r\n\r\n";
        server.body = png;
        url = server.url();
    } else if (kind == QLatin1String("http-404")) {
        server.head = "HTTP/1.1 404 Not Found\r\nContent-Length: " + QByteArray::number(png.size()) +
                      "\r\nConnection: close\r\n\r\n";
        server.body = png;
        url = server.url();
    } else {
        url = QStringLiteral("ftp://127.0.0.1/cover.png");
    }

    StandIn player;
    QVERIFY(player.start(
        {"--name", "standin", "--title", "Song", "--artist", "Band", "--length-us", "180000000", "--art-url", url}));
    NowPlaying nowPlaying;
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Song"), 30000);
    QCOMPARE(!nowPlaying.art().isNull(), hasArt);
    if (hasArt)
        QCOMPARE(nowPlaying.art().pixel(5, 5), qRgb(20, 160, 60));
    // Whatever the address did, the poller goes on polling.
    QVERIFY(player.command("set title Next"));
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Next"), 30000);
}

void TestNowPlaying::failedReadFetchesArtAgain()
{
    QTemporaryDir dir;
    QFile cover(dir.filePath(QStringLiteral("cover.png")));
    QVERIFY(cover.open(QIODevice::WriteOnly));
    cover.write(pngBytes(QColor(200, 40, 40)));
    cover.close();
    StandIn player;
    QVERIFY(player.start({"--name", "standin", "--title", "Song", "--artist", "Band", "--art-url",
                          QUrl::fromLocalFile(cover.fileName()).toString()}));
    NowPlaying nowPlaying;
    QTRY_VERIFY_WITH_TIMEOUT(!nowPlaying.art().isNull(), 30000);

    // A player that cannot be read is left out: no session, an empty
    // reading, which clears the art; the next complete reading must fetch
    // the art again, not take it as the same track.
    QVERIFY(player.command("fail-getall 1"));
    QTRY_VERIFY_WITH_TIMEOUT(nowPlaying.title().isEmpty(), 30000);
    QVERIFY(nowPlaying.art().isNull());
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Song"), 30000);
    QVERIFY(!nowPlaying.art().isNull());
    QCOMPARE(nowPlaying.accent().hsvHueF(), NowPlaying::accentFromArt(nowPlaying.art()).hsvHueF());
}

void TestNowPlaying::failureAfterTheTitleKeepsTheCard()
{
    // The player's properties arrive, then the question for its desktop
    // entry fails. The reading keeps what it read and the track stays the
    // same track: no change is announced, the card stays up with its art,
    // and the art is not fetched again (the cover on disk has changed
    // since, so a fetch would show).
    QTemporaryDir dir;
    const QString coverPath = dir.filePath(QStringLiteral("cover.png"));
    const auto writeCover = [&](QColor colour) {
        QFile cover(coverPath);
        return cover.open(QIODevice::WriteOnly) && cover.write(pngBytes(colour)) > 0;
    };
    QVERIFY(writeCover(QColor(200, 40, 40)));
    StandIn player;
    QVERIFY(player.start({"--name", "standin", "--desktop-entry", "standin-player", "--title", "Song", "--artist",
                          "Band", "--length-us", "180000000", "--position-us", "60000000", "--art-url",
                          QUrl::fromLocalFile(coverPath).toString()}));
    DesktopDuplicator capture;
    NowPlaying nowPlaying;
    nowPlaying.setComposite(&capture);
    nowPlaying.setShowInStream(true);
    QTRY_VERIFY_WITH_TIMEOUT(!nowPlaying.art().isNull(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.visibility(), 1.0, 30000);
    QCOMPARE(nowPlaying.app(), QStringLiteral("standin-player"));
    QVERIFY(writeCover(QColor(40, 40, 200)));

    QSignalSpy trackChanges(&nowPlaying, &NowPlaying::trackChanged);
    QVERIFY(player.command("fail-get 1"));
    QTRY_COMPARE_WITH_TIMEOUT(player.counts().value(1), 1, 30000);
    // Two more polls: the one after the failure has been applied too.
    const int failedPoll = player.counts().value(0);
    QTRY_VERIFY_WITH_TIMEOUT(player.counts().value(0) >= failedPoll + 2, 30000);
    QCOMPARE(trackChanges.size(), 0);
    QCOMPARE(nowPlaying.title(), QStringLiteral("Song"));
    QCOMPARE(nowPlaying.app(), QStringLiteral("standin-player"));
    QVERIFY(nowPlaying.playing());
    QCOMPARE(nowPlaying.art().pixel(5, 5), qRgb(200, 40, 40));
    QCOMPARE(nowPlaying.visibility(), 1.0);
    QVERIFY(!capture.nowPlayingCard().isNull());
}

void TestNowPlaying::choosesThePlayingPlayer()
{
    StandIn alpha;
    StandIn beta;
    QVERIFY(alpha.start(
        {"--name", "alpha", "--status", "Paused", "--title", "Alpha Song", "--desktop-entry", "alpha-player"}));
    QVERIFY(beta.start({"--name", "beta.instance42", "--status", "Playing", "--title", "Beta Song"}));
    NowPlaying nowPlaying;
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Beta Song"), 30000);
    QVERIFY(nowPlaying.playing());
    QCOMPARE(nowPlaying.app(), QStringLiteral("beta.instance42")); // no desktop entry: the bus name's end

    // Paused, the last choice stays while it exists, though another one is paused too.
    QVERIFY(beta.command("set status Paused"));
    QTRY_VERIFY_WITH_TIMEOUT(!nowPlaying.playing(), 30000);
    QCOMPARE(nowPlaying.title(), QStringLiteral("Beta Song"));

    // A playing player wins over the last choice.
    QVERIFY(alpha.command("set status Playing"));
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Alpha Song"), 30000);
    QCOMPARE(nowPlaying.app(), QStringLiteral("alpha-player"));
}

void TestNowPlaying::oversizedPlayerIsLeftOut_data()
{
    QTest::addColumn<QByteArray>("setting");
    // Large enough to pass the cap four times, small enough to be sent within
    // the calls' time-out on a busy machine (a later answer is never read).
    QTest::addRow("a 4 MiB title") << QByteArray("set title-chars 4194304");
    QTest::addRow("100,000 artists") << QByteArray("set artist-count 100000");
}

// A player whose answer is larger than any real one is not read: the first
// in name order and playing, it would be the one shown. The poll goes on
// without it, and the log says so once.
void TestNowPlaying::oversizedPlayerIsLeftOut()
{
    QFETCH(QByteArray, setting);
    StandIn huge;
    StandIn ordinary;
    QVERIFY(huge.start({"--name", "aaa.huge", "--status", "Playing", "--title", "Huge"}));
    QVERIFY(huge.command(setting));
    QVERIFY(ordinary.start({"--name", "zzz.ordinary", "--status", "Playing", "--title", "Ordinary Song"}));

    static QMutex mutex;
    static QStringList warnings;
    warnings.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type == QtWarningMsg && text.contains(u"aaa.huge")) {
            QMutexLocker lock(&mutex);
            warnings << text;
        }
        previous(type, context, text);
    });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });

    const auto reported = [] {
        QMutexLocker lock(&mutex);
        return warnings.size();
    };
    NowPlaying nowPlaying;
    // However long its answer takes to come, it is refused, and the player
    // named in the log.
    QTRY_COMPARE_WITH_TIMEOUT(reported(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Ordinary Song"), 15000);
    QVERIFY(nowPlaying.playing());
    // More polls: the player stays out, and is not reported again.
    QVERIFY(ordinary.command("set title Next Song"));
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Next Song"), 8000);
    QCOMPARE(reported(), 1);
    QMutexLocker lock(&mutex);
    QVERIFY2(warnings.first().contains(u"larger than"), qPrintable(warnings.first()));
}

void TestNowPlaying::frozenPlayerNeitherStallsNorHoldsDestruction()
{
    StandIn frozen;
    StandIn working;
    QVERIFY(frozen.start({"--name", "aaa.frozen", "--status", "Playing", "--title", "Frozen"}));
    QVERIFY(working.start({"--name", "zzz.working", "--status", "Paused", "--title", "Working"}));
    QCOMPARE(::kill(pid_t(frozen.pid()), SIGSTOP), 0);

    auto nowPlaying = std::make_unique<NowPlaying>();
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying->title(), QStringLiteral("Working"), 30000);
    // Polls still come round: a change shows within a poll and a time-out.
    QVERIFY(working.command("set title Changed"));
    QElapsedTimer changed;
    changed.start();
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying->title(), QStringLiteral("Changed"), 30000);
    // A poll with the frozen player's time-out lasts about 3 s; with QtDBus's
    // default time-out it would be 27 s (the bound leaves a busy machine room).
    QVERIFY2(changed.elapsed() < 15000, qPrintable(QString::number(changed.elapsed())));

    // Destroyed while a call to the frozen player hangs: a poll comes round
    // within 2 s, and nothing outside shows that it has.
    QTest::qWait(2100);
    QElapsedTimer destruction;
    destruction.start();
    nowPlaying.reset();
    QVERIFY2(destruction.elapsed() < 15000, qPrintable(QString::number(destruction.elapsed())));
}

void TestNowPlaying::realPlayer()
{
    const QString mpv = QStandardPaths::findExecutable(QStringLiteral("mpv"));
    const QString plugin = QStringLiteral("/usr/lib/mpv-mpris/mpris.so");
    if (mpv.isEmpty() || !QFile::exists(plugin))
        QSKIP("mpv with its MPRIS plugin is not installed");
    QTemporaryDir dir;
    const QString track = dir.filePath(QStringLiteral("tone.flac"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=180:sample_rate=22050", "-metadata",
                  "title=Test Tone", "-metadata", "artist=Tavrel Signal", "-c:a", "flac", track});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    const QColor coverColour(230, 120, 20);
    QVERIFY(solidImage(coverColour, QSize(32, 32)).save(dir.filePath(QStringLiteral("cover.png"))));

    QProcess player;
    player.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(mpv, {"--no-config", "--script=" + plugin, "--no-video", "--ao=null", "--really-quiet",
                       "--no-terminal", track});
    QVERIFY(player.waitForStarted(5000));
    QElapsedTimer sincePlay;
    sincePlay.start();
    const auto endPlayer = qScopeGuard([&] {
        player.kill();
        player.waitForFinished(5000);
    });

    DesktopDuplicator capture;
    NowPlaying nowPlaying;
    nowPlaying.setComposite(&capture);
    nowPlaying.setShowInStream(true);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.title(), QStringLiteral("Test Tone"), 30000);
    QCOMPARE(nowPlaying.artist(), QStringLiteral("Tavrel Signal"));
    QCOMPARE(nowPlaying.app(), QStringLiteral("mpv"));
    QVERIFY(nowPlaying.playing());
    QCOMPARE(nowPlaying.durationMs(), qint64(180'000));
    QTRY_VERIFY_WITH_TIMEOUT(!nowPlaying.art().isNull(), 30000);
    QVERIFY(std::abs(nowPlaying.accent().hsvHueF() - coverColour.hsvHueF()) < 0.01);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying.visibility(), 1.0, 30000);
    // Between polls the position runs on by the clock: it matches what the
    // player itself says now. Time has to pass for that to show.
    QTest::qWait(1000);
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.mpris.MediaPlayer2.mpv"), QStringLiteral("/org/mpris/MediaPlayer2"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.mpris.MediaPlayer2.Player") << QStringLiteral("Position");
    // The player says where it was at some moment of the call; ours is read
    // after it, so it may be ahead by as long as the call took.
    QElapsedTimer call;
    call.start();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    const qint64 playerMs = reply.arguments().value(0).value<QDBusVariant>().variant().toLongLong() / 1000;
    const qint64 ours = nowPlaying.livePosition();
    const qint64 callMs = call.elapsed();
    QVERIFY2(playerMs > 0 && playerMs <= sincePlay.elapsed(), qPrintable(QString::number(playerMs)));
    QVERIFY2(ours - playerMs > -500 && ours - playerMs < 500 + callMs,
             qPrintable(QStringLiteral("%1 vs %2 (call %3 ms)").arg(ours).arg(playerMs).arg(callMs)));

    // Paused over MPRIS, as a media key would: art kept, card gone.
    QDBusMessage pause = QDBusMessage::createMethodCall(
        QStringLiteral("org.mpris.MediaPlayer2.mpv"), QStringLiteral("/org/mpris/MediaPlayer2"),
        QStringLiteral("org.mpris.MediaPlayer2.Player"), QStringLiteral("Pause"));
    QCOMPARE(QDBusConnection::sessionBus().call(pause, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    QTRY_VERIFY_WITH_TIMEOUT(!nowPlaying.playing(), 30000);
    QVERIFY(!nowPlaying.art().isNull());
    QTRY_VERIFY_WITH_TIMEOUT(capture.nowPlayingCard().isNull(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!nowPlaying.animating(), 30000);
    const qint64 pausedAt = nowPlaying.livePosition();
    QTest::qWait(500); // a position that does not move is shown only by waiting
    QCOMPARE(nowPlaying.livePosition(), pausedAt);
}

int main(int argc, char **argv)
{
    PrivateSessionBus bus;
    if (!bus.start()) {
        qCritical("dbus-daemon did not start");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qgetenv("QT_QPA_PLATFORM") == "xcb")
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestNowPlaying test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_nowplaying.moc"
