// The local AI's persona: which Modelfile is found in the persona folders
// (and which folders those are, with XDG_DATA_HOME and without), which part
// of it becomes the persona text, and names or files that must not be read.
#include "ai/aipersona.h"
#include "ai/localai.h"
#include "tests/homeoverride.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

// The build setting: the persona folder below the home folder.
const QString kBelowHome = QStringLiteral(TAVREL_PERSONA_HOME_FOLDER);
const QString kDataBelowHome = QStringLiteral(".local/share/");

QString personaFile(const QString &identity)
{
    // The SYSTEM block holds only an <identity> element, so the persona text taken from this file
    // is exactly "<identity>%1</identity>", which searchOrder compares against.
    return QStringLiteral("FROM gemma3\nPARAMETER temperature 0.7\nSYSTEM \"\"\"\n<identity>%1</identity>\n\"\"\"\n")
        .arg(identity);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    // Parent folders are created first so that paths deep inside the temporary tree can be
    // written; if this fails, the open below fails and false is returned.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // True only when the open succeeds and every byte is written, so a short write counts as
    // failure; the QFile closes when it goes out of scope.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Fails the whole run if `work` blocks: a persona read must never hang the GUI thread.
template <typename Work> auto withinSeconds(int seconds, Work work)
{
    std::promise<void> finished;
    // The test thread is the one that would be blocked, so only this second thread can end the
    // run; it aborts the whole process if the promise is not fulfilled in time, since QTest checks
    // cannot fail from here.
    std::thread watchdog([future = finished.get_future(), seconds]() mutable {
        if (future.wait_for(std::chrono::seconds(seconds)) == std::future_status::timeout) {
            std::fprintf(stderr, "persona loading blocked\n");
            std::abort();
        }
    });
    auto result = work();
    // The promise must be fulfilled before join: otherwise join would wait out the full timeout
    // and the watchdog would then abort a run that had finished.
    finished.set_value();
    watchdog.join();
    return result;
}

} // namespace

// Each slot with a _data table runs once per row, and init and cleanup wrap every row, so each row
// starts from a fresh temporary tree and fresh environment variables.
class TestLocalAiPersona : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void searchOrder_data();
    void searchOrder();
    void dataFolderFollowsXdgDataHome_data();
    void dataFolderFollowsXdgDataHome();
    void extractSystemBlock_data();
    void extractSystemBlock();
    void changingThePersona();
    void unsafeNamesSearchNothing_data();
    void unsafeNamesSearchNothing();
    void onlySmallRegularFilesAreRead_data();
    void onlySmallRegularFilesAreRead();
    void systemPromptLayout();

private:
    QString path(const QString &where) const;

    // Owns the temporary tree that holds the home, tavrel and data folders of one row; it is
    // deleted in cleanup after the home override is released.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<HomeOverride> m_home;
    // The caller's XDG_DATA_HOME is kept with a separate set flag because qgetenv returns empty
    // bytes both for an unset and for an empty variable, and cleanup must restore the one it
    // found.
    QByteArray m_dataHome;
    bool m_dataHomeSet = false;
};

void TestLocalAiPersona::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    // The home folder becomes root/home, which is where dataFolderFollowsXdgDataHome expects the
    // home folder's persona folder to be.
    m_home = std::make_unique<HomeOverride>(m_root->filePath("home"));
    // With TAVREL_HOME at root/tavrel, the first persona folder searched is root/tavrel/holvane,
    // matching the "home:" prefix of path().
    qputenv("TAVREL_HOME", m_root->filePath("tavrel").toLocal8Bit());
    // The user's data elsewhere than in the home folder.
    m_dataHomeSet = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    m_dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", m_root->filePath("data").toLocal8Bit());
}

void TestLocalAiPersona::cleanup()
{
    if (m_dataHomeSet)
        qputenv("XDG_DATA_HOME", m_dataHome);
    else
        qunsetenv("XDG_DATA_HOME");
    qunsetenv("TAVREL_HOME");
    // The home override is released before the temporary tree it points into is deleted.
    m_home.reset();
    m_root.reset();
}

// "home:<file>" is in $TAVREL_HOME/holvane, "data:<file>" in the folder below
// $XDG_DATA_HOME, "fallback:<file>" in the folder below HOME.
QString TestLocalAiPersona::path(const QString &where) const
{
    // "data:" strips the ".local/share/" prefix from the build setting to get the folder below
    // $XDG_DATA_HOME. "fallback:" takes the last searched folder, which
    // dataFolderFollowsXdgDataHome shows is always the one below the home folder.
    const QString folder = where.startsWith("home:") ? m_root->filePath("tavrel/holvane")
                           : where.startsWith("data:")
                               ? m_root->filePath("data/" + kBelowHome.mid(kDataBelowHome.size()))
                               : aipersona::folders().last();
    // section(':', 1) keeps everything after the first colon, so "home:Orvina-e4b" becomes
    // root/tavrel/holvane/Orvina-e4b.Modelfile.
    return folder + u'/' + where.section(u':', 1) + QStringLiteral(".Modelfile");
}

void TestLocalAiPersona::searchOrder_data()
{
    QTest::addColumn<QStringList>("files"); // where:name, or where:name=content
    QTest::addColumn<bool>("tavrelHome");
    QTest::addColumn<QString>("used"); // the file whose identity is used; empty: none
    // Within one folder the candidates run -e2b, then -e4b, then the plain name; folders run
    // TAVREL_HOME, then the data folder, then the home folder.
    QTest::addRow("e4b before the plain name")
        << QStringList{"home:Orvina", "home:Orvina-e4b"} << true << "home:Orvina-e4b";
    QTest::addRow("e2b before e4b") << QStringList{"home:Orvina-e4b", "home:Orvina-e2b"} << true << "home:Orvina-e2b";
    // Folder order outranks name order: the plain name in TAVREL_HOME wins over an -e2b file in
    // the fallback folder.
    QTest::addRow("TAVREL_HOME before the fallback folder")
        << QStringList{"fallback:Orvina-e2b", "home:Orvina"} << true << "home:Orvina";
    QTest::addRow("fallback folder when TAVREL_HOME has none")
        << QStringList{"fallback:Orvina"} << true << "fallback:Orvina";
    // The XDG rows are added only when the build's persona folder lies below .local/share;
    // otherwise there is no data folder for XDG_DATA_HOME to move.
    if (kBelowHome.startsWith(kDataBelowHome)) {
        QTest::addRow("XDG_DATA_HOME before the home folder")
            << QStringList{"fallback:Orvina-e2b", "data:Orvina"} << true << "data:Orvina";
        QTest::addRow("TAVREL_HOME before XDG_DATA_HOME")
            << QStringList{"data:Orvina-e2b", "home:Orvina"} << true << "home:Orvina";
        // A different persona's file in the data folder is ignored, and the search goes on to the
        // home folder.
        QTest::addRow("home folder when XDG_DATA_HOME has none")
            << QStringList{"data:Kestrel", "fallback:Orvina"} << false << "fallback:Orvina";
    }
    // With TAVREL_HOME empty, its folder is not searched, so the -e2b file there loses to an -e4b
    // file in the fallback folder.
    QTest::addRow("TAVREL_HOME unset: fallback only")
        << QStringList{"home:Orvina-e2b", "fallback:Orvina-e4b"} << false << "fallback:Orvina-e4b";
    // A file without SYSTEM text does not end the search: the next candidate, the plain name in
    // the same folder, is used.
    QTest::addRow("file without SYSTEM text passed over")
        << QStringList{"home:Orvina-e2b=FROM x\nTEMPLATE \"\"\"{{ .Prompt }}\"\"\"\n", "home:Orvina"} << true
        << "home:Orvina";
    // SYSTEM text of whitespace only counts as empty, so the search goes on to the fallback
    // folder.
    QTest::addRow("empty SYSTEM text passed over")
        << QStringList{"home:Orvina=SYSTEM \"\"\"  \n  \"\"\"", "fallback:Orvina"} << true << "fallback:Orvina";
    // Name matching is case-sensitive: "orvina" is not the Orvina persona.
    QTest::addRow("other personas' files are not used") << QStringList{"home:Kestrel", "home:orvina"} << true << "";
    QTest::addRow("no file anywhere") << QStringList() << true << "";
}

void TestLocalAiPersona::searchOrder()
{
    QFETCH(QStringList, files);
    QFETCH(bool, tavrelHome);
    QFETCH(QString, used);
    // An empty TAVREL_HOME is how the unset rows take its folder out of the search.
    if (!tavrelHome)
        qputenv("TAVREL_HOME", "");
    for (const QString &file : files) {
        const QString where = file.section(u'=', 0, 0);
        const QString content = file.contains(u'=') ? file.section(u'=', 1) : personaFile(where);
        QVERIFY(writeFile(path(where), content.toUtf8()));
    }

    LocalAi ai;
    // With no setPersona call the persona is Orvina, which is why every row names Orvina files.
    QCOMPARE(ai.persona(), QStringLiteral("Orvina"));
    if (used.isEmpty()) {
        QCOMPARE(ai.personaSource(), QString());
        // When no file qualifies, the prompt is the voice block alone, with no persona text before
        // it.
        QCOMPARE(ai.systemPrompt(), aipersona::voiceBlock());
    } else {
        QCOMPARE(ai.personaSource(), QDir::toNativeSeparators(path(used)));
        // The layout is persona text, a blank line, then the voice block.
        QCOMPARE(ai.systemPrompt(), QStringLiteral("<identity>%1</identity>\n\n").arg(used) + aipersona::voiceBlock());
    }
}

// Which folders are searched, for each way XDG_DATA_HOME can be set: the
// data folder it names comes before the home folder's own, which stays
// searched for persona files kept there before; one folder is never named
// twice, and a value the base directory specification rejects is ignored.
void TestLocalAiPersona::dataFolderFollowsXdgDataHome_data()
{
    QTest::addColumn<QString>("dataHome"); // "-": unset; "root:" a folder of the test
    QTest::addColumn<QStringList>("folders");
    const QString tavrel = "root:tavrel/holvane";
    const QString inHome = "root:home/" + kBelowHome;
    const QString inData = "root:data/" + kBelowHome.mid(kDataBelowHome.size());
    // A trailing slash names the same data folder, so the folder list does not change.
    QTest::addRow("elsewhere") << "root:data" << QStringList{tavrel, inData, inHome};
    QTest::addRow("elsewhere, trailing slash") << "root:data/" << QStringList{tavrel, inData, inHome};
    QTest::addRow("unset") << "-" << QStringList{tavrel, inHome};
    QTest::addRow("empty") << "" << QStringList{tavrel, inHome};
    // When XDG_DATA_HOME names the home folder's own .local/share, its persona folder equals the
    // home one and is listed only once.
    QTest::addRow("the home folder's own") << "root:home/.local/share" << QStringList{tavrel, inHome};
    // "./" and a trailing slash are normalised before comparing, so this longer spelling also
    // collapses into the home folder.
    QTest::addRow("the home folder's own, spelled longer")
        << "root:home/./.local/share/" << QStringList{tavrel, inHome};
    // A relative value is ignored entirely, leaving only TAVREL_HOME and the home folder.
    QTest::addRow("relative: ignored") << "data" << QStringList{tavrel, inHome};
}

void TestLocalAiPersona::dataFolderFollowsXdgDataHome()
{
    QFETCH(QString, dataHome);
    QFETCH(QStringList, folders);
    if (!kBelowHome.startsWith(kDataBelowHome))
        QSKIP("this build keeps the persona folder outside ~/.local/share");
    // Only "root:" values are mapped into the temporary tree; "", "data" and other values pass
    // through unchanged.
    const auto resolved = [this](const QString &value) {
        return value.startsWith("root:") ? m_root->filePath(value.mid(5)) : value;
    };
    if (dataHome == u"-")
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", resolved(dataHome).toLocal8Bit());
    QStringList expected;
    for (const QString &folder : std::as_const(folders))
        expected << resolved(folder);
    QCOMPARE(aipersona::folders(), expected);

    // A persona file in the home folder's place is found whatever the variable says.
    const QString kept = m_root->filePath("home/" + kBelowHome + "/Orvina.Modelfile");
    QVERIFY(writeFile(kept, personaFile("kept").toUtf8()));
    LocalAi ai;
    QCOMPARE(ai.personaSource(), QDir::toNativeSeparators(kept));
}

void TestLocalAiPersona::extractSystemBlock_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");
    // Only known elements are kept, joined by blank lines; free text between them is dropped.
    QTest::addRow("identity, free text and style")
        << "SYSTEM \"\"\"<identity>Orvina</identity>\nchatty filler\n<style>calm</style>\"\"\""
        << "<identity>Orvina</identity>\n\n<style>calm</style>";
    // Output order is identity, vocabulary, style, whatever their order in the file.
    QTest::addRow("elements come out in their fixed order")
        << "SYSTEM \"\"\"<style>S</style><vocabulary>V</vocabulary><identity>I</identity>\"\"\""
        << "<identity>I</identity>\n\n<vocabulary>V</vocabulary>\n\n<style>S</style>";
    // Without any element, the whole block is returned trimmed; lines outside SYSTEM are ignored.
    QTest::addRow("no elements: the whole block, trimmed")
        << "FROM x\nSYSTEM \"\"\"\n  You are helpful.\n\"\"\"\nPARAMETER a 1"
        << "You are helpful.";
    // An element counts only when its opening tag comes before its closing tag. Here "</style> x
    // <style>" yields no style, while the well-formed identity is kept.
    QTest::addRow("closing tag before opening tag is absent")
        << "SYSTEM \"\"\"</style> x <style> <identity>I</identity>\"\"\""
        << "<identity>I</identity>";
    QTest::addRow("opening tag without closing tag is absent")
        << "SYSTEM \"\"\"<style>never closed <vocabulary>V</vocabulary>\"\"\""
        << "<vocabulary>V</vocabulary>";
    // When no element is well formed, the whole block is returned as text.
    QTest::addRow("only broken elements: the whole block") << "SYSTEM \"\"\"<style>never closed\"\"\""
                                                           << "<style>never closed";
    // An unclosed block runs to the end of the file, trimmed, so a later PARAMETER line becomes
    // part of the text.
    QTest::addRow("never-closed SYSTEM text runs to the end") << "SYSTEM \"\"\"\nTalk like a pilot.\nPARAMETER x 1\n"
                                                              << "Talk like a pilot.\nPARAMETER x 1";
    QTest::addRow("first SYSTEM text only") << "SYSTEM \"\"\"one\"\"\"\nSYSTEM \"\"\"two\"\"\""
                                            << "one";
    // The keyword is matched case-sensitively; no match gives an empty string.
    QTest::addRow("lower-case system is not an instruction") << "system \"\"\"no\"\"\""
                                                             << "";
    // Exactly one space is allowed between SYSTEM and the triple quotes.
    QTest::addRow("two blanks do not match") << "SYSTEM  \"\"\"no\"\"\""
                                             << "";
    // Only the triple-quoted form is read.
    QTest::addRow("single-line SYSTEM form is not read") << "SYSTEM You are terse."
                                                         << "";
}

void TestLocalAiPersona::extractSystemBlock()
{
    QFETCH(QString, file);
    QFETCH(QString, text);
    QCOMPARE(aipersona::extractSystemBlock(file), text);
}

void TestLocalAiPersona::changingThePersona()
{
    // Kestrel exists only as an -e4b file in the fallback folder, while Orvina sits in
    // TAVREL_HOME.
    QVERIFY(writeFile(path("home:Orvina"), personaFile("Orvina").toUtf8()));
    QVERIFY(writeFile(path("fallback:Kestrel-e4b"), personaFile("Kestrel").toUtf8()));
    LocalAi ai;
    QSignalSpy changed(&ai, &LocalAi::personaChanged);
    ai.setPersona("Kestrel");
    // The file is read at the change of name, so the source and prompt are already updated after
    // one signal.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(ai.personaSource(), QDir::toNativeSeparators(path("fallback:Kestrel-e4b")));
    QVERIFY(ai.systemPrompt().startsWith("<identity>Kestrel</identity>\n\n<voice>"));
    // Setting the name that is already current emits nothing.
    ai.setPersona("Kestrel");
    QCOMPARE(changed.count(), 1);

    // An edited file takes effect on the next change of name.
    QVERIFY(writeFile(path("home:Orvina"), personaFile("Orvina again").toUtf8()));
    // A name with no file still counts as a change: it emits the signal and clears the source and
    // persona text.
    ai.setPersona("Nobody");
    QCOMPARE(changed.count(), 2);
    QCOMPARE(ai.personaSource(), QString());
    QCOMPARE(ai.systemPrompt(), aipersona::voiceBlock());
    ai.setPersona("Orvina");
    // Returning to Orvina rereads the file, so the edit made while another name was current shows
    // up.
    QVERIFY(ai.systemPrompt().startsWith("<identity>Orvina again</identity>"));
}

void TestLocalAiPersona::unsafeNamesSearchNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reachable"); // a file the name would reach from $TAVREL_HOME/holvane
    // Each row writes the file that joining the name to the TAVREL_HOME folder would reach; the
    // name must be rejected before any lookup.
    QTest::addRow("parent folder") << "../x"
                                   << "tavrel/x.Modelfile";
    QTest::addRow("sub-folder") << "a/b"
                                << "tavrel/holvane/a/b.Modelfile";
    QTest::addRow("hidden file") << ".x"
                                 << "tavrel/holvane/.x.Modelfile";
    QTest::addRow("backslash") << "a\\b"
                               << "tavrel/holvane/a\\b.Modelfile";
    QTest::addRow("dots inside") << "x..y"
                                 << "tavrel/holvane/x..y.Modelfile";
    // An empty name would reach a file called only ".Modelfile".
    QTest::addRow("empty") << ""
                           << "tavrel/holvane/.Modelfile";
}

void TestLocalAiPersona::unsafeNamesSearchNothing()
{
    QFETCH(QString, name);
    QFETCH(QString, reachable);
    // The reachable file exists, so any lookup that accepted the name would find it and fail the
    // comparisons below.
    QVERIFY(writeFile(m_root->filePath(reachable), personaFile("should not be read").toUtf8()));
    LocalAi ai;
    QSignalSpy changed(&ai, &LocalAi::personaChanged);
    ai.setPersona(name);
    // A rejected name still changes the persona away from Orvina, so exactly one signal fires.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(ai.personaSource(), QString());
    QCOMPARE(ai.systemPrompt(), aipersona::voiceBlock());
}

void TestLocalAiPersona::onlySmallRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("used");
    QTest::addRow("FIFO") << "fifo" << false;
    QTest::addRow("folder") << "folder" << false;
    QTest::addRow("over 1 MiB") << "large" << false;
    // The size limit is inclusive: a file of exactly kMaxFileBytes is read, and one byte more is
    // refused.
    QTest::addRow("exactly 1 MiB") << "limit" << true;
    // A link to a regular file is followed, and the link's own path is reported as the source.
    QTest::addRow("symbolic link to a file") << "link" << true;
    QTest::addRow("unreadable") << "unreadable" << false;
}

void TestLocalAiPersona::onlySmallRegularFilesAreRead()
{
    QFETCH(QString, kind);
    QFETCH(bool, used);
    // The special candidate comes first in the search; a plain file is the fallback.
    const QString special = path("home:Orvina-e2b");
    QVERIFY(writeFile(path("fallback:Orvina"), personaFile("fallback").toUtf8()));
    QDir().mkpath(QFileInfo(special).absolutePath());
    const QByteArray head = personaFile("special").toUtf8();
    if (kind == "fifo") {
        // Opening a FIFO for reading blocks until a writer appears; withinSeconds turns such a
        // hang into an abort instead of a stuck run.
        QCOMPARE(::mkfifo(QFile::encodeName(special).constData(), 0600), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(special));
    } else if (kind == "large" || kind == "limit") {
        // For "limit" the file is kMaxFileBytes long and for "large" one byte longer; spaces after
        // the persona text fill the remaining size minus the head's length.
        const qint64 size = aipersona::kMaxFileBytes + (kind == "large" ? 1 : 0);
        QVERIFY(writeFile(special, head + QByteArray(size - head.size(), ' ')));
    } else if (kind == "link") {
        QVERIFY(writeFile(m_root->filePath("elsewhere.txt"), head));
        QVERIFY(QFile::link(m_root->filePath("elsewhere.txt"), special));
    } else if (kind == "unreadable") {
        QVERIFY(writeFile(special, head));
        QFile::setPermissions(special, QFileDevice::Permissions());
        if (QFile(special).open(QIODevice::ReadOnly))
            QSKIP("running as a user who reads every file");
    }

    // LocalAi is constructed inside the watchdog because the persona is loaded during
    // construction.
    const QString source = withinSeconds(5, [] {
        LocalAi ai;
        return ai.personaSource();
    });
    QCOMPARE(source, QDir::toNativeSeparators(used ? special : path("fallback:Orvina")));
}

void TestLocalAiPersona::systemPromptLayout()
{
    const QString voice = aipersona::voiceBlock();
    const QStringList lines = voice.split(u'\n');
    // Split on newlines, the voice block has seven lines: the opening tag, five lines of text, and
    // the closing tag.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.first(), QStringLiteral("<voice>"));
    QCOMPARE(lines.last(), QStringLiteral("</voice>"));
    QCOMPARE(lines[3], QStringLiteral("No markdown at all: no asterisks, no bold, no headers, no bullet lists, no "
                                      "labels like \"Status:\" or \"Alert:\"."));
    const QString tools = aipersona::toolsBlock();
    // The tools block starts with a newline, so it can be appended straight after other text.
    QVERIFY(tools.startsWith("\n<tools>\n"));
    QVERIFY(tools.endsWith("\n</tools>"));
    // "\n<tools>\nX\n</tools>" splits into "", "<tools>", X and "</tools>", so there is exactly
    // one content line.
    QCOMPARE(tools.split(u'\n').size(), 4);
    // systemPrompt joins the persona text and the voice block with a blank line and adds no tools
    // block.
    QCOMPARE(aipersona::systemPrompt("P"), "P\n\n" + voice);
}

QTEST_GUILESS_MAIN(TestLocalAiPersona)
#include "tst_localaipersona.moc"
