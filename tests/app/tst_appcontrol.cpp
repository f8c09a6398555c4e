// The application controller in-process: the capture setting, the exclusion
// pass and the interface reload, against a stand-in Tavrel.App module.
#include "app/appcontrol.h"
#include "app/settingsfile.h"
#include "host/captureexclusion.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

namespace {
const char *kStandInMain = R"(import QtQuick
Window {
    width: 200; height: 100; visible: true; title: "stand-in"
    onClosing: if (!appControl.isReloading()) Qt.quit()
}
)";

QVariant storedHide()
{
    QSettings s(settingsFilePath(), QSettings::IniFormat);
    return s.value(QStringLiteral("capture/hideFromCapture"));
}

void storeHide(const QVariant &value)
{
    QSettings s(settingsFilePath(), QSettings::IniFormat);
    if (value.isValid())
        s.setValue(QStringLiteral("capture/hideFromCapture"), value);
    else
        s.remove(QStringLiteral("capture/hideFromCapture"));
}
} // namespace

class TestAppControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void startValue_data();
    void startValue();
    void explicitChoicePersistsInShowInCaptureRun();
    void unchangedValueDoesNothing();
    void otherKeysSurviveAWrite();
    void oversizedSettingsFileIsNeitherReadNorRewritten();
    void affinityFollowsTheGrabber();
    void noRootWindowKeepsAffinityOk();
    void reloadRebuildsWithoutQuitting();
    void mainFromTheSourceTreeRuns();

private:
    QTemporaryDir m_modules;
};

void TestAppControl::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_modules.isValid());
    QDir(m_modules.path()).mkpath(QStringLiteral("Tavrel/App"));
    QFile qmldir(m_modules.filePath(QStringLiteral("Tavrel/App/qmldir")));
    QVERIFY(qmldir.open(QIODevice::WriteOnly));
    qmldir.write("module Tavrel.App\nMain 1.0 Main.qml\n");
    qmldir.close();
    QFile main(m_modules.filePath(QStringLiteral("Tavrel/App/Main.qml")));
    QVERIFY(main.open(QIODevice::WriteOnly));
    main.write(kStandInMain);
}

void TestAppControl::init()
{
    QFile::remove(settingsFilePath());
    CaptureExclusion::setGrabberHonoursExclusion(false);
}

void TestAppControl::startValue_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("showSwitch");
    QTest::addColumn<bool>("expected");
    QTest::addRow("missing key hides") << QVariant() << false << true;
    QTest::addRow("stored true") << QVariant(true) << false << true;
    QTest::addRow("stored false") << QVariant(false) << false << false;
    QTest::addRow("switch overrides true") << QVariant(true) << true << false;
    QTest::addRow("switch with false") << QVariant(false) << true << false;
    QTest::addRow("unreadable value hides") << QVariant(QStringLiteral("maybe")) << false << true;
}

void TestAppControl::startValue()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, showSwitch);
    QFETCH(bool, expected);
    storeHide(stored);
    QStringList args{QStringLiteral("tavrelstream")};
    if (showSwitch)
        args << QStringLiteral("--show-in-capture");
    AppControl control(nullptr, args);
    QCOMPARE(control.hideFromCapture(), expected);
    QCOMPARE(control.captureAffinityOk(), true);
    QCOMPARE(storedHide(), stored); // reading never writes
}

void TestAppControl::explicitChoicePersistsInShowInCaptureRun()
{
    storeHide(true);
    AppControl control(nullptr, {QStringLiteral("tavrelstream"), QStringLiteral("--show-in-capture")});
    QVERIFY(!control.hideFromCapture());
    control.setHideFromCapture(true);
    control.setHideFromCapture(false);
    QCOMPARE(storedHide().toBool(), false);
    AppControl nextRun(nullptr, {QStringLiteral("tavrelstream")});
    QVERIFY(!nextRun.hideFromCapture());
}

void TestAppControl::unchangedValueDoesNothing()
{
    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    QSignalSpy changed(&control, &AppControl::hideFromCaptureChanged);
    control.setHideFromCapture(true);
    QCOMPARE(changed.count(), 0);
    QVERIFY(!QFile::exists(settingsFilePath()));
}

void TestAppControl::otherKeysSurviveAWrite()
{
    {
        QSettings s(settingsFilePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("rails/leftWidth"), 280);
        s.setValue(QStringLiteral("capture/highlightClicks"), true);
    }
    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    control.setHideFromCapture(false);
    QSettings s(settingsFilePath(), QSettings::IniFormat);
    QCOMPARE(s.value(QStringLiteral("rails/leftWidth")).toInt(), 280);
    QCOMPARE(s.value(QStringLiteral("capture/highlightClicks")).toBool(), true);
    QCOMPARE(s.value(QStringLiteral("capture/hideFromCapture")).toBool(), false);
}

// Ten million keys froze the window for minutes and were written back whole:
// a file past the limit is kept as it is, and the run starts from defaults.
void TestAppControl::oversizedSettingsFileIsNeitherReadNorRewritten()
{
    const QString stored = storedSettingsFilePath();
    QVERIFY(QDir().mkpath(QFileInfo(stored).absolutePath()));
    QByteArray content = "[capture]\nhideFromCapture=false\n[filler]\n";
    for (int i = 0; content.size() <= kMaxSettingsFileBytes; ++i)
        content += "key" + QByteArray::number(i) + "=some value that fills the file\n";
    {
        QFile file(stored);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Settings file .*settings\\.ini is \\d+ bytes, more than "
                                                          "1048576: it is kept as it is and not read"));
    QVERIFY(settingsFilePath() != stored);
    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    QVERIFY(control.hideFromCapture()); // the default: the stored "false" was not read
    QCOMPARE(control.settingsFilePath(), settingsFilePath());
    control.setHideFromCapture(false);
    QFile file(stored);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    file.close();
    QVERIFY(QFile::remove(stored));
    QCOMPARE(settingsFilePath(), stored);
}

void TestAppControl::affinityFollowsTheGrabber()
{
    QQmlApplicationEngine engine;
    engine.addImportPath(m_modules.path());
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    engine.rootContext()->setContextProperty(QStringLiteral("appControl"), &control);
    QSignalSpy changed(&control, &AppControl::hideFromCaptureChanged);

    QTest::ignoreMessage(QtWarningMsg, "SetWindowDisplayAffinity(exclude) failed, error 38");
    control.loadMainWindow();
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QWindow *>(engine.rootObjects().first());
    QVERIFY(window);
    QVERIFY(!control.captureAffinityOk()); // no grabber honours it yet
    QCOMPARE(changed.count(), 1);
    QVERIFY(CaptureExclusion::excludedWindowIds().contains(quintptr(window->winId())));

    // Showing the window needs nothing from the grabber: both flags change,
    // so one call announces twice.
    changed.clear();
    control.setHideFromCapture(false);
    QVERIFY(control.captureAffinityOk());
    QCOMPARE(changed.count(), 2);
    QVERIFY(!CaptureExclusion::excludedWindowIds().contains(quintptr(window->winId())));

    CaptureExclusion::setGrabberHonoursExclusion(true);
    changed.clear();
    control.setHideFromCapture(true);
    QVERIFY(control.captureAffinityOk());
    QCOMPARE(changed.count(), 1);
    QVERIFY(CaptureExclusion::excludedWindowIds().contains(quintptr(window->winId())));
}

void TestAppControl::noRootWindowKeepsAffinityOk()
{
    QQmlApplicationEngine engine;
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    control.applyCaptureAffinity();
    QVERIFY(control.captureAffinityOk());
}

void TestAppControl::reloadRebuildsWithoutQuitting()
{
    CaptureExclusion::setGrabberHonoursExclusion(true);
    QQmlApplicationEngine engine;
    engine.addImportPath(m_modules.path());
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    engine.rootContext()->setContextProperty(QStringLiteral("appControl"), &control);
    QSignalSpy quitRequested(&engine, &QQmlEngine::quit);
    control.loadMainWindow();
    QCOMPARE(engine.rootObjects().size(), 1);
    QPointer<QObject> first = engine.rootObjects().first();

    control.reloadInterface();
    QVERIFY(control.isReloading());
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!control.isReloading(), 2000);
    QCOMPARE(engine.rootObjects().size(), 1);
    QVERIFY(engine.rootObjects().first() != nullptr);
    QCOMPARE(quitRequested.count(), 0); // the closing handler saw the reload

    // Closing the window outside a reload quits.
    qobject_cast<QWindow *>(engine.rootObjects().first())->close();
    QTRY_COMPARE(quitRequested.count(), 1);
}

void TestAppControl::mainFromTheSourceTreeRuns()
{
    // A folder laid out like qt/qml in the source tree: Main.qml and a
    // sibling component, no qmldir. The window comes from there, with the
    // controller as the AppControl singleton.
    QTemporaryDir source;
    QVERIFY(QDir(source.path()).mkpath(QStringLiteral("Tavrel/App")));
    QFile main(source.filePath(QStringLiteral("Tavrel/App/Main.qml")));
    QVERIFY(main.open(QIODevice::WriteOnly));
    main.write("import QtQuick\nimport Tavrel.Backend\n"
               "Window { title: AppControl.settingsFilePath.length > 0 ? \"from source\" : \"no controller\"\n"
               "    Sibling { id: sibling }\n    property string word: sibling.word }\n");
    main.close();
    QFile sibling(source.filePath(QStringLiteral("Tavrel/App/Sibling.qml")));
    QVERIFY(sibling.open(QIODevice::WriteOnly));
    sibling.write("import QtQml\nQtObject { property string word: \"beside\" }\n");
    sibling.close();
    const QByteArray before = qgetenv("QML_IMPORT_PATH");
    qputenv("QML_IMPORT_PATH", QFile::encodeName(source.path()) + ":/nonexistent");
    const auto restore = qScopeGuard([&] { qputenv("QML_IMPORT_PATH", before); });

    QQmlApplicationEngine engine;
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    control.loadMainWindow();
    QCOMPARE(engine.rootObjects().size(), 1);
    QCOMPARE(engine.rootObjects().first()->property("title").toString(), QStringLiteral("from source"));
    QCOMPARE(engine.rootObjects().first()->property("word").toString(), QStringLiteral("beside"));
}

QTEST_MAIN(TestAppControl)
#include "tst_appcontrol.moc"
