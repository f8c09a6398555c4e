#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Which of Qt's platforms shows the window, decided before the application
// object exists: Qt itself ends the process with an abort (exit 134) and
// only its own words when no platform it was told to use can start.
//
// On a Wayland desktop the window runs through XWayland (the X11 platform),
// where the display-loss guard finishes recordings when the compositor goes
// away and the output window keeps its place; a platform the user chose is
// kept, except a Wayland one whose Qt plugin (package qt6-wayland) is not
// installed, which falls back to XWayland.
struct PlatformChoice
{
    struct Inputs
    {
        QByteArray requested; // "-platform" or QT_QPA_PLATFORM; may be a list ("wayland;xcb")
        QByteArray display;   // "-display" or DISPLAY: XWayland's display on a Wayland desktop
        bool waylandSession = false;
        bool waylandPluginInstalled = false;
        // Why the X display cannot be opened; empty when it can.
        std::function<QString(const QByteArray &display)> x11OpenError;
    };

    QByteArray platform; // what to run with instead of what was asked; empty: as asked
    QString note;        // one line for the log: what was changed and why
    QString problem;     // no platform can show the window: this, and exit code 1

    static PlatformChoice decide(const Inputs &in);
    // The inputs of this process: its arguments, environment and Qt's plugins.
    static Inputs ofThisProcess(int argc, char *argv[]);
    // Makes `platform` the one Qt starts: QT_QPA_PLATFORM, and the value of
    // a "-platform" argument, which Qt prefers to it.
    static void apply(int argc, char *argv[], const QByteArray &platform);
    // Whether Qt's Wayland platform plugin is where Qt looks for platforms.
    static bool waylandPluginInstalled();
};
