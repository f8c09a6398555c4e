// What the governor learns from the operator, its one-line summary and the
// file it survives restarts in.
#include "governance/governancepolicy.h"
#include "governance/learnedpreferences.h"
#include "governance/policyengine.h"
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// "outcome:Type:value", e.g. "approved:SetMaxFps:30"; an unknown type name is
// taken as an id outside the table.
void applyEvents(LearnedPreferences &preferences, const QStringList &events)
{
    // Each event is split on ':' and read with value(), so a missing field becomes an empty
    // string. A missing or non-numeric value becomes 0 through toInt(). For example,
    // "approved:SetMaxFps:30" reaches learn() as outcome "approved" with value 30.
    for (const QString &event : events) {
        const QStringList parts = event.split(u':');
        StreamAction action;
        if (!actionTypeFromName(parts.value(1), action))
            action.type = 99;
        action.value = parts.value(2).toInt();
        preferences.learn(parts.value(0), action);
    }
}

// A count table as sorted "name=count" items, so rows can state it in one text.
QString countsText(const QHash<QString, int> &counts)
{
    // QHash iteration order is unspecified, so the items are sorted to give one comparable text.
    // An empty table yields "". The sort compares QString values case-sensitively, which puts
    // "Zeta" before "alpha".
    QStringList items;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        items << QStringLiteral("%1=%2").arg(it.key(), QString::number(it.value()));
    std::sort(items.begin(), items.end());
    return items.join(u',');
}

// Returns an empty array when the file cannot be opened, so a missing file and an empty file read
// the same here.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Succeeds only if the file opened and every byte was written. Truncate drops whatever the file
// held before.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Yields an empty object both on a parse error and when the top-level value is not an object,
// because document.object() is empty for arrays.
QJsonObject readJsonObject(const QString &path)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(readAll(path), &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

} // namespace

// QtTest runs each private slot as a test. A slot named x_data supplies the rows for x, and init()
// runs before every row of every test.
class TestLearnedPreferences : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void learn_data();
    void learn();
    void approvedBitrateTeachesTheClampedValue();
    void summary_data();
    void summary();
    void noteLimits();
    void fileOfManyNotesKeepsThemUntilTheNextInstruction();

    void roundTrip();
    void missingFileLoadsEmptyWithoutSignal();
    void badFileLoadsWithoutCrashAndStaysUntouched_data();
    void badFileLoadsWithoutCrashAndStaysUntouched();
    void corruptFileIsReplacedOnlyByTheNextSave();
    void forgetOnEmptyPreferencesStillRewritesTheFile();
    void unwritableFileKeepsTheChangeInMemory();
    void fullDiskKeepsThePreviousFile();
    void oversizedFileIsRefusedAndKept();
    void loadBoundsWhatItTakes_data();
    void loadBoundsWhatItTakes();
    void killedDuringSavesLeavesAWholeFile();
    void defaultFileLivesInTheDataFolder();

private:
    // Replaced in init(), so every test and data row gets a fresh folder. The previous
    // QTemporaryDir removes its contents when it is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestLearnedPreferences::initTestCase()
{
    // Test mode points QStandardPaths at test-only locations, so the removeRecursively() in
    // defaultFileLivesInTheDataFolder cannot reach the real application data.
    QStandardPaths::setTestModeEnabled(true);
}

void TestLearnedPreferences::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The same file name that defaultFilePath() is expected to use, placed inside the temporary
    // folder.
    m_path = m_dir->filePath(QStringLiteral("tavrelstream-preferences.json"));
}

void TestLearnedPreferences::learn_data()
{
    // Expected results per row: the sorted approval counts, the sorted rejection counts, and the
    // remembered bitrate and frame rate (0 means none).
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("approved");
    QTest::addColumn<QString>("rejected");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<int>("fps");

    // A manual change remembers its value but adds to neither count.
    QTest::addRow("manual bitrate") << QStringList{"manual:SetBitrate:4500"} << ""
                                    << "" << 4500 << 0;
    QTest::addRow("approved frame rate counts and is remembered")
        << QStringList{"approved:SetMaxFps:30"} << "SetMaxFps=1"
        << "" << 0 << 30;
    QTest::addRow("rejection counts, remembers no value") << QStringList{"rejected:SetBitrate:3000"} << ""
                                                          << "SetBitrate=1" << 0 << 0;
    // Traced: the bitrate becomes 4500, and the manual 0 leaves it unchanged. The approved -1
    // still counts one SetBitrate approval but sets no value. The fps 0 is ignored, so fps stays
    // 0.
    QTest::addRow("zero and negative values are no preference")
        << QStringList{"manual:SetBitrate:4500", "manual:SetBitrate:0", "approved:SetBitrate:-1", "manual:SetMaxFps:0"}
        << "SetBitrate=1"
        << "" << 4500 << 0;
    QTest::addRow("the last choice wins")
        << QStringList{"manual:SetBitrate:4500", "approved:SetBitrate:2500"} << "SetBitrate=1"
        << "" << 2500 << 0;
    // Outcomes match exactly and case-sensitively. "deny", "Approved", "MANUAL" and an empty
    // outcome are all ignored.
    QTest::addRow("other outcomes change nothing")
        << QStringList{"deny:SetBitrate:4500", "Approved:SetBitrate:4500", "MANUAL:SetMaxFps:30", ":SetMaxFps:30"} << ""
        << "" << 0 << 0;
    // Only SetBitrate and SetMaxFps carry a remembered value. Other types are counted but never
    // stored as a preference.
    QTest::addRow("other types remember no value")
        << QStringList{"manual:SetResolution:75", "approved:SetResolution:75"} << "SetResolution=1"
        << "" << 0 << 0;
    // Type names are parsed regardless of case, yet counted under one canonical spelling. Here two
    // approvals and one rejection land on "StartPublish".
    QTest::addRow("counted under the canonical name")
        << QStringList{"approved:startpublish:0", "approved:STARTPUBLISH:0", "rejected:StartPublish:0"}
        << "StartPublish=2"
        << "StartPublish=1" << 0 << 0;
    // "Teleport" fails actionTypeFromName, so applyEvents substitutes the out-of-table id. Its
    // approval is counted as "Unknown".
    QTest::addRow("type outside the table") << QStringList{"approved:Teleport:5"} << "Unknown=1"
                                            << "" << 0 << 0;
}

void TestLearnedPreferences::learn()
{
    QFETCH(QStringList, events);
    LearnedPreferences preferences;
    applyEvents(preferences, events);
    // QTEST compares against the named column of the current row.
    QTEST(countsText(preferences.approved()), "approved");
    QTEST(countsText(preferences.rejected()), "rejected");
    QTEST(preferences.preferredBitrate(), "bitrate");
    QTEST(preferences.preferredFps(), "fps");
}

void TestLearnedPreferences::approvedBitrateTeachesTheClampedValue()
{
    // An approval re-decides the pending action as the operator's; what is
    // learned is what went on air, not what the agent proposed.
    StreamAction proposed;
    // An operator-origin bitrate of 20000, above what the default policy lets through unchanged.
    proposed.type = ActionType::SetBitrate;
    proposed.value = 20000;
    proposed.origin = ActionOrigin::Operator;
    // With a default policy and empty broadcast state, the test expects an Allow verdict whose
    // action carries a value lowered to 6000.
    const PolicyDecision decision = evaluateAction(proposed, GovernancePolicy{}, BroadcastState{});
    QCOMPARE(decision.verdict, qint32(Verdict::Allow));

    LearnedPreferences preferences;
    // Learning from decision.action rather than from proposed is what makes 6000 the preference
    // instead of 20000.
    preferences.learn(QStringLiteral("approved"), decision.action);
    QCOMPARE(preferences.preferredBitrate(), 6000);
    // One approval gives both the preference clause and an "accepts ... (1x)" clause, joined by ";
    // ".
    QCOMPARE(preferences.summaryText(), QStringLiteral("prefers ~6000 kbps; accepts SetBitrate (1x)"));
}

void TestLearnedPreferences::summary_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("instructions"); // in the order they were given
    QTest::addColumn<QString>("summary");

    // An empty list reused for rows that have no events or no instructions.
    const QStringList none;
    QTest::addRow("nothing learned") << none << none << "none yet";
    QTest::addRow("bitrate") << QStringList{"manual:SetBitrate:4500"} << none << "prefers ~4500 kbps";
    // The bitrate clause comes before the frame rate clause even though the fps event was applied
    // first.
    QTest::addRow("bitrate and frame rate")
        << QStringList{"manual:SetMaxFps:30", "manual:SetBitrate:4500"} << none << "prefers ~4500 kbps; prefers 30 fps";
    // Two approvals against three rejections: rejections outnumber approvals, so the clause says
    // "usually rejects" and quotes the rejection count, 3.
    QTest::addRow("rejected more often than approved")
        << QStringList{"approved:SetMaxFps:30", "approved:SetMaxFps:30", "rejected:SetMaxFps:45",
                       "rejected:SetMaxFps:45", "rejected:SetMaxFps:45"}
        << none << "prefers 30 fps; usually rejects SetMaxFps (3x)";
    // A 3 to 3 tie resolves to "accepts" and quotes the approval count.
    QTest::addRow("as often approved as rejected")
        << QStringList{"approved:SetMaxFps:30", "approved:SetMaxFps:30", "approved:SetMaxFps:30",
                       "rejected:SetMaxFps:45", "rejected:SetMaxFps:45", "rejected:SetMaxFps:45"}
        << none << "prefers 30 fps; accepts SetMaxFps (3x)";
    QTest::addRow("only rejected") << QStringList{"rejected:StartPublish:0"} << none
                                   << "usually rejects StartPublish (1x)";
    // Action clauses are ordered by name (MaskScreen, RequestKeyframe, SetResolution) whatever
    // their verdict.
    QTest::addRow("names in text order")
        << QStringList{"approved:SetResolution:75", "approved:RequestKeyframe:0", "rejected:MaskScreen:0"} << none
        << "usually rejects MaskScreen (1x); accepts RequestKeyframe (1x); accepts SetResolution (1x)";
    QTest::addRow("one instruction") << none << QStringList{"louder please"}
                                     << R"(recent instructions: "louder please")";
    // Five instructions given; the summary quotes only the newest four, newest first.
    QTest::addRow("four newest instructions, newest first")
        << none << QStringList{"n1", "n2", "n3", "n4", "n5"} << R"(recent instructions: "n5", "n4", "n3", "n2")";
    // Quotes are not escaped and "%1 %2" is not substituted; the text is quoted exactly as
    // recorded.
    QTest::addRow("quotes and percent signs stay as typed")
        << none << QStringList{R"(say "hi" at 100%)", "%1 %2"} << R"(recent instructions: "%1 %2", "say "hi" at 100%")";
    // Full clause order: bitrate, frame rate, per-action clauses by name, then recent
    // instructions.
    QTest::addRow("everything, in order")
        << QStringList{"manual:SetMaxFps:30", "approved:SetBitrate:4500", "rejected:SaveReplay:0"} << QStringList{"go"}
        << R"(prefers ~4500 kbps; prefers 30 fps; usually rejects SaveReplay (1x); accepts SetBitrate (1x); )"
           R"(recent instructions: "go")";
}

void TestLearnedPreferences::summary()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, instructions);
    LearnedPreferences preferences;
    applyEvents(preferences, events);
    for (const QString &instruction : instructions)
        preferences.recordInstruction(instruction);
    QTEST(preferences.summaryText(), "summary");
}

void TestLearnedPreferences::noteLimits()
{
    LearnedPreferences preferences;
    // Thirteen instructions against a limit of twelve: the oldest, "instruction 1", drops out.
    // Newest first means 13 heads the list and 2 ends it.
    for (int i = 1; i <= 13; ++i)
        preferences.recordInstruction(QStringLiteral("instruction %1").arg(i));
    QCOMPARE(preferences.notes().size(), 12);
    QCOMPARE(preferences.notes().first(), QStringLiteral("instruction 13"));
    QCOMPARE(preferences.notes().last(), QStringLiteral("instruction 2"));

    // 150 characters. The stored note is expected to keep only the first 100 ('a's), and the count
    // stays at the 12 limit.
    const QString longInstruction = QString(100, u'a') + QString(50, u'b');
    preferences.recordInstruction(longInstruction);
    QCOMPARE(preferences.notes().first(), QString(100, u'a'));
    QCOMPARE(preferences.notes().size(), 12);
}

void TestLearnedPreferences::fileOfManyNotesKeepsThemUntilTheNextInstruction()
{
    QJsonArray notes;
    for (int i = 1; i <= 20; ++i)
        notes.append(QStringLiteral("file note %1").arg(i));
    // Twenty notes is more than the 12 kept when recording but within what load() accepts.
    QVERIFY(writeAll(m_path, QJsonDocument(QJsonObject{{"notes", notes}}).toJson()));

    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    preferences.load();
    // Loading keeps all 20; the 12-note limit is not applied at load time.
    QCOMPARE(preferences.notes().size(), 20);

    preferences.recordInstruction(QStringLiteral("newest"));
    // The next instruction trims to 12: "newest" plus the first eleven file notes. The file's
    // first entry is treated as the most recent.
    QCOMPARE(preferences.notes().size(), 12);
    QCOMPARE(preferences.notes().first(), QStringLiteral("newest"));
    QCOMPARE(preferences.notes().at(1), QStringLiteral("file note 1"));
    QCOMPARE(preferences.notes().last(), QStringLiteral("file note 11"));
}

void TestLearnedPreferences::roundTrip()
{
    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    // Counts preferencesChanged emissions across the events, the instructions and the save.
    QSignalSpy changed(&preferences, &LearnedPreferences::preferencesChanged);
    applyEvents(preferences, {"approved:SetMaxFps:48", "rejected:StartPublish:0", "rejected:StartPublish:0",
                              "manual:SetBitrate:4500", "approved:RestartCapture:0"});
    preferences.recordInstruction(QStringLiteral("keep it crisp"));
    preferences.recordInstruction(QStringLiteral("Grüße an den Chat 👋"));
    QVERIFY(preferences.save());
    // Exactly one emission is expected for the whole sequence above.
    QCOMPARE(changed.count(), 1);

    // The file format other tools and later versions read.
    const QJsonObject json = readJsonObject(m_path);
    // Counts are stored as objects keyed by canonical action name, for example StartPublish
    // rejected twice.
    QCOMPARE(json.value("approved").toObject(), (QJsonObject{{"SetMaxFps", 1}, {"RestartCapture", 1}}));
    QCOMPARE(json.value("rejected").toObject(), (QJsonObject{{"StartPublish", 2}}));
    QCOMPARE(json.value("preferredBitrate"), QJsonValue(4500));
    QCOMPARE(json.value("preferredFps"), QJsonValue(48));
    // Notes are saved newest first, with non-ASCII text and emoji kept intact.
    QCOMPARE(json.value("notes").toArray(), (QJsonArray{"Grüße an den Chat 👋", "keep it crisp"}));
    // Exactly these five members; nothing else is written.
    QCOMPARE(json.size(), 5);
    // A newline followed by four spaces shows the JSON was written in indented form, not compact.
    QVERIFY2(readAll(m_path).contains("\n    "), "written indented");

    LearnedPreferences reloaded;
    reloaded.setFilePath(m_path);
    QSignalSpy reloadedChanged(&reloaded, &LearnedPreferences::preferencesChanged);
    reloaded.load();
    // A successful load emits once, so listeners refresh after startup.
    QCOMPARE(reloadedChanged.count(), 1);
    QCOMPARE(reloaded.approved(), preferences.approved());
    QCOMPARE(reloaded.rejected(), preferences.rejected());
    QCOMPARE(reloaded.preferredBitrate(), 4500);
    QCOMPARE(reloaded.preferredFps(), 48);
    QCOMPARE(reloaded.notes(), preferences.notes());
    QCOMPARE(reloaded.summaryText(), preferences.summaryText());

    // Saving again replaces the file and leaves nothing else behind.
    reloaded.recordInstruction(QStringLiteral("third"));
    QVERIFY(reloaded.save());
    // The loaded two notes plus "third".
    QCOMPARE(readJsonObject(m_path).value("notes").toArray().size(), 3);
    // Hidden is included so any leftover dot-file or temporary copy would show up; only the target
    // file may remain.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("tavrelstream-preferences.json")});
}

void TestLearnedPreferences::missingFileLoadsEmptyWithoutSignal()
{
    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    QSignalSpy changed(&preferences, &LearnedPreferences::preferencesChanged);
    preferences.load();
    // With no file there is nothing to report, so no signal is emitted and no empty file is
    // created.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(preferences.summaryText(), QStringLiteral("none yet"));
    QVERIFY(!QFile::exists(m_path));
}

void TestLearnedPreferences::badFileLoadsWithoutCrashAndStaysUntouched_data()
{
    // Per row: raw file bytes, the expected approval counts after load, the number of notes and
    // the summary.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("approved");
    QTest::addColumn<int>("noteCount");
    QTest::addColumn<QString>("summary");

    // Every row here must load without crashing and leave the file byte-for-byte as it was.
    QTest::addRow("empty file") << QByteArray() << "" << 0 << "none yet";
    QTest::addRow("cut off mid-object") << QByteArray(R"({"approved": {"SetBitrate": 2}, "notes": ["a)") << "" << 0
                                        << "none yet";
    QTest::addRow("not JSON") << QByteArray("\xff\xfe\x00garbage", 10) << "" << 0 << "none yet";
    QTest::addRow("array") << QByteArray(R"([{"approved": {"SetBitrate": 2}}])") << "" << 0 << "none yet";
    QTest::addRow("string") << QByteArray(R"("prefers ~4500 kbps")") << "" << 0 << "none yet";
    // Each member has the wrong JSON type and is ignored, leaving nothing learned.
    QTest::addRow("every member of the wrong type")
        << QByteArray(R"({"approved": "SetBitrate", "rejected": [1, 2], "preferredBitrate": "4500",)"
                      R"( "preferredFps": true, "notes": "hi"})")
        << "" << 0 << "none yet";
    // A count that is not a number loads as 0, but its key is still kept.
    QTest::addRow("count as text") << QByteArray(R"({"approved": {"SetMaxFps": "many"}})") << "SetMaxFps=0" << 0
                                   << "none yet";
    // Fractional numbers are not taken as a bitrate or frame rate.
    QTest::addRow("fractional values") << QByteArray(R"({"preferredBitrate": 4500.5, "preferredFps": 29.97})") << ""
                                       << 0 << "none yet";
    // Entries that are not strings still count as notes but load as empty text, giving four notes
    // of which three are "".
    QTest::addRow("notes that are not text")
        << QByteArray(R"({"notes": ["a", 5, null, {"x": 1}]})") << "" << 4 << R"(recent instructions: "a", "", "", "")";
    // Percent sequences in names from the file are not treated as placeholders.
    QTest::addRow("names with percent signs")
        << QByteArray(R"({"approved": {"A%2b": 1}})") << "A%2b=1" << 0 << "accepts A%2b (1x)";
    // Names are ordered case-sensitively, as countsText also does, so the capital Z sorts first.
    QTest::addRow("names from the file in case-sensitive order")
        << QByteArray(R"({"approved": {"beta": 1, "Zeta": 1, "alpha": 1}})") << "Zeta=1,alpha=1,beta=1" << 0
        << "accepts Zeta (1x); accepts alpha (1x); accepts beta (1x)";
}

void TestLearnedPreferences::badFileLoadsWithoutCrashAndStaysUntouched()
{
    QFETCH(QByteArray, content);
    QVERIFY(writeAll(m_path, content));

    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    preferences.load();
    QTEST(countsText(preferences.approved()), "approved");
    QTEST(int(preferences.notes().size()), "noteCount");
    QTEST(preferences.summaryText(), "summary");
    // Loading never rewrites the file, even when its content was unusable.
    QCOMPARE(readAll(m_path), content);
}

void TestLearnedPreferences::corruptFileIsReplacedOnlyByTheNextSave()
{
    // Cut off mid-number, so it does not parse and nothing from it is used.
    const QByteArray corrupt = R"({"approved": {"SetBitrate": 7}, "preferredBitrate": 45)";
    QVERIFY(writeAll(m_path, corrupt));

    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    preferences.load();
    QCOMPARE(preferences.summaryText(), QStringLiteral("none yet"));

    // Learning alone writes nothing; the operator may still rescue the file.
    applyEvents(preferences, {"manual:SetMaxFps:24"});
    QCOMPARE(readAll(m_path), corrupt);

    // Saving writes only the in-memory state. The 7 approvals that were in the corrupt file are
    // not recovered.
    QVERIFY(preferences.save());
    const QJsonObject json = readJsonObject(m_path);
    QCOMPARE(json.value("preferredFps"), QJsonValue(24));
    QCOMPARE(json.value("approved").toObject(), QJsonObject());
}

void TestLearnedPreferences::forgetOnEmptyPreferencesStillRewritesTheFile()
{
    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    QSignalSpy changed(&preferences, &LearnedPreferences::preferencesChanged);
    // Even with nothing learned, forget() emits once and writes a complete empty record.
    preferences.forget();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(preferences.summaryText(), QStringLiteral("none yet"));
    // All five members present with empty or zero values, the same layout save() writes.
    QCOMPARE(readJsonObject(m_path), (QJsonObject{{"approved", QJsonObject()},
                                                  {"rejected", QJsonObject()},
                                                  {"preferredBitrate", 0},
                                                  {"preferredFps", 0},
                                                  {"notes", QJsonArray()}}));

    // Fills every part of the record before saving, so the second forget() has something to clear
    // in both memory and the file.
    applyEvents(preferences, {"approved:SetBitrate:3000", "rejected:MaskScreen:0"});
    preferences.recordInstruction(QStringLiteral("x"));
    QVERIFY(preferences.save());
    preferences.forget();
    QCOMPARE(preferences.summaryText(), QStringLiteral("none yet"));
    // Both the file and memory are expected to be cleared by the second forget().
    QCOMPARE(readJsonObject(m_path).value("preferredBitrate"), QJsonValue(0));
    QCOMPARE(readJsonObject(m_path).value("notes").toArray(), QJsonArray());
}

void TestLearnedPreferences::unwritableFileKeepsTheChangeInMemory()
{
    // A regular file where the folder should be: nothing can be created there,
    // not even by root.
    const QString blocker = m_dir->filePath(QStringLiteral("not-a-folder"));
    // A regular file used as a path component makes creating the preferences file beneath it fail.
    QVERIFY(writeAll(blocker, "x"));

    LearnedPreferences preferences;
    preferences.setFilePath(blocker + QStringLiteral("/tavrelstream-preferences.json"));
    QSignalSpy changed(&preferences, &LearnedPreferences::preferencesChanged);
    applyEvents(preferences, {"manual:SetBitrate:4500"});
    // The test requires this warning; QtTest fails if an ignored message never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^preferences: cannot write "));
    QVERIFY(!preferences.save());
    // The one change signal is still expected, and the learned bitrate stays in memory after the
    // failed save.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(preferences.summaryText(), QStringLiteral("prefers ~4500 kbps"));
    // The blocking file itself is not touched by the failed save.
    QCOMPARE(readAll(blocker), QByteArray("x"));
}

// A full disk (here: a file-size limit, which holds for root as well) must
// not cut the file: the previous one stays whole and the status says why.
void TestLearnedPreferences::fullDiskKeepsThePreviousFile()
{
    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    applyEvents(preferences, {"manual:SetBitrate:4500"});
    QVERIFY(preferences.save());
    // An empty status means the last save succeeded.
    QCOMPARE(preferences.status(), QString());
    const QByteArray before = readAll(m_path);

    applyEvents(preferences, {"manual:SetMaxFps:24"});
    // Twelve 100-character notes make the next file far more than 64 bytes larger than the saved
    // one, so it cannot fit under the limit.
    for (int i = 0; i < 12; ++i)
        preferences.recordInstruction(QString(100, QChar(u'a' + i)));
    {
        // The limit is the old file size plus 64 bytes. It is scoped to this block, so the save
        // after the block runs without it.
        mediatest::FileSizeLimit limit(before.size() + 64);
        QVERIFY(limit.ok());
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^preferences: cannot write .*tavrelstream-preferences\\.json: "));
        QVERIFY(!preferences.save());
    }
    // The failed save must leave the earlier file byte-for-byte intact rather than cut short.
    QCOMPARE(readAll(m_path), before);
    QVERIFY2(preferences.status().startsWith(u"Preferences could not be saved to "), qPrintable(preferences.status()));
    QVERIFY(preferences.status().endsWith(u"; the previous file is kept"));
    QCOMPARE(preferences.preferredFps(), 24); // the record keeps the change

    // Once the limit is gone, saving succeeds and clears the status.
    QVERIFY(preferences.save());
    QCOMPARE(preferences.status(), QString());
    QCOMPARE(readJsonObject(m_path).value("preferredFps"), QJsonValue(24));
}

// A file far larger than any the application writes froze the window at
// start: it is not read, and kept as it is until the user forgets.
void TestLearnedPreferences::oversizedFileIsRefusedAndKept()
{
    // A 3 MiB note and a 2 MiB action name push the file well past the size the loader accepts.
    const QByteArray huge = QJsonDocument(QJsonObject{{"notes", QJsonArray{QString(3 * 1024 * 1024, u'n')}},
                                                      {"approved", QJsonObject{{QString(2 * 1024 * 1024, u'A'), 1}}},
                                                      {"preferredBitrate", 4500}})
                                .toJson();
    QVERIFY(writeAll(m_path, huge));
    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    QSignalSpy changed(&preferences, &LearnedPreferences::preferencesChanged);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^preferences: Preferences file .* is \\d+ bytes, more than"));
    preferences.load();
    // Unlike a missing file, a refused file emits a change so the status message reaches
    // listeners.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(preferences.summaryText(), QStringLiteral("none yet"));
    QVERIFY2(preferences.status().contains(u"not read and kept as it is"), qPrintable(preferences.status()));

    applyEvents(preferences, {"manual:SetBitrate:3000"});
    // While the refused file is kept, save() declines to overwrite it, but the new bitrate stays
    // in memory.
    QVERIFY(!preferences.save());
    QCOMPARE(readAll(m_path), huge);
    QCOMPARE(preferences.summaryText(), QStringLiteral("prefers ~3000 kbps"));

    // The user's choice replaces it.
    preferences.forget();
    QCOMPARE(preferences.status(), QString());
    QCOMPARE(readJsonObject(m_path).value("preferredBitrate"), QJsonValue(0));
}

void TestLearnedPreferences::loadBoundsWhatItTakes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("approved");
    QTest::addColumn<int>("noteCount");
    QTest::addColumn<int>("longestNote");
    // A name of exactly the longest length that load keeps.
    const QString name64(64, u'N');
    QJsonArray notes70;
    for (int i = 0; i < 70; ++i)
        notes70.append(QStringLiteral("note %1").arg(i));
    // A 500-character note is cut to 100 on load; the second note is short, so the longest is 100.
    QTest::addRow("a note of 500 characters is cut to 100")
        << QJsonDocument(QJsonObject{{"notes", QJsonArray{QString(500, u'x'), "short"}}}).toJson() << "" << 2 << 100;
    // Of 70 notes only the first 64 are kept ("note 0" to "note 63"). The longest kept note, "note
    // 10" onward, has 7 characters.
    QTest::addRow("70 notes: the first 64") << QJsonDocument(QJsonObject{{"notes", notes70}}).toJson() << "" << 64 << 7;
    // The 65-character name is dropped from both tables, which leaves rejected empty and approved
    // with only the 64-character name.
    QTest::addRow("a name of 65 characters is left out, 64 kept")
        << QJsonDocument(QJsonObject{{"approved", QJsonObject{{QString(65, u'L'), 3}, {name64, 2}}},
                                     {"rejected", QJsonObject{{QString(65, u'L'), 1}}}})
               .toJson()
        << name64 + QStringLiteral("=2") << 0 << 0;
}

void TestLearnedPreferences::loadBoundsWhatItTakes()
{
    QFETCH(QByteArray, content);
    QFETCH(int, longestNote);
    QVERIFY(writeAll(m_path, content));
    LearnedPreferences preferences;
    preferences.setFilePath(m_path);
    preferences.load();
    QTEST(countsText(preferences.approved()), "approved");
    // No row keeps a rejection: only the third row has one, and its name is too long.
    QVERIFY(countsText(preferences.rejected()).isEmpty());
    QTEST(int(preferences.notes().size()), "noteCount");
    qsizetype longest = 0;
    for (const QString &note : preferences.notes())
        longest = qMax(longest, note.size());
    QCOMPARE(int(longest), longestNote);
    // Trimming on load is silent: no status is set and the file is not rewritten.
    QCOMPARE(preferences.status(), QString());
    QCOMPARE(readAll(m_path), content);
}

void TestLearnedPreferences::killedDuringSavesLeavesAWholeFile()
{
    // As large as a file load takes (so every save takes a while and kills
    // land mid-write): every note it keeps, at full length, and as many
    // action names of the longest kept length as fit under the size limit.
    constexpr int noteCount = LearnedPreferences::kMaxLoadedNotes;
    QJsonArray notes;
    for (int i = 0; i < noteCount; ++i)
        notes.append(QString(LearnedPreferences::kMaxNoteLength, QChar(u'a' + i % 26)));
    QJsonObject approved;
    for (int i = 0; i < 600; ++i)
        approved.insert(QStringLiteral("%1").arg(i, LearnedPreferences::kMaxActionNameLength, 10, QChar(u'0')), 1);
    const QByteArray seed = QJsonDocument(QJsonObject{{"notes", notes}, {"approved", approved}}).toJson();
    // The seed must stay at least 1 KiB under kMaxFileBytes so the loader reads it instead of
    // refusing it.
    QVERIFY2(seed.size() < LearnedPreferences::kMaxFileBytes - 1024, QByteArray::number(seed.size()).constData());
    QVERIFY(writeAll(m_path, seed));

    // A helper program built next to the test executable and given the file path. It reports each
    // finished save as a "saved N" line on standard output.
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/learnedpreferences_helper");
    QVERIFY2(QFile::exists(helper), qPrintable(helper));

    for (int round = 0; round < 8; ++round) {
        // The kill point cycles through saves 1 to 4 over the eight rounds.
        const int killAfter = 1 + round % 4;
        QProcess process;
        process.start(helper, {m_path});
        QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
        QByteArray output;
        const QByteArray mark = "saved " + QByteArray::number(killAfter) + '\n';
        // Output arrives in pieces, so it is accumulated until the mark shows up or the helper
        // exits on its own.
        auto reachedMark = [&] {
            output += process.readAllStandardOutput();
            return output.contains(mark) || process.state() == QProcess::NotRunning;
        };
        QTRY_VERIFY_WITH_TIMEOUT(reachedMark(), 20000);
        // If the helper exited before reaching the mark, its standard error is shown as the
        // failure message.
        QVERIFY2(output.contains(mark), process.readAllStandardError().constData());
        process.kill();
        QVERIFY(process.waitForFinished(5000));
        // CrashExit confirms the helper was still running and was killed rather than having
        // finished.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);

        // After each kill the file must still parse with every note and every name. It must also
        // hold a bitrate no lower than the number of saves reported, so no completed save is lost.
        const QJsonObject json = readJsonObject(m_path);
        QCOMPARE(json.value("notes").toArray().size(), noteCount);
        QCOMPARE(json.value("approved").toObject().size(), approved.size());
        QVERIFY2(
            json.value("preferredBitrate").toInt() >= killAfter,
            qPrintable(QStringLiteral("round %1: bitrate %2").arg(round).arg(json.value("preferredBitrate").toInt())));
    }
}

void TestLearnedPreferences::defaultFileLivesInTheDataFolder()
{
    // Under test mode this is a test-only folder, so removing it is harmless.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(!folder.isEmpty());
    // Removing the folder makes defaultFilePath() responsible for recreating it.
    QDir(folder).removeRecursively();
    const QString path = LearnedPreferences::defaultFilePath();
    QCOMPARE(path, QDir(folder).filePath(QStringLiteral("tavrelstream-preferences.json")));
    // The call is expected to leave the data folder in place as a directory.
    QVERIFY(QFileInfo(folder).isDir());
}

// Runs with a QCoreApplication, which applicationDirPath() needs for locating the helper.
QTEST_GUILESS_MAIN(TestLearnedPreferences)
#include "tst_learnedpreferences.moc"
