#pragma once

#include <QString>
#include <QtGlobal>

// The vocabulary of governed stream actions. Ids are what every other part
// stores (audit lines, pending entries, obs-websocket requests), so they are
// plain integers: an id outside the table must survive a round trip and is
// refused by the policy engine rather than rejected by the type system.
namespace ActionType {
enum Id : qint32 {
    SetBitrate = 0, // value: kbps for the live encoder
    SetMaxFps = 1,  // value: capture frame-rate limit
    RequestKeyframe = 2,
    MaskScreen = 3,
    UnmaskScreen = 4,
    RestartCapture = 5,
    StartPublish = 6, // target: "lan" (also when empty), "twitch" or "youtube"
    StopPublish = 7,  // target: a destination, or empty for all three
    Rollback = 8,
    SetResolution = 9, // value: live encoder scale in percent
    ShowCaption = 10,  // target: caption text
    ClearCaption = 11,
    ShowBrowserSource = 12, // target: web address of the page
    HideBrowserSource = 13,
    SendTwitchChat = 14,      // target: chat message
    ManageTwitchChannel = 15, // target: compact JSON payload of the Twitch channel service
    YouTubeAction = 16,       // target: compact JSON payload of the YouTube service
    SetSceneOverlay = 17,     // target: overlay preset name
    SaveReplay = 18,
};
inline constexpr qint32 Count = 19;
} // namespace ActionType

// Who asked. Directed means the local AI carrying out an instruction the
// operator typed, which the engine treats much like the operator.
namespace ActionOrigin {
enum Id : qint32 {
    Operator = 0, // the person at the application, and remote-control clients acting for them
    Rule = 1,     // the governor's built-in rules
    Agent = 2,    // the local AI acting on its own
    Directed = 3, // the local AI carrying out an operator's instruction
};
} // namespace ActionOrigin

// What the governor made of an action: run it, queued it for the operator,
// or refused it.
namespace Verdict {
enum Id : qint32 {
    Allow = 0,
    NeedsApproval = 1,
    Deny = 2,
};
} // namespace Verdict

// One requested change, copied by value. The engine never reads `reason`;
// it is shown to the operator and audited.
struct StreamAction
{
    qint32 type = ActionType::RequestKeyframe;
    qint32 value = 0;
    QString target;
    QString reason;
    qint32 origin = ActionOrigin::Operator;
    // "operator", "rule:privacy", "obs-websocket", "agent:<model>", ...; may be empty.
    QString actor;
};

// Looks a name up among the 19 type names, ignoring ASCII letter case; the
// whole text must match (no trimming). On a match stores the id and returns
// true; otherwise returns false and leaves the out value alone.
bool actionTypeFromName(const QString &name, qint32 &type);
// Same lookup, setting the action's type on a match.
bool actionTypeFromName(const QString &name, StreamAction &action);

// The table name for an id, "Unknown" outside the table.
QString actionTypeName(qint32 type);

// Whether carrying the action out reads its value, or its target (as the
// comments of the ids say). An id outside the table is taken to read both.
bool actionUsesValue(qint32 type);
bool actionUsesTarget(qint32 type);

// "operator", "rule", "directed"; any other value reads "agent".
QString originName(qint32 origin);
