#include "core/replyjson.h"

#include "core/outsidetext.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

namespace replyjson {

QJsonValue bounded(const QJsonValue &value, qsizetype maxChars, qsizetype maxItems)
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
            out.append(bounded(array.at(i), maxChars, maxItems));
        return out;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QJsonObject out;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            out.insert(it.key(), bounded(it.value(), maxChars, maxItems));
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
    if (document.isObject())
        parsed.document = QJsonDocument(bounded(document.object()).toObject());
    else if (document.isArray())
        parsed.document = QJsonDocument(bounded(document.array()).toArray());
    return parsed;
}

void parseThen(const QByteArray &body, QObject *context, std::function<void(const Parsed &)> done)
{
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
                if (guard)
                    done(parsed);
            },
            Qt::QueuedConnection);
    });
}

} // namespace replyjson
