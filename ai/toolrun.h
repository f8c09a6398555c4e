#pragma once

#include "ai/aichatwire.h"
#include "ai/aimodel.h"
#include "ai/localai.h"

#include <QJsonArray>

// One tool conversation of LocalAi::runTools, shared by the handlers of its
// turns and freed with the last of them.
struct ToolRun
{
    AiModel model;       // every turn goes to this model, even if the active one changes
    QJsonArray messages; // the whole conversation, sent with every turn
    QJsonArray tools;    // the caller's definitions, sent unchanged
    LocalAi::DeferredToolExecutor executor;
    LocalAi::ToolsDone done;
    int turns = 0; // replies so far that asked for tools
    int maxTurns = LocalAi::kDefaultMaxTurns;
    int toolCalls = 0;          // calls executed so far
    QList<ChatToolCall> queued; // the current turn's calls not run yet, in order
};
