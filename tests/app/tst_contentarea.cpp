// The rails, the preview and the camera keys as the operator uses them: the
// application runs on an X server of its own with a fresh home folder, and
// the test presses keys and clicks where the window's map (ui-map.json, kept
// in test runs) says its items are. What counts is what lands in the
// backend: the settings file, the audit log, the pixels on screen and the
// snapshot files.
#include "tests/app/applauncher.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

namespace {
const QSize kScreen(1600, 900);

// Near enough for colours that went through scaling and an encoder-free copy.
bool closeTo(QRgb a, QRgb b, int tolerance = 6)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
           qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}
} // namespace

class TestContentArea : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_app.reset(); }

    void leftRailKeyAndSetting();
    void narrowWindowKeepsTheRailHidden();
    void cameraKeyAndSceneChip();
    void maskFromThePreviewMenu();
    void twoQuickSnapshots();
    void reloadLogsNoTypeError();

private:
    // Starts the application and waits until its map shows the preview.
    void start(const QStringList &args = {});
    QJsonObject item(const QString &name) const { return m_app->item(name); }
    bool shown(const QString &name) const { return m_app->shown(name); }
    void click(const QString &name, int button = 1) { QVERIFY2(m_app->clickItem(name, button), m_app->error()); }
    void pressKeys(const QString &keys) const { m_app->pressKeys(m_app->window(), keys); }
    QString leftRailSetting() const
    {
        return QSettings(m_app->settingsFile(), QSettings::IniFormat).value(QStringLiteral("rails/left")).toString();
    }

    // The capture's count of frames the preview has shown, as the status line tells it.
    int framesShown() const
    {
        static const QRegularExpression shownCount(QStringLiteral("shown (\\d+) /"));
        return shownCount.match(item(QStringLiteral("statusLabel")).value(u"text").toString()).captured(1).toInt();
    }

    std::unique_ptr<AppLauncher> m_app;
};

void TestContentArea::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QVERIFY2(m_app->startDisplay(kScreen), m_app->error());
}

void TestContentArea::start(const QStringList &args)
{
    QVERIFY2(!m_app->open(args).isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("previewPane")), AppLauncher::kStartTimeoutMs);
}

// Ctrl+[ hides the sources rail and the choice is kept for the next start.
void TestContentArea::leftRailKeyAndSetting()
{
    start();
    QVERIFY(shown(QStringLiteral("leftRail")));
    QCOMPARE(item(QStringLiteral("leftHandle")).value(u"text").toString(), QStringLiteral("\u2039"));
    pressKeys(QStringLiteral("ctrl+bracketleft"));
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("leftRail")), 5000);
    QCOMPARE(item(QStringLiteral("leftHandle")).value(u"text").toString(), QStringLiteral("\u203A"));
    // The preview takes the room.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->itemRect(QStringLiteral("previewPane")).left() < 60, 5000);
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(leftRailSetting(), QStringLiteral("false"));

    start();
    // The handle shows which way the rail goes once the saved choice is applied.
    QTRY_COMPARE_WITH_TIMEOUT(item(QStringLiteral("leftHandle")).value(u"text").toString(), QStringLiteral("\u203A"),
                              5000);
    QVERIFY(!shown(QStringLiteral("leftRail")));
    pressKeys(QStringLiteral("ctrl+bracketleft"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("leftRail")), 5000);
}

// Below 760 pixels the rail stays hidden whatever the setting says; a tap
// on the handle only flips the setting.
void TestContentArea::narrowWindowKeepsTheRailHidden()
{
    start({QStringLiteral("--size"), QStringLiteral("700x500")});
    QTRY_COMPARE_WITH_TIMEOUT(item(QStringLiteral("leftHandle")).value(u"text").toString(), QStringLiteral("\u203A"),
                              5000);
    QVERIFY(!shown(QStringLiteral("leftRail")));
    QCOMPARE(item(QStringLiteral("leftHandle")).value(u"text").toString(), QStringLiteral("\u203A"));
    click(QStringLiteral("leftHandle"));
    QTRY_COMPARE_WITH_TIMEOUT(leftRailSetting(), QStringLiteral("false"), 5000);
    QVERIFY(!shown(QStringLiteral("leftRail")));
}

void TestContentArea::cameraKeyAndSceneChip()
{
    start();
    QVERIFY(item(QStringLiteral("positionChip0")).value(u"on").toBool());
    pressKeys(QStringLiteral("ctrl+alt+3"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("positionChip2")).value(u"on").toBool(), 5000);
    QCOMPARE(item(QStringLiteral("positionChip2")).value(u"text").toString(), QStringLiteral("Top left"));
    QVERIFY(!item(QStringLiteral("positionChip0")).value(u"on").toBool());

    click(QStringLiteral("sceneChip-be-right-back"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("sceneChip-be-right-back")).value(u"on").toBool(), 5000);
    QVERIFY(!item(QStringLiteral("sceneChip-none")).value(u"on").toBool());
    QJsonObject line;
    for (const QJsonObject &each : m_app->auditLines()) {
        if (each.value(u"type").toString() == u"SetSceneOverlay")
            line = each;
    }
    QCOMPARE(line.value(u"target").toString(), QStringLiteral("be-right-back"));
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("operator"));
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("allow"));
    QCOMPARE(line.value(u"applied").toBool(), true);
}

// The badge's colour at the bezel's top right, where the preview menu's
// mask entry puts it.
void TestContentArea::maskFromThePreviewMenu()
{
    start();
    click(QStringLiteral("previewPane"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(item(QStringLiteral("maskEntry")).value(u"text").toString(),
                              QStringLiteral("Mask Screen (Privacy Shield)"), 5000);
    click(QStringLiteral("maskEntry"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("maskBadge")), 5000);
    const QRect bezel = m_app->itemRect(QStringLiteral("previewPane"));
    const QRect badge = m_app->itemRect(QStringLiteral("maskBadge"));
    QCOMPARE(badge.right(), bezel.right() - 10);
    QCOMPARE(badge.top(), bezel.top() + 10);
    QTRY_VERIFY_WITH_TIMEOUT(closeTo(m_app->grabWindow(m_app->window()).pixel(badge.left() + 6, badge.center().y()),
                                     qRgb(0x8a, 0x1f, 0x4a), 2),
                             5000);
    click(QStringLiteral("previewPane"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(item(QStringLiteral("maskEntry")).value(u"text").toString(),
                              QStringLiteral("Unmask Screen"), 5000);
}

// Two snapshots in one go: two files on the desktop, each with the capture's
// fill where the main window (left out of its own capture) is.
void TestContentArea::twoQuickSnapshots()
{
    start();
    const QString desktop = m_app->homePath(QStringLiteral("Desktop"));
    // Frames first: the preview has drawn the capture.
    QTRY_VERIFY_WITH_TIMEOUT(framesShown() > 0, 20000);
    for (int i = 0; i < 2; ++i) {
        click(QStringLiteral("previewPane"), 3);
        click(QStringLiteral("snapshotEntry"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("snapshotEntry")), 5000);
    }
    const auto files = [&] {
        return QDir(desktop).entryList({QStringLiteral("Tavrel-Snapshot-*.png")}, QDir::Files, QDir::Name);
    };
    QTRY_COMPARE_WITH_TIMEOUT(files().size(), 2, 10000);

    // Where the window lies in the screen, as a share of the screen.
    const QRectF window = m_app->geometry(m_app->window());
    QVERIFY(!window.isEmpty());
    const QPointF middle((window.center().x()) / kScreen.width(), (window.center().y()) / kScreen.height());
    for (const QString &name : files()) {
        const QImage shot(QDir(desktop).filePath(name));
        QVERIFY2(!shot.isNull(), qPrintable(name));
        // The picture is fitted into the preview with its aspect kept.
        const double scale = qMin(shot.width() / double(kScreen.width()), shot.height() / double(kScreen.height()));
        const QSizeF drawn(kScreen.width() * scale, kScreen.height() * scale);
        const QPointF origin((shot.width() - drawn.width()) / 2, (shot.height() - drawn.height()) / 2);
        const QPoint pixel((origin.x() + middle.x() * drawn.width()), (origin.y() + middle.y() * drawn.height()));
        // Opaque, though the capture's padding bytes are 0.
        int transparent = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                transparent += qAlpha(shot.pixel(x, y)) < 255 ? 1 : 0;
        QCOMPARE(transparent, 0);
        QVERIFY2(closeTo(shot.pixel(pixel), qRgb(0x0b, 0x07, 0x12)),
                 qPrintable(QStringLiteral("%1 at %2,%3: %4")
                                .arg(name)
                                .arg(pixel.x())
                                .arg(pixel.y())
                                .arg(QColor(shot.pixel(pixel)).name())));
    }
}

void TestContentArea::reloadLogsNoTypeError()
{
    start({QStringLiteral("--phonecam")});
    // Settled: the phone camera, started with the graph, listens.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->log().contains(u"phone camera: listening on"), 20000);
    const qsizetype before = m_app->log().size();
    m_app->forgetMap();
    pressKeys(QStringLiteral("ctrl+r"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("previewPane")), 20000);
    // The new window's graph has started again: its phone camera listens anew.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->log().mid(before).contains(u"phone camera: listening on"), 20000);
    QVERIFY(m_app->isRunning());
    QVERIFY(m_app->log().size() > before);
    const QStringList problems = m_app->logProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestContentArea)
#include "tst_contentarea.moc"
