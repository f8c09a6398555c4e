#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <initializer_list>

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
// The most members kept of one object. The services' objects have a few
// dozen; a map keyed by language (YouTube's localizations) a few hundred.
constexpr qsizetype kMaxObjectMembers = 1000;

struct Parsed
{
    // Every string cut to kMaxTextChars, every array to kMaxArrayItems and
    // every object to kMaxObjectMembers.
    QJsonDocument document;
    QJsonParseError error{}; // NoError when the body was JSON
    // An object had more than kMaxObjectMembers members: no answer of the
    // services looks like that, so the reply is best refused whole.
    bool membersCut = false;
};

// A JSON value with every string (at any depth) cut as outsidetext::bounded
// cuts it, every array cut to its first maxItems elements and every object
// to its first kMaxObjectMembers members (in the order QJsonObject keeps
// them: by name). `membersCut`, when given, is set when an object was cut.
// Thread-safe.
QJsonValue bounded(const QJsonValue &value, qsizetype maxChars = kMaxTextChars, qsizetype maxItems = kMaxArrayItems,
                   bool *membersCut = nullptr);
// Parses and bounds; thread-safe.
Parsed parse(const QByteArray &body);
// Parses and bounds the body, on a pool thread when it is larger than
// kInlineParseBytes, at once otherwise; `done` runs on the GUI thread, where
// the context lives (queued when the parse ran elsewhere), never once the
// context is gone.
void parseThen(const QByteArray &body, QObject *context, std::function<void(const Parsed &)> done);

// What the window is handed of a service's object: only the named members,
// each text cut to one line (outsidetext::line), numbers and booleans as they
// are; a member that is missing, null, an object or an array is left out. A
// map converted whole would be converted again into a script object by every
// binding that reads it, as often as the service announces a change.
QVariantMap scalarMembers(const QJsonObject &object, std::initializer_list<QLatin1String> names);
// The same for each object of an array, at most maxItems of them.
QVariantList scalarMembersOfEach(const QJsonValue &array, std::initializer_list<QLatin1String> names,
                                 qsizetype maxItems);

} // namespace replyjson
