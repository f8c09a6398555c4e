// The build as a user installs it: `cmake --install` into a prefix of its
// own, where the installed program records without the build folder and the
// desktop's own validators accept its desktop entry and metadata; and
// `cpack -G DEB`, whose package depends on every package the program's
// libraries come from and which Debian's own checker, lintian, accepts
// without an error or a warning; its manual page says what "--help" says.
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr int kToolTimeoutMs = 120000;
// lintian unpacks and reads every file of the package: minutes on a busy machine.
constexpr int kLintianTimeoutMs = 600000;
// Only bounds the waits: a busy machine can take minutes to start the program.
constexpr int kRunTimeoutMs = 180000;
const QString kAppId = QStringLiteral("org.tavrel.TavrelStream");

struct ToolRun
{
    int exitCode = -1;
    QString output; // standard output and error together
};

ToolRun runTool(const QString &program, const QStringList &args, const QString &workingFolder = {},
                int timeoutMs = kToolTimeoutMs,
                const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(env);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, args);
    ToolRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        run.output = program + QStringLiteral(" did not finish: ") + process.errorString();
        return run;
    }
    run.output = QString::fromUtf8(process.readAll());
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

// The program's own libraries in an installed tree, sorted.
QStringList installedLibraries(const QString &prefix)
{
    QStringList files;
    QDirIterator it(prefix + QStringLiteral("/lib/tavrelstream"), {QStringLiteral("*.so")}, QDir::Files);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// The ELF files of an installed tree: the program and its libraries.
QStringList elfFiles(const QString &prefix)
{
    return QStringList{prefix + QStringLiteral("/bin/tavrelstream")} + installedLibraries(prefix);
}

// One entry of the dynamic section ("RUNPATH", "NEEDED"), each value once.
QStringList dynamicEntries(const QString &file, const QString &tag)
{
    const ToolRun readelf = runTool(QStringLiteral("readelf"), {QStringLiteral("-d"), file});
    const QRegularExpression entry(QStringLiteral("\\(%1\\)\\s+[^\\[]*\\[([^\\]]*)\\]").arg(tag));
    QStringList values;
    for (auto it = entry.globalMatch(readelf.output); it.hasNext();)
        values << it.next().captured(1);
    return values;
}
} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsTheLayout_data();
    void installsTheLayout();
    void findsItsLibrariesRelativeToItself();
    void installedProgramRecordsWithoutTheBuildFolder();
    void desktopEntryAndMetadataValidate();
    void debianPackageDependsOnWhatTheProgramLinks();
    void lintianFindsNothingToReport();
    void manualPageSaysWhatHelpSays();

private:
    // The package, made by the first test that needs it; empty (and the
    // reason in m_packageError) when cpack failed.
    QString package();
    QString m_build;
    QTemporaryDir m_scratch;
    QString m_prefix;
    QString m_deb;
    QString m_packageError;
};

void TestInstall::initTestCase()
{
    m_build = qEnvironmentVariable("TAVREL_BUILD_DIR");
    QVERIFY2(!m_build.isEmpty() && !qEnvironmentVariableIsEmpty("DISPLAY"),
             "needs TAVREL_BUILD_DIR and DISPLAY: run it through scripts/test.sh (ctest)");
    QVERIFY(m_scratch.isValid());
    // A prefix with a space: nothing of the layout may depend on a plain path.
    m_prefix = m_scratch.filePath(QStringLiteral("the prefix"));
    const ToolRun install = runTool(QStringLiteral(TAVREL_CMAKE_COMMAND),
                                    {QStringLiteral("--install"), m_build, QStringLiteral("--prefix"), m_prefix});
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));
}

void TestInstall::installsTheLayout_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("iconSizePx"); // invalid: not a raster icon
    QTest::addRow("program") << QStringLiteral("bin/tavrelstream") << QSize();
    QTest::addRow("interface library") << QStringLiteral("lib/tavrelstream/libtavrelapp.so") << QSize();
    QTest::addRow("backend library") << QStringLiteral("lib/tavrelstream/libtavrelbackend.so") << QSize();
    QTest::addRow("lowest folder library") << QStringLiteral("lib/tavrelstream/libtavrel_core.so") << QSize();
    QTest::addRow("highest folder library") << QStringLiteral("lib/tavrelstream/libtavrel_app.so") << QSize();
    QTest::addRow("desktop entry") << QStringLiteral("share/applications/%1.desktop").arg(kAppId) << QSize();
    QTest::addRow("metainfo") << QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId) << QSize();
    QTest::addRow("scalable icon") << QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId) << QSize();
    for (int side : {48, 64, 128, 256}) {
        QTest::addRow("icon %d", side) << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(side).arg(kAppId)
                                       << QSize(side, side);
    }
}

void TestInstall::installsTheLayout()
{
    QFETCH(QString, path);
    QFETCH(QSize, iconSizePx);
    const QString file = QDir(m_prefix).filePath(path);
    QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));
    if (iconSizePx.isValid())
        QCOMPARE(QImage(file).size(), iconSizePx);
}

// Every installed ELF file looks for libraries beside itself only: the build
// tree's absolute paths are gone, so the prefix can be moved.
void TestInstall::findsItsLibrariesRelativeToItself()
{
    const QStringList files = elfFiles(m_prefix);
    QVERIFY2(files.size() >= 4, qPrintable(files.join(u'\n')));
    for (const QString &file : files) {
        const QStringList runpaths =
            dynamicEntries(file, QStringLiteral("RUNPATH")) + dynamicEntries(file, QStringLiteral("RPATH"));
        QVERIFY2(!runpaths.isEmpty(), qPrintable(file + QStringLiteral(": no RUNPATH")));
        for (const QString &folder : runpaths.join(u':').split(u':'))
            QVERIFY2(folder.startsWith(QStringLiteral("$ORIGIN")), qPrintable(file + QStringLiteral(": ") + folder));
    }
}

void TestInstall::installedProgramRecordsWithoutTheBuildFolder()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    // Nothing may lead the program back to the build tree's modules or libraries.
    for (const char *name : {"LD_LIBRARY_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH", "QT_PLUGIN_PATH"})
        env.remove(QString::fromLatin1(name));
    const QString program = m_prefix + QStringLiteral("/bin/tavrelstream");
    const QString file = home.filePath(QStringLiteral("take.mp4"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(home.path());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {QStringLiteral("--no-crash-guard"), QStringLiteral("--record"), QStringLiteral("2"), file});
    QVERIFY2(app.waitForStarted(10000), qPrintable(app.errorString()));

    // Once the program's log says it started, the loader has mapped every
    // library it links: they must be the installed ones, all of them.
    const QString log = home.filePath(QStringLiteral("data/ZodidiVtApp/tavrelstream.log"));
    const auto logText = [&log] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    (void)QTest::qWaitFor(
        [&] { return logText().contains(u"TavrelStream start") || app.state() == QProcess::NotRunning; },
        kRunTimeoutMs);
    QStringList mapped;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(app.processId()));
    if (app.state() == QProcess::Running && maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : maps.readAll().split('\n')) {
            const qsizetype slash = line.indexOf('/');
            if (slash >= 0 && line.contains("libtavrel"))
                mapped << QString::fromUtf8(line.mid(slash));
        }
    }
    mapped.removeDuplicates();
    mapped.sort();
    QCOMPARE(mapped, installedLibraries(m_prefix));

    QVERIFY(app.waitForFinished(kRunTimeoutMs));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QVERIFY2(app.exitCode() == 0,
             qPrintable(QStringLiteral("exit code %1; log:\n").arg(app.exitCode()) + logText().right(4000)));
    const mediatest::ProbeResult probe = mediatest::probe(file);
    QVERIFY2(probe.ok && probe.codec == u"h264", qPrintable(probe.error));
    QVERIFY2(probe.durationSeconds > 1.5 && probe.durationSeconds < 2.6,
             qPrintable(QString::number(probe.durationSeconds)));
}

void TestInstall::desktopEntryAndMetadataValidate()
{
    const QString entry = m_prefix + QStringLiteral("/share/applications/%1.desktop").arg(kAppId);
    const ToolRun desktop = runTool(QStringLiteral("desktop-file-validate"), {entry});
    // It exits 0 on warnings and hints too: a clean entry draws no remark at all.
    QVERIFY2(desktop.exitCode == 0 && desktop.output.trimmed().isEmpty(), qPrintable(desktop.output));

    const QString metainfo = m_prefix + QStringLiteral("/share/metainfo/%1.metainfo.xml").arg(kAppId);
    const ToolRun appstream =
        runTool(QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo});
    QVERIFY2(appstream.exitCode == 0, qPrintable(appstream.output));
    // The metadata, the desktop entry it launches and the icon belong together.
    const ToolRun tree = runTool(QStringLiteral("appstreamcli"),
                                 {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), m_prefix});
    QVERIFY2(tree.exitCode == 0, qPrintable(tree.output));
}

// The package holds the installed tree under /usr and depends on a package
// for every library its programs link, each one known to Debian here.
QString TestInstall::package()
{
    if (!m_deb.isEmpty() || !m_packageError.isEmpty())
        return m_deb;
    const QString out = m_scratch.filePath(QStringLiteral("package"));
    const ToolRun cpack = runTool(QStringLiteral(TAVREL_CPACK_COMMAND),
                                  {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out,
                                   QStringLiteral("--config"), m_build + QStringLiteral("/CPackConfig.cmake")},
                                  m_build);
    const QStringList debs = QDir(out).entryList({QStringLiteral("tavrelstream_*.deb")}, QDir::Files);
    if (cpack.exitCode != 0 || debs.size() != 1)
        m_packageError = QStringLiteral("cpack made no one package: ") + cpack.output;
    else
        m_deb = QDir(out).filePath(debs.first());
    return m_deb;
}

void TestInstall::debianPackageDependsOnWhatTheProgramLinks()
{
    const QString deb = package();
    QVERIFY2(!deb.isEmpty(), qPrintable(m_packageError));

    const ToolRun contents = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb});
    QCOMPARE(contents.exitCode, 0);
    for (const QString &path :
         {QStringLiteral("./usr/bin/tavrelstream"), QStringLiteral("./usr/lib/tavrelstream/libtavrelapp.so"),
          QStringLiteral("./usr/share/man/man1/tavrelstream.1.gz"),
          QStringLiteral("./usr/share/doc/tavrelstream/copyright"),
          QStringLiteral("./usr/share/doc/tavrelstream/changelog.gz"),
          QStringLiteral("./usr/share/doc/tavrelstream/twitch.md"),
          QStringLiteral("./usr/share/doc/tavrelstream/youtube.md"),
          QStringLiteral("./usr/share/applications/%1.desktop").arg(kAppId),
          QStringLiteral("./usr/share/metainfo/%1.metainfo.xml").arg(kAppId),
          QStringLiteral("./usr/share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId)})
        QVERIFY2(contents.output.contains(u' ' + path + u'\n'), qPrintable(path));

    const ToolRun field =
        runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, QStringLiteral("Depends")});
    QCOMPARE(field.exitCode, 0);
    QSet<QString> depends;
    for (const QString &package : field.output.split(u',', Qt::SkipEmptyParts))
        depends.insert(package.trimmed());
    const ToolRun known =
        runTool(QStringLiteral("dpkg-query"),
                QStringList{QStringLiteral("--show"), QStringLiteral("--showformat=${Package}\\n")} + depends.values());
    QVERIFY2(known.exitCode == 0, qPrintable(QStringLiteral("not a package here: ") + known.output));

    // What it recommends (a Wayland session's portal, XWayland, Qt's Wayland
    // platform) names packages Debian has, installed here or not.
    const ToolRun recommends =
        runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, QStringLiteral("Recommends")});
    QStringList recommended;
    for (const QString &alternatives : recommends.output.split(u',', Qt::SkipEmptyParts)) {
        for (const QString &package : alternatives.split(u'|', Qt::SkipEmptyParts))
            recommended << package.trimmed();
    }
    QVERIFY2(recommended.contains(QStringLiteral("xdg-desktop-portal")), qPrintable(recommends.output));
    const ToolRun debian = runTool(QStringLiteral("apt-cache"), QStringList{QStringLiteral("show")} + recommended);
    QVERIFY2(debian.exitCode == 0, qPrintable(QStringLiteral("not a Debian package: ") + debian.output));

    // Which package each linked library comes from.
    QSet<QString> needed;
    for (const QString &file : elfFiles(m_prefix)) {
        for (const QString &library : dynamicEntries(file, QStringLiteral("NEEDED"))) {
            if (!library.startsWith(QStringLiteral("libtavrel")))
                needed.insert(library);
        }
    }
    QVERIFY(needed.size() > 10);
    // Where the loader finds each one ("libX.so.1 => /lib/.../libX.so.1 (0x...)",
    // the loader itself as "/lib64/ld-linux-x86-64.so.2 (0x...)"). A search by
    // exact path is quick; Debian lists a library under /lib or under /usr/lib,
    // both of which name the same folder here, so both are asked.
    const ToolRun ldd = runTool(QStringLiteral("ldd"), {m_prefix + QStringLiteral("/bin/tavrelstream")});
    QStringList paths;
    for (const QString &line : ldd.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QString path = line.contains(QStringLiteral("=>"))
                                 ? line.section(QStringLiteral("=> "), 1).section(u' ', 0, 0)
                                 : line.trimmed().section(u' ', 0, 0);
        if (!path.startsWith(u'/') || !needed.contains(path.section(u'/', -1)))
            continue;
        paths << path << (path.startsWith(QStringLiteral("/usr/")) ? path.mid(4) : QStringLiteral("/usr") + path);
    }
    const ToolRun search = runTool(QStringLiteral("dpkg"), QStringList{QStringLiteral("--search")} + paths);
    // "libc6:amd64, libc6:i386: /usr/lib/x86_64-linux-gnu/libc.so.6"; "diversion by ..." lines are skipped.
    QHash<QString, QStringList> owners;
    for (const QString &line : search.output.split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype colon = line.indexOf(QStringLiteral(": /"));
        if (line.startsWith(QStringLiteral("diversion")) || colon < 0)
            continue;
        const QString library = line.mid(colon + 2).section(u'/', -1);
        for (const QString &package : line.left(colon).split(u','))
            owners[library] << package.section(u':', 0, 0).trimmed();
    }
    for (const QString &library : std::as_const(needed)) {
        const QStringList from = owners.value(library);
        QVERIFY2(!from.isEmpty(), qPrintable(library + QStringLiteral(": no package owns it")));
        bool covered = false;
        for (const QString &package : from)
            covered = covered || depends.contains(package);
        QVERIFY2(covered, qPrintable(library + QStringLiteral(" comes from ") + from.join(QStringLiteral(" or ")) +
                                     QStringLiteral(", which the package does not depend on")));
    }
}

// Every tag lintian gives at the levels error and warning is a fault of the
// package: none is overridden.
void TestInstall::lintianFindsNothingToReport()
{
    const QString deb = package();
    QVERIFY2(!deb.isEmpty(), qPrintable(m_packageError));
    const ToolRun lintian = runTool(QStringLiteral("lintian"),
                                    {QStringLiteral("--fail-on"), QStringLiteral("error,warning"),
                                     QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb},
                                    {}, kLintianTimeoutMs);
    QStringList tags = lintian.output.split(u'\n', Qt::SkipEmptyParts);
    tags.removeIf([](const QString &line) { return !line.startsWith(u"E: ") && !line.startsWith(u"W: "); });
    QVERIFY2(lintian.exitCode == 0 && tags.isEmpty(), qPrintable(lintian.output));
}

// The installed manual page, as man shows it, holds every line of the
// installed program's "--help" (switches, exit codes, files) word for word.
void TestInstall::manualPageSaysWhatHelpSays()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("200"));
    env.remove(QStringLiteral("DISPLAY"));
    const ToolRun help =
        runTool(m_prefix + QStringLiteral("/bin/tavrelstream"), {QStringLiteral("--help")}, {}, kToolTimeoutMs, env);
    QCOMPARE(help.exitCode, 0);
    const ToolRun man = runTool(QStringLiteral("man"),
                                {QStringLiteral("-l"), m_prefix + QStringLiteral("/share/man/man1/tavrelstream.1.gz")},
                                {}, kToolTimeoutMs, env);
    QCOMPARE(man.exitCode, 0);
    // Lines wrap differently in the two: words and their order are what count.
    const QString page = man.output.simplified();
    QStringList entries;
    for (const QString &line : help.output.split(u'\n')) {
        if (line.startsWith(QStringLiteral("  ")))
            entries << line.simplified();
    }
    QVERIFY2(entries.size() > 20, qPrintable(help.output));
    for (const QString &entry : std::as_const(entries))
        QVERIFY2(page.contains(entry),
                 qPrintable(entry + QStringLiteral("\nis not in the manual page:\n") + man.output));
    const QString summary = help.output.section(u'\n', 1, 1);
    QVERIFY2(page.contains(summary), qPrintable(summary));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
