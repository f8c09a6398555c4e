/*
 * Picks the Qt Quick scene graph backend at start-up. applySceneGraphBackend reads TAVREL_RENDERER
 * and QT_QUICK_BACKEND, and probes the OpenGL renderer's name only when neither of them settles
 * the matter. It passes all three strings to chooseSceneGraphBackend, then sets Qt Quick's
 * graphics API and logs the reason. The choice depends only on those strings, and
 * isSoftwareRasteriser is the test it applies to the renderer's name.
 */
#include "app/scenegraphbackend.h"

#include "core/logcategories.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

bool isSoftwareRasteriser(const QString &glRenderer)
{
    // Mesa's llvmpipe and softpipe, its older swrast ("Software Rasterizer")
    // and OpenSWR: all draw on the CPU.
    static const char *const names[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swr "};
    // Both sides are lower case, so case does not matter. The added space lets the entry "swr "
    // match a name that ends in that word: "SWR" becomes "swr ".
    const QString lower = glRenderer.toLower() + u' ';
    for (const char *name : names) {
        if (lower.contains(QLatin1String(name)))
            return true;
    }
    return false;
}

SceneGraphChoice chooseSceneGraphBackend(const QString &requested, const QString &qtBackend, const QString &glRenderer)
{
    // QT_QUICK_BACKEND outranks the other two inputs, and any value of it other than "software"
    // counts as OpenGL.
    if (!qtBackend.isEmpty()) {
        const bool software = qtBackend == u"software";
        return {software ? SceneGraphBackend::Software : SceneGraphBackend::OpenGL,
                QStringLiteral("QT_QUICK_BACKEND=%1").arg(qtBackend)};
    }
    const QString wanted = requested.trimmed().toLower();
    if (wanted == u"software")
        return {SceneGraphBackend::Software, QStringLiteral("TAVREL_RENDERER=software")};
    if (wanted == u"opengl")
        return {SceneGraphBackend::OpenGL, QStringLiteral("TAVREL_RENDERER=opengl")};
    // An unrecognised request falls back to the machine's choice, with a note in front of the
    // reason. For example, "Vulkan" gives "TAVREL_RENDERER=Vulkan is neither software nor opengl;
    // OpenGL on …", quoting the value untrimmed.
    const QString unknown = wanted.isEmpty() || wanted == u"auto"
                                ? QString()
                                : QStringLiteral("TAVREL_RENDERER=%1 is neither software nor opengl; ").arg(requested);
    if (glRenderer.isEmpty())
        return {SceneGraphBackend::Software, unknown + QStringLiteral("no OpenGL")};
    if (isSoftwareRasteriser(glRenderer))
        return {SceneGraphBackend::Software, unknown + QStringLiteral("OpenGL draws on the CPU (%1)").arg(glRenderer)};
    return {SceneGraphBackend::OpenGL, unknown + QStringLiteral("OpenGL on %1").arg(glRenderer)};
}

QString probeGlRenderer()
{
    QOpenGLContext context;
    if (!context.create())
        return {};
    QOffscreenSurface surface;
    // The surface takes the context's format so that makeCurrent can pair the two. A failure at
    // any step returns an empty name, which chooseSceneGraphBackend reads as no OpenGL.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto *name = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    const QString renderer = name ? QString::fromLatin1(name) : QString();
    context.doneCurrent();
    return renderer;
}

SceneGraphChoice applySceneGraphBackend()
{
    const QString requested = qEnvironmentVariable("TAVREL_RENDERER");
    const QString qtBackend = qEnvironmentVariable("QT_QUICK_BACKEND");
    const QString wanted = requested.trimmed().toLower();
    // An explicit choice needs no probe: making a context costs start-up time.
    const bool probe = qtBackend.isEmpty() && wanted != u"software" && wanted != u"opengl";
    const SceneGraphChoice choice =
        chooseSceneGraphBackend(requested, qtBackend, probe ? probeGlRenderer() : QString());
    if (!probe && !qtBackend.isEmpty()) {
        // Qt reads its own variable; setting the API as well would override it.
    } else if (choice.backend == SceneGraphBackend::Software) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    }
    qCInfo(lcShell, "drawing the windows with %s: %s",
           choice.backend == SceneGraphBackend::Software ? "Qt Quick's software renderer" : "OpenGL",
           qPrintable(choice.reason));
    return choice;
}
