// The application controller in-process: the capture setting, the exclusion
// pass and the interface reload, against a stand-in Tavrel.App module; and
// the settings file they share with the interface.
#include "app/appcontrol.h"
#include "app/settingsfile.h"
#include "host/captureexclusion.h"
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

namespace {
// QML for the module's Main type, written to disk by initTestCase. Its closing handler calls
// Qt.quit() only when appControl reports no reload in progress, and reloadRebuildsWithoutQuitting
// checks exactly that by counting the engine's quit signal.
const char *kStandInMain = R"(import QtQuick
Window {
    width: 200; height: 100; visible: true; title: "stand-in"
    onClosing: if (!appControl.isReloading()) Qt.quit()
}
)";

// Returns the whole file, or an empty array when it cannot be opened, so a missing file and an
// empty one compare alike.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads the key from settingsFilePath(), the file the run itself works on. An absent key comes
// back as an invalid QVariant, so it compares equal to a row that stored nothing.
QVariant storedHide()
{
    QSettings s(settingsFilePath(), QSettings::IniFormat);
    return s.value(QStringLiteral("capture/hideFromCapture"));
}

// An invalid QVariant removes the key instead of storing it, which is how the "missing key hides"
// row starts without the key at all.
void storeHide(const QVariant &value)
{
    QSettings s(settingsFilePath(), QSettings::IniFormat);
    if (value.isValid())
        s.setValue(QStringLiteral("capture/hideFromCapture"), value);
    else
        s.remove(QStringLiteral("capture/hideFromCapture"));
}
} // namespace

// Tests run AppControl with or without a QQmlApplicationEngine, SettingsFile through its state()
// and save(), and iniTextProblem on raw bytes. init() removes settings.ini and builds a fresh
// SettingsFile before each test, so no test reads what an earlier one wrote.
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
    void settingsText_data();
    void settingsText();
    void unreadableSettingsAreKeptAside_data();
    void unreadableSettingsAreKeptAside();
    void interfaceChangesReachTheStoredFile();
    void fullDiskKeepsTheStoredSettings_data();
    void fullDiskKeepsTheStoredSettings();
    void affinityFollowsTheGrabber();
    void noRootWindowKeepsAffinityOk();
    void reloadRebuildsWithoutQuitting();
    void mainFromTheSourceTreeRuns();

private:
    // A SettingsFile that reads settings.ini as it stands now (the one of
    // the test before goes first, saving what it holds).
    void readSettingsAgain()
    {
        m_settings.reset();
        m_settings = std::make_unique<SettingsFile>();
    }
    // Holds the Tavrel/App module for the whole test case, so the import path handed to each
    // engine stays valid until the object is destroyed.
    QTemporaryDir m_modules;
    // The current test's SettingsFile. Most tests only need it to exist while AppControl uses
    // settingsFilePath(); some call state() or save() on it directly.
    std::unique_ptr<SettingsFile> m_settings;
};

void TestAppControl::initTestCase()
{
    // Test mode makes QStandardPaths return test locations, so the settings files these tests
    // remove and rewrite are not the user's.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_modules.isValid());
    QDir(m_modules.path()).mkpath(QStringLiteral("Tavrel/App"));
    QFile qmldir(m_modules.filePath(QStringLiteral("Tavrel/App/qmldir")));
    QVERIFY(qmldir.open(QIODevice::WriteOnly));
    // The qmldir maps the type name Main to Main.qml, so loadMainWindow can build the window from
    // this folder once its path is added to an engine.
    qmldir.write("module Tavrel.App\nMain 1.0 Main.qml\n");
    qmldir.close();
    QFile main(m_modules.filePath(QStringLiteral("Tavrel/App/Main.qml")));
    QVERIFY(main.open(QIODevice::WriteOnly));
    main.write(kStandInMain);
}

void TestAppControl::init()
{
    // The old SettingsFile goes before settings.ini is removed, so anything it saves on
    // destruction cannot bring the file back. readSettingsAgain then builds a new one over the
    // absent file.
    m_settings.reset();
    QFile::remove(storedSettingsFilePath());
    readSettingsAgain();
    // Every test starts with a grabber that ignores exclusion; affinityFollowsTheGrabber relies on
    // this for its first failing call.
    CaptureExclusion::setGrabberHonoursExclusion(false);
}

void TestAppControl::startValue_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("showSwitch");
    QTest::addColumn<bool>("expected");
    // Expected values: with neither a key nor the switch the window hides, and --show-in-capture
    // gives false whatever is stored.
    QTest::addRow("missing key hides") << QVariant() << false << true;
    QTest::addRow("stored true") << QVariant(true) << false << true;
    QTest::addRow("stored false") << QVariant(false) << false << false;
    QTest::addRow("switch overrides true") << QVariant(true) << true << false;
    QTest::addRow("switch with false") << QVariant(false) << true << false;
    // "maybe" is no boolean; the expected true shows that an unreadable value falls back to hiding
    // rather than to showing.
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
    // A null engine means no window, so captureAffinityOk has nothing to fail on and stays true in
    // every row.
    AppControl control(nullptr, args);
    QCOMPARE(control.hideFromCapture(), expected);
    QCOMPARE(control.captureAffinityOk(), true);
    // The stored value is unchanged even in the rows where the switch overrode it, so construction
    // alone writes nothing.
    QCOMPARE(storedHide(), stored); // reading never writes
}

void TestAppControl::explicitChoicePersistsInShowInCaptureRun()
{
    storeHide(true);
    AppControl control(nullptr, {QStringLiteral("tavrelstream"), QStringLiteral("--show-in-capture")});
    QVERIFY(!control.hideFromCapture());
    // The switch already made the value false, and setting an equal value writes nothing (see
    // unchangedValueDoesNothing). Setting true first makes the following false a real change,
    // which gets stored.
    control.setHideFromCapture(true);
    control.setHideFromCapture(false);
    QCOMPARE(storedHide().toBool(), false);
    // Without the switch, the next run reads the stored false, so the explicit choice outlives the
    // switch.
    AppControl nextRun(nullptr, {QStringLiteral("tavrelstream")});
    QVERIFY(!nextRun.hideFromCapture());
}

void TestAppControl::unchangedValueDoesNothing()
{
    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    QSignalSpy changed(&control, &AppControl::hideFromCaptureChanged);
    // A missing key already means true, so this is no change: no signal, and neither the run's
    // file nor settings.ini is created.
    control.setHideFromCapture(true);
    QCOMPARE(changed.count(), 0);
    QVERIFY(!QFile::exists(settingsFilePath()));
    QVERIFY(!QFile::exists(storedSettingsFilePath()));
}

void TestAppControl::otherKeysSurviveAWrite()
{
    {
        // The inner scope destroys this QSettings, which writes its values to disk before
        // AppControl reads the file.
        QSettings s(settingsFilePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("rails/leftWidth"), 280);
        s.setValue(QStringLiteral("capture/highlightClicks"), true);
    }
    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    control.setHideFromCapture(false);
    // Reads settings.ini rather than the run's file, so the check also shows that the write
    // reached the stored file.
    QSettings s(storedSettingsFilePath(), QSettings::IniFormat);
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
    // Lines are appended while the size is at most kMaxSettingsFileBytes, so the loop stops on the
    // first line that takes the file strictly past the limit.
    for (int i = 0; content.size() <= kMaxSettingsFileBytes; ++i)
        content += "key" + QByteArray::number(i) + "=some value that fills the file\n";
    {
        QFile file(stored);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Settings file .*settings\\.ini is \\d+ bytes, more than "
                                                          "1048576: it is kept as it is and not read"));
    readSettingsAgain();
    QCOMPARE(m_settings->state(), SettingsFile::State::Refused);
    // In the Refused state the run works on another path, so nothing it writes can land on
    // settings.ini.
    QVERIFY(settingsFilePath() != stored);
    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    QVERIFY(control.hideFromCapture()); // the default: the stored "false" was not read
    QCOMPARE(control.settingsFilePath(), settingsFilePath());
    control.setHideFromCapture(false);
    // save() reports failure in this state, and after the SettingsFile is destroyed settings.ini
    // still matches the written content byte for byte.
    QVERIFY(!m_settings->save());
    m_settings.reset();
    QCOMPARE(readFile(stored), content);
}

void TestAppControl::settingsText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // An empty problem string marks the bytes as acceptable settings text; otherwise it is the
    // exact message expected.
    QTest::addColumn<QString>("problem"); // "" when it is settings text
    QTest::addRow("as QSettings writes it")
        << QByteArray("[capture]\nhideFromCapture=true\n\n[rails]\nleftWidth=280\n") << "";
    QTest::addRow("empty") << QByteArray() << "";
    QTest::addRow("edited on Windows, with a BOM")
        << QByteArray("\xEF\xBB\xBF[capture]\r\nhideFromCapture=false\r\n") << "";
    QTest::addRow("comments, indentation, no line end")
        << QByteArray("; mine\n# also mine\n  [audio]  \n\tdesktopGain = 1.5") << "";
    QTest::addRow("a value in another script") << QByteArray("[twitch]\ntitle=Стрим 配信\n") << "";
    QTest::addRow("bytes that are no UTF-8") << QByteArray("[a]\nk=\xC3\x28\n") << "it is not UTF-8 text";
    // The explicit length of 10 keeps the NUL and the bytes after it; the plain const char*
    // constructor would stop at the NUL.
    QTest::addRow("a NUL byte") << QByteArray("[a]\nk=v\0w\n", 10) << "line 2 holds control characters";
    QTest::addRow("a letter, not settings")
        << QByteArray("Dear user,\nthis is no INI file.\n") << "line 1 is no [section], key=value pair or comment";
}

void TestAppControl::settingsText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, problem);
    QCOMPARE(iniTextProblem(bytes), problem);
}

void TestAppControl::unreadableSettingsAreKeptAside_data()
{
    QTest::addColumn<QByteArray>("content");
    QByteArray random(100 * 1024, Qt::Uninitialized);
    // fillRange counts 32-bit words, so size()/4 fills all 100 * 1024 bytes. The fixed seed gives
    // the same bytes on every run.
    QRandomGenerator(59).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QTest::addRow("100 KB of random bytes") << random;
    QTest::addRow("a letter") << QByteArray("Dear user,\nthis is no INI file.\n");
}

// Read as settings, bytes that are none turn into keys of garbage that the
// next write replaces the file with: the user's file would be gone.
void TestAppControl::unreadableSettingsAreKeptAside()
{
    QFETCH(QByteArray, content);
    const QString stored = storedSettingsFilePath();
    {
        QFile file(stored);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    }
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Settings file .*settings\\.ini cannot be read as settings \\(.+\\): it "
                                            "is kept as .*settings\\.ini\\.unreadable-\\d{8}-\\d{6} \\(\\d+ "
                                            "bytes\\); this run starts from default settings$"));
    readSettingsAgain();
    // StartedAnew: the unreadable file was renamed aside with a time suffix, and the run uses
    // defaults instead of reading it.
    QCOMPARE(m_settings->state(), SettingsFile::State::StartedAnew);
    const QStringList aside =
        QDir(QFileInfo(stored).absolutePath()).entryList({QStringLiteral("settings.ini.unreadable-*")}, QDir::Files);
    // Exactly one aside copy is expected; the removal at the end of the test keeps the next data
    // row from finding two.
    QCOMPARE(aside.size(), 1);
    const QString asidePath = QFileInfo(stored).absoluteDir().filePath(aside.first());
    QCOMPARE(readFile(asidePath), content);

    AppControl control(nullptr, {QStringLiteral("tavrelstream")});
    QVERIFY(control.hideFromCapture()); // the default
    // A write after the rename creates a new settings.ini holding the change and leaves the aside
    // copy untouched.
    control.setHideFromCapture(false);
    QCOMPARE(QSettings(stored, QSettings::IniFormat).value(QStringLiteral("capture/hideFromCapture")).toBool(), false);
    QCOMPARE(readFile(asidePath), content);
    QVERIFY(QFile::remove(asidePath));
}

// The interface's Settings blocks write through QSettings on their own
// time; their changes reach settings.ini without anyone calling save().
void TestAppControl::interfaceChangesReachTheStoredFile()
{
    // The write goes to the run's file through QSettings, with no save() call. QTRY then polls
    // settings.ini for up to five seconds until the change shows up.
    QSettings(settingsFilePath(), QSettings::IniFormat).setValue(QStringLiteral("rails/leftWidth"), 300);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(storedSettingsFilePath()).contains("leftWidth=300"), 5000);
}

void TestAppControl::fullDiskKeepsTheStoredSettings_data()
{
    QTest::addColumn<bool>("copyCut"); // else: only settings.ini's disk is full
    QTest::addRow("the run's copy cut short too") << true;
    QTest::addRow("settings.ini cannot be replaced") << false;
}

// A full disk (here: a file-size limit, which holds for root as well): Qt
// 6.4's QSettings renames a cut file over the old one and reports success.
// settings.ini keeps its last whole state, and the next save after room
// came back writes all of it.
void TestAppControl::fullDiskKeepsTheStoredSettings()
{
    QFETCH(bool, copyCut);
    // One section with 100 lines, key100 to key199, each well over the 100-byte limit used in the
    // second row.
    QByteArray before = "[rails]\n";
    for (int i = 0; i < 100; ++i)
        before += "key" + QByteArray::number(100 + i) + "=a value that takes room in the file\n";
    {
        QFile file(storedSettingsFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(before), before.size());
    }
    readSettingsAgain();
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Settings could not be saved to .*settings\\.ini \\(.+\\); "
                                                          "the previous file is kept$"));
    // The limit here is in force before sync(), so the run's own file is cut as well as the
    // replacement of settings.ini.
    if (copyCut) {
        // Cut in the middle of a line, as a full disk does.
        mediatest::FileSizeLimit full(before.size() / 2 + 7);
        QVERIFY(full.ok());
        settings.setValue(QStringLiteral("capture/hideFromCapture"), false);
        settings.sync();
        QVERIFY(!m_settings->save());
    } else {
        // Here sync() finishes before the limit exists, so the run's file is whole and only save()
        // meets the 100-byte limit.
        settings.setValue(QStringLiteral("capture/hideFromCapture"), false);
        settings.sync();
        mediatest::FileSizeLimit full(100);
        QVERIFY(full.ok());
        QVERIFY(!m_settings->save());
    }
    // In both rows settings.ini keeps exactly its earlier bytes; the failed save left it
    // untouched.
    QCOMPARE(readFile(storedSettingsFilePath()), before);

    settings.setValue(QStringLiteral("capture/highlightClicks"), true);
    settings.sync();
    // With the limit's scope ended, this save writes the whole state. That includes the false set
    // during the failed attempt and key199 (100 + 99), the last line of the original file.
    QVERIFY(m_settings->save());
    QSettings stored(storedSettingsFilePath(), QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("capture/hideFromCapture")).toBool(), false);
    QCOMPARE(stored.value(QStringLiteral("rails/key199")).toString(),
             QStringLiteral("a value that takes room in the file"));
}

void TestAppControl::affinityFollowsTheGrabber()
{
    QQmlApplicationEngine engine;
    engine.addImportPath(m_modules.path());
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    engine.rootContext()->setContextProperty(QStringLiteral("appControl"), &control);
    QSignalSpy changed(&control, &AppControl::hideFromCaptureChanged);

    // The grabber does not honour exclusion yet (init set this), so the exclusion call is expected
    // to fail with this warning.
    QTest::ignoreMessage(QtWarningMsg, "SetWindowDisplayAffinity(exclude) failed, error 38");
    control.loadMainWindow();
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QWindow *>(engine.rootObjects().first());
    QVERIFY(window);
    QVERIFY(!control.captureAffinityOk()); // no grabber honours it yet
    // One signal: only the affinity flag changed, from true to false.
    QCOMPARE(changed.count(), 1);
    QVERIFY(CaptureExclusion::excludedWindowIds().contains(quintptr(window->winId())));

    // Showing the window needs nothing from the grabber: both flags change,
    // so one call announces twice.
    changed.clear();
    control.setHideFromCapture(false);
    QVERIFY(control.captureAffinityOk());
    QCOMPARE(changed.count(), 2);
    QVERIFY(!CaptureExclusion::excludedWindowIds().contains(quintptr(window->winId())));

    // From now on exclusion succeeds. Hiding again keeps captureAffinityOk true, so only
    // hideFromCapture changes and one signal is emitted.
    CaptureExclusion::setGrabberHonoursExclusion(true);
    changed.clear();
    control.setHideFromCapture(true);
    QVERIFY(control.captureAffinityOk());
    QCOMPARE(changed.count(), 1);
    QVERIFY(CaptureExclusion::excludedWindowIds().contains(quintptr(window->winId())));
}

void TestAppControl::noRootWindowKeepsAffinityOk()
{
    // An engine with no root objects: applyCaptureAffinity finds no window, and the flag stays
    // true.
    QQmlApplicationEngine engine;
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    control.applyCaptureAffinity();
    QVERIFY(control.captureAffinityOk());
}

void TestAppControl::reloadRebuildsWithoutQuitting()
{
    // With a grabber that honours exclusion, loading raises no warning, so this test needs no
    // ignoreMessage.
    CaptureExclusion::setGrabberHonoursExclusion(true);
    QQmlApplicationEngine engine;
    engine.addImportPath(m_modules.path());
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    engine.rootContext()->setContextProperty(QStringLiteral("appControl"), &control);
    QSignalSpy quitRequested(&engine, &QQmlEngine::quit);
    control.loadMainWindow();
    QCOMPARE(engine.rootObjects().size(), 1);
    // QPointer turns null once the first window is deleted, which is how the test sees the old
    // interface torn down.
    QPointer<QObject> first = engine.rootObjects().first();

    control.reloadInterface();
    // The reload is still running right after the call; the teardown and rebuild finish in the
    // event loop, so the checks below wait with QTRY.
    QVERIFY(control.isReloading());
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!control.isReloading(), 2000);
    QCOMPARE(engine.rootObjects().size(), 1);
    QVERIFY(engine.rootObjects().first() != nullptr);
    QCOMPARE(quitRequested.count(), 0); // the closing handler saw the reload

    // Closing the window outside a reload quits.
    qobject_cast<QWindow *>(engine.rootObjects().first())->close();
    // The handler now sees no reload and calls Qt.quit(); QTRY gives the event loop time to
    // deliver the quit signal.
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
    // The variable is set before the engine below is built, because the engine reads the import
    // path when it is constructed. The source folder comes first in the list.
    qputenv("QML_IMPORT_PATH", QFile::encodeName(source.path()) + ":/nonexistent");
    // The guard restores the previous value even when a QVERIFY returns early from the test.
    const auto restore = qScopeGuard([&] { qputenv("QML_IMPORT_PATH", before); });

    QQmlApplicationEngine engine;
    AppControl control(&engine, {QStringLiteral("tavrelstream")});
    control.loadMainWindow();
    QCOMPARE(engine.rootObjects().size(), 1);
    // The title shows that the AppControl singleton was reachable and had a non-empty settings
    // path. The word shows that Sibling resolved from the same folder without a qmldir.
    QCOMPARE(engine.rootObjects().first()->property("title").toString(), QStringLiteral("from source"));
    QCOMPARE(engine.rootObjects().first()->property("word").toString(), QStringLiteral("beside"));
}

QTEST_MAIN(TestAppControl)
#include "tst_appcontrol.moc"
