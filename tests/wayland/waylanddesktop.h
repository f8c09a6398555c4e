#pragma once

// The headless Wayland desktop of tests/wayland/desktop.sh for one test: sway
// with PipeWire, WirePlumber, PipeWire's PulseAudio server and the desktop
// portal, started in a temporary folder and stopped with the object. The
// calls that can fail return false or an empty value and leave the reason in
// error().

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

class WaylandDesktop
{
public:
    // Only bounds the wait: each step of the script has a minute of its own.
    static constexpr int kStartTimeoutMs = 300000;

    // mode: the output's size, e.g. "1280x720"; content: the program that
    // fills the screen (empty: a terminal printing 100 lines a second).
    bool start(const QString &mode = QStringLiteral("1280x720"), const QString &content = {})
    {
        const QString source = qEnvironmentVariable("TAVREL_SOURCE_DIR");
        if (source.isEmpty() || !m_folder.isValid()) {
            m_error = QStringLiteral("needs TAVREL_SOURCE_DIR and a temporary folder: run it through ctest");
            return false;
        }
        m_script = source + QStringLiteral("/tests/wayland/desktop.sh");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVREL_LAB_MODE"), mode);
        if (!content.isEmpty())
            env.insert(QStringLiteral("TAVREL_LAB_CONTENT"), content);
        const QString shim = qEnvironmentVariable("TAVREL_XDPW_SHIM");
        if (!shim.isEmpty())
            env.insert(QStringLiteral("TAVREL_XDPW_SHIM"), shim);
        QProcess script;
        script.setProcessEnvironment(env);
        script.start(QStringLiteral("bash"), {m_script, labFolder()});
        if (!script.waitForFinished(kStartTimeoutMs) || script.exitCode() != 0) {
            m_error = QStringLiteral("the desktop did not start: ") + QString::fromUtf8(script.readAllStandardError());
            return false;
        }
        m_started = true;
        return readEnvironment();
    }

    ~WaylandDesktop()
    {
        if (m_started)
            QProcess::execute(QStringLiteral("bash"), {m_script, labFolder(), QStringLiteral("stop")});
    }

    QString error() const { return m_error; }
    QString labFolder() const { return m_folder.filePath(QStringLiteral("lab")); }
    QString homeFolder() const { return m_folder.filePath(QStringLiteral("home")); }

    // The environment of a program of this desktop, with a home of its own.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = m_variables.cbegin(); it != m_variables.cend(); ++it)
            env.insert(it.key(), it.value());
        const QString home = homeFolder();
        QDir().mkpath(home + QStringLiteral("/Videos"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
        // The program's own choice of platform is what runs on a real desktop.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return env;
    }
    QString variable(const QString &name) const { return m_variables.value(name); }

    // Runs a command on this desktop and returns its output; empty on failure.
    QString run(const QString &program, const QStringList &arguments, int timeoutMs = 15000) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        if (!process.waitForFinished(timeoutMs) || process.exitCode() != 0)
            return {};
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // How often the desktop's monitor chooser asked the user.
    int chooserAsks() const
    {
        QFile log(labFolder() + QStringLiteral("/chooser.log"));
        if (!log.open(QIODevice::ReadOnly))
            return -1;
        return int(log.readAll().count('\n'));
    }
    // PipeWire (with WirePlumber) goes, as when the daemon dies; start
    // brings it back with the portal's back end, as a desktop restarts them,
    // or without: the back end, which lost its connection, then never
    // answers a request to start a share.
    bool stopPipeWire() const { return script({QStringLiteral("pipewire-stop")}); }
    bool startPipeWire(bool withPortalBackEnd = true) const
    {
        return script(withPortalBackEnd ? QStringList{QStringLiteral("pipewire-start")}
                                        : QStringList{QStringLiteral("pipewire-start"), QStringLiteral("keep-portal")});
    }

    // Ends the portal's back end, which holds the compositor's side of every
    // share: the stream goes while the session was never closed.
    bool stopPortalBackEnd() const { return signalPortalBackEnd(SIGTERM); }
    // Starts it again after it was ended, as a desktop restarts it.
    bool startPortalBackEnd() const { return script({QStringLiteral("portal-start")}); }
    // Stops (SIGSTOP) or continues the back end: stopped, it holds its name
    // on the bus and answers nothing, so the portal waits for it.
    bool pausePortalBackEnd(bool pause) const { return signalPortalBackEnd(pause ? SIGSTOP : SIGCONT); }
    // What the chooser answers from now on: an output's name, or empty to decline.
    void setChooserAnswer(const QString &answer) const
    {
        QFile file(labFolder() + QStringLiteral("/chooser.answer"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(answer.toUtf8() + (answer.isEmpty() ? "" : "\n"));
    }

    // The chooser as start() leaves it: it answers with the output, and
    // nobody has been asked yet.
    void resetChooser() const
    {
        setChooserAnswer(QStringLiteral("HEADLESS-1"));
        QFile log(labFolder() + QStringLiteral("/chooser.log"));
        (void)log.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }

private:
    bool signalPortalBackEnd(int signalNumber) const
    {
        QFile file(labFolder() + QStringLiteral("/env.sh"));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        static const QRegularExpression pid(QStringLiteral("XDPW_PID=(\\d+)"));
        const QRegularExpressionMatch m = pid.match(QString::fromUtf8(file.readAll()));
        return m.hasMatch() && ::kill(m.captured(1).toInt(), signalNumber) == 0;
    }

    bool script(const QStringList &command) const
    {
        return QProcess::execute(QStringLiteral("bash"), QStringList{m_script, labFolder()} + command) == 0;
    }

    bool readEnvironment()
    {
        QFile file(labFolder() + QStringLiteral("/env.sh"));
        if (!file.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("no env.sh");
            return false;
        }
        static const QRegularExpression line(QStringLiteral("^export (\\w+)=\"(.*)\"$"),
                                             QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(QString::fromUtf8(file.readAll())); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            m_variables.insert(m.captured(1), m.captured(2));
        }
        if (!m_variables.contains(QStringLiteral("WAYLAND_DISPLAY"))) {
            m_error = QStringLiteral("env.sh names no Wayland display");
            return false;
        }
        return true;
    }

    QTemporaryDir m_folder;
    QString m_script;
    bool m_started = false;
    QHash<QString, QString> m_variables;
    QString m_error;
};
