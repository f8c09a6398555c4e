#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <functional>

class QObject;

// A web service's JSON reply (Twitch, YouTube) read within bounds: the body
// is capped while it arrives (core/cappedreply.h), parsed off the GUI thread
// when it is large, and every text in it cut, so that no reply can hold the
// GUI thread (the governor's tick and the privacy rule run there) for longer
// than a small one would.
namespace replyjson {

// The most a service's reply may hold. Their largest answers (a page of 50
// broadcasts with descriptions, a page of chat) are a few hundred kilobytes.
constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;
// A body larger than this is parsed on a pool thread.
constexpr qsizetype kInlineParseBytes = 64 * 1024;
// The longest text kept from a reply: the longest the services allow in any
// field (a YouTube description: 5000 characters).
constexpr qsizetype kMaxTextChars = 5000;
// The most elements kept of one array (a page is far shorter).
constexpr qsizetype kMaxArrayItems = 2000;

struct Parsed
{
    QJsonDocument document;  // every string cut to kMaxTextChars, every array to kMaxArrayItems
    QJsonParseError error{}; // NoError when the body was JSON
};

// A JSON value with every string (at any depth) cut as outsidetext::bounded
// cuts it and every array cut to its first maxItems elements. Thread-safe.
QJsonValue bounded(const QJsonValue &value, qsizetype maxChars = kMaxTextChars, qsizetype maxItems = kMaxArrayItems);
// Parses and bounds; thread-safe.
Parsed parse(const QByteArray &body);
// Parses and bounds the body, on a pool thread when it is larger than
// kInlineParseBytes, at once otherwise; `done` runs on the GUI thread, where
// the context lives (queued when the parse ran elsewhere), never once the
// context is gone.
void parseThen(const QByteArray &body, QObject *context, std::function<void(const Parsed &)> done);

} // namespace replyjson
