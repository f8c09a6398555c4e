#include "ai/aichatwire.h"

#include "core/jsonskim.h"
#include "core/outsidetext.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

QJsonArray chatContentParts(const QString &prompt, const QByteArray &jpeg)
{
    QJsonArray parts{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), prompt}}};
    if (!jpeg.isEmpty()) {
        const QString url = QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(jpeg.toBase64());
        parts.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("image_url")},
                                 {QStringLiteral("image_url"), QJsonObject{{QStringLiteral("url"), url}}}});
    }
    return parts;
}

QByteArray buildChatBody(const QString &model, const QString &prompt, const QByteArray &jpeg,
                         const QString &systemPrompt)
{
    const QJsonArray messages{
        QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), systemPrompt}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                    {QStringLiteral("content"), chatContentParts(prompt, jpeg)}}};
    const QJsonObject body{{QStringLiteral("model"), model},
                           {QStringLiteral("stream"), false},
                           {QStringLiteral("max_tokens"), kChatMaxTokens},
                           {QStringLiteral("messages"), messages}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray buildToolTurnBody(const QString &model, const QJsonArray &messages, const QJsonArray &tools)
{
    const QJsonObject body{{QStringLiteral("model"), model},
                           {QStringLiteral("stream"), false},
                           {QStringLiteral("max_tokens"), kChatMaxTokens},
                           {QStringLiteral("messages"), messages},
                           {QStringLiteral("tools"), tools}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QJsonObject replyMessage(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("choices"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("message"))
        .toObject();
}

QString replyText(const QJsonObject &reply)
{
    const QJsonObject message = replyMessage(reply);
    for (const QString &member :
         {QStringLiteral("content"), QStringLiteral("reasoning"), QStringLiteral("reasoning_content")}) {
        // toString() of a value that is not a string is empty.
        const QString text = message.value(member).toString().trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}

const qsizetype kReplyTextMaxChars = outsidetext::kAnswerMaxChars;

namespace {

// A reply's strings are read for at most this many characters: more than
// any text of it is used for (the answer, the content, a tool call's
// arguments), with room for the blanks an answer may begin with.
constexpr qsizetype kKeptStringChars = 32 * 1024;
static_assert(kKeptStringChars > outsidetext::kAnswerMaxChars && kKeptStringChars > kToolArgumentsMaxChars);

ChatToolCall readToolCall(const QJsonObject &call, qsizetype argumentsChars)
{
    ChatToolCall read;
    read.id = outsidetext::bounded(call.value(QStringLiteral("id")).toString(), kToolCallNameMaxChars);
    const QJsonObject function = call.value(QStringLiteral("function")).toObject();
    read.name = outsidetext::bounded(function.value(QStringLiteral("name")).toString(), kToolCallNameMaxChars);
    read.argumentsChars = argumentsChars;
    if (!read.argumentsTooLong())
        read.arguments = toolCallArguments(call);

    // What is sent back with every later turn stays small. The recorded call
    // is built member by member rather than changed in a copy: Qt keeps the
    // bytes of a replaced string in the copy, so the arguments refused here
    // would stay with the conversation until it ends.
    QJsonObject recordedFunction;
    for (auto it = function.constBegin(); it != function.constEnd(); ++it) {
        if (it.key() == u"name" && it.value().isString())
            recordedFunction.insert(it.key(), read.name);
        else if (it.key() == u"arguments" && read.argumentsTooLong())
            recordedFunction.insert(it.key(), QStringLiteral("{}"));
        else
            recordedFunction.insert(it.key(), it.value());
    }
    for (auto it = call.constBegin(); it != call.constEnd(); ++it) {
        if (it.key() == u"id" && it.value().isString())
            read.recorded.insert(it.key(), read.id);
        else if (it.key() == u"function")
            read.recorded.insert(it.key(), recordedFunction);
        else
            read.recorded.insert(it.key(), it.value());
    }
    return read;
}

// The length of a call's arguments as they were sent: a string's in UTF-16
// units (also when it was cut before the parse), an object's as compact JSON.
qsizetype argumentsLength(const QJsonObject &call, const jsonskim::Skimmed &skimmed, qsizetype index)
{
    const QJsonValue arguments = call.value(QStringLiteral("function")).toObject().value(QStringLiteral("arguments"));
    if (!arguments.isString())
        return QJsonDocument(arguments.toObject()).toJson(QJsonDocument::Compact).size();
    const QByteArray pointer = "/choices/0/message/tool_calls/" + QByteArray::number(index) + "/function/arguments";
    return skimmed.cutLengths.value(pointer, arguments.toString().size());
}

} // namespace

ChatReply readChatReply(const QByteArray &body)
{
    ChatReply reply;
    // Parsed whole, a string of megabytes (arguments, most often) would be
    // held three times over as UTF-16 while it is read.
    const jsonskim::Skimmed skimmed = jsonskim::cutLongStrings(body, kKeptStringChars);
    QJsonParseError error = skimmed.error;
    QJsonDocument document;
    if (error.error == QJsonParseError::NoError) {
        document = QJsonDocument::fromJson(skimmed.json, &error);
        error.offset = int(skimmed.inputOffset(error.offset));
    }
    if (error.error != QJsonParseError::NoError)
        reply.problem = QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset);
    else if (!document.isObject())
        reply.problem = QStringLiteral("not a JSON object");
    const QJsonObject object = document.object();
    // Cut before the markdown goes: its expressions would otherwise run over
    // every character a server sent.
    reply.text = outsidetext::bounded(replyText(object), kReplyTextMaxChars);
    reply.plainText = stripMarkdown(reply.text);
    const QJsonObject message = replyMessage(object);
    reply.content = outsidetext::bounded(message.value(QStringLiteral("content")).toString(), kReplyTextMaxChars);
    const QJsonArray calls = message.value(QStringLiteral("tool_calls")).toArray();
    reply.toolCallsSent = calls.size();
    for (qsizetype i = 0; i < calls.size() && i < kToolCallsPerReplyMax; ++i) {
        const QJsonObject call = calls.at(i).toObject();
        reply.toolCalls.append(readToolCall(call, argumentsLength(call, skimmed, i)));
    }
    return reply;
}

QString stripMarkdown(const QString &text)
{
    static const QRegularExpression fence(QStringLiteral("```[a-zA-Z]*"));
    static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
    static const QRegularExpression underBold(QStringLiteral("__(.+?)__"));
    static const QRegularExpression emphasis(QStringLiteral("(?<![\\w*])\\*(?!\\s)(.+?)(?<!\\s)\\*(?![\\w*])"));
    static const QRegularExpression heading(QStringLiteral("^\\s{0,3}#{1,6}\\s*"));
    static const QRegularExpression listMarker(QStringLiteral("^\\s*([-*\\x{2022}]|\\d+[.)])\\s+"));
    static const QRegularExpression blankRuns(QStringLiteral("\\n{3,}"));

    QString out = text;
    out.remove(fence);
    out.replace(bold, QStringLiteral("\\1"));
    out.replace(underBold, QStringLiteral("\\1"));
    out.replace(emphasis, QStringLiteral("\\1"));

    QStringList lines = out.split(u'\n');
    for (QString &line : lines) {
        line.remove(heading);
        line.remove(listMarker);
        line.remove(u'*');
        line = line.trimmed();
    }
    out = lines.join(u'\n');
    out.replace(blankRuns, QStringLiteral("\n\n"));
    return out.trimmed();
}

QJsonObject toolCallArguments(const QJsonObject &call)
{
    const QJsonValue arguments = call.value(QStringLiteral("function")).toObject().value(QStringLiteral("arguments"));
    if (arguments.isString())
        return QJsonDocument::fromJson(arguments.toString().toUtf8()).object();
    return arguments.toObject();
}

QString toolResultText(const QJsonValue &result)
{
    QString text;
    if (result.isString())
        text = result.toString();
    else if (result.isArray())
        text = QString::fromUtf8(QJsonDocument(result.toArray()).toJson(QJsonDocument::Compact));
    else
        text = QString::fromUtf8(QJsonDocument(result.toObject()).toJson(QJsonDocument::Compact));
    if (text.size() <= kToolResultMaxChars)
        return text;
    // Never leave half of a surrogate pair at the cut.
    const int cut = text.at(kToolResultMaxChars - 1).isHighSurrogate() ? kToolResultMaxChars - 1 : kToolResultMaxChars;
    return text.left(cut);
}
