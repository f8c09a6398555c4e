// Snapshots on the desktop and the test map file: free names within one
// second, folders with awkward names, failures that leave no file.
#include "app/desktopfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// A 64x36 picture of one colour; RGB32 keeps every pixel opaque, so a saved file's pixel can be
// compared with the colour exactly.
QImage picture(QRgb colour)
{
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}
} // namespace

// Each slot makes its own temporary folders, and the ones that change environment variables put
// back the values they read through a scope guard, even when a check fails and returns early.
class TestDesktopFiles : public QObject
{
    Q_OBJECT

private slots:
    void namesWithinOneSecond_data();
    void namesWithinOneSecond();
    void failuresLeaveNoFile_data();
    void failuresLeaveNoFile();
    void desktopFromTheUserFolders();
    void savedPicturesAreOpaque_data();
    void savedPicturesAreOpaque();
    void testFileOnlyInTestRuns_data();
    void testFileOnlyInTestRuns();
    void unwritableMapIsNamed();
};

void TestDesktopFiles::namesWithinOneSecond_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addRow("plain") << QStringLiteral("Desktop");
    QTest::addRow("a space and an accent") << QStringLiteral("Mein Schreibtisch Á");
    // A folder name with a # and a percent escape, which must reach the file system as written and
    // not be read as a link's parts.
    QTest::addRow("# and %") << QStringLiteral("d#s%41");
    // The parent folders a/b do not exist in the temporary home, so the snapshot must make the
    // whole chain.
    QTest::addRow("missing parent folders") << QStringLiteral("a/b/Desktop");
}

// Three snapshots in one second: three files, none overwritten, each with
// its own picture.
void TestDesktopFiles::namesWithinOneSecond()
{
    QFETCH(QString, folder);
    QTemporaryDir home;
    const QString desktop = QDir(home.path()).filePath(folder);
    // A fixed moment makes the name's stamp known in advance; all three saves fall in that one
    // second.
    const QDateTime when(QDate(2026, 12, 15), QTime(9, 5, 7));
    const QList<QRgb> colours{0xff0b0712, 0xff8a1f4a, 0xffb57cff};
    QStringList paths;
    for (QRgb colour : colours)
        paths << DesktopFiles::saveSnapshotTo(desktop, picture(colour), when);
    // The first save takes the plain stamped name; each later one in the same second adds -2, then
    // -3, before .png, instead of overwriting.
    QCOMPARE(paths, (QStringList{QDir(desktop).filePath(QStringLiteral("Tavrel-Snapshot-20261215-090507.png")),
                                 QDir(desktop).filePath(QStringLiteral("Tavrel-Snapshot-20261215-090507-2.png")),
                                 QDir(desktop).filePath(QStringLiteral("Tavrel-Snapshot-20261215-090507-3.png"))}));
    for (int i = 0; i < paths.size(); ++i) {
        const QImage saved(paths.at(i), "PNG");
        QVERIFY2(!saved.isNull(), qPrintable(paths.at(i)));
        // The pixel's colour matches the picture handed to that call, so no file was overwritten
        // by a later one.
        QCOMPARE(saved.pixel(10, 10), colours.at(i));
    }
    // Hidden files count too, so a leftover temporary or dot file beside the three snapshots would
    // fail this.
    QCOMPARE(QDir(desktop).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

void TestDesktopFiles::failuresLeaveNoFile_data()
{
    QTest::addColumn<bool>("nullPicture");
    QTest::addColumn<bool>("folderIsAFile");
    QTest::addRow("no picture") << true << false;
    QTest::addRow("the folder is a file") << false << true;
}

void TestDesktopFiles::failuresLeaveNoFile()
{
    QFETCH(bool, nullPicture);
    QFETCH(bool, folderIsAFile);
    QTemporaryDir home;
    QString desktop = home.filePath(QStringLiteral("Desktop"));
    if (folderIsAFile) {
        // An empty file named Desktop stands where the folder would go, so no folder can be made
        // there; the file closes when blocker leaves scope.
        QFile blocker(desktop);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString path = DesktopFiles::saveSnapshotTo(desktop, nullPicture ? QImage() : picture(0xff000000),
                                                      QDateTime::currentDateTime());
    // An empty path is how a failed save is reported.
    QCOMPARE(path, QString());
    const QStringList left = QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Only the blocker may remain; a failed save leaves nothing in the home folder.
    QCOMPARE(left, folderIsAFile ? QStringList{QStringLiteral("Desktop")} : QStringList());
    // With no picture the save stops before it makes the desktop folder.
    if (nullPicture)
        QVERIFY(!QFileInfo::exists(desktop));
}

void TestDesktopFiles::savedPicturesAreOpaque_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<uint>("stored"); // the 32 bits as they lie in memory
    QTest::addColumn<QRgb>("expected");
    QTest::addColumn<bool>("chosenName"); // saved to a given path, else on the desktop
    // The capture's padding byte is 0 over a black desktop; a grab of the
    // preview can carry it as alpha.
    QTest::addRow("padding 0 read as ARGB32")
        << QImage::Format_ARGB32 << 0x00336699u << qRgb(0x33, 0x66, 0x99) << false;
    QTest::addRow("padding 0 in a premultiplied grab")
        << QImage::Format_ARGB32_Premultiplied << 0x00336699u << qRgb(0x33, 0x66, 0x99) << false;
    // The bytes lie in RGBA order here, so this is the same colour as the rows above, again with
    // alpha 0.
    QTest::addRow("padding 0 in an RGBA grab, to a chosen name")
        << QImage::Format_RGBA8888_Premultiplied << 0x00996633u << qRgb(0x33, 0x66, 0x99) << true;
    QTest::addRow("padding 0 in RGB32, to a chosen name")
        << QImage::Format_RGB32 << 0x00336699u << qRgb(0x33, 0x66, 0x99) << true;
    QTest::addRow("black with padding 0, to a chosen name")
        << QImage::Format_ARGB32_Premultiplied << 0x00000000u << qRgb(0, 0, 0) << true;
    // Premultiplied, half alpha: laid over black, the stored channels are already the shown
    // colour, so 0x40, 0x20, 0x10 is expected unchanged.
    QTest::addRow("a half-covered rounded corner lies over black")
        << QImage::Format_ARGB32_Premultiplied << 0x80402010u << qRgb(0x40, 0x20, 0x10) << false;
    QTest::addRow("an opaque picture stays as it is")
        << QImage::Format_RGB32 << 0xff112233u << qRgb(0x11, 0x22, 0x33) << true;
}

// A snapshot is an opaque picture, whatever the grab's alpha held: no pixel
// of the saved file is transparent, and each keeps its colour.
void TestDesktopFiles::savedPicturesAreOpaque()
{
    QFETCH(QImage::Format, format);
    QFETCH(uint, stored);
    QFETCH(QRgb, expected);
    QFETCH(bool, chosenName);
    QImage grab(48, 30, format);
    // fill writes the raw 32-bit value, alpha byte included, into every pixel.
    grab.fill(stored);
    QTemporaryDir home;
    QString path = QDir(home.path()).filePath(QStringLiteral("shot.png"));
    // A chosen name goes through savePicture on an instance; otherwise saveSnapshotTo picks the
    // name, so path is replaced by what it returns.
    if (chosenName) {
        DesktopFiles files;
        QVERIFY(files.savePicture(grab, path));
    } else {
        path = DesktopFiles::saveSnapshotTo(home.path(), grab, QDateTime::currentDateTime());
        QVERIFY(!path.isEmpty());
    }
    const QImage saved(path, "PNG");
    QVERIFY2(!saved.isNull(), qPrintable(path));
    QCOMPARE(saved.size(), grab.size());
    int transparent = 0;
    for (int y = 0; y < saved.height(); ++y)
        for (int x = 0; x < saved.width(); ++x)
            transparent += qAlpha(saved.pixel(x, y)) < 255 ? 1 : 0;
    QCOMPARE(transparent, 0);
    // The fill is uniform, so this one pixel stands for the colour of every pixel.
    QCOMPARE(saved.pixel(7, 5), expected);
}

// The desktop is the one the user's folder settings name.
void TestDesktopFiles::desktopFromTheUserFolders()
{
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    // Restores both variables however the test ends, so later slots see the environment they
    // started with.
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("config"))));
    QFile dirs(home.filePath(QStringLiteral("config/user-dirs.dirs")));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    // $HOME here resolves to the temporary home, so the desktop is a folder with a space and an
    // accent that does not exist yet.
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch Á\"\n");
    dirs.close();

    DesktopFiles files;
    const QString path = files.saveSnapshot(picture(0xff112233));
    // Only the prefix is checked, since the stamp comes from the current time; the size check
    // below shows the folder was made and the file written.
    QVERIFY(path.startsWith(home.filePath(QStringLiteral("Schreibtisch Á/Tavrel-Snapshot-"))));
    QVERIFY(path.endsWith(QStringLiteral(".png")));
    QVERIFY(QFileInfo(path).size() > 0);
}

void TestDesktopFiles::testFileOnlyInTestRuns_data()
{
    QTest::addColumn<bool>("testRun");
    QTest::addRow("TAVREL_TEST set") << true;
    QTest::addRow("an ordinary run") << false;
}

void TestDesktopFiles::testFileOnlyInTestRuns()
{
    QFETCH(bool, testRun);
    QTemporaryDir data;
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_DATA_HOME", oldData);
        qunsetenv("TAVREL_TEST");
    });
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // Set or cleared before DesktopFiles is made and before the map's path is asked for.
    if (testRun)
        qputenv("TAVREL_TEST", "1");
    else
        qunsetenv("TAVREL_TEST");
    // With XDG_DATA_HOME pointing at the temporary folder, AppDataLocation and so the map file lie
    // inside it.
    const QString file =
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("ui-map.json"));
    DesktopFiles files;
    // In an ordinary run the map is not wanted: writeTestFile returns false and writes no file.
    QCOMPARE(files.property("windowMapWanted").toBool(), testRun);
    QCOMPARE(files.writeTestFile(QStringLiteral("{\"preview\":{\"x\":1}}")), testRun);
    QCOMPARE(QFileInfo::exists(file), testRun);
    if (testRun) {
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("{\"preview\":{\"x\":1}}"));
    }
}

// A folder where the map belongs is kept, and the log line names the file.
void TestDesktopFiles::unwritableMapIsNamed()
{
    QTemporaryDir data;
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_DATA_HOME", oldData);
        qunsetenv("TAVREL_TEST");
    });
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    qputenv("TAVREL_TEST", "1");
    const QString file =
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("ui-map.json"));
    // A folder made at the map's own path, so writing the file there must fail.
    QVERIFY(QDir().mkpath(file));
    // Must be set before the call; the path is escaped because it may hold characters with a
    // meaning in a pattern, and the test fails if the warning never comes.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(
            QStringLiteral("^cannot write the interface map %1: .*folder").arg(QRegularExpression::escape(file))));
    DesktopFiles files;
    QVERIFY(!files.writeTestFile(QStringLiteral("{}")));
    // The failed write leaves the folder in place rather than removing or replacing it.
    QVERIFY(QFileInfo(file).isDir());
}

QTEST_GUILESS_MAIN(TestDesktopFiles)
#include "tst_desktopfiles.moc"
