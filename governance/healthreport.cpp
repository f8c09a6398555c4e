/*
 * Turns a session summary and the latest telemetry map into a health analysis, then renders that
 * analysis as a single HTML page. analyseHealth checks capture, encoder, network, platforms,
 * governance, privacy and process in turn, adding each finding to a Findings collector that counts
 * the "bad" and "watch" levels. renderHealthReport takes the analysis object analyseHealth
 * returns, plus the summary, telemetry and audit list, and writes a page with no outside
 * resources. Every piece of outside text reaches the page through safe(), which redacts secrets
 * and then escapes HTML.
 */
#include "governance/healthreport.h"

#include "core/secrets.h"
#include "governance/capturewatchdog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaEnum>

#include <algorithm>

namespace {

// Upper bound on the open-handle warning threshold. analyseHealth lowers it to four fifths of the
// process's open-file limit whenever that limit is the smaller one.
constexpr qint64 kHandleWatchAbove = 10000;
// Only this many audit entries, taken from the front of the list, appear on the page; the rest are
// left out.
constexpr int kAuditRowsShown = 30;

// Findings as they are made, with their counts.
class Findings
{
public:
    // Only "bad" and "watch" change a count. "ok", "info" and any other level are listed but do
    // not affect the verdict.
    void addFinding(const QString &level, const QString &area, const QString &text)
    {
        m_list.append(QJsonObject{
            {QStringLiteral("level"), level}, {QStringLiteral("area"), area}, {QStringLiteral("text"), text}});
        if (level == u"bad")
            ++m_bad;
        else if (level == u"watch")
            ++m_watch;
    }

    // Any "bad" finding outweighs every "watch" finding. For example, 0 bad and 2 watch gives
    // "watch", while 1 bad and 5 watch gives "degraded".
    QJsonObject analysis() const
    {
        const QString verdict = m_bad > 0     ? QStringLiteral("degraded")
                                : m_watch > 0 ? QStringLiteral("watch")
                                              : QStringLiteral("healthy");
        return QJsonObject{{QStringLiteral("verdict"), verdict},
                           {QStringLiteral("bad"), m_bad},
                           {QStringLiteral("watch"), m_watch},
                           {QStringLiteral("findings"), m_list}};
    }

private:
    QJsonArray m_list;
    int m_bad = 0;
    int m_watch = 0;
};

// The telemetry carries the capture's state by its name.
bool isFaultState(const QString &stateName)
{
    // For a name the enum does not hold, including an empty one, keyToValue leaves known false, so
    // the state is not treated as a fault.
    bool known = false;
    const int value = QMetaEnum::fromType<DesktopDuplicator::State>().keyToValue(stateName.toLatin1(), &known);
    return known && CaptureWatchdog::isFault(DesktopDuplicator::State(value));
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

// Colours both finding levels and the "degraded" verdict. "info" and unknown levels fall through
// to the dim grey.
QString levelColour(const QString &level)
{
    if (level == u"bad" || level == u"degraded")
        return QStringLiteral("#ff6b9a");
    if (level == u"watch")
        return QStringLiteral("#ffd166");
    if (level == u"ok")
        return QStringLiteral("#7cf0b0");
    return QStringLiteral("#9a8fb8");
}

// "healthy", and any verdict other than the two named here, shows green.
QString verdictColour(const QString &verdict)
{
    if (verdict == u"degraded" || verdict == u"watch")
        return levelColour(verdict);
    return QStringLiteral("#7cf0b0");
}

// Redaction first: once escaped, a secret holding '&' or '<' no longer
// matches the registry.
QString safe(const QString &text)
{
    return redactSecrets(text).toHtmlEscaped();
}

// Doubles and floats get two decimals, and maps and JSON objects become compact JSON. Everything
// else uses QVariant's own string conversion.
QString valueText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'f', 2);
    case QMetaType::QVariantMap:
        return QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
    case QMetaType::QJsonObject:
        return QString::fromUtf8(QJsonDocument(value.toJsonObject()).toJson(QJsonDocument::Compact));
    default:
        return value.toString();
    }
}

// The style is inlined in the head, so the saved report displays correctly as a single file.
const char kStyle[] =
    "<style>"
    ":root{--bg:#0b0912;--panel:#151021;--edge:#2b2140;--text:#ece6ff;--dim:#9a8fb8;--neon:#b388ff}"
    "*{box-sizing:border-box}"
    "body{margin:0;background:var(--bg);color:var(--text);font:14px/1.5 'Segoe UI',system-ui,sans-serif}"
    "main{max-width:880px;margin:0 auto;padding:32px 16px}"
    "h1{font-size:22px;margin:0 0 4px}"
    "h2{font-size:15px;color:var(--neon);margin:28px 0 8px}"
    ".sub{color:var(--dim);margin-bottom:20px}"
    ".verdict{display:inline-block;padding:6px 14px;border-radius:999px;font-weight:600;color:#0b0912}"
    "section{background:var(--panel);border:1px solid var(--edge);border-radius:10px;padding:12px 16px}"
    ".f{display:flex;gap:10px;padding:6px 0;border-bottom:1px solid var(--edge)}"
    ".f:last-child{border-bottom:none}"
    ".lv{width:58px;font-size:11px;text-transform:uppercase;letter-spacing:.06em;padding-top:2px}"
    ".ar{width:96px;color:var(--dim)}"
    "table{width:100%;border-collapse:collapse}"
    "td{padding:4px 0;border-bottom:1px solid var(--edge)}"
    "td:first-child{color:var(--dim);width:45%}"
    "tr:last-child td{border-bottom:none}"
    ".mono{font-family:Consolas,monospace;font-size:12px}"
    "</style>";

} // namespace

// The English locale is fixed so that day names and AM/PM do not follow the system language.
QString reportLocalTime(const QDateTime &local)
{
    return QLocale(QLocale::English).toString(local, QStringLiteral("ddd M/d/yyyy h:mm AP"));
}

QJsonObject analyseHealth(const QJsonObject &summary, const QVariantMap &telemetry, qint64 openFileLimit)
{
    Findings f;
    // A key missing from the telemetry reads as false, 0 or an empty string, so an absent value
    // lands in the quietest branch of each check below.
    const auto flag = [&](const char *key) { return telemetry.value(QLatin1String(key)).toBool(); };
    const auto number = [&](const char *key) { return telemetry.value(QLatin1String(key)).toDouble(); };
    const auto text = [&](const char *key) { return telemetry.value(QLatin1String(key)).toString(); };
    const QString capture = QStringLiteral("Capture");

    const QString status = text("captureStatus");
    // The branches give exactly one capture finding. A fault outranks publishing without capture,
    // which outranks a running capture, which outranks idle.
    if (isFaultState(text("captureState")))
        f.addFinding(QStringLiteral("bad"), capture, QStringLiteral("Capture reports a fault: %1").arg(status));
    else if ((flag("publishing") || flag("twitchPublishing") || flag("youtubePublishing")) && !flag("captureActive"))
        f.addFinding(QStringLiteral("bad"), capture, QStringLiteral("Publishing, but screen capture is not running"));
    else if (flag("captureActive"))
        f.addFinding(
            QStringLiteral("ok"), capture,
            QStringLiteral("Capture running (%1)").arg(status.isEmpty() ? QStringLiteral("no status") : status));
    else
        f.addFinding(QStringLiteral("info"), capture, QStringLiteral("Capture is idle"));

    const double averageFps = summary.value(u"avgCaptureFps").toDouble();
    // With no average, or a zero one, the line is skipped. The cap shown defaults to 30 when
    // maxFps is absent.
    if (averageFps > 0)
        f.addFinding(QStringLiteral("info"), capture,
                     QStringLiteral("Average capture %1 fps against a %2 fps cap (frames arrive only when the "
                                    "screen changes)")
                         .arg(oneDecimal(averageFps))
                         .arg(telemetry.value(QStringLiteral("maxFps"), 30).toInt()));

    const double captureFps = number("captureFps");
    const double encodeFps = number("encodeFps");
    // The live telemetry's encoder name wins, and the summary's name is used only when telemetry
    // has none.
    const QString encoderName = text("encoder").isEmpty() ? summary.value(u"encoder").toString() : text("encoder");
    // Example: capture at 30 fps and encode at 12 fps while encoding gives 12 < 15, which is
    // "bad". Below 10 captured fps the encoder is never judged. When the check does not fire, an
    // encoder name yields an "ok" line, and no name yields nothing.
    if (captureFps >= 10 && encodeFps < captureFps / 2 && flag("encoding"))
        f.addFinding(QStringLiteral("bad"), QStringLiteral("Encoder"),
                     QStringLiteral("Encoder is keeping up with only %1 of %2 captured fps")
                         .arg(oneDecimal(encodeFps), oneDecimal(captureFps)));
    else if (!encoderName.isEmpty())
        f.addFinding(QStringLiteral("ok"), QStringLiteral("Encoder"), QStringLiteral("Encoder %1").arg(encoderName));

    const QString network = QStringLiteral("Network");
    const qint64 drops = summary.value(u"backlogDrops").toInteger();
    const QString dropsText = QStringLiteral("%1 frames dropped for slow viewers this session").arg(drops);
    // Zero drops is "ok", 1 to 100 drops is "watch", and 101 or more is "bad".
    if (drops > 100)
        f.addFinding(QStringLiteral("bad"), network, dropsText);
    else if (drops >= 1)
        f.addFinding(QStringLiteral("watch"), network, dropsText);
    else
        f.addFinding(QStringLiteral("ok"), network, QStringLiteral("No backlog drops this session"));

    // When the summary has no minScalePercent, it defaults to 100 and no scaling finding is made.
    const qint64 lowestScale = summary.value(u"minScalePercent").toInteger(100);
    if (lowestScale < 75)
        f.addFinding(QStringLiteral("watch"), network,
                     QStringLiteral("Resolution was scaled down to %1% to hold the stream").arg(lowestScale));

    const qint64 latencyMs = telemetry.value(QStringLiteral("viewerLatencyMs")).toLongLong();
    const QString latencyText = QStringLiteral("Viewer latency %1 ms").arg(latencyMs);
    // A latency of 0 or a missing value gives no latency finding at all. Above 500 ms is "watch",
    // and above 1500 ms is "bad".
    if (latencyMs > 1500)
        f.addFinding(QStringLiteral("bad"), network, latencyText);
    else if (latencyMs > 500)
        f.addFinding(QStringLiteral("watch"), network, latencyText);
    else if (latencyMs > 0)
        f.addFinding(QStringLiteral("ok"), network, latencyText);

    // Each live platform adds its own "ok" line, so both can appear together.
    if (flag("twitchPublishing"))
        f.addFinding(QStringLiteral("ok"), QStringLiteral("Platforms"),
                     QStringLiteral("Live on Twitch (%1, %2 packets)")
                         .arg(text("twitchIngest"),
                              QString::number(telemetry.value(QStringLiteral("twitchPacketsSent")).toLongLong())));
    if (flag("youtubePublishing"))
        f.addFinding(QStringLiteral("ok"), QStringLiteral("Platforms"),
                     QStringLiteral("Live on YouTube (%1 packets)")
                         .arg(telemetry.value(QStringLiteral("youtubePacketsSent")).toLongLong()));

    const QJsonObject verdicts = summary.value(u"verdicts").toObject();
    // Denied and rejected actions are summed into one count, so 2 denies and 1 rejection reports
    // 3.
    const qint64 refused = verdicts.value(u"deny").toInteger() + verdicts.value(u"rejected").toInteger();
    if (refused > 0)
        f.addFinding(QStringLiteral("watch"), QStringLiteral("Governance"),
                     QStringLiteral("%1 action(s) denied or rejected - see the audit trail").arg(refused));

    const qint64 maskCount = summary.value(u"maskCount").toInteger();
    if (maskCount > 0)
        f.addFinding(QStringLiteral("info"), QStringLiteral("Privacy"),
                     QStringLiteral("Privacy mask engaged %1 time(s), %2 s total")
                         .arg(maskCount)
                         .arg(QString::number(summary.value(u"maskedSec").toDouble(), 'f', 0)));

    const QString process = QStringLiteral("Process");
    const double privateMB = number("privateMB");
    const QString memoryText = QStringLiteral("Private memory %1 MB").arg(QString::number(privateMB, 'f', 0));
    // Memory above 4096 MB is "bad" and above 2048 MB is "watch". Zero or missing memory gives no
    // finding.
    if (privateMB > 4096)
        f.addFinding(QStringLiteral("bad"), process, memoryText);
    else if (privateMB > 2048)
        f.addFinding(QStringLiteral("watch"), process, memoryText);
    else if (privateMB > 0)
        f.addFinding(QStringLiteral("ok"), process, memoryText);

    // A process runs out of descriptors at its soft limit, which is often far
    // below 10000: watching only the fixed figure would never warn in time.
    const qint64 handleLimit =
        openFileLimit > 0 ? std::min(kHandleWatchAbove, openFileLimit * 4 / 5) : kHandleWatchAbove;
    // Worked limit: an open-file limit of 1024 gives 1024*4/5 = 819, so 820 handles are flagged. A
    // limit of 65536 gives 52428, so the threshold stays at 10000. A limit of 0 or below also
    // keeps 10000.
    const qint64 handles = telemetry.value(QStringLiteral("handles")).toLongLong();
    if (handles > handleLimit)
        f.addFinding(QStringLiteral("watch"), process, QStringLiteral("%1 open handles (possible leak)").arg(handles));

    return f.analysis();
}

// Both the key and the rendered value go through safe(), so telemetry text can neither inject
// markup nor reveal a registered secret.
void appendMapTable(QString &html, const QString &title, const QVariantMap &map)
{
    html += QStringLiteral("<h2>") + safe(title) + QStringLiteral("</h2><section><table>");
    for (auto it = map.cbegin(); it != map.cend(); ++it) // QVariantMap: ascending key order
        html += QStringLiteral("<tr><td>") + safe(it.key()) + QStringLiteral("</td><td class=\"mono\">") +
                safe(valueText(it.value())) + QStringLiteral("</td></tr>");
    html += QStringLiteral("</table></section>");
}

QString renderHealthReport(const QJsonObject &analysis, const QJsonObject &summary, const QVariantMap &telemetry,
                           const QVariantList &audit, const QDateTime &generatedLocal)
{
    QString html;
    // Reserving space up front avoids repeated reallocation while the many fragments are appended.
    html.reserve(16384);
    html += QStringLiteral("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                           "<title>TavrelStream health report</title>");
    html += QLatin1String(kStyle);
    html += QStringLiteral("</head><body><main>");
    html += QStringLiteral("<h1>TavrelStream health report</h1>");
    html += QStringLiteral("<p class=\"sub\">Generated %1 &middot; session started %2</p>")
                .arg(safe(reportLocalTime(generatedLocal)), safe(summary.value(u"startLocal").toString()));

    const QString verdict = analysis.value(u"verdict").toString();
    // The verdict's colour fills the pill behind dark text, and the label is shown upper-cased.
    html += QStringLiteral("<span class=\"verdict\" style=\"background:%1\">%2</span>")
                .arg(verdictColour(verdict), safe(verdict.toUpper()));
    html += QStringLiteral(" <span class=\"sub\">%1 fault(s), %2 to watch</span>")
                .arg(analysis.value(u"bad").toInteger())
                .arg(analysis.value(u"watch").toInteger());

    html += QStringLiteral("<h2>Findings</h2><section>");
    // Each finding becomes one row: a coloured level, a dim area and the finding's text, all
    // escaped.
    for (const QJsonValue &value : analysis.value(u"findings").toArray()) {
        const QJsonObject finding = value.toObject();
        const QString level = finding.value(u"level").toString();
        html += QStringLiteral("<div class=\"f\"><span class=\"lv\" style=\"color:%1\">%2</span>"
                               "<span class=\"ar\">%3</span><span>%4</span></div>")
                    .arg(levelColour(level), safe(level), safe(finding.value(u"area").toString()),
                         safe(finding.value(u"text").toString()));
    }
    html += QStringLiteral("</section>");

    // JSON keeps a whole-numbered double as an integer; these members are
    // floating point whatever their value.
    QVariantMap session = summary.toVariantMap();
    // Converting to double makes valueText show these values with two decimals. For example,
    // durationSec stored as 120 shows as "120.00" rather than "120". Keys absent from the summary
    // are not added.
    for (const QString &key :
         {QStringLiteral("durationSec"), QStringLiteral("avgCaptureFps"), QStringLiteral("maskedSec")})
        if (session.contains(key))
            session.insert(key, session.value(key).toDouble());
    appendMapTable(html, QStringLiteral("Session"), session);
    // Every telemetry key is listed in ascending key order, not only those the analysis looked at.
    appendMapTable(html, QStringLiteral("Live telemetry (latest tick)"), telemetry);

    html += QStringLiteral("<h2>Audit trail (latest first)</h2><section>");
    // When the list is empty, this placeholder row is written and the loop below runs zero times.
    if (audit.isEmpty())
        html += QStringLiteral(
            "<div class=\"f\"><span class=\"ar\">empty</span><span>No interventions this session</span></div>");
    // Entries are shown in the order given, so the "latest first" heading holds only if the caller
    // passes them that way.
    const qsizetype rows = std::min<qsizetype>(audit.size(), kAuditRowsShown);
    for (qsizetype i = 0; i < rows; ++i) {
        // An entry that is not a map, or lacks time or text, renders as empty cells.
        const QVariantMap entry = audit.at(i).toMap();
        html += QStringLiteral("<div class=\"f\"><span class=\"ar mono\">%1</span><span class=\"mono\">%2</span></div>")
                    .arg(safe(entry.value(QStringLiteral("time")).toString()),
                         safe(entry.value(QStringLiteral("text")).toString()));
    }
    // Closes every open element and ends the page with a newline.
    html += QStringLiteral("</section></main></body></html>\n");
    return html;
}
