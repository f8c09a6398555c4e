#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The OpenAI-compatible chat-completion wire format as the local AI client
// speaks it: request bodies, the text of a reply, tool calls and their
// results. Every server kind is asked through this one format.

// Most an answer may use; thinking models spend part of it before they answer.
constexpr int kChatMaxTokens = 2048;
// A tool result is cut to this many characters before it goes back to the model.
constexpr int kToolResultMaxChars = 6000;

// The user message's "content": always an array of parts, the text first and,
// when JPEG bytes are given, the picture as a base64 data URL.
QJsonArray chatContentParts(const QString &prompt, const QByteArray &jpeg);
// A one-question request: the system prompt and the user's parts, not
// streamed, compact JSON.
QByteArray buildChatBody(const QString &model, const QString &prompt, const QByteArray &jpeg,
                         const QString &systemPrompt);
// One turn of a tool conversation: the whole conversation and the tools.
QByteArray buildToolTurnBody(const QString &model, const QJsonArray &messages, const QJsonArray &tools);

// The answer's text: "content" of the first choice's message, else its
// "reasoning", else its "reasoning_content", each trimmed; empty when none.
QString replyText(const QJsonObject &reply);
// Removes the markdown a chat model tends to write (fences, emphasis,
// headings, list markers) so the answer reads as plain speech.
QString stripMarkdown(const QString &text);

// A chat reply's body as the client uses it. Parsing it is the costly part
// (seconds for a body of many megabytes), so it is read on a worker thread;
// the texts are already cut to what the window and the governor use.
struct ChatReply
{
    QJsonObject object; // the body's JSON object; empty when the body is none
    QString text;       // replyText, at most kReplyTextMaxChars
    QString plainText;  // stripMarkdown of text
    QString content;    // the first choice's message "content" as text, at most kReplyTextMaxChars
};
// The most of a reply's text that is kept: a full answer of kChatMaxTokens
// tokens is far shorter, and it is what the answer box shows at most.
extern const qsizetype kReplyTextMaxChars;
// Thread-safe: touches nothing but its argument.
ChatReply readChatReply(const QByteArray &body);

// The first choice's message of a reply, and its "tool_calls" array.
QJsonObject replyMessage(const QJsonObject &reply);
// A tool call's arguments: a JSON string holding an object (the usual form)
// or an object; anything else is an empty object.
QJsonObject toolCallArguments(const QJsonObject &call);
// A tool result as the text sent back: a string as it is, an array or object
// as compact JSON, anything else "{}"; cut to kToolResultMaxChars.
QString toolResultText(const QJsonValue &result);
