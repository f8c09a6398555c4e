#include "governance/auditlog.h"

#include "core/logcategories.h"
#include "core/secrets.h"
#include "host/storedfile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>

namespace {

// "2024-05-01T18:03:07.042Z"
QString isoUtc(const QDateTime &utcNow)
{
    return utcNow.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

AuditLog::AuditLog(const QString &path) : m_path(path)
{
    // A file left over large from earlier runs starts its next generation,
    // as the log does at start-up.
    const QFileInfo info(path);
    if (info.isFile() && !info.isSymLink() && info.size() > kRotateBytes)
        rotateIfFull();
    else
        open();
}

AuditLog::~AuditLog()
{
    writeCounts(m_repeats.takeAll(), QDateTime::currentDateTimeUtc());
}

bool AuditLog::open()
{
    // Appended to only when it is a regular file: a FIFO in its place would
    // hold the governor, a link would carry the lines elsewhere. Unbuffered:
    // each line goes to the file in one write, so lines of two governors
    // appending at once never interleave, and a crash loses none.
    QString why;
    const int fd = StoredFile::openForAppending(m_path, false, &why);
    if (fd < 0 || !m_file.open(fd, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                               QFileDevice::AutoCloseHandle)) {
        qCWarning(lcGovernor,
                  "TavrelStream: cannot open audit log %s: %s; it is left as it is and decisions are not "
                  "written to it",
                  qPrintable(QDir::toNativeSeparators(m_path)), qPrintable(why));
        return false;
    }
    m_fileBytes = m_file.size();
    m_lineTorn = false;
    if (m_fileBytes > 0 && m_file.seek(m_fileBytes - 1))
        m_lineTorn = m_file.read(1) != "\n";
    return true;
}

// The file moves to its ".1" name, replacing an older one, and a new one is
// started. Another governor that appends to the same file may have moved it
// already: then the new one is simply opened.
void AuditLog::rotateIfFull()
{
    // A rotation that failed is not tried at every line.
    if (m_sinceFailedRotation.isValid() && !m_sinceFailedRotation.hasExpired(kRotateRetryMs))
        return;
    m_sinceFailedRotation.invalidate();
    if (m_file.isOpen())
        m_file.close();
    const QFileInfo info(m_path);
    if (info.isFile() && !info.isSymLink() && info.size() > kRotateBytes) {
        const QString previous = m_path + QStringLiteral(".1");
        QString aside;
        const bool moved = StoredFile::rotate(m_path, &aside);
        if (!aside.isEmpty())
            qCWarning(lcGovernor,
                      "TavrelStream: a folder stood where the audit log's previous part goes (%s); "
                      "it was moved to %s so that the audit log can start a new part",
                      qPrintable(QDir::toNativeSeparators(previous)), qPrintable(QDir::toNativeSeparators(aside)));
        if (moved) {
            m_rotateFailed = false;
        } else {
            m_sinceFailedRotation.start();
            if (!m_rotateFailed) {
                m_rotateFailed = true;
                qCWarning(lcGovernor,
                          "TavrelStream: cannot move audit log %s to %s; it goes on growing, and moving it is tried "
                          "again every %lld s",
                          qPrintable(QDir::toNativeSeparators(m_path)), qPrintable(QDir::toNativeSeparators(previous)),
                          kRotateRetryMs / 1000);
            }
        }
    }
    open();
}

void AuditLog::writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied,
                           const QString &mode, const QVariantMap &telemetry, const QDateTime &utcNow,
                           qint64 monotonicMs)
{
    const QString type = actionTypeName(action.type);
    const QString why = redactSecrets(action.reason);
    const QString policy = redactSecrets(explanation);
    m_verdictCounts[verdict] += 1;

    // One pass of arg(): a "%1" inside a reason stays as it was written.
    const QString value = action.value != 0 ? u' ' + QString::number(action.value) : QString();
    const QString text = QStringLiteral("%1 %2%3 — %4 (%5)").arg(verdict, type, value, why, policy);
    m_entries.prepend(QVariantMap{
        // AM/PM in English whatever the user's locale, as the panel expects.
        {QStringLiteral("time"), QLocale::c().toString(utcNow.toLocalTime(), QStringLiteral("h:mm:ss AP"))},
        {QStringLiteral("text"), redactSecrets(text)},
        {QStringLiteral("origin"), action.actor},
        {QStringLiteral("verdict"), verdict},
    });
    while (m_entries.size() > kMaxEntries)
        m_entries.removeLast();

    // What makes two decisions the same: all but their time and telemetry.
    QJsonObject line;
    line.insert(QStringLiteral("applied"), applied);
    line.insert(QStringLiteral("mode"), mode);
    line.insert(QStringLiteral("origin"), action.actor.isEmpty() ? originName(action.origin) : action.actor);
    line.insert(QStringLiteral("policy"), policy);
    line.insert(QStringLiteral("target"), redactSecrets(action.target));
    line.insert(QStringLiteral("type"), type);
    line.insert(QStringLiteral("value"), action.value);
    line.insert(QStringLiteral("verdict"), verdict);
    line.insert(QStringLiteral("why"), why);
    QList<AuditRepeats::Count> due;
    const bool admitted = m_repeats.admit(line, monotonicMs, utcNow, &due);
    writeCounts(due, utcNow);
    if (!admitted)
        return;
    line.insert(QStringLiteral("event"), QStringLiteral("action"));
    line.insert(QStringLiteral("telemetry"), QJsonObject::fromVariantMap(telemetry));
    line.insert(QStringLiteral("ts"), isoUtc(utcNow));
    writeLine(line, true);
}

void AuditLog::writePolicy(const QString &field, const QJsonObject &policy, const QDateTime &utcNow)
{
    QJsonObject line;
    line.insert(QStringLiteral("event"), QStringLiteral("policy"));
    line.insert(QStringLiteral("field"), field);
    line.insert(QStringLiteral("policy"), policy);
    line.insert(QStringLiteral("ts"), isoUtc(utcNow));
    writeLine(line, false);
}

void AuditLog::flushRepeats(const QDateTime &utcNow, qint64 monotonicMs)
{
    writeCounts(m_repeats.takeDue(monotonicMs), utcNow);
}

// One line per count: the fields the left-out decisions shared, how many
// there were and the times of the first and the last.
void AuditLog::writeCounts(const QList<AuditRepeats::Count> &counts, const QDateTime &utcNow)
{
    for (const AuditRepeats::Count &count : counts) {
        QJsonObject line = count.shape;
        line.insert(QStringLiteral("event"), QStringLiteral("repeats"));
        line.insert(QStringLiteral("count"), count.count);
        line.insert(QStringLiteral("first"), isoUtc(count.firstUtc));
        line.insert(QStringLiteral("last"), isoUtc(count.lastUtc));
        line.insert(QStringLiteral("ts"), isoUtc(utcNow));
        writeLine(line, true);
    }
}

void AuditLog::writeLine(const QJsonObject &line, bool redact)
{
    if (!m_file.isOpen())
        return;
    // QJsonObject keeps its keys sorted, which is the order the lines promise.
    QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact);
    if (redact) // a secret may also sit in the telemetry's texts
        bytes = redactSecrets(QString::fromUtf8(bytes)).toUtf8();
    bytes += '\n';
    if (m_lineTorn)
        bytes.prepend('\n');
    const qint64 written = m_file.write(bytes);
    if (written > 0)
        m_fileBytes += written;
    // Whatever part reached the disk ends without its line break.
    if (written == bytes.size()) {
        m_lineTorn = false;
        m_writeFailing = false;
    } else {
        if (written > 0)
            m_lineTorn = true;
        if (!m_writeFailing)
            qCWarning(
                lcGovernor, "TavrelStream: cannot write to audit log %s: %s",
                qPrintable(QDir::toNativeSeparators(m_path)),
                qPrintable(written < 0 ? m_file.errorString() : QStringLiteral("the disk took only part of a line")));
        m_writeFailing = true;
    }
    if (m_fileBytes > kRotateBytes)
        rotateIfFull();
}
