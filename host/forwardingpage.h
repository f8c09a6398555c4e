#pragma once

#include <QString>
#include <QUrl>

#include <memory>

// A web address handed to the default browser without putting it on a
// command line. Every program that takes part in opening a browser
// (xdg-open, the desktop's launcher, the browser itself) runs with its
// arguments readable by every user of this computer (/proc/PID/cmdline), and
// an address that carries a secret, such as a sign-in's OAuth `state`, must
// not be among them. The address goes into a small page that sends the
// browser on to it, in a folder of this user's alone (the session's runtime
// folder, else the data folder; both 0700), readable by the user alone
// (0600); only the page's path is handed to the desktop.
//
// The page is removed when the object goes: by then the browser has read it,
// or the sign-in it served is over.
class ForwardingPage
{
public:
    // Writes the page; null with `why` when no private place for it could be
    // had (the caller then hands nothing to the browser).
    static std::unique_ptr<ForwardingPage> create(const QUrl &target, const QString &title, QString *why);
    ~ForwardingPage();
    ForwardingPage(const ForwardingPage &) = delete;
    ForwardingPage &operator=(const ForwardingPage &) = delete;

    QString path() const { return m_path; }
    // Asks the desktop to open the page (in the browser that opens HTML
    // files); whether a browser really started cannot be known.
    void open() const;

    // The name every page starts with; the rest is random.
    static constexpr char kNamePrefix[] = "tavrelstream-signin-";
    // A page left behind by a run that ended without removing it is removed
    // by the next one once it is this old.
    static constexpr qint64 kStaleAfterSeconds = 600;

private:
    explicit ForwardingPage(QString path) : m_path(std::move(path)) {}
    QString m_path;
};
