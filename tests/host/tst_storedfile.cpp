// The data folder's file access: a read, an append and a whole-file write
// each take only a regular file, never wait on a FIFO, never follow a link
// and leave whatever else stands there as it is; the folder is made the
// user's alone, and a folder others could change is reported.
#include "core/privatefilewrite.h"
#include "host/privatefolder.h"
#include "host/storedfile.h"
#include "tests/host/datafiletraps.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using datafiletraps::Trap;
// Registering the trap and outcome enums lets them serve as data-table columns and be fetched and
// compared by QFETCH and QCOMPARE.
Q_DECLARE_METATYPE(datafiletraps::Trap)
Q_DECLARE_METATYPE(StoredFile::Outcome)

class TestStoredFile : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every row of every test function, so each row gets a fresh temporary folder and
    // fresh traps, and nothing planted in one row is still there in the next.
    void init();
    void readTakesOnlyARegularFile_data();
    void readTakesOnlyARegularFile();
    void readIsBounded();
    void appendTakesOnlyARegularFile_data();
    void appendTakesOnlyARegularFile();
    void newAppendedFileIsOwnerOnly();
    void wholeWriteReplacesOnlyARegularFile_data();
    void wholeWriteReplacesOnlyARegularFile();
    void privateFolder_data();
    void privateFolder();

private:
    // The file sits one folder down ("data/"), so tests that create it themselves make that parent
    // first.
    QString path() const { return m_folder->filePath(QStringLiteral("data/tavrelstream-test.json")); }
    // Shared by the three _data functions, so a read, an append and a whole-file write all face
    // the same traps and the same expected refusal texts.
    static void addTrapRows();
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<datafiletraps::Traps> m_traps;
};

void TestStoredFile::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    m_traps = std::make_unique<datafiletraps::Traps>();
    QVERIFY(m_folder->isValid() && m_traps->isValid());
}

// The trap, and what the refusal names ("" where the file is a regular one).
void TestStoredFile::addTrapRows()
{
    QTest::addColumn<Trap>("trap");
    QTest::addColumn<QString>("named");
    // The refusal text is compared exactly, so any change to StoredFile's wording must be made
    // here too.
    QTest::addRow("FIFO") << Trap::Fifo << "it is a FIFO, not a regular file";
    QTest::addRow("symlink out of the folder") << Trap::SymlinkOut << "it is a symbolic link, not a regular file";
    QTest::addRow("symlink to /dev/zero") << Trap::SymlinkToDevZero << "it is a symbolic link, not a regular file";
    QTest::addRow("folder") << Trap::Folder << "it is a folder, not a regular file";
    // The only regular file among the traps: its empty text is what tells the test functions to
    // expect success.
    QTest::addRow("random bytes") << Trap::RandomBytes << "";
}

void TestStoredFile::readTakesOnlyARegularFile_data()
{
    addTrapRows();
}

void TestStoredFile::readTakesOnlyARegularFile()
{
    QFETCH(Trap, trap);
    QFETCH(QString, named);
    QVERIFY(m_traps->plant(path(), trap));
    StoredFile::Content content;
    // The call runs inside finishesWithoutWaiting, which is handed the planted FIFOs, so an open
    // that would block waiting for a FIFO writer fails this check instead of hanging the test.
    QVERIFY2(datafiletraps::finishesWithoutWaiting([&] { content = StoredFile::read(path(), 1024 * 1024); },
                                                   m_traps->fifos()),
             "the read waited on the FIFO");
    if (named.isEmpty()) {
        QCOMPARE(content.outcome, StoredFile::Outcome::Read);
        // Within the 1 MiB bound, a read must return the file's bytes whole, exactly as an
        // independent read of the same path sees them.
        QCOMPARE(content.bytes, datafiletraps::readAll(path()));
    } else {
        QCOMPARE(content.outcome, StoredFile::Outcome::Refused);
        QCOMPARE(content.why, named);
        QVERIFY(content.bytes.isEmpty());
    }
    // Refused or not, the thing planted at the path must still stand as it was.
    QVERIFY2(m_traps->keptProblem().isEmpty(), qPrintable(m_traps->keptProblem()));
}

void TestStoredFile::readIsBounded()
{
    // With no file and no parent folder yet, the read reports Missing rather than an error.
    QCOMPARE(StoredFile::read(path(), 10).outcome, StoredFile::Outcome::Missing);
    QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(11, 'x')) == 11);
    file.close();
    // The bound is inclusive. An 11-byte file against a limit of 10 gives TooLarge, reports its
    // size of 11 and returns no bytes, while the same file against a limit of 11 reads in full.
    const StoredFile::Content tooLarge = StoredFile::read(path(), 10);
    QCOMPARE(tooLarge.outcome, StoredFile::Outcome::TooLarge);
    QCOMPARE(tooLarge.sizeBytes, 11);
    QVERIFY(tooLarge.bytes.isEmpty());
    QCOMPARE(StoredFile::read(path(), 11).bytes, QByteArray(11, 'x'));
}

void TestStoredFile::appendTakesOnlyARegularFile_data()
{
    addTrapRows();
}

void TestStoredFile::appendTakesOnlyARegularFile()
{
    QFETCH(Trap, trap);
    QFETCH(QString, named);
    QVERIFY(m_traps->plant(path(), trap));
    // Starts at -1, so a refusal must itself return -1 for the comparison below to hold.
    int fd = -1;
    QString why;
    QVERIFY2(datafiletraps::finishesWithoutWaiting([&] { fd = StoredFile::openForAppending(path(), false, &why); },
                                                   m_traps->fifos()),
             "the open waited on the FIFO");
    if (named.isEmpty()) {
        QVERIFY2(fd >= 0, qPrintable(why));
        // Writing through the returned descriptor and then finding "line\n" at the file's end
        // shows the open appended to the planted file rather than replacing it.
        QCOMPARE(::write(fd, "line\n", 5), 5);
        ::close(fd);
        QVERIFY(datafiletraps::readAll(path()).endsWith("line\n"));
    } else {
        QCOMPARE(fd, -1);
        QCOMPARE(why, named);
    }
    QVERIFY2(m_traps->keptProblem().isEmpty(), qPrintable(m_traps->keptProblem()));
    // Nothing outside the data folder may change either, such as the target of the link that
    // points out of the folder.
    QVERIFY2(m_traps->outsideProblem().isEmpty(), qPrintable(m_traps->outsideProblem()));
}

void TestStoredFile::newAppendedFileIsOwnerOnly()
{
    QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
    // With the mask at 0, the 0600 checked below can only come from openForAppending itself. The
    // old mask is restored before any QVERIFY can leave the function early.
    const mode_t previousMask = ::umask(0);
    QString why;
    const int fd = StoredFile::openForAppending(path(), false, &why);
    ::umask(previousMask);
    QVERIFY2(fd >= 0, qPrintable(why));
    ::close(fd);
    QCOMPARE(datafiletraps::modeOf(path()), mode_t(0600));
    // Emptied first when asked: a soak run that starts again.
    QFile file(path());
    QVERIFY(file.open(QIODevice::Append) && file.write("old rows\n") > 0);
    file.close();
    // The second argument set to true asks for the existing file to be emptied, so the row written
    // just before must be gone.
    const int again = StoredFile::openForAppending(path(), true, &why);
    QVERIFY2(again >= 0, qPrintable(why));
    ::close(again);
    QCOMPARE(QFileInfo(path()).size(), 0);
}

void TestStoredFile::wholeWriteReplacesOnlyARegularFile_data()
{
    addTrapRows();
}

void TestStoredFile::wholeWriteReplacesOnlyARegularFile()
{
    QFETCH(Trap, trap);
    QFETCH(QString, named);
    QVERIFY(m_traps->plant(path(), trap));
    QString why;
    bool written = false;
    QVERIFY2(datafiletraps::finishesWithoutWaiting(
                 [&] { written = writePrivateFileAtomically(path(), "{\"new\": true}\n", &why); }, m_traps->fifos()),
             "the write waited on the FIFO");
    if (named.isEmpty()) {
        QVERIFY2(written, qPrintable(why));
        QCOMPARE(datafiletraps::readAll(path()), QByteArray("{\"new\": true}\n"));
        QCOMPARE(datafiletraps::modeOf(path()), mode_t(0600));
    } else {
        QVERIFY(!written);
        // A refused whole-file write names the same reason as a read, followed by "; it is kept as
        // it is".
        QCOMPARE(why, named + QStringLiteral("; it is kept as it is"));
        QVERIFY2(m_traps->keptProblem().isEmpty(), qPrintable(m_traps->keptProblem()));
    }
    QVERIFY2(m_traps->outsideProblem().isEmpty(), qPrintable(m_traps->outsideProblem()));
    // No temporary file is left behind either way.
    const QStringList leftovers = QDir(QFileInfo(path()).absolutePath())
                                      .entryList({QFileInfo(path()).fileName() + QStringLiteral(".*")},
                                                 QDir::AllEntries | QDir::Hidden | QDir::System);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(u' ')));
}

void TestStoredFile::privateFolder_data()
{
    // -1 means that neither the folder nor its parent exists.
    QTest::addColumn<int>("modeBefore"); // -1: missing, with a missing parent
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<int>("modeAfter");
    QTest::addColumn<QString>("warning"); // a part of it; "" for none
    QTest::addRow("missing: made, parents too") << -1 << false << 0700 << "";
    // 0755 already keeps group and others from writing, so the folder is narrowed to 0700 without
    // any warning.
    QTest::addRow("0755: closed, quietly") << 0755 << false << 0700 << "";
    QTest::addRow("0777: closed, and said")
        << 0777 << false << 0700 << "was open to other users' writes (mode 0777); it is closed to them now";
    QTest::addRow("0770: closed, and said") << 0770 << false << 0700 << "(mode 0770)";
    // The folder is handed to uid 65534. prepare leaves its mode as it is and reports
    // ownedByOther, and the warning names the uid.
    QTest::addRow("another user's: left, and said") << 0755 << true << 0755 << "belongs to another user (uid 65534)";
}

void TestStoredFile::privateFolder()
{
    QFETCH(int, modeBefore);
    QFETCH(bool, otherOwner);
    QFETCH(int, modeAfter);
    QFETCH(QString, warning);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("handing a folder to another user needs root");
    // The folder's parent is itself new, so the missing row also checks that prepare creates the
    // parent with mode 0700.
    const QString folder = m_folder->filePath(QStringLiteral("parent/ZodidiVtApp"));
    if (modeBefore >= 0) {
        QVERIFY(QDir().mkpath(folder));
        // chmod sets the starting mode exactly, since the mode mkpath gives depends on the process
        // umask.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(modeBefore)), 0);
        if (otherOwner)
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    }
    const PrivateFolder::State state = PrivateFolder::prepare(folder);
    QVERIFY2(state.exists && state.error.isEmpty(), qPrintable(state.error));
    QCOMPARE(state.ownedByOther, otherOwner);
    QCOMPARE(datafiletraps::modeOf(folder), mode_t(modeAfter));
    if (modeBefore < 0)
        QCOMPARE(datafiletraps::modeOf(QFileInfo(folder).absolutePath()), mode_t(0700));
    // A warning must begin with "Data folder " and the folder's path and contain the row's
    // fragment; a quiet row must produce no text at all.
    const QString said = PrivateFolder::exposureWarning(folder, state);
    if (warning.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.startsWith(QStringLiteral("Data folder ") + folder) && said.contains(warning), qPrintable(said));

    // A file in the folder's place is no folder.
    const QString file = m_folder->filePath(QStringLiteral("a-file"));
    // A regular file with random content stands where a folder is asked for, and prepare must
    // report it as not a folder rather than replace it.
    QVERIFY(m_traps->plant(file, Trap::RandomBytes));
    const PrivateFolder::State notAFolder = PrivateFolder::prepare(file);
    QVERIFY(!notAFolder.exists);
    QCOMPARE(notAFolder.error, file + QStringLiteral(" is not a folder"));
}

QTEST_GUILESS_MAIN(TestStoredFile)
#include "tst_storedfile.moc"
