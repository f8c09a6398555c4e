#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// The OpenAI-compatible chat-completion wire format as the local AI client
// speaks it: request bodies, the text of a reply, tool calls and their
// results. Every server kind is asked through this one format.

// Most an answer may use; thinking models spend part of it before they answer.
constexpr int kChatMaxTokens = 2048;
// A tool result is cut to this many characters before it goes back to the model.
constexpr int kToolResultMaxChars = 6000;
// The most tool calls read from one reply; the rest are dropped.
constexpr int kToolCallsPerReplyMax = 16;
// Longest arguments text a tool call may carry. Every turn sends the whole
// conversation back, the calls' arguments included: megabytes of them would
// grow every later request by as much. No tool of ours takes more than a
// few hundred characters.
constexpr qsizetype kToolArgumentsMaxChars = 16 * 1024;
// Longest id or function name of a tool call that is kept.
constexpr qsizetype kToolCallNameMaxChars = 200;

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

// One tool call of a reply, read: what goes back into the conversation and
// what the executor is given.
struct ChatToolCall
{
    QJsonObject recorded;         // the call as the model sent it, id and name cut, oversized arguments as "{}",
                                  // any other text cut to the 32 Ki characters the reply is read for
    QString id;                   // "id", cut to kToolCallNameMaxChars
    QString name;                 // the function's "name", cut to kToolCallNameMaxChars
    QJsonObject arguments;        // toolCallArguments of the call
    qsizetype argumentsChars = 0; // the length of the arguments as sent
    bool argumentsTooLong() const { return argumentsChars > kToolArgumentsMaxChars; }
};

// A chat reply's body as the client uses it. Parsing it is the costly part
// (seconds for a body of many megabytes), so it is read on a worker thread,
// with every string cut to 32 Ki characters before the parse (only the
// lengths of longer ones are kept); the texts are already cut to what the
// window and the governor use, and the tool calls' arguments parsed.
struct ChatReply
{
    QString problem;               // why the body could not be read ("not JSON: ..."); empty when it could
    QString text;                  // replyText, at most kReplyTextMaxChars
    QString plainText;             // stripMarkdown of text
    QString content;               // the first choice's message "content" as text, at most kReplyTextMaxChars
    QList<ChatToolCall> toolCalls; // the first kToolCallsPerReplyMax of the message's "tool_calls"
    qsizetype toolCallsSent = 0;   // how many the message held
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
