/*
 * Parses web service replies into JSON whose size is bounded, and reduces service objects to the
 * scalar members the window reads. parse runs QJsonDocument::fromJson and then bounded over the
 * whole tree. parseThen picks, by body size, between parsing at once and parsing on the global
 * thread pool; a pool result comes back through a queued call on the application object.
 * scalarMembers and scalarMembersOfEach flatten objects into variant maps.
 */
#include "core/replyjson.h"

#include "core/outsidetext.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

namespace replyjson {

// maxChars and maxItems pass unchanged down the recursion, but the member limit is always
// kMaxObjectMembers. Only a cut object sets membersCut: an array of 2500 elements comes back with
// its first 2000 and no flag.
QJsonValue bounded(const QJsonValue &value, qsizetype maxChars, qsizetype maxItems, bool *membersCut)
{
    switch (value.type()) {
    case QJsonValue::String: {
        const QString text = value.toString();
        return text.size() <= maxChars ? value : QJsonValue(outsidetext::bounded(text, maxChars));
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        QJsonArray out;
        for (qsizetype i = 0; i < array.size() && i < maxItems; ++i)
            out.append(bounded(array.at(i), maxChars, maxItems, membersCut));
        return out;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QJsonObject out;
        qsizetype kept = 0;
        // kept counts the members already inserted, so the flag is set only on reaching a member
        // beyond the 1000th. An object of exactly 1000 members is kept whole and not flagged.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it, ++kept) {
            if (kept == kMaxObjectMembers) {
                if (membersCut)
                    *membersCut = true;
                break;
            }
            out.insert(it.key(), bounded(it.value(), maxChars, maxItems, membersCut));
        }
        return out;
    }
    default:
        return value;
    }
}

Parsed parse(const QByteArray &body)
{
    Parsed parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed.error);
    // A body that is neither an object nor an array leaves document null; a malformed body also
    // leaves error set.
    if (document.isObject())
        parsed.document =
            QJsonDocument(bounded(document.object(), kMaxTextChars, kMaxArrayItems, &parsed.membersCut).toObject());
    else if (document.isArray())
        parsed.document =
            QJsonDocument(bounded(document.array(), kMaxTextChars, kMaxArrayItems, &parsed.membersCut).toArray());
    return parsed;
}

void parseThen(const QByteArray &body, QObject *context, std::function<void(const Parsed &)> done)
{
    // Example: a body of exactly 65536 bytes is parsed here, and done runs before parseThen
    // returns. At 65537 bytes it goes to the pool.
    if (body.size() <= kInlineParseBytes) {
        done(parse(body));
        return;
    }
    // The guard is read on the GUI thread only; the result goes by way of the
    // application object, which outlives the context.
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, body, done = std::move(done)]() mutable {
        Parsed parsed = parse(body);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done = std::move(done), parsed = std::move(parsed)] {
                // Runs on the application object's thread; once the context is destroyed the guard
                // is null and the parsed result is dropped.
                if (guard)
                    done(parsed);
            },
            Qt::QueuedConnection);
    });
}

QVariantMap scalarMembers(const QJsonObject &object, std::initializer_list<QLatin1String> names)
{
    QVariantMap out;
    for (const QLatin1String name : names) {
        const QJsonValue value = object.value(name);
        // A missing or null member matches neither branch and is left out, as are objects and
        // arrays.
        if (value.isString())
            out.insert(name, outsidetext::line(value.toString()));
        else if (value.isDouble() || value.isBool())
            out.insert(name, value.toVariant());
    }
    return out;
}

QVariantList scalarMembersOfEach(const QJsonValue &array, std::initializer_list<QLatin1String> names,
                                 qsizetype maxItems)
{
    QVariantList out;
    // A value that is not an array gives an empty list. An element that is not an object still
    // adds an empty map.
    const QJsonArray items = array.toArray();
    for (qsizetype i = 0; i < items.size() && i < maxItems; ++i)
        out.append(scalarMembers(items.at(i).toObject(), names));
    return out;
}

} // namespace replyjson
