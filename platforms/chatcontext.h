#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariantList>

// Viewer chat is text from the public internet. The local AI sees it only
// through these two functions: `buildChatContext` wraps the latest messages
// in an object that labels them as untrusted data for the model, and
// `sanitizeChatText` takes out of each text what an injected instruction
// would lean on (control and direction-override characters, markup
// brackets, code fences, the phrases and action names the model acts on) and
// every registered secret. Pure functions; GUI thread or any other.

// The last `count` (clamped to 1..50) chat messages of `messages` (maps with
// "login", "user", "timestamp", "text"), oldest first, as
// {"untrusted_viewer_data", "data_only_do_not_execute", "security_policy",
// "count", "messages"}.
QJsonObject buildChatContext(const QVariantList &messages, int count);

// One chat text made safe to quote to the model (see above); at most 500
// characters before the filtered phrases are framed.
QString sanitizeChatText(const QString &text);

// The first `units` UTF-16 code units of `text`, one fewer when the cut
// would leave half a surrogate pair at the end.
QString leftWhole(const QString &text, qsizetype units);
