/*
 * Holds the fixed table of quality presets and finds one by name. findQualityPreset hands out
 * pointers into the function-local static list, which lives until the program ends and is never
 * changed.
 */
#include "governance/qualitypreset.h"

const QList<QualityPreset> &qualityPresets()
{
    // Built once, on the first call; later calls return the same list.
    static const QList<QualityPreset> presets = {
        {QStringLiteral("Saver"), 30, 2500, 50, QStringLiteral("Weak upload or a busy PC: half resolution, 2.5 Mbps")},
        {QStringLiteral("Balanced"), 30, 6000, 75, QStringLiteral("Twitch-friendly: 6 Mbps, 75% resolution")},
        {QStringLiteral("Crisp"), 30, 10000, 100, QStringLiteral("Text and code stay sharp: full resolution, 10 Mbps")},
        {QStringLiteral("Smooth"), 60, 8000, 75, QStringLiteral("Games and fast motion: 60 fps, 8 Mbps")},
        {QStringLiteral("Max"), 60, 16000, 100,
         QStringLiteral("LAN or a fast uplink: 60 fps, full resolution, 16 Mbps")},
    };
    return presets;
}

const QualityPreset *findQualityPreset(const QString &name)
{
    for (const QualityPreset &preset : qualityPresets()) {
        // Case is ignored, so "balanced" finds "Balanced"; the first match in table order is
        // returned.
        if (preset.name.compare(name, Qt::CaseInsensitive) == 0)
            return &preset;
    }
    // Reached for an unknown or empty name.
    return nullptr;
}
