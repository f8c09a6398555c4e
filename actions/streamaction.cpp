/*
 * Maps action type ids to their table names and back, tells which ids read an action's value or
 * target, and names an action's origin. Every lookup goes through one name table indexed by id, so
 * an id's position in it must match the ActionType enum.
 */
#include "actions/streamaction.h"

#include <array>

namespace {

// Indexed by id.
constexpr std::array<const char *, ActionType::Count> kTypeNames = {
    "SetBitrate",          "SetMaxFps",     "RequestKeyframe",   "MaskScreen",        "UnmaskScreen",
    "RestartCapture",      "StartPublish",  "StopPublish",       "Rollback",          "SetResolution",
    "ShowCaption",         "ClearCaption",  "ShowBrowserSource", "HideBrowserSource", "SendTwitchChat",
    "ManageTwitchChannel", "YouTubeAction", "SetSceneOverlay",   "SaveReplay",
};

// The names are ASCII, so only ASCII letters fold. QString's own
// case-insensitive compare folds full Unicode, which would let look-alikes such
// as the long s or the Kelvin sign name an action.
bool equalsIgnoringAsciiCase(const QString &text, const char *name)
{
    // Texts of a different length fail here before any character is compared.
    const qsizetype length = qsizetype(qstrlen(name));
    if (text.size() != length)
        return false;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = text.at(i).unicode();
        // Any unit above 0x7f ends the match, since every table name is ASCII.
        if (c > 0x7f)
            return false;
        // Only A to Z fold, by adding 32: 'K' (75) becomes 'k' (107), while digits and other signs
        // compare unchanged.
        auto lower = [](char16_t ch) { return (ch >= u'A' && ch <= u'Z') ? char16_t(ch + 32) : ch; };
        if (lower(c) != lower(char16_t(uchar(name[i]))))
            return false;
    }
    return true;
}

} // namespace

bool actionTypeFromName(const QString &name, qint32 &type)
{
    // A linear scan of all 19 ids; the first match wins, and an empty name matches none.
    for (qint32 id = 0; id < ActionType::Count; ++id) {
        if (equalsIgnoringAsciiCase(name, kTypeNames[id])) {
            type = id;
            return true;
        }
    }
    return false;
}

bool actionTypeFromName(const QString &name, StreamAction &action)
{
    return actionTypeFromName(name, action.type);
}

QString actionTypeName(qint32 type)
{
    // Checked before indexing so a negative or too-large id never reads past the array.
    if (type < 0 || type >= ActionType::Count)
        return QStringLiteral("Unknown");
    return QString::fromLatin1(kTypeNames[type]);
}

bool actionUsesValue(qint32 type)
{
    switch (type) {
    case ActionType::SetBitrate:
    case ActionType::SetMaxFps:
    case ActionType::SetResolution:
        return true;
    default:
        // Table ids not listed above read false here; only ids outside the table reach true.
        return type < 0 || type >= ActionType::Count;
    }
}

bool actionUsesTarget(qint32 type)
{
    switch (type) {
    case ActionType::StartPublish:
    case ActionType::StopPublish:
    case ActionType::ShowCaption:
    case ActionType::ShowBrowserSource:
    case ActionType::SendTwitchChat:
    case ActionType::ManageTwitchChannel:
    case ActionType::YouTubeAction:
    case ActionType::SetSceneOverlay:
        return true;
    default:
        return type < 0 || type >= ActionType::Count;
    }
}

QString originName(qint32 origin)
{
    switch (origin) {
    case ActionOrigin::Operator:
        return QStringLiteral("operator");
    case ActionOrigin::Rule:
        return QStringLiteral("rule");
    case ActionOrigin::Directed:
        return QStringLiteral("directed");
    // Agent and every unknown value land here, so origin 7 also reads "agent".
    default:
        return QStringLiteral("agent");
    }
}
