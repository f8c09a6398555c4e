#pragma once

#include <QString>
#include <QStringList>

// Credential lookup and the process-wide secret registry. Every text that
// leaves the process (log lines, status texts, audit lines, reports) passes
// through redactSecrets or redactWith first. All four are thread-safe.

// Finds an OAuth client credential: the environment variable of that name,
// then "TAVREL_" + name, then the secret store (when one is configured at
// build time). Empty when not found. May block up to 5000 ms on the store.
QString lookupSecret(const QString &name);

// Adds a trimmed secret of at least 4 characters; duplicates are ignored.
void registerSecret(const QString &secret);

// Replaces the extra secrets, then every registered secret, by "[REDACTED]",
// and every stream-key shaped run by "[REDACTED_STREAM_KEY]".
QString redactWith(const QString &text, const QStringList &extraSecrets);
QString redactSecrets(const QString &text);

namespace secretstore {
// Where the secret store is reached. Installation settings, compiled in
// (TAVREL_VAULTKIN_PYTHON, TAVREL_VAULTKIN_PYTHON_HOME, TAVREL_VAULTKIN_PROGRAM);
// empty by default, which switches the store off. Tests may override them.
struct Settings
{
    QString interpreterAbsolutePath;
    QString interpreterHomeRelativePath;
    QString program;
};
Settings settings();
void setSettingsForTesting(const Settings &settings);
// Whether lookupSecret asks a store at all: one is configured and
// TAVREL_TEST_NO_VAULTKIN is not set.
bool configured();
} // namespace secretstore
