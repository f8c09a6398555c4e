// TavrelStream entry point: prepares the media, graphics and web-engine back
// ends, opens the log, creates the QML engine and loads the main window.

#include "app/appcontrol.h"
#include "app/commandline.h"
#include "app/crashguard.h"
#include "app/displaylossguard.h"
#include "app/logfile.h"
#include "app/logthrottle.h"
#include "app/platformchoice.h"
#include "app/scenegraphbackend.h"
#include "app/settingsfile.h"
#include "core/logcategories.h"
#include "host/privatefolder.h"
#include "host/processend.h"
#include "host/quitsignalwatcher.h"
#include "host/sessionbus.h"
#include "qt/qmlmodules.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>

#include <QStandardPaths>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <memory>

namespace {
// Messages of the toolkit that tell nothing about this run and come at
// every start: Qt 6.4's web engine registers three of its value types for
// QML in a way its own type registrar warns about, and its FFmpeg media
// back end opens with a stray debug line on the default category, where no
// logging rule reaches it without silencing every other message there.
bool isToolkitStartNoise(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!context.category || qstrcmp(context.category, "default") != 0)
        return false;
    if (type == QtDebugMsg)
        return message == u">>>> listing codecs";
    static const QRegularExpression unregistrable(
        QStringLiteral("^QWebEngine\\w+ is neither a QObject, nor default- and copy-constructible\\. You should not "
                       "use it as a QML type\\.$"));
    return type == QtWarningMsg && unregistrable.match(message).hasMatch();
}

QtMessageHandler g_logHandler = nullptr;

void logWithoutToolkitStartNoise(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_logHandler && !isToolkitStartNoise(type, context, message))
        g_logHandler(type, context, message);
}

// Everything the program owns lives in this scope and is torn down here,
// the application object last.
int runApplication(int argc, char *argv[])
{
    keepQmlModulesLinked();
    // Before the toolkit tries a platform that cannot start: its own
    // failure aborts the process before anything reaches the log.
    const PlatformChoice platform = PlatformChoice::decide(PlatformChoice::ofThisProcess(argc, argv));
    if (!platform.problem.isEmpty()) {
        // The log's folder is named after the application, which is known
        // without its object.
        QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
        openLogFile();
        qCCritical(lcShell, "%s; exiting with code 1", qPrintable(platform.problem));
        // Whoever started it from a terminal sees why, too.
        CommandLine::printError(platform.problem);
        return 1;
    }
    if (!platform.platform.isEmpty())
        PlatformChoice::apply(argc, argv, platform.platform);
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    // Mesa's software renderer starts a thread per core by default; for one
    // window with a preview two are plenty, and the rest would only take
    // time from the capture and the encoders. GPU drivers ignore it.
    if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "2");
    QtWebEngineQuick::initialize();

    QGuiApplication app(argc, argv);
    // Before the first window, whose first item would start a session bus
    // where the session names none, and leave it running after the program.
    sessionbus::keepAccessibilityFromStartingOne();
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    QCoreApplication::setApplicationVersion(CommandLine::version());
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/premium/icons/icon-256.png")));

    // The data folder is the user's alone (0700) before the first file lands in it.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const PrivateFolder::State dataFolderState = PrivateFolder::prepare(dataFolder);
    openLogFile();
    g_logHandler = qInstallMessageHandler(logWithoutToolkitStartNoise);
    const QStringList arguments = QCoreApplication::arguments();
    qCInfo(lcShell, "TavrelStream start, args: %s", arguments.join(u' ').toLocal8Bit().constData());
    if (!platform.note.isEmpty())
        qCInfo(lcShell, "%s", qPrintable(platform.note));
    if (const QString warning = PrivateFolder::exposureWarning(dataFolder, dataFolderState); !warning.isEmpty())
        qCWarning(lcShell, "%s", qPrintable(warning));
    // Before anything reads a setting; saves the last changes when it goes.
    SettingsFile settingsFile;
    // Before the first window and the web engine's profile: both read it once.
    applySceneGraphBackend();
    if (!arguments.contains(QStringLiteral("--no-crash-guard"))) {
        const QString crashes = dataFolder + QStringLiteral("/crashes");
        if (installCrashGuard(crashes, arguments.mid(1)))
            qCInfo(lcShell, "crash guard on: reports in %s", qPrintable(crashes));
        else
            qCWarning(lcShell, "crash guard not installed: its paths or the arguments are too long");
    }

    QGuiApplication::setQuitOnLastWindowClosed(false);

    // A flood that stopped still gets its count of left-out lines into the
    // log, even when nothing else is logged after it.
    QTimer logCounts;
    logCounts.callOnTimeout(&flushLogCounts);
    logCounts.start(LogThrottle::kSummaryEveryMs / 6);

    // kill, Ctrl+C and a logout end the event loop rather than the process,
    // so the teardown below finishes recordings; the exit code tells which.
    QuitSignalWatcher quitSignals;
    QObject::connect(&quitSignals, &QuitSignalWatcher::quitRequested, &app, [](int signalNumber) {
        qCInfo(lcShell, "%s received: shutting down", qPrintable(QuitSignalWatcher::signalName(signalNumber)));
        QCoreApplication::exit(128 + signalNumber);
    });

    auto engineOwner = std::make_unique<QQmlApplicationEngine>();
    QQmlApplicationEngine &engine = *engineOwner;
    // The interface's modules are compiled into their libraries. Qt 6.4 does
    // not look among the resources for them by itself, only beside the
    // program, where the build tree lays out their qmldir files but an
    // installed program has none.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Folders in QML_IMPORT_PATH win over the compiled-in modules, so the
    // interface can run straight from the source tree (and reload with Ctrl+R).
    const QStringList overrides = qEnvironmentVariable("QML_IMPORT_PATH").split(u':', Qt::SkipEmptyParts);
    for (auto it = overrides.crbegin(); it != overrides.crend(); ++it)
        engine.addImportPath(*it);
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
        [] {
            CommandLine::printError(QStringLiteral("the main window could not be created; %1 says why")
                                        .arg(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                             QStringLiteral("/tavrelstream.log")));
            QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);

    AppControl appControl(&engine, arguments); // QML's AppControl singleton
    appControl.loadMainWindow();
    installDisplayLossGuard([&appControl] { appControl.stopWorkers(); });

    const int exitCode = app.exec();
    installDisplayLossGuard({}); // the controller goes with this scope
    // The interface goes before the controller: its bindings read appControl
    // while the window is torn down.
    engineOwner.reset();
    return exitCode;
}
} // namespace

int main(int argc, char *argv[])
{
    // Before anything needs a display: "--help", "--version" and a switch
    // that is not understood are answered on the terminal, with no window.
    const CommandLine commandLine = CommandLine::parse(argc, argv);
    if (commandLine.outcome() != CommandLine::Outcome::Run)
        return commandLine.answer();
    // Not a return from main: exit() would run the libraries' exit-time
    // teardown under their own still-running threads (see endProcess).
    endProcess(runApplication(argc, argv));
}
