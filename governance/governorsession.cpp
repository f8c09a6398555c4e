// What the governor leaves of a session: the summary in "last_session.json"
// at the end, the soak log's telemetry rows, and the health report. Every
// number and date they carry is written the same way whatever the user's
// locale: a German "12,5" would shift every later column of the soak log.
#include "governance/governorsession.h"

#include "ai/localai.h"
#include "core/logcategories.h"
#include "core/privatefilewrite.h"
#include "core/secrets.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "governance/governoractions.h"
#include "governance/governorclock.h"
#include "governance/governorlinks.h"
#include "governance/healthreport.h"
#include "host/processstats.h"
#include "host/storedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QStandardPaths>

#include <algorithm>

namespace {

// Shorter sessions (a quick start and quit, a reload) leave the previous summary in place.
constexpr qint64 kMinSummarySeconds = 30;

const char *const kSoakColumns[] = {"workingSetMB",    "privateMB",    "handles",         "threads",
                                    "captureFps",      "encodeFps",    "sentMbps",        "viewers",
                                    "viewerLatencyMs", "backlogDrops", "liveBitrateKbps", "liveScalePercent"};

// "2024-05-01T18:03:07Z"
QString isoUtcSeconds(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

// A telemetry value as a soak field: numbers in their shortest decimal form
// (never a locale's decimal comma), flags as "true" or "false", an absent key empty.
QString soakField(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return {};
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QString::number(value.toLongLong());
    default:
        return value.toString();
    }
}

} // namespace

GovernorSession::GovernorSession(const GovernorLinks &links, const std::shared_ptr<const GovernorClock> &clock,
                                 const QVariantMap &telemetry, const GovernorActions &actions)
    : m_links(links), m_clock(clock), m_telemetry(telemetry), m_actions(actions)
{
}

QString GovernorSession::dataFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder;
}

void GovernorSession::restart(const QDateTime &startUtc, qint64 startMonotonicMs)
{
    m_stats.startUtc = startUtc;
    m_stats.startMonotonicMs = startMonotonicMs;
}

void GovernorSession::sampleTick(double seconds)
{
    const QVariantMap &t = m_telemetry;
    m_stats.peakViewers = std::max(m_stats.peakViewers, t.value(QStringLiteral("viewers")).toInt());
    const double captureFps = t.value(QStringLiteral("captureFps")).toDouble();
    if (captureFps > 0) {
        m_stats.captureFpsSum += captureFps;
        m_stats.captureFpsSamples += 1;
    }
    const int bitrate = t.value(QStringLiteral("liveBitrateKbps")).toInt();
    if (bitrate >= 1 && t.value(QStringLiteral("encoding")).toBool() &&
        (m_stats.lowestBitrateKbps == 0 || bitrate < m_stats.lowestBitrateKbps))
        m_stats.lowestBitrateKbps = bitrate;
    m_stats.lowestScalePercent =
        std::min(m_stats.lowestScalePercent, t.value(QStringLiteral("liveScalePercent"), 100).toInt());
    const bool masked = t.value(QStringLiteral("masked")).toBool();
    if (masked) {
        if (!m_stats.previousMasked)
            m_stats.maskCount += 1;
        m_stats.maskedSeconds += seconds;
    }
    m_stats.previousMasked = masked;
}

QJsonObject GovernorSession::summary() const
{
    const Stats &s = m_stats;
    // The duration on the monotonic clock: a wall clock set back or forward
    // during the session would make it negative or inflated.
    const qint64 durationSec = std::max<qint64>(0, (m_clock->monotonicMs() - s.startMonotonicMs) / 1000);

    QJsonObject verdicts;
    const QHash<QString, int> &counts = m_actions.verdictCounts();
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        verdicts.insert(it.key(), it.value());

    QJsonObject summary;
    summary.insert(QStringLiteral("startUtc"), isoUtcSeconds(s.startUtc));
    summary.insert(QStringLiteral("endUtc"), isoUtcSeconds(m_clock->utcNow()));
    summary.insert(QStringLiteral("startLocal"), reportLocalTime(s.startUtc.toLocalTime()));
    summary.insert(QStringLiteral("durationSec"), double(durationSec));
    summary.insert(QStringLiteral("peakViewers"), s.peakViewers);
    summary.insert(QStringLiteral("avgCaptureFps"),
                   s.captureFpsSamples > 0 ? s.captureFpsSum / s.captureFpsSamples : 0.0);
    summary.insert(QStringLiteral("liveFrames"), m_links.liveEncoder ? m_links.liveEncoder->framesEncoded() : 0);
    summary.insert(QStringLiteral("encoder"), m_links.liveEncoder ? m_links.liveEncoder->codecName() : QString());
    summary.insert(QStringLiteral("minBitrateKbps"), s.lowestBitrateKbps);
    summary.insert(QStringLiteral("minScalePercent"), s.lowestScalePercent);
    summary.insert(QStringLiteral("backlogDrops"), m_links.server ? m_links.server->backlogDrops() : 0);
    summary.insert(QStringLiteral("maskCount"), s.maskCount);
    summary.insert(QStringLiteral("maskedSec"), s.maskedSeconds);
    // The governor holds no link to the recording encoder or to the phone
    // camera; the keys stay for the readers of the summary.
    summary.insert(QStringLiteral("recorded"), false);
    summary.insert(QStringLiteral("phoneUsed"), false);
    summary.insert(QStringLiteral("aiModel"), m_links.ai ? m_links.ai->activeModel() : QString());
    summary.insert(QStringLiteral("toolCalls"), s.toolCalls);
    summary.insert(QStringLiteral("directCount"), s.directCount);
    summary.insert(QStringLiteral("verdicts"), verdicts);
    return summary;
}

void GovernorSession::finish()
{
    if (m_stats.finished)
        return;
    m_stats.finished = true;
    const QJsonObject summary = this->summary();
    if (summary.value(u"durationSec").toDouble() < kMinSummarySeconds)
        return;
    // Written beside the audit log through the atomic private write: a kill
    // or a full disk while quitting must not leave the previous summary
    // truncated. The application goes on quitting either way.
    const QString path = QFileInfo(m_actions.auditPath()).dir().filePath(QStringLiteral("last_session.json"));
    QString why;
    if (!writePrivateFileAtomically(path, QJsonDocument(summary).toJson(QJsonDocument::Indented), &why))
        qCWarning(lcGovernor, "session summary: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(why));
}

QString GovernorSession::appendSoakRow(int minuteMark, bool startAnewAtZero)
{
    // Appended to only when it is a regular file of the data folder; a new
    // or emptied file starts with the header.
    const QString path = QDir(dataFolder()).filePath(QStringLiteral("tavrelstream-soak.csv"));
    QString why;
    QFile file;
    const int fd = StoredFile::openForAppending(path, minuteMark == 0 && startAnewAtZero, &why);
    if (fd < 0 ||
        !file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle))
        return soakRowRefused(path, why);
    const bool fresh = file.size() == 0;

    QStringList fields{isoUtcSeconds(m_clock->utcNow()), QString::number(minuteMark)};
    for (const char *column : kSoakColumns)
        fields << soakField(m_telemetry.value(QLatin1String(column)));
    QByteArray lines;
    if (fresh) {
        QStringList header{QStringLiteral("utc"), QStringLiteral("minute")};
        for (const char *column : kSoakColumns)
            header << QLatin1String(column);
        lines += header.join(u',').toUtf8() + '\n';
    }
    lines += fields.join(u',').toUtf8() + '\n';
    // A row that did not reach the disk is a failure, not a path.
    if (file.write(lines) != lines.size() || !file.flush())
        return soakRowRefused(path, file.errorString());
    m_soakRefusal.clear();
    return QFileInfo(path).absoluteFilePath();
}

QString GovernorSession::soakRowRefused(const QString &path, const QString &why)
{
    if (why != m_soakRefusal)
        qCWarning(lcGovernor, "soak log: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(why));
    m_soakRefusal = why;
    return {};
}

QString GovernorSession::writeHealthReport()
{
    const QJsonObject summary = this->summary();
    const QJsonObject analysis = analyseHealth(summary, m_telemetry, openFileSoftLimit().value_or(0));
    const QDateTime local = m_clock->utcNow().toLocalTime();
    const QString name =
        QStringLiteral("health-report-%1.html").arg(QLocale::c().toString(local, QStringLiteral("yyyyMMdd-HHmmss")));
    const QString path = QDir(dataFolder()).filePath(name);
    // The page redacts every data text itself; this pass catches whatever
    // reached it another way.
    const QString html = redactSecrets(renderHealthReport(analysis, summary, m_telemetry, m_actions.audit(), local));
    QString why;
    if (!writePrivateFileAtomically(path, html.toUtf8(), &why)) {
        qCWarning(lcGovernor, "health report: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(why));
        return {};
    }
    return QFileInfo(path).absoluteFilePath();
}
