/*
 * Finds credentials in the environment or through an external store process, and keeps a
 * process-wide list of secrets that are replaced in outgoing text. lookupSecret checks the name,
 * tries two environment variables, then runs askSecretStore, which starts the configured
 * interpreter with the store program and reads its standard output. registerSecret adds to
 * g_registered under g_registryMutex, and the redaction functions read it under that same lock.
 * The store settings sit in g_settings behind their own mutex and are handed out only as copies,
 * so a test override may replace them from any thread.
 */
#include "core/secrets.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#ifndef TAVREL_VAULTKIN_PYTHON
// Empty when the build defines none; with all three empty, configured() is false and
// askSecretStore finds no interpreter.
#define TAVREL_VAULTKIN_PYTHON ""
#endif
#ifndef TAVREL_VAULTKIN_PYTHON_HOME
#define TAVREL_VAULTKIN_PYTHON_HOME ""
#endif
#ifndef TAVREL_VAULTKIN_PROGRAM
#define TAVREL_VAULTKIN_PROGRAM ""
#endif

namespace {

// Shorter values are neither registered nor replaced, so a two- or three-character value cannot
// blank ordinary words in every line.
constexpr int kMinSecretLength = 4;
// Bounds each wait on the store process separately: the wait to start and the wait to finish.
constexpr int kStoreTimeoutMs = 5000;

// Plain mutex: nothing may log while it is held (the log handler takes it
// inside its own lock), so the registry never calls out while locked.
QMutex g_registryMutex;
// Trimmed, unique entries of at least kMinSecretLength characters, replaced in the order they were
// registered.
QStringList g_registered;

QMutex g_settingsMutex;
secretstore::Settings g_settings{QStringLiteral(TAVREL_VAULTKIN_PYTHON), QStringLiteral(TAVREL_VAULTKIN_PYTHON_HOME),
                                 QStringLiteral(TAVREL_VAULTKIN_PROGRAM)};

const QRegularExpression &credentialNamePattern()
{
    // Function-local statics: compiled once, thread-safe initialisation.
    // The whole name must match: "$" would also match before a final line break.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[A-Z0-9_]+")));
    return re;
}

const QRegularExpression &streamKeyPattern()
{
    // Unanchored: every such run anywhere in a text is replaced whole, for example
    // "live_123_abcXYZ".
    static const QRegularExpression re(QStringLiteral("live_[0-9]+_[A-Za-z0-9_]+"));
    return re;
}

QString environmentValue(const QString &name)
{
    // Trimmed, so a variable that holds only whitespace counts as unset and the lookup moves on.
    const QByteArray raw = qgetenv(name.toLatin1().constData()).trimmed();
    return raw.isEmpty() ? QString() : QString::fromUtf8(raw);
}

void replaceAll(QString &text, const QString &secret)
{
    if (secret.size() >= kMinSecretLength)
        text.replace(secret, QStringLiteral("[REDACTED]"), Qt::CaseSensitive);
}

QString askSecretStore(const QString &name)
{
    const secretstore::Settings s = secretstore::settings();
    QString interpreter;
    // The absolute path wins when the file exists. Otherwise the home-relative path is resolved
    // against the home folder, and if neither exists no process is started.
    if (!s.interpreterAbsolutePath.isEmpty() && QFileInfo::exists(s.interpreterAbsolutePath))
        interpreter = s.interpreterAbsolutePath;
    else if (!s.interpreterHomeRelativePath.isEmpty()) {
        const QString candidate = QDir::home().filePath(s.interpreterHomeRelativePath);
        if (QFileInfo::exists(candidate))
            interpreter = candidate;
    }
    if (interpreter.isEmpty())
        return {};

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The name travels in the environment only, never on the command line,
    // where other users could read it from the process list.
    env.insert(QStringLiteral("TAVREL_VAULTKIN_NAME"), name);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(interpreter, {QStringLiteral("-c"), s.program});
    if (!process.waitForStarted(kStoreTimeoutMs))
        return {};
    if (!process.waitForFinished(kStoreTimeoutMs)) {
        process.kill();
        // The killed process is waited on briefly to reap it, and the lookup yields empty.
        process.waitForFinished(1000);
        return {};
    }
    // A crash or a non-zero exit discards whatever the program printed.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    // Trimmed, so the program's trailing line break is not part of the secret.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

QString lookupSecret(const QString &name)
{
    // An invalid name returns empty before any environment read or process start.
    if (!credentialNamePattern().match(name).hasMatch())
        return {};
    if (QString v = environmentValue(name); !v.isEmpty())
        return v;
    if (QString v = environmentValue(QStringLiteral("TAVREL_") + name); !v.isEmpty())
        return v;
    // This switch stops only the store; the environment variables above still answer.
    if (qEnvironmentVariableIsSet("TAVREL_TEST_NO_VAULTKIN"))
        return {};
    return askSecretStore(name);
}

void registerSecret(const QString &secret)
{
    const QString trimmed = secret.trimmed();
    // Example: "  abc " trims to "abc", three characters, and is not registered.
    if (trimmed.size() < kMinSecretLength)
        return;
    QMutexLocker lock(&g_registryMutex);
    if (!g_registered.contains(trimmed))
        g_registered.append(trimmed);
}

// Order matters: extras first, then registered secrets, then stream keys. Once a span has become
// "[REDACTED]", a later secret that overlapped that span no longer matches.
QString redactWith(const QString &text, const QStringList &extraSecrets)
{
    QString out = text;
    for (const QString &extra : extraSecrets)
        replaceAll(out, extra);
    {
        QMutexLocker lock(&g_registryMutex);
        for (const QString &secret : std::as_const(g_registered))
            replaceAll(out, secret);
    }
    out.replace(streamKeyPattern(), QStringLiteral("[REDACTED_STREAM_KEY]"));
    return out;
}

QString redactSecrets(const QString &text)
{
    QStringList registered;
    {
        QMutexLocker lock(&g_registryMutex);
        registered = g_registered;
    }
    return redactWith(text, registered);
}

namespace secretstore {
Settings settings()
{
    QMutexLocker lock(&g_settingsMutex);
    return g_settings;
}

void setSettingsForTesting(const Settings &settings)
{
    QMutexLocker lock(&g_settingsMutex);
    g_settings = settings;
}

bool configured()
{
    const Settings s = settings();
    // Whether an interpreter file exists is not checked, so this may be true while lookupSecret
    // still returns empty.
    return !qEnvironmentVariableIsSet("TAVREL_TEST_NO_VAULTKIN") && !s.program.isEmpty() &&
           (!s.interpreterAbsolutePath.isEmpty() || !s.interpreterHomeRelativePath.isEmpty());
}
} // namespace secretstore
