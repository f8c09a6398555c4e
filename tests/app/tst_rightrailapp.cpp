// The right rail in the running application, each run on an X server of its
// own with a fresh data folder: "--size" and "--tab" give a rail that is there
// at 1280 pixels and gone at 880, opened on the asked tab, and a real click on
// a Governor tab control reaches the governor's audit file.
#include "tests/app/applauncher.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonObject>
#include <QRect>
#include <QtTest>

#include <algorithm>
#include <optional>

namespace {
// The body starts inside the glow (2) and the rim (6).
constexpr int kBodyOffsetPx = 8;
const QRgb kNeon = qRgb(0xb5, 0x7c, 0xff);
const QRgb kTwitch = qRgb(0x91, 0x46, 0xff);
const QRgb kYouTube = qRgb(0xff, 0x00, 0x33);

// The bounding box of the pixels of exactly this colour inside `area` that
// lie in horizontal runs at least minRunPx long; empty when there are none.
QRect runsOf(const QImage &image, QRgb colour, const QRect &area, int minRunPx)
{
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int run = 0;
        for (int x = area.left(); x <= area.right() + 1; ++x) {
            const bool same = x <= area.right() && (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
            if (same) {
                ++run;
                continue;
            }
            if (run >= minRunPx)
                box |= QRect(x - run, y, run, 1);
            run = 0;
        }
    }
    return box;
}
} // namespace

class TestRightRailApp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_app.reset(); }

    void railAndTab_data();
    void railAndTab();
    void observeClickIsAudited();

private:
    std::unique_ptr<AppLauncher> m_app;
};

void TestRightRailApp::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QVERIFY2(m_app->startDisplay(QSize(1600, 900)), m_app->error());
}

void TestRightRailApp::railAndTab_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("rail");
    QTest::addColumn<QRgb>("accent");
    QTest::addRow("1280, AI") << 1280 << 0 << true << kNeon;
    QTest::addRow("1280, Governor") << 1280 << 1 << true << kNeon;
    QTest::addRow("1280, Twitch") << 1280 << 2 << true << kTwitch;
    QTest::addRow("1280, YouTube") << 1280 << 3 << true << kYouTube;
    QTest::addRow("880: no room for the rail") << 880 << 1 << false << kNeon;
}

// The current tab's 2-pixel bar in its accent colour marks the rail and
// tells which tab is open: its place in the bar's four equal parts.
void TestRightRailApp::railAndTab()
{
    QFETCH(int, windowWidth);
    QFETCH(int, tab);
    QFETCH(bool, rail);
    QFETCH(QRgb, accent);
    const QImage image = m_app->snapshot({QStringLiteral("--size"), QStringLiteral("%1x720").arg(windowWidth),
                                          QStringLiteral("--tab"), QString::number(tab)},
                                         QStringLiteral("shot-%1-%2.png").arg(windowWidth).arg(tab));
    QVERIFY2(!image.isNull(), m_app->error());
    QCOMPARE(image.width(), windowWidth - 2 * kBodyOffsetPx);

    const double railWidth = std::clamp(0.28 * windowWidth, 260.0, 360.0);
    const QRect tabRow(0, 40, image.width(), 70);
    const QRect bar = runsOf(image, accent, tabRow, 40);
    if (!rail) {
        QVERIFY2(bar.isEmpty(), "a tab bar where no rail may be");
        return;
    }
    QVERIFY2(!bar.isEmpty(), "no tab marked in the tab bar");
    QVERIFY2(bar.height() <= 3, "the mark is the 2-pixel bar");
    const double columnRight = image.width() - 1 - 10 - 10; // rail margin, column margin
    const double columnLeft = columnRight - (railWidth - 20);
    const int part = int((bar.center().x() - columnLeft) / ((railWidth - 20) / 4));
    QCOMPARE(part, tab);
}

// A real pointer click on "Observe": the governor switches to observe and
// writes one policy line.
void TestRightRailApp::observeClickIsAudited()
{
    const QStringList args{QStringLiteral("--size"), QStringLiteral("1280x720"), QStringLiteral("--tab"),
                           QStringLiteral("1")};
    // Where the mode buttons are: the current mode ("Supervised") is the
    // one block filled with the accent colour in the rail (its label breaks
    // the rows, so runs are short).
    const QImage image = m_app->snapshot(args);
    QVERIFY2(!image.isNull(), m_app->error());
    const QRect supervised =
        runsOf(image, kNeon, QRect(image.width() / 2, 90, image.width() / 2, image.height() / 2), 15);
    QVERIFY2(supervised.height() >= 20 && supervised.width() >= 60, "the selected mode button was not found");
    const QPoint observe(supervised.left() - 4 - supervised.width() / 2 + kBodyOffsetPx,
                         supervised.center().y() + kBodyOffsetPx);

    const qsizetype before = m_app->auditLines().size();
    const QString window = m_app->open(args);
    QVERIFY2(!window.isEmpty(), m_app->error());
    // The rail is laid out (its map names the mode buttons) before the
    // click: a busy machine may take longer than the first frames.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("mode0")), AppLauncher::kStartTimeoutMs);
    QVERIFY(!m_app->settledRect(QStringLiteral("mode0")).isEmpty());
    QVERIFY2(m_app->itemRect(QStringLiteral("mode0")).contains(observe),
             qPrintable(QStringLiteral("%1,%2 is not on Observe").arg(observe.x()).arg(observe.y())));
    m_app->click(window, observe);
    std::optional<QJsonObject> edit;
    (void)QTest::qWaitFor(
        [&] {
            for (const QJsonObject &line : m_app->auditLines().mid(before)) {
                if (line.value("event") == QStringLiteral("policy"))
                    edit = line;
            }
            return edit.has_value();
        },
        10000);
    QVERIFY2(edit, "no policy line after the click");
    QCOMPARE(edit->value("field").toString(), QStringLiteral("mode"));
    QCOMPARE(edit->value("policy").toObject().value("mode").toString(), QStringLiteral("observe"));
    int policyLines = 0;
    for (const QJsonObject &line : m_app->auditLines().mid(before))
        policyLines += line.value("event") == QStringLiteral("policy") ? 1 : 0;
    QCOMPARE(policyLines, 1);
}

QTEST_GUILESS_MAIN(TestRightRailApp)
#include "tst_rightrailapp.moc"
