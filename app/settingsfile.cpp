/*
 * Keeps one run's settings in a working copy inside a private temporary folder and copies its
 * bytes to the stored settings.ini. The constructor registers the object, makes the folder and
 * examines the stored file, which is then copied, moved aside or refused. It then checks that the
 * file can be written and starts watching the folder. Each change in the folder restarts a short
 * single-shot timer, whose timeout calls save, and the destructor saves once more.
 * settingsFilePath hands out the working path of the newest object and makes one on first use. The
 * remaining functions check a path for writability and bytes for INI text.
 */
#include "app/settingsfile.h"

#include "core/logcategories.h"
#include "core/privatefilewrite.h"
#include "host/storedfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QList>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

namespace {

// QSettings writes a change within moments, in several steps (a lock file,
// a temporary file, a rename): one save after the last of them.
constexpr int kSaveDelayMs = 100;

// Newest last.
QList<SettingsFile *> &aliveSettingsFiles()
{
    // A function-local static, so it exists before the first constructor appends to it. The
    // constructor appends and the destructor removes, and current() returns the last entry.
    static QList<SettingsFile *> alive;
    return alive;
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// "settings.ini.unreadable-20260315-093000", with "-2", "-3"... when taken.
QString asideName(const QString &path)
{
    // The stamp has one-second resolution, so a second file moved aside within the same second
    // gets "-2". The symlink test also counts a dangling link as taken, which exists() reports as
    // absent.
    const QString stem = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = stem;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = stem + u'-' + QString::number(n);
    return name;
}

// The user's runtime folder (memory, private to the user) when the session
// has one: a full disk there cannot cut the copy QSettings writes.
std::unique_ptr<QTemporaryDir> makeWorkingFolder()
{
    // Without XDG_RUNTIME_DIR Qt makes up a folder and warns at every ask.
    QString parent;
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        parent = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (parent.isEmpty())
        parent = QDir::tempPath();
    // QTemporaryDir fills in the XXXXXX with a unique suffix and, by default, deletes the folder
    // and its contents when it is destroyed.
    return std::make_unique<QTemporaryDir>(QDir(parent).filePath(QStringLiteral("tavrelstream-settings-XXXXXX")));
}

} // namespace

QString storedSettingsFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("settings.ini"));
}

SettingsFile::SettingsFile(const QString &storedPath, QObject *parent)
    : QObject(parent), m_storedPath(storedPath), m_workingFolder(makeWorkingFolder())
{
    // Registered before any early return, so every object, even one without a folder or one that
    // is refused, becomes current() and is removed again in the destructor.
    aliveSettingsFiles().append(this);
    if (!m_workingFolder->isValid()) {
        qCWarning(lcShell, "Settings: no private folder for the working copy (%s); settings are read and written in %s",
                  qPrintable(m_workingFolder->errorString()), qPrintable(shown(m_storedPath)));
        // With no private folder, QSettings works on settings.ini directly. save() then always
        // returns false, because the two paths are equal, and no watcher is made.
        m_workingPath = m_storedPath;
        return;
    }
    m_workingPath = m_workingFolder->filePath(QStringLiteral("working-settings.ini"));
    examineStoredFile();
    // A refused file gets no write check and no watcher, since save() never writes it.
    if (m_state == State::Refused)
        return;
    // The problem is only reported: the state stays Kept and saves are still attempted.
    if (const QString problem = settingsFileWriteProblem(m_storedPath); !problem.isEmpty())
        qCWarning(lcShell, "Settings file %s cannot be written (%s): changed settings will not be kept",
                  qPrintable(shown(m_storedPath)), qPrintable(problem));
    watchWorkingCopy();
}

SettingsFile::~SettingsFile()
{
    // Runs before the members are destroyed, so the working copy is still there to read.
    // m_workingFolder is removed only after this body finishes.
    save();
    aliveSettingsFiles().removeAll(this);
}

SettingsFile *SettingsFile::current()
{
    return aliveSettingsFiles().isEmpty() ? nullptr : aliveSettingsFiles().constLast();
}

void SettingsFile::examineStoredFile()
{
    const StoredFile::Content stored = StoredFile::read(m_storedPath, kMaxSettingsFileBytes);
    switch (stored.outcome) {
    // No stored file: the state stays Kept, m_savedBytes stays empty, and no working copy is
    // written, so QSettings starts from defaults and creates it.
    case StoredFile::Outcome::Missing:
        return;
    case StoredFile::Outcome::TooLarge:
        return refuse(QStringLiteral("is %1 bytes, more than %2").arg(stored.sizeBytes).arg(kMaxSettingsFileBytes));
    case StoredFile::Outcome::Refused:
    case StoredFile::Outcome::Failed:
        return refuse(QStringLiteral("cannot be used (%1)").arg(stored.why));
    case StoredFile::Outcome::Read:
        break;
    }
    if (const QString problem = iniTextProblem(stored.bytes); !problem.isEmpty())
        return keepAside(stored.bytes, problem);
    // Recording the stored bytes first means the first save does not rewrite a file that QSettings
    // left unchanged.
    m_savedBytes = stored.bytes;
    QString why;
    // An empty stored file gets no working copy, which save() treats as nothing to write. A copy
    // that fails turns the whole file into Refused.
    if (!stored.bytes.isEmpty() && !writePrivateFileAtomically(m_workingPath, stored.bytes, &why))
        refuse(QStringLiteral("cannot be copied for this run (%1)").arg(why));
}

// Saved as it is under a name of its own, so that the new settings of this
// run do not replace it: the user may want it back.
void SettingsFile::keepAside(const QByteArray &bytes, const QString &why)
{
    const QString aside = asideName(m_storedPath);
    // If the rename fails, the unreadable file stays where it is and is refused, so it is never
    // overwritten.
    if (!QFile::rename(m_storedPath, aside))
        return refuse(QStringLiteral("cannot be read as settings (%1) nor moved aside").arg(why));
    m_state = State::StartedAnew;
    // settings.ini no longer exists, so nothing is known to be stored, and the first save writes
    // whatever the working copy then holds.
    m_savedBytes.clear();
    qCWarning(lcShell,
              "Settings file %s cannot be read as settings (%s): it is kept as %s (%lld bytes); this run starts from "
              "default settings",
              qPrintable(shown(m_storedPath)), qPrintable(why), qPrintable(shown(aside)), qlonglong(bytes.size()));
}

void SettingsFile::refuse(const QString &what)
{
    m_state = State::Refused;
    qCWarning(lcShell,
              "Settings file %s %s: it is kept as it is and not read; this run starts from default settings and keeps "
              "none of its changes",
              qPrintable(shown(m_storedPath)), qPrintable(what));
}

void SettingsFile::watchWorkingCopy()
{
    // The folder, not the file: QSettings renames a new file over the copy.
    m_watcher = new QFileSystemWatcher(QStringList{m_workingFolder->path()}, this);
    m_saveSoon = new QTimer(this);
    m_saveSoon->setSingleShot(true);
    m_saveSoon->setInterval(kSaveDelayMs);
    connect(m_saveSoon, &QTimer::timeout, this, &SettingsFile::save);
    // start() on a running single-shot timer restarts it, so a save comes 100 ms after the last
    // change. Changes at 0, 40 and 90 ms give one save at 190 ms.
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_saveSoon, qOverload<>(&QTimer::start));
}

bool SettingsFile::save()
{
    if (m_state == State::Refused || m_workingPath == m_storedPath)
        return false;
    const StoredFile::Content working = StoredFile::read(m_workingPath, kMaxSettingsFileBytes);
    // A missing working copy means QSettings has written nothing yet, and identical bytes need no
    // write; both count as success. Every other read outcome goes to the failure path with the
    // reader's reason.
    if (working.outcome == StoredFile::Outcome::Missing || (working.isRead() && working.bytes == m_savedBytes))
        return true;
    QString why = working.why;
    // QSettings ends every file with a line break. A copy without one was cut
    // by a full disk (Qt 6.4 renames a cut file over the old one and reports
    // success): settings.ini keeps its last whole state.
    if (working.isRead()) {
        // An empty working copy is still written, since it has nothing to be cut from.
        if (!working.bytes.isEmpty() && !working.bytes.endsWith('\n')) {
            why = QStringLiteral("this run's copy of it was cut short (a full disk?)");
        } else if (writePrivateFileAtomically(m_storedPath, working.bytes, &why)) {
            m_savedBytes = working.bytes;
            // A success clears the flag, so the next failure is reported again.
            m_saveFailing = false;
            return true;
        }
    }
    // Only the first failure in a row is logged; saves still retry on every later change.
    if (!m_saveFailing)
        qCWarning(lcShell, "Settings could not be saved to %s (%s); the previous file is kept",
                  qPrintable(shown(m_storedPath)), qPrintable(why));
    m_saveFailing = true;
    return false;
}

QString settingsFilePath()
{
    if (SettingsFile *settings = SettingsFile::current())
        return settings->workingPath();
    // With no application object the new SettingsFile has no parent. It stays alive and current
    // for the rest of the process.
    auto *settings = new SettingsFile(storedSettingsFilePath(), QCoreApplication::instance());
    return settings->workingPath();
}

QString settingsFileWriteProblem(const QString &path)
{
    const QFileInfo info(path);
    // A path that does not exist yet passes these two checks and is judged by its folder alone.
    if (info.exists() && !info.isFile())
        return QStringLiteral("it is not a regular file");
    if (info.exists() && !info.isWritable())
        return QStringLiteral("it is read-only");
    const QString folder = info.absolutePath();
    // mkpath also succeeds for a folder that already exists, and it creates any missing folders as
    // a side effect.
    if (!QDir().mkpath(folder))
        return QStringLiteral("its folder cannot be created");
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".settings-probe-XXXXXX")));
    // Opening creates a real file, which proves the folder takes new files. The probe file is
    // deleted when the probe goes out of scope.
    if (!probe.open())
        return QStringLiteral("its folder takes no new files (%1)").arg(probe.errorString());
    return {};
}

QString iniTextProblem(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    // The decoder checks the whole buffer in one call, so any invalid sequence is caught. Empty
    // bytes decode to one empty line and pass.
    if (decoder.hasError())
        return QStringLiteral("it is not UTF-8 text");
    int lineNumber = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++lineNumber;
        // Trimming drops a trailing carriage return, so CRLF files pass. A carriage return inside
        // a line is still a control character and is rejected.
        line = line.trimmed();
        for (const QChar c : line) {
            if (c.category() == QChar::Other_Control && c != u'\t')
                return QStringLiteral("line %1 holds control characters").arg(lineNumber);
        }
        const bool section = line.startsWith(u'[') && line.endsWith(u']');
        const bool comment = line.startsWith(u';') || line.startsWith(u'#');
        if (!line.isEmpty() && !section && !comment && !line.contains(u'='))
            return QStringLiteral("line %1 is no [section], key=value pair or comment").arg(lineNumber);
    }
    return {};
}
