#pragma once

#include <QString>

// How the windows are drawn. Without a GPU, OpenGL is Mesa's software
// rasteriser, and the OpenGL scene graph fills the whole window for every
// preview frame; Qt Quick's software renderer repaints only the parts that
// changed, which costs a fraction of that.
enum class SceneGraphBackend { OpenGL, Software };

struct SceneGraphChoice
{
    SceneGraphBackend backend = SceneGraphBackend::OpenGL;
    QString reason; // for the log: what decided it
};

// True when the OpenGL renderer's name (GL_RENDERER) is a software
// rasteriser rather than a GPU.
bool isSoftwareRasteriser(const QString &glRenderer);

// What to draw with. requested is TAVREL_RENDERER ("software", "opengl";
// empty or "auto": by the machine), qtBackend is QT_QUICK_BACKEND (when set,
// Qt follows it, and so does the choice), glRenderer the OpenGL renderer's
// name, empty when no OpenGL context could be made.
SceneGraphChoice chooseSceneGraphBackend(const QString &requested, const QString &qtBackend, const QString &glRenderer);

// The OpenGL renderer's name from a throw-away context; empty when there is
// no OpenGL. Needs the QGuiApplication.
QString probeGlRenderer();

// Chooses from the environment and the machine and tells Qt Quick. Call it
// after the QGuiApplication exists and before the first window and the web
// engine's first profile: both read it once.
SceneGraphChoice applySceneGraphBackend();
