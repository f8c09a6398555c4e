#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlApplicationEngine;
class QQmlEngine;

// The shell's controller: capture exclusion of the main window, interface
// reload and process restart. Lives for the whole run and survives interface
// reloads. QML reaches the one of its engine as the singleton AppControl of
// Tavrel.Backend (the program creates it before the window).
class AppControl : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool hideFromCapture READ hideFromCapture WRITE setHideFromCapture NOTIFY hideFromCaptureChanged FINAL)
    Q_PROPERTY(bool captureAffinityOk READ captureAffinityOk NOTIFY hideFromCaptureChanged FINAL)
    // Whether the window can be kept out of the captured picture at all:
    // not on a Wayland desktop. Fixed for the process.
    Q_PROPERTY(bool hideFromCaptureAvailable READ hideFromCaptureAvailable CONSTANT FINAL)
    // How long a timed run (--record, --snapshot, --soak) waits for the
    // desktop to answer its request to share the screen before it fails;
    // the window alone waits for the user as long as they take.
    Q_PROPERTY(int desktopAnswerLimitMs READ desktopAnswerLimitMs CONSTANT FINAL)
    // Where the user interface's settings blocks keep their groups (same file as ours).
    Q_PROPERTY(QString settingsFilePath READ settingsFilePath CONSTANT FINAL)
    // The main window's start-up switches, read from the arguments (see
    // CommandLine::windowSwitches); empty when they do not parse.
    Q_PROPERTY(QVariantMap switches READ switches CONSTANT FINAL)

signals:
    void hideFromCaptureChanged();

public:
    Q_INVOKABLE bool isReloading() const { return m_reloading; }
    Q_INVOKABLE void reloadInterface();
    Q_INVOKABLE void restartApp();
    // Whether a compositing manager runs now. Without one the window's
    // transparent corners show black, so the frame is drawn square; the
    // window asks once each time it is loaded.
    Q_INVOKABLE bool compositorRunning() const;
    // The web engine profile of the browser sources, with its request guard,
    // memory-only cache and cookies and no downloads. Made on the first call:
    // making it starts the engine's helper processes, which cost every run
    // about as much CPU as the rest of the start-up, and only a browser
    // source needs them.
    Q_INVOKABLE QObject *browserProfile();
    // A timed run that could not do its work (a recording or a snapshot not
    // saved): the reason goes to the log and to the terminal, and the
    // program ends with exit code 1.
    Q_INVOKABLE void failRun(const QString &reason);
    // A text for the window with every known secret taken out, for words
    // that QML puts together from outside text (a page's address and the
    // browser's reason) rather than reading a backend's redacted status.
    Q_INVOKABLE QString redacted(const QString &text) const;

    // The engine is the application's, which loads the window; a plain
    // engine (the interface's tests) gets the controller as its singleton
    // but has no window to load, reload or stop.
    explicit AppControl(QQmlEngine *engine, const QStringList &arguments, QObject *parent = nullptr);
    ~AppControl() override;
    // The singleton's factory: the controller made for this engine (owned by
    // the program, never by QML); null when there is none.
    static AppControl *create(QQmlEngine *engine, QJSEngine *);

    bool hideFromCapture() const { return m_hideFromCapture; }
    void setHideFromCapture(bool value);
    bool captureAffinityOk() const { return m_captureAffinityOk; }
    static bool hideFromCaptureAvailable();
    static int desktopAnswerLimitMs();
    QString settingsFilePath() const;
    QVariantMap switches() const { return m_switches; }

    void applyCaptureAffinity();
    void loadMainWindow();
    // Stops every worker thread of the backend graph in the window(s), on
    // the GUI thread: the monitor captures first (no more frames), then the
    // encoders (a recording gets its trailer), then the sound captures.
    void stopWorkers();

private:
    QQmlEngine *m_qmlEngine;         // not owned; the key of the singleton table
    QQmlApplicationEngine *m_engine; // not owned; null for a plain engine
    QStringList m_arguments;         // the full argument list, program path first
    QVariantMap m_switches;
    bool m_reloading = false;
    bool m_hideFromCapture = true;
    bool m_captureAffinityOk = true;
};
