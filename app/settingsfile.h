#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QFileSystemWatcher;
class QTemporaryDir;
class QTimer;

// A settings file of ours holds a few kilobytes. One far larger (a 179 MB
// file of 10 million keys froze the window for minutes, and was written back
// whole) is not read and not written.
constexpr qint64 kMaxSettingsFileBytes = 1024 * 1024;

// The one settings file, "settings.ini" in the application-data folder,
// shared by the shell and the user interface's settings groups.
QString storedSettingsFilePath();

// The settings of one run. Neither QSettings nor the interface's Settings
// blocks ever open settings.ini itself: QSettings opens a file with a plain
// blocking open (a FIFO there held the start for good), follows a link to
// write where it leads, and on a full disk renames a cut file over the old
// one. They work on a working copy in a private folder of this run instead,
// and this class moves the bytes between the two:
//
// - At start settings.ini is read as a stored file (no link followed, no
//   waiting, at most kMaxSettingsFileBytes) into the working copy. One that
//   is no regular file, is too large or cannot be read is kept as it is and
//   never written (Refused: default settings, none of them kept). One that
//   is no INI text (random bytes, say) is moved aside, beside it, under a
//   dated ".unreadable-" name, and the run starts from defaults (StartedAnew).
// - Whenever the working copy changes, settings.ini is replaced whole through
//   the atomic private write: a reader never sees half of it, and a full disk
//   keeps the previous one.
//
// Each case above is one log line. GUI thread only.
class SettingsFile : public QObject
{
    Q_OBJECT
public:
    enum class State { Kept, StartedAnew, Refused };
    Q_ENUM(State)

    explicit SettingsFile(const QString &storedPath = storedSettingsFilePath(), QObject *parent = nullptr);
    // Saves the last changes, then removes the working copy.
    ~SettingsFile() override;

    // The newest SettingsFile alive, null when there is none.
    static SettingsFile *current();

    State state() const { return m_state; }
    QString storedPath() const { return m_storedPath; }
    // The file QSettings and the Settings blocks are given.
    QString workingPath() const { return m_workingPath; }

    // Writes the working copy to settings.ini when it differs from what is
    // there. False when it could not (said once until a save succeeds) or
    // the stored file is refused.
    bool save();

private:
    void examineStoredFile();
    void keepAside(const QByteArray &bytes, const QString &why);
    void refuse(const QString &what);
    void watchWorkingCopy();

    QString m_storedPath;
    QString m_workingPath;
    State m_state = State::Kept;
    QByteArray m_savedBytes; // what settings.ini holds, as far as this run knows
    bool m_saveFailing = false;
    std::unique_ptr<QTemporaryDir> m_workingFolder;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_saveSoon = nullptr;
};

// The settings file this run's QSettings read and write: the working copy of
// SettingsFile::current(). Without one (a tool, a test), one is made for the
// process on first use, owned by the application object when there is one.
QString settingsFilePath();

// Why the settings file at `path` cannot be written, or an empty text when it
// can: a regular file (or none yet) that may be written, in a folder that
// takes new files (settings are saved through a temporary file there).
QString settingsFileWriteProblem(const QString &path);

// Why `bytes` cannot be a settings file of INI text, or an empty text when
// they can: UTF-8 text with no control characters whose lines are each a
// [section], a key=value pair, a comment or empty.
QString iniTextProblem(const QByteArray &bytes);
