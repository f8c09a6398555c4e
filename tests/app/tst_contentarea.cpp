// ctest: run serial
// The rails, the preview and the camera keys as the operator uses them: the
// application runs on an X server of its own with a fresh home folder, and
// the test presses keys and clicks where the window's map (ui-map.json, kept
// in test runs) says its items are. What counts is what lands in the
// backend: the settings file, the audit log, the pixels on screen and the
// snapshot files.
#include "tests/capture/privatexserver.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
constexpr int kStartTimeoutMs = 60000;
const QSize kScreen(1600, 900);

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : fileBytes(path).split('\n')) {
        if (!line.trimmed().isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

QRect rectOf(const QJsonObject &entry)
{
    return QRect(entry.value(u"x").toInt(), entry.value(u"y").toInt(), entry.value(u"width").toInt(),
                 entry.value(u"height").toInt());
}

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
    void initTestCase();
    void init();
    void cleanup();

    void leftRailKeyAndSetting();
    void narrowWindowKeepsTheRailHidden();
    void cameraKeyAndSceneChip();
    void maskFromThePreviewMenu();
    void twoQuickSnapshots();
    void reloadLogsNoTypeError();

private:
    void start(const QStringList &args = {});
    void stopApp();
    QString waitForWindow() const;
    QString xdotool(const QStringList &args) const;
    void pressKeys(const QString &keys) const;
    // Clicks the middle of the named item (button 1 left, 3 right).
    void click(const QString &name, int button = 1);
    QJsonObject map() const;
    QJsonObject item(const QString &name) const { return map().value(name).toObject(); }
    bool shown(const QString &name) const { return map().contains(name); }
    // The window as the X server shows it.
    QImage windowImage() const;
    QString dataFolder() const { return m_home->filePath(QStringLiteral("data/ZodidiVtApp")); }

    QString m_app;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<PrivateXServer> m_display;
    std::unique_ptr<QProcess> m_process;
    QString m_window;
};

void TestContentArea::initTestCase()
{
    m_app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!m_app.isEmpty() && qEnvironmentVariableIsSet("PULSE_SERVER"),
             "needs TAVREL_APP and the test sound server: run it through scripts/test.sh (ctest)");
}

void TestContentArea::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_display = std::make_unique<PrivateXServer>();
    QVERIFY(m_display->start(kScreen));
}

void TestContentArea::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    m_display.reset();
}

void TestContentArea::start(const QStringList &args)
{
    QFile::remove(dataFolder() + QStringLiteral("/ui-map.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVREL_TEST_NO_AUTOLOAD"), QStringLiteral("1"));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_home->path());
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(m_app, QStringList{QStringLiteral("--no-crash-guard")} + args);
    QVERIFY2(m_process->waitForStarted(10000), qPrintable(m_process->errorString()));
    m_window = waitForWindow();
    QVERIFY(!m_window.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("previewPane")), kStartTimeoutMs);
}

void TestContentArea::stopApp()
{
    ::kill(pid_t(m_process->processId()), SIGTERM);
    QVERIFY(m_process->waitForFinished(20000));
}

QString TestContentArea::xdotool(const QStringList &args) const
{
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), args);
    xdotool.waitForFinished(10000);
    return QString::fromLatin1(xdotool.readAllStandardOutput());
}

QString TestContentArea::waitForWindow() const
{
    QElapsedTimer timer;
    timer.start();
    const QStringList search{QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^TavrelStream$")};
    QStringList found = xdotool(search).split(u'\n', Qt::SkipEmptyParts);
    while (found.isEmpty() && timer.elapsed() < kStartTimeoutMs && m_process->state() == QProcess::Running) {
        QTest::qWait(100);
        found = xdotool(search).split(u'\n', Qt::SkipEmptyParts);
    }
    return found.value(0);
}

void TestContentArea::pressKeys(const QString &keys) const
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window});
    xdotool({QStringLiteral("key"), keys});
}

void TestContentArea::click(const QString &name, int button)
{
    QTRY_VERIFY2_WITH_TIMEOUT(shown(name), qPrintable(name), 10000);
    const QPoint at = rectOf(item(name)).center();
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), m_window, QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QString::number(button)});
}

QJsonObject TestContentArea::map() const
{
    return QJsonDocument::fromJson(fileBytes(dataFolder() + QStringLiteral("/ui-map.json"))).object();
}

QImage TestContentArea::windowImage() const
{
    QProcess grab;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    grab.setProcessEnvironment(env);
    grab.start(QStringLiteral("import"), {QStringLiteral("-window"), m_window, QStringLiteral("png:-")});
    grab.waitForFinished(20000);
    return QImage::fromData(grab.readAllStandardOutput(), "PNG");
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
    QTRY_VERIFY_WITH_TIMEOUT(rectOf(item(QStringLiteral("previewPane"))).left() < 60, 5000);
    stopApp();
    QSettings settings(dataFolder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("rails/left")).toString(), QStringLiteral("false"));

    start();
    QTest::qWait(1000);
    QVERIFY(!shown(QStringLiteral("leftRail")));
    pressKeys(QStringLiteral("ctrl+bracketleft"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("leftRail")), 5000);
}

// Below 760 pixels the rail stays hidden whatever the setting says; a tap
// on the handle only flips the setting.
void TestContentArea::narrowWindowKeepsTheRailHidden()
{
    start({QStringLiteral("--size"), QStringLiteral("700x500")});
    QTest::qWait(1000);
    QVERIFY(!shown(QStringLiteral("leftRail")));
    QCOMPARE(item(QStringLiteral("leftHandle")).value(u"text").toString(), QStringLiteral("\u203A"));
    click(QStringLiteral("leftHandle"));
    QTRY_COMPARE_WITH_TIMEOUT(QSettings(dataFolder() + QStringLiteral("/settings.ini"), QSettings::IniFormat)
                                  .value(QStringLiteral("rails/left"))
                                  .toString(),
                              QStringLiteral("false"), 5000);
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
    const QString audit = dataFolder() + QStringLiteral("/tavrelstream-audit.jsonl");
    QJsonObject line;
    for (const QJsonObject &each : jsonLines(audit)) {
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
    const QRect bezel = rectOf(item(QStringLiteral("previewPane")));
    const QRect badge = rectOf(item(QStringLiteral("maskBadge")));
    QCOMPARE(badge.right(), bezel.right() - 10);
    QCOMPARE(badge.top(), bezel.top() + 10);
    QTRY_VERIFY_WITH_TIMEOUT(
        closeTo(windowImage().pixel(badge.left() + 6, badge.center().y()), qRgb(0x8a, 0x1f, 0x4a), 2), 5000);
    click(QStringLiteral("previewPane"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(item(QStringLiteral("maskEntry")).value(u"text").toString(),
                              QStringLiteral("Unmask Screen"), 5000);
}

// Two snapshots in one go: two files on the desktop, each with the capture's
// fill where the main window (left out of its own capture) is.
void TestContentArea::twoQuickSnapshots()
{
    start();
    const QString desktop = m_home->filePath(QStringLiteral("Desktop"));
    // Frames first: the preview has drawn the capture.
    QTest::qWait(3000);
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
    const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), m_window});
    const QRegularExpression at(QStringLiteral("Position: (\\d+),(\\d+).*Geometry: (\\d+)x(\\d+)"),
                                QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = at.match(geometry);
    QVERIFY2(m.hasMatch(), qPrintable(geometry));
    const QRectF window(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
    const QPointF middle((window.center().x()) / kScreen.width(), (window.center().y()) / kScreen.height());
    for (const QString &name : files()) {
        const QImage shot(QDir(desktop).filePath(name));
        QVERIFY2(!shot.isNull(), qPrintable(name));
        // The picture is fitted into the preview with its aspect kept.
        const double scale = qMin(shot.width() / double(kScreen.width()), shot.height() / double(kScreen.height()));
        const QSizeF drawn(kScreen.width() * scale, kScreen.height() * scale);
        const QPointF origin((shot.width() - drawn.width()) / 2, (shot.height() - drawn.height()) / 2);
        const QPoint pixel((origin.x() + middle.x() * drawn.width()), (origin.y() + middle.y() * drawn.height()));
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
    QTest::qWait(1500);
    const QString log = dataFolder() + QStringLiteral("/tavrelstream.log");
    const qsizetype before = fileBytes(log).size();
    QFile::remove(dataFolder() + QStringLiteral("/ui-map.json"));
    pressKeys(QStringLiteral("ctrl+r"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("previewPane")), 20000);
    QTest::qWait(1500);
    QCOMPARE(m_process->state(), QProcess::Running);
    const QByteArray all = fileBytes(log);
    QVERIFY(all.size() > before);
    QVERIFY2(!all.contains("TypeError"), all.constData());
    QVERIFY2(!all.contains("Binding loop"), all.constData());
}

QTEST_GUILESS_MAIN(TestContentArea)
#include "tst_contentarea.moc"
