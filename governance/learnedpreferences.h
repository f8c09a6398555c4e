#pragma once

#include "actions/streamaction.h"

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
    Q_PROPERTY(QString status READ status NOTIFY preferencesChanged FINAL)
public:
    static constexpr int kMaxNotes = 12;
    static constexpr int kMaxNoteLength = 100;
    // What load takes from a file, written by hand or by anything else: a
    // file of ours is a few kilobytes. A larger one is not read (and not
    // replaced, see load); notes past the count or length and action names
    // past the length are left out, so nothing unbounded reaches the
    // summary, the prompt or the panel.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;
    static constexpr int kMaxLoadedNotes = 64;
    static constexpr int kMaxActionNameLength = 64;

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
    // preferencesChanged. A missing file leaves the record empty without a
    // signal; a corrupt one reads as empty preferences. Load never writes, so
    // a damaged file stays as it is until the next save. A file over
    // kMaxFileBytes, or one that cannot be read or is no regular file (a
    // FIFO, a folder, a symbolic link), is not read and is kept: saves leave
    // it alone for the rest of the run (status says so) unless the user
    // forgets.
    void load();
    // Writes the record through the atomic private write: the file is either
    // the previous or the new content, never half of one, and a full disk
    // keeps the previous one. Emits preferencesChanged even when nothing
    // could be written; status says why. False on failure.
    bool save();
    // Empties the record, then saves (also over a file refused at load).
    void forget();

    // Empty while the file is read and written as it should be; otherwise
    // why it is not (a refused file, a failed save), for the governor panel.
    QString status() const { return m_status; }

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
    bool write();

    QString m_filePath;
    QHash<QString, int> m_approved; // action-type name -> count
    QHash<QString, int> m_rejected;
    int m_preferredBitrate = 0;
    int m_preferredFps = 0;
    QStringList m_notes;
    QString m_status;
    bool m_keepRefusedFile = false; // the file at m_filePath was refused (too large, no regular file)
};
