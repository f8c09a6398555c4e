/*
 * Reads Twitch's JSON answers (stream key, error message, ingest list), picks one ingest and turns
 * its URL template into a publish address, a shown form with the key redacted, and an optional
 * bandwidth-test address. The list from parseIngests feeds selectIngest, whose urlTemplate goes to
 * fillUrlTemplate and shownEndpoint; isPublishTarget checks the filled address. cappedScalePercent
 * bounds the encoder's picture separately. The functions hold no state and share only the
 * constants below.
 */
#include "delivery/twitchingest.h"

#include "core/secrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace twitchingest {

namespace {

// The same placeholder is filled with the key by fillUrlTemplate and with "[REDACTED]" by
// shownEndpoint.
const QString kKeyPlace = QStringLiteral("{stream_key}");
const QString kBandwidthTest = QStringLiteral("bandwidthtest=true");
constexpr double kSameAvailability = 0.000001;

QJsonObject objectOf(const QByteArray &body)
{
    // Malformed JSON or a non-object top level gives an empty object, so every parser returns
    // empty results instead of failing.
    return QJsonDocument::fromJson(body).object();
}

// Whether a goes before b in the choice of an ingest.
bool preferred(const TwitchIngest &a, const TwitchIngest &b)
{
    // Availabilities 0.5 and 0.5000005 count as equal, so the default flag and then priority
    // decide.
    if (std::fabs(a.availability - b.availability) > kSameAvailability)
        return a.availability > b.availability;
    if (a.isDefault != b.isDefault)
        return a.isDefault;
    return a.priority > b.priority;
}

} // namespace

QString parseStreamKey(const QByteArray &body)
{
    const QJsonArray data = objectOf(body).value(u"data").toArray();
    if (data.isEmpty())
        return {};
    return data.first().toObject().value(u"stream_key").toString().trimmed();
}

QString errorMessage(const QByteArray &body)
{
    const QJsonValue message = objectOf(body).value(u"message");
    return message.isString() ? message.toString() : QString();
}

QList<TwitchIngest> parseIngests(const QByteArray &body)
{
    QList<TwitchIngest> ingests;
    for (const QJsonValue &value : objectOf(body).value(u"ingests").toArray()) {
        const QJsonObject entry = value.toObject();
        TwitchIngest ingest;
        ingest.name = entry.value(u"name").toString();
        ingest.urlTemplate = entry.value(u"url_template").toString();
        // A missing or non-numeric availability becomes 0, which selectIngest then skips.
        ingest.availability = entry.value(u"availability").toDouble(0);
        ingest.priority = entry.value(u"priority").toInt(0);
        ingest.isDefault = entry.value(u"default").toBool(false);
        if (!ingest.urlTemplate.isEmpty())
            ingests.append(ingest);
    }
    return ingests;
}

TwitchIngest selectIngest(const QList<TwitchIngest> &ingests)
{
    QList<TwitchIngest> candidates;
    std::copy_if(ingests.cbegin(), ingests.cend(), std::back_inserter(candidates),
                 [](const TwitchIngest &i) { return i.availability > 0; });
    // The stable sort keeps list order among entries that tie on every key.
    std::stable_sort(candidates.begin(), candidates.end(), preferred);
    return candidates.isEmpty() ? TwitchIngest() : candidates.first();
}

QString fillUrlTemplate(const QString &urlTemplate, const QString &streamKey)
{
    return QString(urlTemplate).replace(kKeyPlace, streamKey);
}

QString shownEndpoint(const QString &urlTemplate)
{
    return redactSecrets(QString(urlTemplate).replace(kKeyPlace, QStringLiteral("[REDACTED]")));
}

QString withBandwidthTest(const QString &url)
{
    // An empty URL stays empty, and a URL already carrying the item gets nothing added.
    if (url.isEmpty() || url.contains(kBandwidthTest))
        return url;
    return url + (url.contains(u'?') ? u'&' : u'?') + kBandwidthTest;
}

bool isPublishTarget(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid())
        return false;
    const QString scheme = parsed.scheme(); // QUrl keeps schemes in lower case
    return (scheme == u"rtmp" || scheme == u"rtmps") && !parsed.host().isEmpty();
}

int cappedScalePercent(QSize outputSize, int scalePercent)
{
    // Clamped to at least 1 so the divisions below never divide by zero.
    const int scale = std::max(1, scalePercent);
    if (outputSize.width() <= 0 || outputSize.height() <= 0)
        return scalePercent;
    // The source the encoder scales from, then the largest scale that fits.
    const double sourceWidth = double(outputSize.width()) * 100.0 / scale;
    const double sourceHeight = double(outputSize.height()) * 100.0 / scale;
    // 108000 and 192000 are 1080 and 1920 times 100; 2560 x 1440 at 100% gives min(100, 75, 75) =
    // 75, truncated by int().
    const int fitting = int(std::min({100.0, 108000.0 / sourceHeight, 192000.0 / sourceWidth}));
    // Without a cap the caller's own value comes back unclamped, so 0 stays 0.
    return fitting < scale ? fitting : scalePercent;
}

} // namespace twitchingest
