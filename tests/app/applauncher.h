#pragma once

// The application as a person and other programs meet it, for the tests that
// run the real binary (TAVREL_APP): on an X server of its own, with a fresh
// home and data folder, looked at from outside (xdotool, xprop, screen
// grabs, the clipboard) and through what it writes (the window map
// ui-map.json, the audit lines, the log, the settings file).
//
// One launcher a test function: make it in init(), drop it in cleanup(); its
// end stops the application, the programs started on its display (window
// manager, compositor) and the X server. The calls that can fail return
// false or an empty value and leave the reason in error().

#include "tests/capture/privatexserver.h"
#include "tests/governance/governortestkit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// For a stub browser written in sh: sets `target` to what it was handed in
// "$1", or, for a sign-in's page (a local file), to the address the page
// leads on to, read as a browser reads it.
inline constexpr char kFollowSignInPage[] =
    "target=\"$1\"\n"
    "case \"$1\" in file://*|/*)\n"
    "    target=$(sed -n 's|.*<meta http-equiv=\"refresh\" content=\"0;url=\\([^\"]*\\)\">.*|\\1|p' "
    "\"${1#file://}\" | sed 's|&amp;|\\&|g') ;;\n"
    "esac\n";

class AppLauncher
{
public:
    // Only bounds the waits: a busy machine can take minutes to start the program.
    static constexpr int kStartTimeoutMs = 180000;
    static constexpr int kStopTimeoutMs = 20000;
    static QString mainTitle() { return QStringLiteral("TavrelStream"); }
    static QString outputTitle() { return QStringLiteral("TavrelStream Output"); }

    AppLauncher()
    {
        m_app = qEnvironmentVariable("TAVREL_APP");
        if (m_app.isEmpty() || !qEnvironmentVariableIsSet("PULSE_SERVER")) {
            m_error = "needs TAVREL_APP and the test sound server: run it through scripts/test.sh (ctest)";
            return;
        }
        if (!m_home.isValid() || !QDir().mkpath(videosFolder()) || !QDir().mkpath(workFolder())) {
            m_error = "cannot make the temporary home folder";
            return;
        }
        m_dataHome = homePath(QStringLiteral("data"));
        m_valid = true;
    }

    ~AppLauncher()
    {
        killProcess(m_process.get());
        m_process.reset();
        for (qint64 pid : std::as_const(m_adopted))
            ::kill(pid_t(pid), SIGKILL);
        for (auto &helper : m_helpers)
            endProcess(helper.get(), 5000);
        m_helpers.clear();
        m_display.reset();
    }

    AppLauncher(const AppLauncher &) = delete;
    AppLauncher &operator=(const AppLauncher &) = delete;

    // False when the test cannot run here at all (no application, no sound server).
    bool isValid() const { return m_valid; }
    const char *error() const { return m_error.constData(); }

    // ---- The X server and programs on it -----------------------------------

    bool startDisplay(QSize sizePx = QSize(1600, 900))
    {
        m_display.reset();
        m_display = std::make_unique<PrivateXServer>();
        return m_display->start(sizePx) || fail("the private X server did not start");
    }
    PrivateXServer &display() { return *m_display; }
    QByteArray displayName() const { return m_display ? m_display->displayName() : QByteArray(); }

    // The environment of programs on the test's display.
    QProcessEnvironment displayEnv() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(displayName()));
        env.insert(QStringLiteral("HOME"), home());
        return env;
    }

    // A program on the display for the rest of the test (a compositor, ...).
    bool startOnDisplay(const QString &program, const QStringList &args = {})
    {
        auto helper = std::make_unique<QProcess>();
        helper->setProcessEnvironment(displayEnv());
        helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper->setStandardOutputFile(QProcess::nullDevice());
        helper->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        helper->start(program, args);
        if (!helper->waitForStarted(10000))
            return fail(program + QStringLiteral(" did not start"));
        m_helpers.push_back(std::move(helper));
        return true;
    }

    // openbox, in charge once it has announced itself on the root window.
    bool startWindowManager()
    {
        if (!startOnDisplay(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}))
            return false;
        const bool announced = QTest::qWaitFor(
            [&] {
                return run(QStringLiteral("xprop"),
                           {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                    .contains(QStringLiteral("window id"));
            },
            10000);
        return announced || fail("openbox did not take the screen");
    }

    // Runs a program on the display to its end (killed after the timeout);
    // what it wrote on its standard output.
    QString run(const QString &program, const QStringList &args, int timeoutMs = 15000) const
    {
        QProcess process;
        process.setProcessEnvironment(displayEnv());
        process.start(program, args);
        if (!process.waitForFinished(timeoutMs))
            process.kill();
        process.waitForFinished(1000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    QString xdotool(const QStringList &args) const { return run(QStringLiteral("xdotool"), args); }

    // ---- Folders and files -----------------------------------------------------

    QString home() const { return m_home.path(); }
    QString homePath(const QString &relative) const { return m_home.filePath(relative); }
    QString videosFolder() const { return homePath(QStringLiteral("Videos")); }
    // The application's working folder: it stays empty unless a test asks.
    QString workFolder() const { return homePath(QStringLiteral("work")); }
    // XDG_DATA_HOME; a test may move it before start() (odd characters in paths).
    void setDataHome(const QString &path) { m_dataHome = path; }
    // Whether the sign-ins load their token files at start (and after a
    // reload), as for a user; off unless a test asks (starts after this call).
    void setLoadStoredSignIns(bool load) { m_loadStoredSignIns = load; }
    // Runs in the application's process before it starts (a resource limit).
    void setChildSetup(const std::function<void()> &setup) { m_childSetup = setup; }
    // Variables the application goes without, whatever the test's own
    // environment holds (starts after this call).
    void setLeftOutVariables(const QStringList &names) { m_leftOut = names; }
    QString dataHome() const { return m_dataHome; }
    QString dataFolder() const { return QDir(m_dataHome).filePath(QStringLiteral("ZodidiVtApp")); }
    QString settingsFile() const { return dataFolder() + QStringLiteral("/settings.ini"); }
    QString auditFile() const { return dataFolder() + QStringLiteral("/tavrelstream-audit.jsonl"); }
    QString logFile() const { return dataFolder() + QStringLiteral("/tavrelstream.log"); }

    // The settings file as the application will find it.
    bool writeSettings(const QByteArray &ini)
    {
        QFile file(settingsFile());
        if (!QDir().mkpath(dataFolder()) || !file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
            return fail(QStringLiteral("cannot write ") + settingsFile());
        return true;
    }

    static QByteArray fileBytes(const QString &path) { return readFile(path); }
    // One object a line; lines that are no JSON object come back empty.
    static QList<QJsonObject> jsonLines(const QString &path) { return ::auditLines(path); }
    QList<QJsonObject> auditLines() const { return jsonLines(auditFile()); }

    QString log() const { return QString::fromUtf8(fileBytes(logFile())); }
    // Where the log ends now, for logProblems() of what comes after.
    qsizetype logSize() const { return QFileInfo(logFile()).size(); }

    // The log lines that say the interface is broken: script errors, binding
    // loops and any warning or error raised in a QML or script file. The log
    // lives on across starts: `fromByte` (a logSize()) leaves out what an
    // earlier step wrote.
    QStringList logProblems(qsizetype fromByte = 0) const
    {
        static const QRegularExpression problem(
            QStringLiteral("TypeError|ReferenceError|Binding loop|^\\S+ [WEF] \\S+\\.(qml|js|mjs):\\d+"));
        QStringList found;
        for (const QString &line :
             QString::fromUtf8(fileBytes(logFile()).mid(fromByte)).split(u'\n', Qt::SkipEmptyParts)) {
            if (problem.match(line).hasMatch())
                found << line;
        }
        return found;
    }

    // ---- Stand-in programs ---------------------------------------------------------

    // A program of this name first on the application's PATH (for starts
    // after this call) that writes down each call, its arguments separated
    // by tabs, and succeeds.
    bool addStub(const QString &program)
    {
        const QString bin = homePath(QStringLiteral("bin"));
        QFile script(bin + u'/' + program);
        if (!QDir().mkpath(bin) || !script.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write the stand-in ") + program);
        QByteArray calls = stubCallsFile(program).toUtf8();
        calls.replace('\'', "'\\''");
        script.write("#!/bin/sh\nline=''\nfor arg in \"$@\"; do line=\"$line${line:+\t}$arg\"; done\n"
                     "printf '%s\\n' \"$line\" >> '" +
                     calls + "'\n");
        script.close();
        return script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
               fail(QStringLiteral("cannot make the stand-in executable"));
    }
    // The calls a stand-in has had, each its list of arguments.
    QList<QStringList> stubCalls(const QString &program) const
    {
        QList<QStringList> calls;
        for (const QString &line :
             QString::fromUtf8(fileBytes(stubCallsFile(program))).split(u'\n', Qt::SkipEmptyParts))
            calls << line.split(u'\t');
        return calls;
    }

    // ---- The application -------------------------------------------------------------

    // Starts the application (without the crash guard) on the display; the
    // extra environment goes over the launcher's. The window map of an
    // earlier run is removed, so that what map() reads is this run's.
    bool start(const QStringList &args = {}, const QProcessEnvironment &extra = {})
    {
        if (!m_valid)
            return false;
        if (!m_display && !startDisplay())
            return false;
        killProcess(m_process.get());
        forgetMap();
        QProcessEnvironment env = displayEnv();
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dataHome);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), homePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        // The test files: the window map, the viewer's and the phone's links.
        env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
        if (!m_loadStoredSignIns)
            env.insert(QStringLiteral("TAVREL_TEST_NO_AUTOLOAD"), QStringLiteral("1"));
        env.remove(QStringLiteral("QT_SCALE_FACTOR"));
        if (QFileInfo::exists(homePath(QStringLiteral("bin"))))
            env.insert(QStringLiteral("PATH"),
                       homePath(QStringLiteral("bin")) + u':' + env.value(QStringLiteral("PATH")));
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        for (const QString &name : std::as_const(m_leftOut))
            env.remove(name);
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(env);
        m_process->setWorkingDirectory(workFolder());
        // Its standard error is kept for standardError() and shown as it comes.
        m_standardError.clear();
        QObject::connect(m_process.get(), &QProcess::readyReadStandardError, m_process.get(), [this] {
            const QByteArray more = m_process->readAllStandardError();
            std::fwrite(more.constData(), 1, size_t(more.size()), stderr);
            m_standardError += more;
        });
        if (m_childSetup)
            m_process->setChildProcessModifier(m_childSetup);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->start(m_app, QStringList{QStringLiteral("--no-crash-guard")} + args);
        m_window.clear();
        return m_process->waitForStarted(10000) || fail(m_process->errorString());
    }

    // Starts it and waits for its main window; the window's id, empty when
    // none came.
    QString open(const QStringList &args = {}, const QProcessEnvironment &extra = {})
    {
        return start(args, extra) ? waitForWindow() : QString();
    }

    QProcess &process() { return *m_process; }
    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    int exitCode() const { return m_process ? m_process->exitCode() : -1; }
    // What the application wrote on its standard error so far.
    QString standardError() const { return QString::fromLocal8Bit(m_standardError); }

    // True when it ended by itself (normally or by a signal) in time.
    bool waitForExit(int timeoutMs = kStartTimeoutMs)
    {
        return (m_process && m_process->waitForFinished(timeoutMs)) || fail("the application did not end");
    }

    // Ends the run the way a logout does (SIGTERM: the normal shut-down
    // runs); killed when it has not ended after the timeout. True when it
    // ended by itself; its exit code then is 128 + SIGTERM.
    bool stop(int timeoutMs = kStopTimeoutMs)
    {
        if (!isRunning())
            return fail("the application was not running");
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (m_process->waitForFinished(timeoutMs))
            return true;
        killProcess(m_process.get());
        return fail("the application did not end on SIGTERM");
    }

    // A process the application started itself (a restart), killed at the end.
    void adopt(qint64 pid) { m_adopted << pid; }

    // A "--snapshot" run: the picture of the window as it draws, without a
    // window on screen; null when the run failed. Kept for a look by hand
    // when TAVREL_KEEP_SNAPSHOTS names a folder.
    QImage snapshot(const QStringList &args = {}, const QString &name = QStringLiteral("snapshot.png"))
    {
        const QString shot = homePath(name);
        QFile::remove(shot);
        if (!start(QStringList{QStringLiteral("--snapshot"), shot} + args) || !waitForExit())
            return {};
        if (m_process->exitStatus() != QProcess::NormalExit || m_process->exitCode() != 0) {
            fail(QStringLiteral("the snapshot run ended with %1").arg(m_process->exitCode()));
            return {};
        }
        const QString keep = qEnvironmentVariable("TAVREL_KEEP_SNAPSHOTS");
        if (!keep.isEmpty())
            QFile::copy(shot, QDir(keep).filePath(QFileInfo(shot).fileName()));
        return QImage(shot).convertToFormat(QImage::Format_RGB32);
    }

    // ---- Windows -----------------------------------------------------------------------

    // Ids of the shown windows with this title.
    QStringList windows(const QString &title = mainTitle()) const
    {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                        u'^' + QRegularExpression::escape(title) + u'$'})
            .split(u'\n', Qt::SkipEmptyParts);
    }

    // Waits while the application runs; the first shown window with this
    // title (the main window's becomes window()), empty when none came.
    QString waitForWindow(const QString &title = mainTitle(), int timeoutMs = kStartTimeoutMs)
    {
        QStringList found;
        (void)QTest::qWaitFor([&] { return !(found = windows(title)).isEmpty() || !isRunning(); }, timeoutMs);
        if (found.isEmpty()) {
            fail(QStringLiteral("no window \"%1\"").arg(title));
            return {};
        }
        if (title == mainTitle())
            m_window = found.first();
        return found.first();
    }
    // After a reload: waits until the window that replaced `previous` is the
    // only one shown and makes it window(). On a busy machine the old window
    // can still be shown for a moment, and what is sent to it is lost.
    QString waitForNewWindow(const QString &previous, int timeoutMs = kStartTimeoutMs)
    {
        QStringList found;
        const auto replaced = [&] { return found.size() == 1 && found.first() != previous; };
        (void)QTest::qWaitFor(
            [&] {
                found = windows();
                return replaced() || !isRunning();
            },
            timeoutMs);
        if (!replaced()) {
            fail(QStringLiteral("no one new window after the reload: %1").arg(found.join(u' ')));
            return {};
        }
        m_window = found.first();
        return m_window;
    }
    QString window() const { return m_window; }

    // Where the window is on the screen; empty when it is gone.
    QRect geometry(const QString &window) const
    {
        QRect g;
        bool x = false, y = false;
        const QString out = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
        for (const QString &line : out.split(u'\n')) {
            const QString key = line.section(u'=', 0, 0);
            const int value = line.section(u'=', 1).toInt();
            if (key == u"X") {
                g.moveLeft(value);
                x = true;
            } else if (key == u"Y") {
                g.moveTop(value);
                y = true;
            } else if (key == u"WIDTH") {
                g.setWidth(value);
            } else if (key == u"HEIGHT") {
                g.setHeight(value);
            }
        }
        return x && y ? g : QRect();
    }

    QString xprop(const QString &window, const QString &property) const
    {
        return run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, property});
    }

    void pressKeys(const QString &window, const QString &keys) const
    {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("key"), keys});
    }
    void typeText(const QString &window, const QString &text) const
    {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    }

    // The pointer to `at` (window coordinates) and at once the button (1
    // left, 3 right) `repeat` times: no time for a tooltip to come up.
    void click(const QString &window, QPoint at, int button = 1, int repeat = 1) const
    {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(at.x()),
                 QString::number(at.y()), QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(repeat),
                 QStringLiteral("--delay"), QStringLiteral("80"), QString::number(button)});
    }
    // Only the pointer, for what reacts to hovering.
    void hover(const QString &window, QPoint at) const
    {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(at.x()),
                 QString::number(at.y())});
    }

    // A press at `from` (window coordinates), ten steps to `from + by`, a
    // release; the caller waits for what it does. The pauses are the
    // gesture's own pace, as a hand moves: a window manager asked to carry
    // out the move grabs the pointer only after the press and the first steps
    // have gone through the application, and steps sent before its grab are
    // not replayed to it.
    void drag(const QString &window, QPoint from, QPoint by) const
    {
        const QPoint start = geometry(window).topLeft() + from;
        xdotool({QStringLiteral("mousemove"), QString::number(start.x()), QString::number(start.y())});
        QTest::qWait(200);
        xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        QTest::qWait(200);
        constexpr int steps = 10;
        for (int i = 1; i <= steps; ++i) {
            const QPoint at = start + by * i / steps;
            xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
            QTest::qWait(60);
        }
        QTest::qWait(200);
        xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    }

    // The screen, or one window, as the X server shows it.
    QImage grabScreen() const { return grab(QStringLiteral("root")); }
    QImage grabWindow(const QString &window) const { return grab(window); }

    // The clipboard's text as another program pastes it.
    QString clipboard() const
    {
        return run(QStringLiteral("xclip"),
                   {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}, 5000);
    }

    // ---- The window map (ui-map.json: named items, in window coordinates) ------------------

    QString mapFile() const { return dataFolder() + QStringLiteral("/ui-map.json"); }
    QJsonObject map() const { return QJsonDocument::fromJson(fileBytes(mapFile())).object(); }
    // Until the application writes it again (every half second), the map is
    // empty: what comes after a reload is the new window's.
    void forgetMap() const { QFile::remove(mapFile()); }
    QJsonObject item(const QString &name) const { return map().value(name).toObject(); }
    bool shown(const QString &name) const { return map().contains(name); }
    static QRect rectOf(const QJsonObject &entry)
    {
        return QRect(entry.value(u"x").toInt(), entry.value(u"y").toInt(), entry.value(u"width").toInt(),
                     entry.value(u"height").toInt());
    }
    QRect itemRect(const QString &name) const { return rectOf(item(name)); }

    // The named item's place once two writes of the map agree on it (a menu
    // or page that opens with a transition has come to rest); empty when
    // the map shows it nowhere still within the timeout.
    QRect settledRect(const QString &name, int timeoutMs = 10000) const
    {
        QRect last;
        QRect settled;
        (void)QTest::qWaitFor(
            [&] {
                forgetMap();
                if (!QTest::qWaitFor([&] { return shown(name) || !isRunning(); }, timeoutMs) || !isRunning())
                    return true;
                const QRect now = itemRect(name);
                if (!now.isEmpty() && now == last)
                    settled = now;
                last = now;
                return !settled.isEmpty();
            },
            timeoutMs);
        return settled;
    }

    // Clicks the middle of the named item in the main window once the map
    // shows it (within 10 s).
    bool clickItem(const QString &name, int button = 1)
    {
        if (!QTest::qWaitFor([&] { return shown(name); }, 10000))
            return fail(QStringLiteral("the window map has no ") + name);
        click(m_window, itemRect(name).center(), button);
        return true;
    }

private:
    bool fail(const QString &why)
    {
        m_error = why.toUtf8();
        return false;
    }

    static void endProcess(QProcess *process, int timeoutMs)
    {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        process->terminate();
        if (!process->waitForFinished(timeoutMs)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    static void killProcess(QProcess *process)
    {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        process->kill();
        process->waitForFinished(5000);
    }

    QString stubCallsFile(const QString &program) const { return homePath(program + QStringLiteral("-calls.txt")); }

    QImage grab(const QString &window) const
    {
        QProcess import;
        import.setProcessEnvironment(displayEnv());
        import.start(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")});
        if (!import.waitForFinished(20000))
            import.kill();
        import.waitForFinished(1000);
        return QImage::fromData(import.readAllStandardOutput(), "PNG").convertToFormat(QImage::Format_RGB32);
    }

    bool m_valid = false;
    QByteArray m_error;
    QString m_app;
    QTemporaryDir m_home;
    QString m_dataHome;
    bool m_loadStoredSignIns = false;
    std::function<void()> m_childSetup;
    QStringList m_leftOut;
    std::unique_ptr<PrivateXServer> m_display;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_standardError;
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    QList<qint64> m_adopted;
    QString m_window;
};
