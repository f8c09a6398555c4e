#pragma once

#include "platforms/streamaction.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

// What the operator tends to want: which action types they approve or reject
// when an agent proposes them, the bitrate and frame rate they last chose, and
// their latest instructions to the AI. One per governor, kept in one JSON file
// that always holds the state after the last save. GUI thread only.
class LearnedPreferences : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString filePath READ filePath WRITE setFilePath NOTIFY filePathChanged FINAL)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY preferencesChanged FINAL)
public:
    static constexpr int kMaxNotes = 12;
    static constexpr int kMaxNoteLength = 100;

    explicit LearnedPreferences(QObject *parent = nullptr);

    // "tavrelstream-preferences.json" in the application-data folder (the
    // temporary folder when the system names none); creates the folder.
    static QString defaultFilePath();

    QString filePath() const { return m_filePath; }
    void setFilePath(const QString &path);

    // Counts an "approved" or "rejected" outcome under the action's type name;
    // "approved" and "manual" also remember a positive bitrate or frame rate.
    // Other outcomes change nothing. Does not save: callers save once after a
    // batch of changes.
    void learn(const QString &outcome, const StreamAction &action);
    // Puts an instruction (already redacted) first among the notes, cut to
    // kMaxNoteLength, and keeps at most kMaxNotes. Does not save.
    void recordInstruction(const QString &instruction);

    // Replaces the record with the file's content and emits
    // preferencesChanged. A missing or unreadable file leaves the record empty
    // without a signal; a corrupt one reads as empty preferences. Load never
    // writes, so a damaged file stays as it is until the next save.
    void load();
    // Writes the record; the old file is replaced atomically, so it is either
    // the previous or the new content, never half of one. Emits
    // preferencesChanged even when nothing could be written. False on failure.
    bool save();
    // Empties the record, then saves.
    void forget();

    // One line for the director's prompt, the AI's tools and the governor
    // panel, e.g. "prefers ~4500 kbps; accepts SetBitrate (2x)"; "none yet".
    QString summaryText() const;

    const QHash<QString, int> &approved() const { return m_approved; }
    const QHash<QString, int> &rejected() const { return m_rejected; }
    int preferredBitrate() const { return m_preferredBitrate; } // kbps, 0 = none
    int preferredFps() const { return m_preferredFps; }         // 0 = none
    const QStringList &notes() const { return m_notes; }        // newest first

signals:
    void filePathChanged();
    void preferencesChanged();

private:
    void clear();

    QString m_filePath;
    QHash<QString, int> m_approved; // action-type name -> count
    QHash<QString, int> m_rejected;
    int m_preferredBitrate = 0;
    int m_preferredFps = 0;
    QStringList m_notes;
};
