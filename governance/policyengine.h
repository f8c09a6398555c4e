#pragma once

#include "actions/streamaction.h"
#include "governance/governancepolicy.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The policy engine: pure functions that decide whether a stream action may go
// on air. They never touch a live object, so they may be called at any time;
// in practice only the GUI thread calls them.

// The longest texts an action may carry, in UTF-16 code units: the engine
// cuts a caption or a chat message to them and refuses a longer
// browser-source address. The AI's tools cut what a model proposes alike.
constexpr qsizetype kCaptionMaxUnits = 140;
constexpr qsizetype kTwitchChatMaxUnits = 500;
constexpr qsizetype kBrowserSourceMaxUnits = 2048;

struct PolicyDecision
{
    qint32 verdict = Verdict::Deny;
    // The action as it will be applied or queued: values clamped, texts
    // normalised. A refused action mostly keeps the target it came with.
    StreamAction action;
    // Shown in the audit log, the approval list and to the AI; exact texts.
    QString explanation;
};

// "allow", "needs-approval"; any other value reads "deny".
QString verdictName(qint32 verdict);

PolicyDecision evaluateAction(const StreamAction &action, const GovernancePolicy &policy, const BroadcastState &state);

// Whether a browser source may load this address at all (who asked is decided
// separately): https:// and file:/// anywhere, plain http:// only on
// localhost or 127.0.0.1 with an optional port. The address is trimmed first
// and may be at most 2048 UTF-16 code units long.
bool isAllowedBrowserSourceAddress(const QString &address);

// True when some non-empty keyword occurs in the text, ignoring case.
bool containsKeyword(const QString &text, const QStringList &keywords);

// A number from a model's JSON as the plan reader takes it: a whole number
// within 32-bit range; anything else (a fraction, a string, out of range)
// counts as missing.
std::optional<qint32> integralNumber(const QJsonValue &value);

// Reads the actions out of an AI reply that should hold one JSON object
// {"explanation": text, "actions": [{"type", "value", "target", "reason"}]}.
// Unknown types are skipped. Every action has origin agent and an empty actor
// for the caller to fill in. When `explanation` is given it receives the
// plan's explanation, or the whole reply trimmed when the plan has none.
QList<StreamAction> parseActionPlan(const QString &reply, QString *explanation = nullptr);
