#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>

// One entry of Twitch's ingest list.
struct TwitchIngest
{
    QString name;
    QString urlTemplate; // holds "{stream_key}" where the key goes
    double availability = 0;
    int priority = 0;
    bool isDefault = false;
};

// What Twitch publishing decides from Twitch's answers, as plain functions:
// the stream key and the ingest list read from their JSON, the choice of an
// ingest, the publish address and what may be shown of it, and the picture
// cap. Any thread.
namespace twitchingest {

// The first "stream_key" of the "data" array, trimmed; empty when there is none.
QString parseStreamKey(const QByteArray &body);
// The "message" member of a JSON error body, when it is a string.
QString errorMessage(const QByteArray &body);

// The "ingests" array in order; entries without a URL template are dropped.
QList<TwitchIngest> parseIngests(const QByteArray &body);
// Among the entries with availability above 0: the most available (equal
// within 0.000001), then the default entry, then the highest priority, then
// the earliest in the list. An empty entry when none is available.
TwitchIngest selectIngest(const QList<TwitchIngest> &ingests);

// Every "{stream_key}" replaced by the key.
QString fillUrlTemplate(const QString &urlTemplate, const QString &streamKey);
// The template as it may be shown: "[REDACTED]" where the key goes, and any
// registered secret redacted.
QString shownEndpoint(const QString &urlTemplate);
// Twitch's bandwidth test: "bandwidthtest=true" as a query item, once.
QString withBandwidthTest(const QString &url);

// Only an rtmp:// or rtmps:// address with a host may reach FFmpeg: the
// template comes from the network, and FFmpeg would take any other text for
// a local file or another protocol.
bool isPublishTarget(const QString &url);

// The scale (percent) that keeps the encoder's picture within 1920 x 1080,
// given its current output size and scale; never above the current one,
// and the current one while no size is known.
int cappedScalePercent(QSize outputSize, int scalePercent);

} // namespace twitchingest
