// What Twitch publishing decides from Twitch's answers: the stream key, the
// ingest it picks, the address it builds and what it shows of it, the
// addresses it lets FFmpeg open, and the picture cap it puts on the encoder.

#include "core/secrets.h"
#include "delivery/twitchingest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

QJsonObject entry(const QString &name, double availability, bool isDefault, int priority)
{
    return {{"name", name},
            {"availability", availability},
            {"default", isDefault},
            {"priority", priority},
            {"url_template", QStringLiteral("rtmp://%1.example/app/{stream_key}").arg(name)}};
}

QByteArray listOf(const QJsonArray &entries)
{
    // Puts the entries under "ingests" and serialises them to JSON text, which is the shape
    // parseIngests expects from Twitch's ingest list.
    return QJsonDocument(QJsonObject{{"ingests", entries}}).toJson();
}

} // namespace

class TestTwitchIngest : public QObject
{
    Q_OBJECT

private slots:
    // Each _data slot adds rows that QtTest feeds, one row at a time, to the slot of the same name
    // without the suffix, where QFETCH reads the columns back.
    void streamKey_data();
    void streamKey();
    void ingestChoice_data();
    void ingestChoice();
    void ingestEntries();
    void addresses();
    void bandwidthTest_data();
    void bandwidthTest();
    void publishTargets_data();
    void publishTargets();
    void scaleCap_data();
    void scaleCap();
};

void TestTwitchIngest::streamKey_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("key");
    // Empty expected strings mean "none": no key found, or no Helix error message.
    QTest::addColumn<QString>("message");
    // The key is trimmed of surrounding spaces and the newline before it is returned.
    QTest::addRow("key, trimmed") << QByteArray(R"({"data":[{"stream_key":"  live_1_abc \n"}]})") << "live_1_abc"
                                  << "";
    QTest::addRow("first of two") << QByteArray(R"({"data":[{"stream_key":"live_1_a"},{"stream_key":"live_1_b"}]})")
                                  << "live_1_a"
                                  << "";
    QTest::addRow("empty data") << QByteArray(R"({"data":[]})") << ""
                                << "";
    // A key that is not a string gives no key, and there is no message either, so the caller has
    // nothing to show.
    QTest::addRow("key not a string") << QByteArray(R"({"data":[{"stream_key":12}]})") << ""
                                      << "";
    QTest::addRow("Helix error") << QByteArray(R"({"error":"Unauthorized","status":401,"message":"Invalid token"})")
                                 << ""
                                 << "Invalid token";
    QTest::addRow("message not a string") << QByteArray(R"({"message":{"text":"x"}})") << ""
                                          << "";
    QTest::addRow("not JSON") << QByteArray("<html>502</html>") << ""
                              << "";
    // A top-level array yields nothing even though it holds a key, so the answer must be a JSON
    // object.
    QTest::addRow("JSON array") << QByteArray(R"([{"stream_key":"live_1_a"}])") << ""
                                << "";
}

void TestTwitchIngest::streamKey()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, key);
    QFETCH(QString, message);
    // Both parsers run on every body; in these rows a body yields a key or a message, never both.
    QCOMPARE(twitchingest::parseStreamKey(body), key);
    QCOMPARE(twitchingest::errorMessage(body), message);
}

void TestTwitchIngest::ingestChoice_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("chosen"); // empty: none
    // a and b differ by only 0.0000005 in availability and count as equal, so b's default flag
    // decides over a's higher priority; c is less available and d, at 0, is out.
    QTest::addRow("availability first, then the default, then priority")
        << listOf({entry("a", 1.0, false, 1), entry("b", 1.0000005, true, 0), entry("c", 0.5, false, 9),
                   entry("d", 0, true, 99)})
        << "b";
    // With no default among the tied entries, b's priority of 3 beats a's 1.
    QTest::addRow("without a default: priority")
        << listOf({entry("a", 1.0, false, 1), entry("b", 1.0000005, false, 3), entry("c", 0.5, false, 9)}) << "b";
    // A gap of 0.1 is not a tie: b wins on availability although a is the default.
    QTest::addRow("clearly more available beats the default")
        << listOf({entry("a", 0.9, true, 5), entry("b", 1.0, false, 0)}) << "b";
    QTest::addRow("all equal: the earlier") << listOf({entry("a", 1.0, false, 2), entry("b", 1.0, false, 2)}) << "a";
    // An availability of 0 or below rules an entry out even when it is the default; the chosen
    // name is then empty.
    QTest::addRow("only availability 0") << listOf({entry("a", 0, true, 5)}) << "";
    QTest::addRow("negative availability") << listOf({entry("a", -1, true, 5)}) << "";
    QTest::addRow("empty list") << listOf({}) << "";
    QTest::addRow("not JSON") << QByteArray("garbage") << "";
}

void TestTwitchIngest::ingestChoice()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, chosen);
    // When there is no usable entry, selectIngest's result carries an empty name, which is how
    // "none" is compared here.
    QCOMPARE(twitchingest::selectIngest(twitchingest::parseIngests(list)).name, chosen);
}

void TestTwitchIngest::ingestEntries()
{
    // Members that are missing take their defaults; an entry without a URL
    // template is dropped.
    const QByteArray body = R"({"ingests":[
        {"name":"Frankfurt","url_template":"rtmp://fra.example/app/{stream_key}","availability":1,"default":true,"priority":7},
        {"url_template":"rtmp://x.example/app/{stream_key}"},
        {"name":"No template","availability":1}]})";
    const QList<TwitchIngest> ingests = twitchingest::parseIngests(body);
    // The third entry has no url_template and is dropped; the second has no name but is kept, with
    // its other members zeroed.
    QCOMPARE(ingests.size(), 2);
    QCOMPARE(ingests[0].name, QStringLiteral("Frankfurt"));
    QCOMPARE(ingests[0].urlTemplate, QStringLiteral("rtmp://fra.example/app/{stream_key}"));
    QCOMPARE(ingests[0].availability, 1.0);
    QCOMPARE(ingests[0].priority, 7);
    QVERIFY(ingests[0].isDefault);
    QCOMPARE(ingests[1].name, QString());
    QCOMPARE(ingests[1].availability, 0.0);
    QCOMPARE(ingests[1].priority, 0);
    QVERIFY(!ingests[1].isDefault);
}

void TestTwitchIngest::addresses()
{
    const QString tmpl = QStringLiteral("rtmp://fra.example/app/{stream_key}?x={stream_key}&y={STREAM_KEY}");
    // Only the lower-case placeholder is replaced, and it is replaced everywhere; {STREAM_KEY} is
    // left as it is.
    QCOMPARE(twitchingest::fillUrlTemplate(tmpl, QStringLiteral("live_9_k")),
             QStringLiteral("rtmp://fra.example/app/live_9_k?x=live_9_k&y={STREAM_KEY}"));
    // The shown form puts [REDACTED] where the key would go, so the real key never reaches the
    // display.
    QCOMPARE(twitchingest::shownEndpoint(tmpl),
             QStringLiteral("rtmp://fra.example/app/[REDACTED]?x=[REDACTED]&y={STREAM_KEY}"));
    // A template that already carries a key shows none of it.
    registerSecret(QStringLiteral("sekrit-in-template"));
    QCOMPARE(twitchingest::shownEndpoint(QStringLiteral("rtmp://a.example/app/sekrit-in-template")),
             QStringLiteral("rtmp://a.example/app/[REDACTED]"));
    // An unregistered path segment of the form live_123_abcDEF is masked with its own marker.
    QCOMPARE(twitchingest::shownEndpoint(QStringLiteral("rtmp://a.example/app/live_123_abcDEF")),
             QStringLiteral("rtmp://a.example/app/[REDACTED_STREAM_KEY]"));
}

void TestTwitchIngest::bandwidthTest_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    // The flag is appended after ? or & depending on whether a query is already there. It is not
    // added a second time, and an empty URL stays empty.
    QTest::addRow("no query") << "rtmp://a/app/k"
                              << "rtmp://a/app/k?bandwidthtest=true";
    QTest::addRow("a query") << "rtmp://a/app/k?x=1"
                             << "rtmp://a/app/k?x=1&bandwidthtest=true";
    QTest::addRow("already there") << "rtmp://a/app/k?bandwidthtest=true"
                                   << "rtmp://a/app/k?bandwidthtest=true";
    QTest::addRow("empty") << ""
                           << "";
}

void TestTwitchIngest::bandwidthTest()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(twitchingest::withBandwidthTest(url), expected);
}

void TestTwitchIngest::publishTargets_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    // Only rtmp and rtmps with a host are accepted, and the scheme is matched regardless of case.
    // Paths, file URLs, rtmpt, rtmpe, http and hostless forms are refused.
    QTest::addRow("rtmp") << "rtmp://live-fra.twitch.tv/app/live_1_k" << true;
    QTest::addRow("rtmps with port") << "rtmps://live-fra.twitch.tv:443/app/live_1_k" << true;
    QTest::addRow("scheme in capitals") << "RTMP://live-fra.twitch.tv/app/live_1_k" << true;
    QTest::addRow("loopback address") << "rtmp://127.0.0.1:1935/app/live_1_k?bandwidthtest=true" << true;
    QTest::addRow("local path") << "/tmp/x.flv" << false;
    QTest::addRow("relative path") << "x.flv" << false;
    QTest::addRow("file URL") << "file:/tmp/x.flv" << false;
    QTest::addRow("rtmpt") << "rtmpt://live-fra.twitch.tv/app/live_1_k" << false;
    QTest::addRow("rtmpe") << "rtmpe://live-fra.twitch.tv/app/live_1_k" << false;
    QTest::addRow("http") << "http://live-fra.twitch.tv/app/live_1_k" << false;
    QTest::addRow("no host") << "rtmp:///app/live_1_k" << false;
    QTest::addRow("scheme only") << "rtmp:" << false;
    QTest::addRow("empty") << "" << false;
}

void TestTwitchIngest::publishTargets()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QCOMPARE(twitchingest::isPublishTarget(url), accepted);
}

void TestTwitchIngest::scaleCap_data()
{
    QTest::addColumn<QSize>("output");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("capped");
    // Each capped row lands on a width of 1920: 2560 × 0.75, 3840 × 0.50 and 2000 × 0.96. Sizes
    // already within 1920 × 1080 keep 100.
    QTest::addRow("1440p") << QSize(2560, 1440) << 100 << 75;
    QTest::addRow("2160p") << QSize(3840, 2160) << 100 << 50;
    QTest::addRow("2000 x 1000") << QSize(2000, 1000) << 100 << 96;
    QTest::addRow("1080p stays") << QSize(1920, 1080) << 100 << 100;
    QTest::addRow("1366 x 768 stays") << QSize(1366, 768) << 100 << 100;
    // The output size is taken at the current scale: 1280 × 720 at 50 % stands for a 2560 × 1440
    // source, which already fits, so the scale stays 50.
    QTest::addRow("1440p source already at 50 %") << QSize(1280, 720) << 50 << 50;
    // A zero size, before any picture exists, leaves the scale unchanged.
    QTest::addRow("before the first run") << QSize(0, 0) << 100 << 100;
}

void TestTwitchIngest::scaleCap()
{
    QFETCH(QSize, output);
    QFETCH(int, scale);
    QFETCH(int, capped);
    QCOMPARE(twitchingest::cappedScalePercent(output, scale), capped);
}

// The test runs without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTwitchIngest)
#include "tst_twitchingest.moc"
