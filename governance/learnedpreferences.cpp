#include "governance/learnedpreferences.h"

#include "core/logcategories.h"
#include "core/privatefilewrite.h"
#include "host/storedfile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStandardPaths>

#include <algorithm>

namespace {

constexpr int kSummaryNotes = 4;

QJsonObject countsToJson(const QHash<QString, int> &counts)
{
    QJsonObject json;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

// A member that is not an object reads as no entries, a count that is not a
// number as 0: a hand-edited file must not stop the governor from starting.
// A name longer than any action type's is no action type: left out.
QHash<QString, int> countsFromJson(const QJsonValue &value, int *skipped)
{
    QHash<QString, int> counts;
    const QJsonObject json = value.toObject();
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        if (it.key().size() > LearnedPreferences::kMaxActionNameLength) {
            ++*skipped;
            continue;
        }
        counts.insert(it.key(), it.value().toInt(0));
    }
    return counts;
}

QString shownPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

LearnedPreferences::LearnedPreferences(QObject *parent) : QObject(parent) {}

QString LearnedPreferences::defaultFilePath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("tavrelstream-preferences.json"));
}

void LearnedPreferences::setFilePath(const QString &path)
{
    if (path == m_filePath)
        return;
    m_filePath = path;
    m_keepRefusedFile = false;
    emit filePathChanged();
}

void LearnedPreferences::learn(const QString &outcome, const StreamAction &action)
{
    // Keyed by the canonical name, never by how somebody typed it.
    const QString name = actionTypeName(action.type);
    const bool approved = outcome == u"approved";
    if (approved)
        m_approved[name] += 1;
    else if (outcome == u"rejected")
        m_rejected[name] += 1;

    if (!approved && outcome != u"manual")
        return;
    if (action.type == ActionType::SetBitrate && action.value > 0)
        m_preferredBitrate = action.value;
    else if (action.type == ActionType::SetMaxFps && action.value > 0)
        m_preferredFps = action.value;
}

void LearnedPreferences::recordInstruction(const QString &instruction)
{
    m_notes.prepend(instruction.left(kMaxNoteLength));
    while (m_notes.size() > kMaxNotes)
        m_notes.removeLast();
}

void LearnedPreferences::clear()
{
    m_approved.clear();
    m_rejected.clear();
    m_preferredBitrate = 0;
    m_preferredFps = 0;
    m_notes.clear();
}

void LearnedPreferences::load()
{
    clear();
    m_keepRefusedFile = false;
    if (m_filePath.isEmpty())
        return;
    const StoredFile::Content file = StoredFile::read(m_filePath, kMaxFileBytes);
    if (file.outcome == StoredFile::Outcome::Missing)
        return;
    if (!file.isRead()) {
        // Parsing and showing megabytes of notes froze the window at start; a
        // FIFO held it, a link led out of the folder. The file is kept for
        // the user to look at; nothing overwrites it.
        m_keepRefusedFile = true;
        const QString what = file.outcome == StoredFile::Outcome::TooLarge
                                 ? QStringLiteral("is %1 bytes, more than %2").arg(file.sizeBytes).arg(kMaxFileBytes)
                                 : QStringLiteral("cannot be used (%1)").arg(file.why);
        m_status = QStringLiteral("Preferences file %1 %2: not read and kept as it is; preferences learned now are "
                                  "not saved")
                       .arg(shownPath(m_filePath), what);
        qCWarning(lcGovernor, "preferences: %s", qPrintable(m_status));
        emit preferencesChanged();
        return;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Left in place: the next deliberate save replaces it, nothing earlier.
        const QString why = error.error != QJsonParseError::NoError
                                ? QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset)
                                : QStringLiteral("not an object");
        qCWarning(lcGovernor, "preferences: cannot read %s (%s); starting with empty preferences",
                  qPrintable(shownPath(m_filePath)), qPrintable(why));
    }
    const QJsonObject json = document.object();

    int skippedNames = 0;
    m_rejected = countsFromJson(json.value(u"rejected"), &skippedNames);
    m_approved = countsFromJson(json.value(u"approved"), &skippedNames);
    m_preferredBitrate = json.value(u"preferredBitrate").toInt(0);
    m_preferredFps = json.value(u"preferredFps").toInt(0);
    // The count limit applies from the next recorded instruction on; what a
    // hand edit added beyond any recorded note's size is cut.
    const QJsonArray notes = json.value(u"notes").toArray();
    for (const QJsonValue &note : notes) {
        if (m_notes.size() == kMaxLoadedNotes)
            break;
        m_notes.append(note.toString().left(kMaxNoteLength));
    }
    if (skippedNames > 0 || notes.size() > kMaxLoadedNotes)
        qCWarning(lcGovernor,
                  "preferences: %s: left out %d action names longer than %d characters and %lld notes "
                  "beyond %d",
                  qPrintable(shownPath(m_filePath)), skippedNames, kMaxActionNameLength,
                  qlonglong(qMax<qsizetype>(0, notes.size() - kMaxLoadedNotes)), kMaxLoadedNotes);
    emit preferencesChanged();
}

bool LearnedPreferences::save()
{
    bool saved = false;
    if (m_keepRefusedFile) {
        // m_status already says why; the refused file is the user's to sort out.
    } else {
        saved = write();
    }
    // The record in memory holds the change either way.
    emit preferencesChanged();
    return saved;
}

bool LearnedPreferences::write()
{
    QJsonObject json;
    json.insert(QStringLiteral("approved"), countsToJson(m_approved));
    json.insert(QStringLiteral("rejected"), countsToJson(m_rejected));
    json.insert(QStringLiteral("preferredBitrate"), m_preferredBitrate);
    json.insert(QStringLiteral("preferredFps"), m_preferredFps);
    json.insert(QStringLiteral("notes"), QJsonArray::fromStringList(m_notes));

    // A full disk must keep the previous file: a buffered QSaveFile committed
    // a file cut to 0 bytes there.
    QString why = QStringLiteral("no file name");
    if (!m_filePath.isEmpty() &&
        writePrivateFileAtomically(m_filePath, QJsonDocument(json).toJson(QJsonDocument::Indented), &why)) {
        m_status.clear();
        m_keepRefusedFile = false;
        return true;
    }
    qCWarning(lcGovernor, "preferences: cannot write %s: %s", qPrintable(shownPath(m_filePath)), qPrintable(why));
    m_status = QStringLiteral("Preferences could not be saved to %1: %2; the previous file is kept")
                   .arg(shownPath(m_filePath), why);
    return false;
}

void LearnedPreferences::forget()
{
    clear();
    // The user's choice: also over a file that was refused at load.
    write();
    emit preferencesChanged();
}

QString LearnedPreferences::summaryText() const
{
    QStringList phrases;
    if (m_preferredBitrate != 0)
        phrases << QStringLiteral("prefers ~%1 kbps").arg(m_preferredBitrate);
    if (m_preferredFps != 0)
        phrases << QStringLiteral("prefers %1 fps").arg(m_preferredFps);

    QStringList names = m_approved.keys();
    for (auto it = m_rejected.cbegin(); it != m_rejected.cend(); ++it) {
        if (!m_approved.contains(it.key()))
            names << it.key();
    }
    std::sort(names.begin(), names.end());
    for (const QString &name : std::as_const(names)) {
        const int accepted = m_approved.value(name);
        const int refused = m_rejected.value(name);
        // Names come from the file too; the one-pass arg() keeps a "%2" in a
        // name from being filled in as well.
        if (accepted < refused)
            phrases << QStringLiteral("usually rejects %1 (%2x)").arg(name, QString::number(refused));
        else if (accepted > 0)
            phrases << QStringLiteral("accepts %1 (%2x)").arg(name, QString::number(accepted));
    }

    if (!m_notes.isEmpty()) {
        const QStringList newest = m_notes.mid(0, kSummaryNotes);
        phrases << QStringLiteral("recent instructions: \"%1\"").arg(newest.join(QStringLiteral("\", \"")));
    }
    return phrases.isEmpty() ? QStringLiteral("none yet") : phrases.join(QStringLiteral("; "));
}
