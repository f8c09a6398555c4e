#include "app/platformchoice.h"

#include "host/waylandsession.h"
#include "host/x11displaycheck.h"

#include <QDir>
#include <QLibraryInfo>
#include <QList>

#include <optional>

namespace {

// The value of a toolkit option ("-platform x" or "--platform x") and its
// index in argv; -1 when it is not given.
int toolkitOptionIndex(int argc, char *argv[], const QByteArray &name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == '-' + name || arg == "--" + name)
            return i + 1;
    }
    return -1;
}

QByteArray toolkitOption(int argc, char *argv[], const QByteArray &name)
{
    const int at = toolkitOptionIndex(argc, argv, name);
    return at < 0 ? QByteArray() : QByteArray(argv[at]);
}

// The platforms of a list as Qt reads it: names before their options
// ("xcb:nomousegrab"), separated by ';'.
QList<QByteArray> platformNames(const QByteArray &list)
{
    QList<QByteArray> names;
    for (const QByteArray &entry : list.split(';')) {
        const QByteArray name = entry.split(':').constFirst().trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

bool isWaylandPlatform(const QByteArray &name)
{
    return name.startsWith("wayland");
}

} // namespace

PlatformChoice PlatformChoice::decide(const Inputs &in)
{
    PlatformChoice choice;
    // Asked once, when it matters: opening it costs a round trip.
    std::optional<QString> xError;
    const auto xOpens = [&] {
        if (!xError)
            xError = in.display.isEmpty() ? QStringLiteral("DISPLAY is not set")
                                          : (in.x11OpenError ? in.x11OpenError(in.display) : QString());
        return xError->isEmpty();
    };

    QList<QByteArray> names = platformNames(in.requested);
    if (names.isEmpty()) {
        if (in.waylandSession && !in.display.isEmpty())
            choice.platform = "xcb";
        else if (in.waylandSession && in.waylandPluginInstalled)
            return {"wayland", QStringLiteral("No XWayland display: the window runs as a Wayland window"), {}};
        names = {"xcb"}; // this build's default on Linux
    }

    bool waylandAsked = false;
    for (const QByteArray &name : std::as_const(names)) {
        if (name == "xcb") {
            if (xOpens())
                return choice;
        } else if (isWaylandPlatform(name)) {
            waylandAsked = true;
            if (in.waylandPluginInstalled)
                return choice;
        } else {
            return choice; // offscreen, vnc, ...: the toolkit's own to judge
        }
    }

    // Nothing that was asked for can show the window.
    if (waylandAsked && xOpens())
        return {"xcb",
                QStringLiteral("Qt's Wayland platform is not installed (package qt6-wayland): the window runs through "
                               "XWayland (display %1) instead")
                    .arg(QString::fromLocal8Bit(in.display)),
                {}};
    choice.platform.clear();
    if (waylandAsked) {
        choice.problem = in.display.isEmpty()
                             ? QStringLiteral("Cannot show the window: Qt's Wayland platform is not installed "
                                              "(package qt6-wayland), and there is no XWayland display (DISPLAY is "
                                              "not set)")
                             : QStringLiteral("Cannot show the window: Qt's Wayland platform is not installed "
                                              "(package qt6-wayland), and the display %1 cannot be opened: %2")
                                   .arg(QString::fromLocal8Bit(in.display), *xError);
    } else if (in.display.isEmpty()) {
        choice.problem = QStringLiteral("No display: DISPLAY is not set");
        if (in.waylandSession)
            choice.problem += QStringLiteral("; on a Wayland desktop TavrelStream's window needs XWayland (package "
                                             "xwayland) or Qt's Wayland platform (package qt6-wayland)");
    } else {
        choice.problem =
            QStringLiteral("Cannot open the display %1: %2").arg(QString::fromLocal8Bit(in.display), *xError);
    }
    return choice;
}

PlatformChoice::Inputs PlatformChoice::ofThisProcess(int argc, char *argv[])
{
    Inputs in;
    in.requested = toolkitOption(argc, argv, "platform");
    if (in.requested.isEmpty())
        in.requested = qgetenv("QT_QPA_PLATFORM");
    in.display = toolkitOption(argc, argv, "display");
    if (in.display.isEmpty())
        in.display = qgetenv("DISPLAY");
    in.waylandSession = isWaylandSession();
    in.waylandPluginInstalled = waylandPluginInstalled();
    in.x11OpenError = &x11DisplayOpenError;
    return in;
}

void PlatformChoice::apply(int argc, char *argv[], const QByteArray &platform)
{
    qputenv("QT_QPA_PLATFORM", platform);
    const int at = toolkitOptionIndex(argc, argv, "platform");
    if (at < 0)
        return;
    // argv outlives the application object, which reads it: the new value
    // lives as long as the process.
    static QByteArray value;
    value = platform;
    argv[at] = value.data();
}

bool PlatformChoice::waylandPluginInstalled()
{
    // Where Qt looks for its platforms: the folders of
    // QT_QPA_PLATFORM_PLUGIN_PATH themselves, and "platforms" in those of
    // QT_PLUGIN_PATH and in Qt's own plugin folder.
    QStringList folders = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts);
    for (const QString &folder : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        folders.append(folder + QStringLiteral("/platforms"));
    folders.append(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    for (const QString &folder : std::as_const(folders)) {
        if (!QDir(folder).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}
