#pragma once

// Shared by the tests of the governor's AI side: a LocalAi on the AI stand-in
// with one model that the test scripts, replies that call the governor's
// tools, and the tool messages read back from what the model was sent.

#include "tests/ai/localaitestkit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>

#include <algorithm>
#include <memory>

// One Ollama stand-in serving one model (vision or not); the LM Studio
// address answers nothing. Chat replies go to the Ollama stand-in.
class AiRig
{
public:
    bool start(const QString &model, bool vision, const LocalAi::Limits &limits = fastLimits())
    {
        if (!ollama.listen() || !lmStudio.listen())
            return false;
        QStringList capabilities{QStringLiteral("completion"), QStringLiteral("tools")};
        if (vision)
            capabilities << QStringLiteral("vision");
        ollama.serveOllama({{model, QJsonValue(2000000000.0), true, capabilities}});
        lmStudio.serveOpenAiModels({});
        // Both stand-ins answer: the short probe limits of the discovery
        // tests would only let a loaded machine miss the model.
        LocalAi::Limits found = limits;
        found.probeTransferTimeoutMs = std::max(found.probeTransferTimeoutMs, 15000);
        found.probeDeadlineMs = std::max(found.probeDeadlineMs, 30000);
        ai = makeLocalAi(ollama, lmStudio, found);
        return waitForPass(*ai, 60000) && ai->activeModel() == model;
    }

    QList<AiStandInRequest> chats() const { return ollama.requestsTo("/v1/chat/completions"); }
    int chatCount() const { return ollama.countTo("/v1/chat/completions"); }

    AiStandIn ollama;
    AiStandIn lmStudio;
    std::unique_ptr<LocalAi> ai;
};

using ToolCall = QPair<QString, QJsonObject>;

// A reply that calls the given tools, arguments as a JSON string (the usual form).
inline QJsonObject callsReply(const QList<ToolCall> &calls, const QString &content = {})
{
    static int serial = 0;
    QJsonArray array;
    for (const ToolCall &call : calls)
        array.append(aiwire::toolCall(QStringLiteral("call-%1").arg(++serial), call.first,
                                      QString::fromUtf8(QJsonDocument(call.second).toJson(QJsonDocument::Compact))));
    return aiwire::chatReply({{"content", content}, {"tool_calls", array}});
}

inline AiStandInReply callsAnswer(const QList<ToolCall> &calls)
{
    return AiStandInReply::json(callsReply(calls));
}

inline AiStandInReply textAnswer(const QString &text)
{
    return AiStandInReply::json(aiwire::chatText(text));
}

struct ToolMessage
{
    QString name;
    QString content;
    QJsonValue json() const
    {
        const QJsonDocument document = QJsonDocument::fromJson(content.toUtf8());
        return document.isObject()  ? QJsonValue(document.object())
               : document.isArray() ? QJsonValue(document.array())
                                    : QJsonValue(content);
    }
};

// The tool messages of a conversation, from the last request the model got.
inline QList<ToolMessage> toolMessages(const QList<AiStandInRequest> &chats)
{
    QList<ToolMessage> found;
    if (chats.isEmpty())
        return found;
    const QJsonArray messages = chats.last().json().value("messages").toArray();
    for (const QJsonValue &value : messages) {
        const QJsonObject message = value.toObject();
        if (message.value("role").toString() == u"tool")
            found.append({message.value("name").toString(), message.value("content").toString()});
    }
    return found;
}

// The text part of the user message of a request.
inline QString promptOf(const AiStandInRequest &request)
{
    const QJsonArray messages = request.json().value("messages").toArray();
    for (const QJsonValue &value : messages) {
        const QJsonObject message = value.toObject();
        if (message.value("role").toString() != u"user")
            continue;
        for (const QJsonValue &part : message.value("content").toArray()) {
            if (part.toObject().value("type").toString() == u"text")
                return part.toObject().value("text").toString();
        }
    }
    return {};
}

inline bool hasImage(const AiStandInRequest &request)
{
    const QJsonArray messages = request.json().value("messages").toArray();
    for (const QJsonValue &value : messages) {
        for (const QJsonValue &part : value.toObject().value("content").toArray()) {
            if (part.toObject().value("type").toString() == u"image_url")
                return true;
        }
    }
    return false;
}
