#include "app/appcontrol.h"

#include "app/browserguardinterceptor.h"
#include "app/commandline.h"
#include "app/settingsfile.h"
#include "capture/audiocapture.h"
#include "capture/desktopduplicator.h"
#include "core/logcategories.h"
#include "core/secrets.h"
#include "delivery/streamencoder.h"
#include "host/captureexclusion.h"
#include "host/compositorprobe.h"
#include "host/waylandsession.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJSEngine>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <QtWebEngineQuick/QQuickWebEngineProfile>

// The Quick download request type is only forward-declared in Qt's public
// headers; it derives from QObject (first base), which is all we need.
Q_DECLARE_OPAQUE_POINTER(QQuickWebEngineDownloadRequest *)

namespace {
const QString kHideKey = QStringLiteral("capture/hideFromCapture");
// The desktop portal's token for the monitor the user chose to share.
const QString kPortalTokenKey = QStringLiteral("capture/portalRestoreToken");
constexpr int kReloadDelayMs = 150;
// A timed run gives up on a desktop that has not answered its request to
// share the screen by then: time for a person to answer the dialog.
constexpr int kDesktopAnswerLimitMs = 30000;
// Per encoder, within the display-loss guard's own limit for all the workers.
constexpr int kEncoderStopWaitMs = 3000;

// Qt 6.4 has no loadFromModule: a one-line document that instantiates the
// module's type resolves "Main" through the import path exactly as it would.
const QByteArray kMainDocument = QByteArrayLiteral("import Tavrel.App\nMain {}\n");

// A Main.qml in a folder of QML_IMPORT_PATH (at <folder>/Tavrel/App/Main.qml,
// the first folder first) runs instead of the compiled-in window, loaded as
// a file: the source tree has no qmldir of its own, and its other files are
// found beside it. Empty when there is none.
QString mainFileOverride()
{
    const QStringList folders = qEnvironmentVariable("QML_IMPORT_PATH").split(u':', Qt::SkipEmptyParts);
    for (const QString &folder : folders) {
        const QString file = QDir(folder).filePath(QStringLiteral("Tavrel/App/Main.qml"));
        if (QFileInfo::exists(file))
            return QFileInfo(file).absoluteFilePath();
    }
    return {};
}

// The controller of each engine, for the singleton's factory (GUI thread only).
QHash<const QQmlEngine *, AppControl *> &controllers()
{
    static QHash<const QQmlEngine *, AppControl *> table;
    return table;
}
} // namespace

AppControl::AppControl(QQmlEngine *engine, const QStringList &arguments, QObject *parent)
    : QObject(parent), m_qmlEngine(engine), m_engine(qobject_cast<QQmlApplicationEngine *>(engine)),
      m_arguments(arguments)
{
    // SettingsFile says once, at start, why no setting will be kept.
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    const bool stored = settings.value(kHideKey, true).toBool();
    const bool showInCapture = m_arguments.contains(QStringLiteral("--show-in-capture"));
    m_hideFromCapture = stored && !showInCapture;
    // The user chooses the shared monitor once: later starts restore that
    // choice with the newest token the desktop portal gave.
    DesktopDuplicator::setPortalTokenStore(
        {[] { return QSettings(::settingsFilePath(), QSettings::IniFormat).value(kPortalTokenKey).toString(); },
         [](const QString &token) {
             QSettings tokens(::settingsFilePath(), QSettings::IniFormat);
             // An empty token: the kept one was refused, and none replaces it.
             if (token.isEmpty())
                 tokens.remove(kPortalTokenKey);
             else
                 tokens.setValue(kPortalTokenKey, token);
             tokens.sync();
         }});
    const CommandLine commandLine = CommandLine::parse(m_arguments);
    if (commandLine.outcome() == CommandLine::Outcome::Error)
        qCWarning(lcShell, "Ignoring the start-up switches: %s", qPrintable(commandLine.error()));
    m_switches = commandLine.windowSwitches();
    if (m_qmlEngine)
        controllers().insert(m_qmlEngine, this);
}

AppControl::~AppControl()
{
    if (m_qmlEngine && controllers().value(m_qmlEngine) == this)
        controllers().remove(m_qmlEngine);
}

AppControl *AppControl::create(QQmlEngine *engine, QJSEngine *)
{
    AppControl *control = controllers().value(engine);
    if (control)
        QJSEngine::setObjectOwnership(control, QJSEngine::CppOwnership);
    return control;
}

bool AppControl::hideFromCaptureAvailable()
{
    // On a Wayland desktop the screen comes from the desktop portal, whose
    // picture holds every window of the monitor: the window comes through
    // XWayland and no program can keep itself out of it.
    return !isWaylandSession();
}

int AppControl::desktopAnswerLimitMs()
{
    // The tests' own limit, so that a desktop that never answers does not
    // cost them half a minute each time.
    bool ok = false;
    const int testLimitMs = qEnvironmentVariableIntValue("TAVREL_TEST_DESKTOP_ANSWER_MS", &ok);
    return ok && testLimitMs > 0 ? testLimitMs : kDesktopAnswerLimitMs;
}

bool AppControl::compositorRunning() const
{
    return CompositorProbe::compositorRunning();
}

QObject *AppControl::browserProfile()
{
    // One profile for the process, set up once, whichever engine asks first
    // (an interface reload keeps it).
    static QQuickWebEngineProfile *const profile = [] {
        QQuickWebEngineProfile *p = QQuickWebEngineProfile::defaultProfile();
        p->setUrlRequestInterceptor(new BrowserGuardInterceptor(QCoreApplication::instance()));
        p->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
        p->setPersistentCookiesPolicy(QQuickWebEngineProfile::NoPersistentCookies);
        // Browser sources may never write files: every download is refused.
        QObject::connect(p, &QQuickWebEngineProfile::downloadRequested, QCoreApplication::instance(),
                         [](QQuickWebEngineDownloadRequest *download) {
                             QMetaObject::invokeMethod(reinterpret_cast<QObject *>(download), "cancel");
                         });
        return p;
    }();
    QJSEngine::setObjectOwnership(profile, QJSEngine::CppOwnership);
    return profile;
}

void AppControl::failRun(const QString &reason)
{
    qCWarning(lcShell, "%s", qPrintable(reason));
    CommandLine::printError(reason);
    QCoreApplication::exit(1);
}

QString AppControl::redacted(const QString &text) const
{
    return redactSecrets(text);
}

QString AppControl::settingsFilePath() const
{
    return ::settingsFilePath();
}

void AppControl::setHideFromCapture(bool value)
{
    if (value == m_hideFromCapture)
        return;
    m_hideFromCapture = value;
    // Written even in a "--show-in-capture" run: an explicit choice persists.
    {
        QSettings settings(settingsFilePath(), QSettings::IniFormat);
        settings.setValue(kHideKey, value);
    }
    if (SettingsFile *file = SettingsFile::current())
        file->save(); // now, not after the working copy's next change settles
    applyCaptureAffinity();
    emit hideFromCaptureChanged();
}

void AppControl::applyCaptureAffinity()
{
    bool ok = true;
    const auto roots = m_engine ? m_engine->rootObjects() : QList<QObject *>();
    for (QObject *root : roots) {
        auto *window = qobject_cast<QWindow *>(root);
        if (!window)
            continue;
        unsigned long error = 0;
        if (!CaptureExclusion::apply(window, m_hideFromCapture, &error)) {
            // Same wording on every platform, so log readers need one pattern.
            qCWarning(lcShell, "SetWindowDisplayAffinity(%s) failed, error %lu", m_hideFromCapture ? "exclude" : "none",
                      error);
            ok = false;
        }
    }
    if (ok != m_captureAffinityOk) {
        m_captureAffinityOk = ok;
        emit hideFromCaptureChanged();
    }
}

void AppControl::loadMainWindow()
{
    if (m_engine) {
        const QString override = mainFileOverride();
        if (!override.isEmpty())
            m_engine->load(QUrl::fromLocalFile(override));
        else
            m_engine->loadData(kMainDocument, QUrl(QStringLiteral("qrc:/tavrel/main-loader.qml")));
    }
    applyCaptureAffinity();
}

void AppControl::stopWorkers()
{
    const auto roots = m_engine ? m_engine->rootObjects() : QList<QObject *>();
    for (QObject *root : roots) {
        for (DesktopDuplicator *capture : root->findChildren<DesktopDuplicator *>())
            capture->setActive(false);
    }
    for (QObject *root : roots) {
        // Encoders finish their runs on threads of their own: wait for the
        // end of each file, since the process exits right after this.
        for (StreamEncoder *encoder : root->findChildren<StreamEncoder *>())
            encoder->stopAndWait(kEncoderStopWaitMs);
    }
    for (QObject *root : roots) {
        for (AudioCapture *audio : root->findChildren<AudioCapture *>())
            audio->stop();
    }
}

void AppControl::reloadInterface()
{
    m_reloading = true;
    QTimer::singleShot(0, this, [this] {
        if (m_engine) {
            const auto roots = m_engine->rootObjects();
            for (QObject *root : roots) {
                if (auto *window = qobject_cast<QWindow *>(root))
                    window->close();
                root->deleteLater();
            }
        }
        QTimer::singleShot(kReloadDelayMs, this, [this] {
            if (m_engine)
                m_engine->clearComponentCache();
            loadMainWindow();
            m_reloading = false;
        });
    });
}

void AppControl::restartApp()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList args = m_arguments.mid(1);
    if (QProcess::startDetached(program, args, QFileInfo(program).absolutePath()))
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}
