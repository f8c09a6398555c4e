/*
 * Finds the desktop portal back end that handles screen casting here and checks whether it is on
 * the session bus. forThisDesktop() reads every *.portal file in the portal folders, keeps those
 * that name the ScreenCast implementation interface, and returns the first match for the
 * XDG_CURRENT_DESKTOP entries, taken in order. When no file matches, byDesktopName() guesses from
 * a fixed table of desktop names. running() then asks the session bus, and answers true whenever
 * it cannot tell.
 */
#include "host/portalbackend.h"

#include "host/sessionbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// A file's Interfaces list must hold this name for the file to count as a screen caster.
const QString kScreenCastImpl = QStringLiteral("org.freedesktop.impl.portal.ScreenCast");

struct PortalFile
{
    QString busName;
    QString package;
    QStringList interfaces;
    // Lower case so it compares with currentDesktops(), which lowercases as well.
    QStringList useIn; // lower case
};

QStringList listValue(const QString &value)
{
    // For example "gnome;GNOME-Classic;" gives two entries; the empty piece after the last ';' is
    // dropped.
    return value.split(u';', Qt::SkipEmptyParts);
}

// The [portal] group of a description file. Not QSettings: its INI reading
// takes the lists' ';' for the start of a comment.
PortalFile readPortalFile(const QString &path)
{
    PortalFile portal;
    QFile file(path);
    // An unreadable file gives an empty bus name, so forThisDesktop() drops it.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return portal;
    bool inPortal = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Any other group header stops key reading until a [portal] header comes again; keys
            // in a second [portal] group overwrite earlier ones.
            inPortal = line == u"[portal]";
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inPortal || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // Only the first '=' splits, so a value may itself hold '='.
        const QString value = line.mid(equals + 1).trimmed();
        if (key == u"DBusName")
            portal.busName = value;
        else if (key == u"Interfaces")
            portal.interfaces = listValue(value);
        else if (key == u"UseIn")
            portal.useIn = listValue(value.toLower());
    }
    // Debian names each back end's package after its file: wlr.portal
    // comes with xdg-desktop-portal-wlr.
    portal.package = QStringLiteral("xdg-desktop-portal-") + QFileInfo(path).completeBaseName();
    return portal;
}

// Where the portal looks for the files: its own override, else the data folders.
QStringList portalFolders()
{
    const QString override = qEnvironmentVariable("XDG_DESKTOP_PORTAL_DIR");
    if (!override.isEmpty())
        return {override};
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // Used when the variable is unset or empty.
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList folders;
    // The folder order is kept, so files in earlier folders are tried first.
    for (const QString &dir : dataDirs.split(u':', Qt::SkipEmptyParts))
        folders.append(dir + QStringLiteral("/xdg-desktop-portal/portals"));
    return folders;
}

QStringList currentDesktops()
{
    // For example "ubuntu:GNOME" gives ["ubuntu", "gnome"].
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower().split(u':', Qt::SkipEmptyParts);
}

// The back end a desktop's name suggests, for a desktop whose files say nothing.
PortalBackEnd byDesktopName(const QStringList &desktops)
{
    for (const QString &desktop : desktops) {
        QString suffix;
        if (desktop == u"gnome" || desktop == u"unity" || desktop == u"budgie")
            suffix = QStringLiteral("gnome");
        else if (desktop == u"kde")
            suffix = QStringLiteral("kde");
        // Compositors built on wlroots.
        else if (desktop == u"sway" || desktop == u"wlroots" || desktop == u"hyprland" || desktop == u"river" ||
                 desktop == u"wayfire" || desktop == u"labwc")
            suffix = QStringLiteral("wlr");
        if (!suffix.isEmpty())
            return {QStringLiteral("org.freedesktop.impl.portal.desktop.") + suffix,
                    QStringLiteral("xdg-desktop-portal-") + suffix};
    }
    // The empty bus name makes running() report true.
    return {QString(), QStringLiteral("your desktop's back end (xdg-desktop-portal-gnome, -kde or -wlr)")};
}

} // namespace

PortalBackEnd PortalBackEnd::forThisDesktop()
{
    QList<PortalFile> screenCasters;
    for (const QString &folder : portalFolders()) {
        const QStringList names = QDir(folder).entryList({QStringLiteral("*.portal")}, QDir::Files, QDir::Name);
        for (const QString &name : names) {
            PortalFile portal = readPortalFile(QDir(folder).filePath(name));
            if (!portal.busName.isEmpty() && portal.interfaces.contains(kScreenCastImpl))
                screenCasters.append(portal);
        }
    }
    // The first desktop of the list that a back end is meant for.
    const QStringList desktops = currentDesktops();
    for (const QString &desktop : desktops) {
        for (const PortalFile &portal : std::as_const(screenCasters)) {
            // Desktop order outranks file order: with "ubuntu:GNOME", a file for ubuntu wins over
            // an earlier file for gnome.
            if (portal.useIn.contains(desktop))
                return {portal.busName, portal.package};
        }
    }
    return byDesktopName(desktops);
}

bool PortalBackEnd::running() const
{
    if (busName.isEmpty())
        return true;
    const QDBusConnection bus = sessionbus::connection();
    // A bus that cannot be reached counts as running, as does a failed reply below; only a clear
    // "not registered" gives false.
    if (!bus.isConnected() || !bus.interface())
        return true;
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(busName);
    return !registered.isValid() || registered.value();
}
