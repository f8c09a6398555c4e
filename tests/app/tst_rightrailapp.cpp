// The right rail in the running application, each run on an X server of its
// own with a fresh data folder: "--size" and "--tab" give a rail that is there
// at 1280 pixels and gone at 880, opened on the asked tab, and a real click on
// a Governor tab control reaches the governor's audit file. On a 1366 x 768
// screen, at the window's default size, every tab's controls can be reached
// and no text is drawn over another control.
#include "tests/app/applauncher.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFile>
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
// An item of the window map with its text drawn at its full height: a label
// the layout squeezed below its text still paints all of it, over whatever
// lies below.
QRect drawnRect(const QJsonObject &entry)
{
    QRect rect = AppLauncher::rectOf(entry);
    rect.setHeight(qMax(rect.height(), entry.value(u"textHeight").toInt()));
    return rect;
}

QString describe(const QString &name, const QRect &rect)
{
    return QStringLiteral("%1 at %2,%3 %4x%5")
        .arg(name)
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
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
    void everyTabFitsASmallScreen();

private:
    // On the open tab: the named items are all there, none drawn over
    // another, the first `top` of them in sight in the rail as the tab
    // opens, the others in sight then or once the tab's scroll bar (`bar`,
    // shown only while the tab is taller than the rail) has been dragged to
    // the end.
    void checkReachable(const QString &bar, const QStringList &names, int top);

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

void TestRightRailApp::checkReachable(const QString &bar, const QStringList &names, int top)
{
    for (const QString &name : names)
        QVERIFY2(!m_app->settledRect(name).isEmpty(), qPrintable(name + QStringLiteral(" is not on the map")));
    const QJsonObject map = m_app->map();
    for (int i = 0; i < names.size(); ++i) {
        for (int j = i + 1; j < names.size(); ++j) {
            const QRect a = drawnRect(map.value(names[i]).toObject());
            const QRect b = drawnRect(map.value(names[j]).toObject());
            QVERIFY2(!a.intersects(b),
                     qPrintable(describe(names[i], a) + QStringLiteral(" is drawn over ") + describe(names[j], b)));
        }
    }
    const QRect frame = m_app->itemRect(QStringLiteral("railColumn")).adjusted(-1, -1, 1, 1);
    const auto inSight = [&](const QString &name) { return frame.contains(m_app->itemRect(name)); };
    QStringList below;
    for (int i = 0; i < names.size(); ++i) {
        if (inSight(names[i]))
            continue;
        QVERIFY2(i >= top,
                 qPrintable(describe(names[i], m_app->itemRect(names[i])) + QStringLiteral(" is not in sight in ") +
                            describe(QStringLiteral("the rail"), frame)));
        below << names[i];
    }
    if (below.isEmpty())
        return;
    QVERIFY2(m_app->shown(bar), qPrintable(below.join(u", ") + QStringLiteral(" out of sight, with no scroll bar")));
    const QRect track = m_app->itemRect(bar);
    m_app->drag(m_app->window(), QPoint(track.center().x(), track.top() + 3), QPoint(0, track.height()));
    for (const QString &name : std::as_const(below)) {
        const QRect item = m_app->settledRect(name);
        QVERIFY2(frame.contains(item),
                 qPrintable(describe(name, item) + QStringLiteral(" is out of sight in ") +
                            describe(QStringLiteral("the rail"), frame) + QStringLiteral(" after scrolling")));
    }
}

// A 1366 x 768 screen, the window at its default size and the longest
// messages the platform tabs show at first: signed out, with a credentials
// file that other users may read, "Connect" answers with the missing name
// and the reason on several lines. Each tab's controls are in sight, or a
// drag of its scroll bar away, and no text runs over a control.
void TestRightRailApp::everyTabFitsASmallScreen()
{
    QVERIFY2(m_app->startDisplay(QSize(1366, 768)), m_app->error());
    const QString credentials = m_app->homePath(QStringLiteral("config/ZodidiVtApp/client-credentials.conf"));
    QVERIFY(QDir().mkpath(QFileInfo(credentials).path()));
    QFile file(credentials);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("TWITCH_ZODIDIV_CLIENT_ID=seen-by-others\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                QFileDevice::ReadOther));
    for (const char *name : {"TWITCH_ZODIDIV_CLIENT_ID", "TAVREL_TWITCH_ZODIDIV_CLIENT_ID", "YOUTUBE_TAVREL_CLIENT_ID",
                             "TAVREL_YOUTUBE_TAVREL_CLIENT_ID"})
        qunsetenv(name);
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST_NO_VAULTKIN"), QStringLiteral("1"));
    const QString window = m_app->open({QStringLiteral("--tab"), QStringLiteral("2")}, env);
    QVERIFY2(!window.isEmpty(), m_app->error());
    QCOMPARE(m_app->geometry(window).size(), QSize(1040, 660));

    // Twitch: the message under the header, then the chat page's entry, Send and counter.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("signInButton")), AppLauncher::kStartTimeoutMs);
    QVERIFY2(m_app->clickItem(QStringLiteral("signInButton")), m_app->error());
    const auto statusStarts = [&](const QString &start) {
        return m_app->item(QStringLiteral("authStatus")).value(u"text").toString().startsWith(start);
    };
    QTRY_VERIFY_WITH_TIMEOUT(statusStarts(QStringLiteral("Missing TWITCH_ZODIDIV_CLIENT_ID; ")), 15000);
    QVERIFY(m_app->item(QStringLiteral("authStatus")).value(u"text").toString().endsWith(u"chmod 600 it"));
    checkReachable(QStringLiteral("twitchFitBar"),
                   {QStringLiteral("signInButton"), QStringLiteral("authStatus"), QStringLiteral("publishButton"),
                    QStringLiteral("testModeBox"), QStringLiteral("chatButton"), QStringLiteral("refreshButton"),
                    QStringLiteral("publisherStatus"), QStringLiteral("channelStatus"),
                    QStringLiteral("twitchSections"), QStringLiteral("chatStatus"), QStringLiteral("followBox"),
                    QStringLiteral("clearViewButton"), QStringLiteral("chatList"), QStringLiteral("chatEntry"),
                    QStringLiteral("sendButton"), QStringLiteral("chatCounter")},
                   8);
    if (QTest::currentTestFailed())
        return;

    // YouTube, on its chat page.
    QVERIFY2(m_app->clickItem(QStringLiteral("sideTab3")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("youtubePanel")), 15000);
    QVERIFY2(m_app->clickItem(QStringLiteral("signInButton")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(statusStarts(QStringLiteral("Missing YOUTUBE_TAVREL_CLIENT_ID; ")), 15000);
    QVERIFY2(m_app->clickItem(QStringLiteral("youtubeChatSection")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("chatSendButton")), 15000);
    checkReachable(QStringLiteral("youtubeFitBar"),
                   {QStringLiteral("signInButton"), QStringLiteral("authStatus"), QStringLiteral("serviceStatus"),
                    QStringLiteral("publisherStatus"), QStringLiteral("youtubeSections"), QStringLiteral("chatButton"),
                    QStringLiteral("clearViewButton"), QStringLiteral("followBox"), QStringLiteral("chatList"),
                    QStringLiteral("chatEntry"), QStringLiteral("chatSendButton"), QStringLiteral("chatCounter")},
                   5);
    if (QTest::currentTestFailed())
        return;

    // The AI tab and the Governor tab, down to its last button.
    QVERIFY2(m_app->clickItem(QStringLiteral("sideTab0")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("askField")), 15000);
    checkReachable(QStringLiteral("aiFitBar"),
                   {QStringLiteral("aiTitle"), QStringLiteral("aiStatus"), QStringLiteral("personaLine"),
                    QStringLiteral("answerScroll"), QStringLiteral("withScreenBox"), QStringLiteral("askField"),
                    QStringLiteral("askButton"), QStringLiteral("directButton")},
                   4);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_app->clickItem(QStringLiteral("sideTab1")), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->shown(QStringLiteral("mode0")), 15000);
    checkReachable(
        QStringLiteral("governorTabBar"),
        {QStringLiteral("mode0"), QStringLiteral("mode1"), QStringLiteral("mode2"), QStringLiteral("copyPolicyButton")},
        3);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_app->logProblems().isEmpty(), qPrintable(m_app->logProblems().join(u'\n')));
}

QTEST_GUILESS_MAIN(TestRightRailApp)
#include "tst_rightrailapp.moc"
