// The build as a user installs it: `cmake --install` into a prefix of its
// own, where the installed program records without the build folder and the
// desktop's own validators accept its desktop entry and metadata; and
// `cpack -G DEB`, the package a Debian reviewer would accept: it depends,
// with versions, on what Debian's own data says the linked libraries need,
// recommends nothing that brings a desktop (apt is asked what a minimal
// Debian 12 would install with it), ships hardened files, a manual whose
// links all lead to installed pages and a whole manual page, and Debian's
// checker, lintian, has nothing to say of it at any level but one remark
// known to be wrong.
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
#include <QXmlStreamReader>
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

// The functions an ELF file exports that do not begin with the landing pad
// of indirect branch tracking (endbr64), which -fcf-protection puts at the
// start of every function whose address can be taken: an object compiled
// without it shows here by its functions. `checked` counts those looked at.
QStringList exportedFunctionsWithoutLandingPad(const QString &file, int *checked)
{
    struct Segment
    {
        quint64 fileOffset, address, size;
    };
    QList<Segment> segments;
    static const QRegularExpression load(
        QStringLiteral("^\\s*LOAD\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+\\s+0x([0-9a-f]+)"),
        QRegularExpression::MultilineOption);
    const ToolRun headers =
        runTool(QStringLiteral("readelf"), {QStringLiteral("--wide"), QStringLiteral("--program-headers"), file});
    for (auto it = load.globalMatch(headers.output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        segments.append({m.captured(1).toULongLong(nullptr, 16), m.captured(2).toULongLong(nullptr, 16),
                         m.captured(3).toULongLong(nullptr, 16)});
    }
    QFile elf(file);
    const QByteArray bytes = elf.open(QIODevice::ReadOnly) ? elf.readAll() : QByteArray();
    static const QByteArray endbr64("\xf3\x0f\x1e\xfa", 4);
    // "  12: 0000000000012340    45 FUNC    GLOBAL DEFAULT   12 name": defined (a section number).
    static const QRegularExpression function(
        QStringLiteral("^\\s*\\d+:\\s+([0-9a-f]+)\\s+\\S+\\s+FUNC\\s+\\w+\\s+\\w+\\s+\\d+\\s+(\\S+)"),
        QRegularExpression::MultilineOption);
    const ToolRun symbols =
        runTool(QStringLiteral("readelf"), {QStringLiteral("--wide"), QStringLiteral("--dyn-syms"), file});
    QStringList missing;
    *checked = 0;
    for (auto it = function.globalMatch(symbols.output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const quint64 address = m.captured(1).toULongLong(nullptr, 16);
        for (const Segment &segment : std::as_const(segments)) {
            if (address < segment.address || address >= segment.address + segment.size)
                continue;
            ++*checked;
            if (bytes.mid(qsizetype(address - segment.address + segment.fileOffset), 4) != endbr64)
                missing << m.captured(2);
            break;
        }
    }
    return missing;
}

// Whether the C library's start files, which the compiler links into every
// program and library, carry the control-flow mark (IBT and SHSTK in
// .note.gnu.property): a linked file has the mark only when every object in
// it has. The files that are missing it, by name.
QStringList startFilesWithoutControlFlowMark()
{
    QStringList missing;
    for (const QString &name : {QStringLiteral("crti.o"), QStringLiteral("crtn.o"), QStringLiteral("Scrt1.o")}) {
        const QString path =
            QDir::cleanPath(runTool(QStringLiteral(TAVREL_CXX_COMPILER), {QStringLiteral("-print-file-name=") + name})
                                .output.trimmed());
        const ToolRun notes = runTool(QStringLiteral("readelf"), {QStringLiteral("--notes"), path});
        if (!notes.output.contains(u"IBT, SHSTK"))
            missing << path;
    }
    return missing;
}

// One package of a Debian relation field, with its version restriction
// ("(>= 6.4.0)"; empty when none).
struct Relation
{
    QString package;
    QString version;
};

// A relation field ("a (>= 1), b | c") as its alternatives.
QList<QList<Relation>> parseRelations(const QString &field)
{
    QList<QList<Relation>> relations;
    static const QRegularExpression one(
        QStringLiteral("^\\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9]+)?\\s*(\\([^)]*\\))?\\s*$"));
    for (const QString &text : field.simplified().split(u',', Qt::SkipEmptyParts)) {
        QList<Relation> alternatives;
        for (const QString &alternative : text.split(u'|')) {
            const QRegularExpressionMatch match = one.match(alternative);
            alternatives.append(match.hasMatch() ? Relation{match.captured(1), match.captured(2)}
                                                 : Relation{alternative.trimmed(), QStringLiteral("unreadable")});
        }
        relations.append(alternatives);
    }
    return relations;
}

// Every package a relation field names, any alternative.
QStringList namedPackages(const QList<QList<Relation>> &relations)
{
    QStringList names;
    for (const QList<Relation> &alternatives : relations) {
        for (const Relation &relation : alternatives)
            names << relation.package;
    }
    return names;
}

// The packages that provide a virtual package in Debian's archive.
QStringList providersOf(const QString &virtualPackage)
{
    const ToolRun apt = runTool(QStringLiteral("apt-cache"), {QStringLiteral("showpkg"), virtualPackage});
    const QString providers = apt.output.section(QStringLiteral("Reverse Provides:"), 1);
    QStringList names;
    for (const QString &line : providers.split(u'\n', Qt::SkipEmptyParts))
        names << line.section(u' ', 0, 0).trimmed();
    names.removeAll(QString());
    names.removeDuplicates();
    return names;
}

// Where a library's dependency template comes from: the line of its
// package's symbols file (or else shlibs file) for that soname, as
// "libqt6websockets6 #MINVER#, qt6-websockets-abi (= 6.4.2)". Empty when
// neither names it.
QString dependencyTemplate(const QString &package, const QString &soname)
{
    for (const QString &kind : {QStringLiteral("symbols"), QStringLiteral("shlibs")}) {
        const ToolRun path = runTool(QStringLiteral("dpkg-query"), {QStringLiteral("--control-path"), package, kind});
        QFile file(path.output.trimmed());
        if (path.exitCode != 0 || !file.open(QIODevice::ReadOnly))
            continue;
        // shlibs: "libQt6Core 6 libqt6core6 (>= 6.4.0)" for libQt6Core.so.6.
        const qsizetype so = soname.indexOf(QStringLiteral(".so."));
        const QString shlibsKey = so < 0 ? QString() : soname.left(so) + u' ' + soname.mid(so + 4) + u' ';
        for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
            if (kind == u"symbols" && line.startsWith(soname + u' '))
                return line.mid(soname.size() + 1).trimmed();
            if (kind == u"shlibs" && !shlibsKey.isEmpty() && line.startsWith(shlibsKey))
                return line.mid(shlibsKey.size()).trimmed();
        }
    }
    return {};
}

// The dpkg status of a minimal Debian 12, as `debootstrap --variant=minbase`
// makes it: the packages of priority "required", apt, and what they depend
// on, taken from this machine's own status.
QByteArray minimalStatus()
{
    QFile file(QStringLiteral("/var/lib/dpkg/status"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const auto field = [](const QString &paragraph, const QString &name) {
        const QRegularExpression line(QStringLiteral("^%1: (.*)$").arg(name), QRegularExpression::MultilineOption);
        return line.match(paragraph).captured(1);
    };
    QHash<QString, QString> installed;
    QHash<QString, QString> provider;
    for (const QString &paragraph : QString::fromUtf8(file.readAll()).split(QStringLiteral("\n\n"))) {
        if (field(paragraph, QStringLiteral("Status")) != u"install ok installed")
            continue;
        const QString name = field(paragraph, QStringLiteral("Package"));
        installed.insert(name, paragraph.trimmed());
        for (const QString &provided : namedPackages(parseRelations(field(paragraph, QStringLiteral("Provides")))))
            provider.insert(provided, name);
    }
    QStringList todo;
    for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
        if (field(it.value(), QStringLiteral("Priority")) == u"required" || it.key() == u"apt")
            todo << it.key();
    }
    QSet<QString> chosen;
    while (!todo.isEmpty()) {
        const QString name = todo.takeLast();
        if (chosen.contains(name))
            continue;
        chosen.insert(name);
        const QString paragraph = installed.value(name);
        for (const QString &kind : {QStringLiteral("Pre-Depends"), QStringLiteral("Depends")}) {
            for (const QList<Relation> &alternatives : parseRelations(field(paragraph, kind))) {
                for (const Relation &relation : alternatives) {
                    const QString found =
                        installed.contains(relation.package) ? relation.package : provider.value(relation.package);
                    if (!found.isEmpty()) {
                        todo << found;
                        break;
                    }
                }
            }
        }
    }
    QStringList paragraphs;
    for (const QString &name : std::as_const(chosen))
        paragraphs << installed.value(name);
    return (paragraphs.join(QStringLiteral("\n\n")) + u'\n').toUtf8();
}

// The date of the newest change log entry (the release's) as YYYY-MM-DD,
// from the installed change log: the day as written there, whatever its
// time zone, as the build reads it.
QString releaseDate(const QString &prefix)
{
    const ToolRun log =
        runTool(QStringLiteral("gzip"),
                {QStringLiteral("-dc"), prefix + QStringLiteral("/share/doc/tavrelstream/changelog.gz")});
    static const QRegularExpression trailer(QStringLiteral("^ -- .*>  (.*)$"), QRegularExpression::MultilineOption);
    const QDateTime when = QDateTime::fromString(trailer.match(log.output).captured(1), Qt::RFC2822Date);
    return when.isValid() ? when.date().toString(Qt::ISODate) : QStringLiteral("no date");
}

// GitHub's anchor for a heading: lower case, punctuation dropped, blanks
// turned into hyphens.
QString headingAnchor(const QString &heading)
{
    QString anchor;
    for (const QChar c : heading.toLower()) {
        if (c.isLetterOrNumber() || c == u'-' || c == u'_')
            anchor += c;
        else if (c == u' ')
            anchor += u'-';
    }
    return anchor;
}

// The anchors of a Markdown page's headings; code blocks hold none.
QSet<QString> anchorsOf(const QString &page)
{
    QSet<QString> anchors;
    QHash<QString, int> seen;
    bool inCode = false;
    for (const QString &line : page.split(u'\n')) {
        if (line.startsWith(QStringLiteral("```")))
            inCode = !inCode;
        static const QRegularExpression heading(QStringLiteral("^#{1,6} (.*)$"));
        const QRegularExpressionMatch match = heading.match(line);
        if (inCode || !match.hasMatch())
            continue;
        const QString anchor = headingAnchor(match.captured(1).trimmed());
        const int count = seen[anchor]++;
        anchors.insert(count == 0 ? anchor : anchor + u'-' + QString::number(count));
    }
    return anchors;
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
    void debianPackageRecommendsNoDesktop();
    void shippedFilesAreHardened();
    void installedManualLinksLeadToInstalledPages();
    void lintianFindsNothingToReport();
    void manualPageSaysWhatHelpSays();
    void manualPageIsWhole();

private:
    // The package, made by the first test that needs it; empty (and the
    // reason in m_packageError) when cpack failed.
    QString package();
    // The package's files, unpacked once; empty when that failed.
    QString unpacked();
    QList<QList<Relation>> packageField(const QString &name);
    QString m_build;
    QTemporaryDir m_scratch;
    QString m_prefix;
    QString m_deb;
    QString m_packageError;
    QString m_unpacked;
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
        runTool(QStringLiteral("appstreamcli"),
                {QStringLiteral("validate"), QStringLiteral("--pedantic"), QStringLiteral("--no-net"), metainfo});
    QVERIFY2(appstream.exitCode == 0, qPrintable(appstream.output));
    // At the pedantic level only the id's capitals draw a remark: the id is
    // also the desktop entry's name, which desktops and users already have.
    QStringList remarks = appstream.output.split(u'\n', Qt::SkipEmptyParts);
    remarks.removeIf(
        [](const QString &line) { return !QRegularExpression(QStringLiteral("^[EWIP]: ")).match(line).hasMatch(); });
    QVERIFY2(remarks.size() == 1 && remarks.first().contains(u"cid-contains-uppercase-letter"),
             qPrintable(appstream.output));
    // The metadata, the desktop entry it launches and the icon belong together.
    const ToolRun tree = runTool(QStringLiteral("appstreamcli"),
                                 {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), m_prefix});
    QVERIFY2(tree.exitCode == 0, qPrintable(tree.output));

    // What a software centre shows beside the validator's rules: who makes
    // it, the release being installed, and an age rating that says viewers'
    // chat is shown unfiltered.
    QFile file(metainfo);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString developer;
    QStringList releases;
    QHash<QString, QString> rating;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"developer_name")
            developer = xml.readElementText().trimmed();
        else if (xml.name() == u"release")
            releases << xml.attributes().value(QStringLiteral("version")).toString() + u' ' +
                            xml.attributes().value(QStringLiteral("date")).toString();
        else if (xml.name() == u"content_attribute") {
            const QString id = xml.attributes().value(QStringLiteral("id")).toString();
            rating.insert(id, xml.readElementText());
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QVERIFY(!developer.isEmpty());
    QVERIFY(!releases.isEmpty());
    const ToolRun version = runTool(m_prefix + QStringLiteral("/bin/tavrelstream"), {QStringLiteral("--version")});
    QCOMPARE(QStringLiteral("TavrelStream ") + releases.first().section(u' ', 0, 0), version.output.trimmed());
    QCOMPARE(releases.first().section(u' ', 1), releaseDate(m_prefix));
    QVERIFY2(rating.value(QStringLiteral("social-chat")) == u"intense", qPrintable(rating.keys().join(u',')));
}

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

QString TestInstall::unpacked()
{
    if (!m_unpacked.isEmpty() || package().isEmpty())
        return m_unpacked;
    const QString folder = m_scratch.filePath(QStringLiteral("unpacked"));
    const ToolRun unpack = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--extract"), m_deb, folder});
    if (unpack.exitCode == 0)
        m_unpacked = folder;
    else
        m_packageError = QStringLiteral("dpkg-deb --extract failed: ") + unpack.output;
    return m_unpacked;
}

QList<QList<Relation>> TestInstall::packageField(const QString &name)
{
    const ToolRun field = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), package(), name});
    return field.exitCode == 0 ? parseRelations(field.output) : QList<QList<Relation>>();
}

// The package holds the installed tree under /usr and depends on a package
// for every library its programs link, each one known to Debian here, and
// as Debian's own data for that library asks: the packages its symbols or
// shlibs file names (Qt's ABI packages among them), each with a version
// where the file gives one.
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
    // No maintainer script: nothing of ours is in the loader's cache, so
    // nothing needs ldconfig.
    const ToolRun control = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--info"), deb});
    QVERIFY2(!control.output.contains(u"postinst") && !control.output.contains(u"postrm"), qPrintable(control.output));

    QHash<QString, QString> depends; // package -> version restriction
    for (const QList<Relation> &alternatives : packageField(QStringLiteral("Depends"))) {
        QCOMPARE(alternatives.size(), 1);
        depends.insert(alternatives.first().package, alternatives.first().version);
    }
    QVERIFY2(!depends.contains(QStringLiteral("unreadable")), qPrintable(depends.keys().join(u',')));
    const ToolRun known =
        runTool(QStringLiteral("dpkg-query"),
                QStringList{QStringLiteral("--show"), QStringLiteral("--showformat=${Package}\\n")} + depends.keys());
    QVERIFY2(known.exitCode == 0, qPrintable(QStringLiteral("not a package here: ") + known.output));
    // The fonts for emoji, CJK and symbols are recommended: the program runs without them.
    for (const QString &font :
         {QStringLiteral("fonts-noto-cjk"), QStringLiteral("fonts-noto-color-emoji"), QStringLiteral("fonts-symbola")})
        QVERIFY2(!depends.contains(font), qPrintable(font));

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
    int templates = 0;
    for (const QString &library : std::as_const(needed)) {
        const QStringList from = owners.value(library);
        QVERIFY2(!from.isEmpty(), qPrintable(library + QStringLiteral(": no package owns it")));
        bool covered = false;
        for (const QString &package : from)
            covered = covered || depends.contains(package);
        QVERIFY2(covered, qPrintable(library + QStringLiteral(" comes from ") + from.join(QStringLiteral(" or ")) +
                                     QStringLiteral(", which the package does not depend on")));
        // What Debian says a program linking it depends on.
        const QString wanted = dependencyTemplate(from.first(), library);
        if (wanted.isEmpty())
            continue;
        ++templates;
        for (const QList<Relation> &alternatives : parseRelations(QString(wanted).remove(QStringLiteral("#MINVER#")))) {
            const Relation &relation = alternatives.first();
            const QString why = library + QStringLiteral(" asks for ") + wanted + QStringLiteral("; the package has ") +
                                relation.package + u' ' + depends.value(relation.package, QStringLiteral("nothing"));
            QVERIFY2(depends.contains(relation.package), qPrintable(why));
            if (relation.version.startsWith(u"(="))
                QVERIFY2(depends.value(relation.package) == relation.version, qPrintable(why));
            else if (!relation.version.isEmpty())
                QVERIFY2(depends.value(relation.package).startsWith(u"(>="), qPrintable(why));
        }
    }
    QVERIFY(templates > 10);
    // Where the symbols files leave the least version to dpkg-shlibdeps
    // (#MINVER#), the one the used symbols need.
    for (const QString &package : {QStringLiteral("libc6"), QStringLiteral("libstdc++6"), QStringLiteral("libqt6core6"),
                                   QStringLiteral("libqt6websockets6"), QStringLiteral("libavcodec59")})
        QVERIFY2(depends.value(package).startsWith(u"(>= "), qPrintable(package + u' ' + depends.value(package)));
    QVERIFY2(depends.value(QStringLiteral("qt6-websockets-abi")).startsWith(u"(= 6."),
             qPrintable(depends.value(QStringLiteral("qt6-websockets-abi"))));
}

// What apt installs with the package beside its dependencies never brings a
// desktop: no portal back end (each desktop has its own, and GNOME's and
// KDE's bring their desktop's shell), no session, window manager or shell.
// apt is asked what a minimal Debian 12 would install with it.
void TestInstall::debianPackageRecommendsNoDesktop()
{
    const QString deb = package();
    QVERIFY2(!deb.isEmpty(), qPrintable(m_packageError));
    const QStringList recommended = namedPackages(packageField(QStringLiteral("Recommends")));
    const QStringList suggested = namedPackages(packageField(QStringLiteral("Suggests")));
    for (const QString &package :
         {QStringLiteral("xdg-desktop-portal"), QStringLiteral("xwayland"), QStringLiteral("qt6-wayland"),
          QStringLiteral("fonts-noto-cjk"), QStringLiteral("fonts-noto-color-emoji"), QStringLiteral("fonts-symbola")})
        QVERIFY2(recommended.contains(package), qPrintable(package));
    const ToolRun debian =
        runTool(QStringLiteral("apt-cache"), QStringList{QStringLiteral("show")} + recommended + suggested);
    QVERIFY2(debian.exitCode == 0, qPrintable(QStringLiteral("not a Debian package: ") + debian.output));

    QStringList desktop = {QStringLiteral("gnome-shell"), QStringLiteral("plasma-workspace"),
                           QStringLiteral("sway"),        QStringLiteral("mutter"),
                           QStringLiteral("kwin-x11"),    QStringLiteral("kwin-wayland")};
    const QStringList backEnds = providersOf(QStringLiteral("xdg-desktop-portal-backend"));
    QVERIFY2(backEnds.contains(QStringLiteral("xdg-desktop-portal-gnome")), qPrintable(backEnds.join(u',')));
    desktop += backEnds;
    desktop += providersOf(QStringLiteral("x-session-manager"));
    desktop += providersOf(QStringLiteral("x-window-manager"));
    for (const QString &package : recommended)
        QVERIFY2(!desktop.contains(package), qPrintable(package + QStringLiteral(" is recommended")));

    // A minimal Debian 12 (debootstrap's minbase) as this machine's package
    // lists see it: what would "apt install ./tavrelstream_….deb" install?
    const QString status = m_scratch.filePath(QStringLiteral("minimal-status"));
    QFile file(status);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray minimal = minimalStatus();
    QVERIFY(minimal.count("\nPackage: ") > 50);
    QCOMPARE(file.write(minimal), minimal.size());
    file.close();
    const ToolRun apt =
        runTool(QStringLiteral("apt-get"), {QStringLiteral("install"), QStringLiteral("--simulate"),
                                            QStringLiteral("-o"), QStringLiteral("Dir::State::status=") + status,
                                            QStringLiteral("-o"), QStringLiteral("Dir::Cache::pkgcache="),
                                            QStringLiteral("-o"), QStringLiteral("Dir::Cache::srcpkgcache="), deb});
    QVERIFY2(apt.exitCode == 0, qPrintable(apt.output));
    QStringList installed;
    for (const QString &line : apt.output.split(u'\n')) {
        if (line.startsWith(QStringLiteral("Inst ")))
            installed << line.section(u' ', 1, 1);
    }
    for (const QString &package :
         {QStringLiteral("tavrelstream"), QStringLiteral("xdg-desktop-portal"), QStringLiteral("fonts-noto-cjk")})
        QVERIFY2(installed.contains(package), qPrintable(package + u'\n' + apt.output));
    for (const QString &package : std::as_const(installed))
        QVERIFY2(!desktop.contains(package), qPrintable(package + QStringLiteral(" comes with it")));
    qInfo("A minimal Debian 12 installs %lld packages with the package and what it recommends",
          qlonglong(installed.size()));
}

// Every shipped program and library is built hardened, as lintian and
// Debian's hardening-check see it: BIND_NOW with a read-only relocation
// table, the stack protector, the program position-independent, the C
// library's checked functions where the compiler could use them, and no
// compiler notes left (.comment). On x86-64 every object in them is compiled
// for control-flow protection (each exported function begins with the
// landing pad), and they are linked by a linker that keeps its mark (not
// gold); the mark itself, which hardening-check reads, is there where the C
// library's start files carry it too (Debian 12's do not: no file linked
// there can have it).
void TestInstall::shippedFilesAreHardened()
{
    const QString root = unpacked();
    QVERIFY2(!root.isEmpty(), qPrintable(m_packageError));
    const QStringList files = elfFiles(root + QStringLiteral("/usr"));
    QVERIFY(files.size() >= 4);
    const bool x86 = QSysInfo::buildCpuArchitecture() == u"x86_64";
    const QStringList unmarkedStartFiles = x86 ? startFilesWithoutControlFlowMark() : QStringList();
    if (!unmarkedStartFiles.isEmpty())
        qInfo("No file linked here can carry the control-flow mark: the C library's %s lack it",
              qPrintable(unmarkedStartFiles.join(QStringLiteral(", "))));
    QStringList checked;
    for (const QString &file : files) {
        const ToolRun dynamic =
            runTool(QStringLiteral("readelf"), {QStringLiteral("--wide"), QStringLiteral("--dynamic"), file});
        const ToolRun headers =
            runTool(QStringLiteral("readelf"),
                    {QStringLiteral("--wide"), QStringLiteral("--file-header"), QStringLiteral("--program-headers"),
                     QStringLiteral("--section-headers"), file});
        const ToolRun symbols =
            runTool(QStringLiteral("nm"), {QStringLiteral("--dynamic"), QStringLiteral("--undefined-only"), file});
        const QString name = QFileInfo(file).fileName();
        QVERIFY2(QRegularExpression(QStringLiteral("\\((FLAGS|FLAGS_1)\\)\\s+Flags:.*\\bNOW\\b|BIND_NOW"))
                     .match(dynamic.output)
                     .hasMatch(),
                 qPrintable(name + QStringLiteral(": no BIND_NOW\n") + dynamic.output));
        QVERIFY2(headers.output.contains(u"GNU_RELRO"), qPrintable(name + QStringLiteral(": no RELRO")));
        QVERIFY2(!headers.output.contains(u" .comment "), qPrintable(name + QStringLiteral(": .comment")));
        QVERIFY2(symbols.output.contains(u"__stack_chk_fail"),
                 qPrintable(name + QStringLiteral(": no stack protector")));
        if (name == u"tavrelstream") {
            QVERIFY2(headers.output.contains(QStringLiteral("DYN (Position-Independent Executable")),
                     qPrintable(name + QStringLiteral(": not position-independent")));
        }
        if (x86) {
            const ToolRun notes = runTool(QStringLiteral("readelf"), {QStringLiteral("--notes"), file});
            QVERIFY2(!notes.output.contains(u"NT_GNU_GOLD_VERSION"),
                     qPrintable(name + QStringLiteral(": linked by gold, which drops the control-flow mark")));
            if (unmarkedStartFiles.isEmpty())
                QVERIFY2(notes.output.contains(u"x86 feature: IBT, SHSTK"),
                         qPrintable(name + QStringLiteral(": no control-flow mark\n") + notes.output));
            int functions = 0;
            const QStringList unguarded = exportedFunctionsWithoutLandingPad(file, &functions);
            QVERIFY2(functions > 0, qPrintable(name + QStringLiteral(": no exported function found")));
            QVERIFY2(unguarded.isEmpty(), qPrintable(name + QStringLiteral(": compiled without -fcf-protection: ") +
                                                     unguarded.mid(0, 5).join(u' ')));
        }
        static const QRegularExpression checkedFunction(QStringLiteral("\\b(__\\w+_chk)@"));
        for (auto it = checkedFunction.globalMatch(symbols.output); it.hasNext();)
            checked << it.next().captured(1);
    }
    // _FORTIFY_SOURCE is on: where the compiler could not prove a call safe
    // it called the checked variant.
    QVERIFY2(!checked.isEmpty(), "no file calls a checked (_FORTIFY_SOURCE) function");
}

// The manual is installed whole: every relative link of every installed
// page (the guides that "Connect" names among them) leads to an installed
// page, and to a heading that page has.
void TestInstall::installedManualLinksLeadToInstalledPages()
{
    const QString root = unpacked();
    QVERIFY2(!root.isEmpty(), qPrintable(m_packageError));
    const QDir doc(root + QStringLiteral("/usr/share/doc/tavrelstream"));
    const QStringList pages = doc.entryList({QStringLiteral("*.md")}, QDir::Files);
    QVERIFY2(pages.contains(QStringLiteral("twitch.md")) && pages.contains(QStringLiteral("youtube.md")),
             qPrintable(pages.join(u' ')));
    const auto read = [&doc](const QString &page) {
        QFile file(doc.filePath(page));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    static const QRegularExpression link(QStringLiteral("\\]\\(([^)\\s]+)\\)"));
    static const QRegularExpression scheme(QStringLiteral("^[a-z][a-z0-9+.-]*:"));
    int followed = 0;
    for (const QString &page : pages) {
        const QString text = read(page);
        for (auto it = link.globalMatch(text); it.hasNext();) {
            const QString target = it.next().captured(1);
            if (scheme.match(target).hasMatch())
                continue;
            const QString file = target.section(u'#', 0, 0);
            const QString anchor = target.section(u'#', 1);
            const QString where = page + QStringLiteral(" links to ") + target;
            const QString linked = file.isEmpty() ? page : file;
            QVERIFY2(!linked.contains(u'/') && pages.contains(linked),
                     qPrintable(where + QStringLiteral(": not installed")));
            if (!anchor.isEmpty())
                QVERIFY2(anchorsOf(read(linked)).contains(anchor),
                         qPrintable(where + QStringLiteral(": no such heading")));
            ++followed;
        }
    }
    QVERIFY2(followed > 50, qPrintable(QString::number(followed)));
}

// lintian at every level but the experimental one: no error or warning, and
// of its informational and pedantic remarks only one, which is wrong here
// (`accepted`, with the reason). None is overridden in the package.
void TestInstall::lintianFindsNothingToReport()
{
    const QString deb = package();
    QVERIFY2(!deb.isEmpty(), qPrintable(m_packageError));
    const ToolRun lintian =
        runTool(QStringLiteral("lintian"),
                {QStringLiteral("--fail-on"), QStringLiteral("error,warning"), QStringLiteral("--display-info"),
                 QStringLiteral("--pedantic"), QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb},
                {}, kLintianTimeoutMs);
    // libtavrel_host.so calls a checked function (__memcpy_chk), which
    // lintian disregards, and its other calls of C library functions are
    // either proven safe by the compiler (a read into an array of known
    // size) or into buffers whose size it cannot know (a QByteArray's).
    const QStringList accepted = {
        QStringLiteral("I: tavrelstream: hardening-no-fortify-functions [usr/lib/tavrelstream/libtavrel_host.so]")};
    QStringList tags = lintian.output.split(u'\n', Qt::SkipEmptyParts);
    tags.removeIf([&accepted](const QString &line) {
        return !QRegularExpression(QStringLiteral("^[EWIPO]: ")).match(line).hasMatch() || accepted.contains(line);
    });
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

// The manual page a packager expects: dated with the release, the
// variables a user may set, the files where the XDG base directories put
// them (the cache too), related pages, and nothing man or groff warns of.
void TestInstall::manualPageIsWhole()
{
    const QString page = m_prefix + QStringLiteral("/share/man/man1/tavrelstream.1.gz");
    const ToolRun source = runTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), page});
    QCOMPARE(source.exitCode, 0);
    static const QRegularExpression title(
        QStringLiteral("^\\.TH TAVRELSTREAM 1 \"([^\"]*)\" \"TavrelStream ([^\"]*)\""),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch th = title.match(source.output);
    QVERIFY2(th.hasMatch(), qPrintable(source.output.left(200)));
    QCOMPARE(th.captured(1), releaseDate(m_prefix));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("200"));
    const ToolRun man = runTool(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-l"), page}, {},
                                kToolTimeoutMs, env);
    QCOMPARE(man.exitCode, 0);
    QVERIFY2(!man.output.contains(u"warning"), qPrintable(man.output));
    // Headings stand alone in capitals; the text below each is its section.
    QStringList sections;
    QHash<QString, QString> text;
    for (const QString &line : man.output.split(u'\n')) {
        if (!line.isEmpty() && line.at(0).isUpper() && line == line.toUpper())
            sections << line.trimmed();
        else if (!sections.isEmpty())
            text[sections.last()] += line.simplified() + u' ';
    }
    QCOMPARE(sections, (QStringList{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                                    "SEE ALSO"}));
    for (const QString &place :
         {QStringLiteral("$XDG_DATA_HOME/ZodidiVtApp"), QStringLiteral("$XDG_CONFIG_HOME/ZodidiVtApp"),
          QStringLiteral("$XDG_CACHE_HOME/ZodidiVtApp"), QStringLiteral("~/.cache/ZodidiVtApp"),
          QStringLiteral("~/.local/share/ZodidiVtApp"), QStringLiteral("~/.config/ZodidiVtApp")})
        QVERIFY2(text["FILES"].contains(place),
                 qPrintable(place + QStringLiteral(" is not under FILES: ") + text["FILES"]));
    for (const QString &variable : {QStringLiteral("XDG_DATA_HOME"), QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                    QStringLiteral("TWITCH_ZODIDIV_CLIENT_ID"),
                                    QStringLiteral("YOUTUBE_TAVREL_CLIENT_ID"), QStringLiteral("TAVREL_HOME")})
        QVERIFY2(text["ENVIRONMENT"].contains(variable),
                 qPrintable(variable + QStringLiteral(" is not under ENVIRONMENT: ") + text["ENVIRONMENT"]));
    QVERIFY2(text["SEE ALSO"].contains(u"xdg-open(1)"), qPrintable(text["SEE ALSO"]));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
