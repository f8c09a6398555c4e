#include "governance/auditlog.h"

#include "core/logcategories.h"
#include "core/secrets.h"
#include "host/storedfile.h"

#include <QDir>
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
    // Appended to only when it is a regular file: a FIFO in its place would
    // hold the governor, a link would carry the lines elsewhere. Unbuffered:
    // each line goes to the file in one write, so lines of two governors
    // appending at once never interleave, and a crash loses none.
    QString why;
    const int fd = StoredFile::openForAppending(path, false, &why);
    if (fd < 0 || !m_file.open(fd, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                               QFileDevice::AutoCloseHandle)) {
        qCWarning(lcGovernor,
                  "TavrelStream: cannot open audit log %s: %s; it is left as it is and decisions are not "
                  "written to it",
                  qPrintable(QDir::toNativeSeparators(path)), qPrintable(why));
        return;
    }
    const qint64 size = m_file.size();
    if (size > 0 && m_file.seek(size - 1))
        m_lineTorn = m_file.read(1) != "\n";
}

void AuditLog::writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied,
                           const QString &mode, const QVariantMap &telemetry, const QDateTime &utcNow)
{
    const QString type = actionTypeName(action.type);
    const QString why = redactSecrets(action.reason);
    const QString policy = redactSecrets(explanation);

    QJsonObject line;
    line.insert(QStringLiteral("applied"), applied);
    line.insert(QStringLiteral("event"), QStringLiteral("action"));
    line.insert(QStringLiteral("mode"), mode);
    line.insert(QStringLiteral("origin"), action.actor.isEmpty() ? originName(action.origin) : action.actor);
    line.insert(QStringLiteral("policy"), policy);
    line.insert(QStringLiteral("target"), redactSecrets(action.target));
    line.insert(QStringLiteral("telemetry"), QJsonObject::fromVariantMap(telemetry));
    line.insert(QStringLiteral("ts"), isoUtc(utcNow));
    line.insert(QStringLiteral("type"), type);
    line.insert(QStringLiteral("value"), action.value);
    line.insert(QStringLiteral("verdict"), verdict);
    line.insert(QStringLiteral("why"), why);
    writeLine(line, true);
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
    // Whatever part reached the disk ends without its line break.
    if (written == bytes.size()) {
        m_lineTorn = false;
        m_writeFailing = false;
        return;
    }
    if (written > 0)
        m_lineTorn = true;
    if (!m_writeFailing)
        qCWarning(lcGovernor, "TavrelStream: cannot write to audit log %s: %s",
                  qPrintable(QDir::toNativeSeparators(m_path)),
                  qPrintable(written < 0 ? m_file.errorString() : QStringLiteral("the disk took only part of a line")));
    m_writeFailing = true;
}
