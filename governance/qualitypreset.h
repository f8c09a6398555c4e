#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// One named stream quality: capture frame rate, live bitrate and live
// resolution, chosen by the operator in one step.
struct QualityPreset
{
    QString name;
    qint32 fps = 0;   // capture frame-rate limit
    qint32 kbps = 0;  // live encoder bitrate
    qint32 scale = 0; // live encoder resolution, percent of the screen
    QString hint;     // one line for the picker's tool tip
};

// The five presets, from the lightest to the heaviest; never changes.
const QList<QualityPreset> &qualityPresets();
// The preset of that name, ignoring case; null when there is none.
const QualityPreset *findQualityPreset(const QString &name);
