#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

// The program's command line, read before anything needs a display or the
// application object: the switches of the shell and of the main window, the
// toolkit's own options (left to Qt) and the web engine's arguments after
// "--webEngineArgs". One table of switches makes the parser, "--help" and
// the manual page, so the three cannot disagree.
//
// Every argument must be understood: an unknown switch, a stray word or a
// value that does not parse is a usage error (exit code 2), named in one
// line. A switch given twice counts the first time; the later ones must
// still parse.
class CommandLine
{
public:
    enum class Outcome {
        Run,     // start the program
        Help,    // print helpText() and end
        Version, // print versionText() and end
        Error,   // print error() and end with kUsageExitCode
    };

    static constexpr int kUsageExitCode = 2;

    // The process's whole argument list, the program first.
    static CommandLine parse(const QStringList &arguments);
    static CommandLine parse(int argc, char *argv[]);

    Outcome outcome() const { return m_outcome; }
    // One line naming the argument at fault; empty unless the outcome is Error.
    QString error() const { return m_error; }
    // Whether a switch without a value was given ("--live", "--no-crash-guard").
    bool has(const QString &name) const { return m_flags.contains(name); }

    // What the main window acts on, as plain values: "live", "phonecam",
    // "obsws", "webcam", "twitchTest" (booleans); when given, "browserSource"
    // (text), "size" ({width, height}, at least the window's minimum),
    // "tab" (0 to 3), "soakMinutes", "output" ({size: "WxH"} or {}),
    // "snapshot" (path) and "record" ({seconds, path}). Empty unless the
    // outcome is Run.
    QVariantMap windowSwitches() const { return m_window; }

    // For every outcome but Run: writes what it says (help and version on
    // standard output, the error on standard error) and returns the exit code.
    int answer() const;

    static QString helpText();
    static QString versionText();
    // The program's version, "0.1.0".
    static QString version();
    // The manual page tavrelstream(1) in troff, made from the texts of
    // helpText(), dated `date` (YYYY-MM-DD: the release's).
    static QString manPage(const QString &date);

    // "tavrelstream: <text>" on standard error, secrets redacted: the one
    // line a terminal gets when a run cannot start or ends with an error.
    static void printError(const QString &text);

private:
    Outcome m_outcome = Outcome::Run;
    QString m_error;
    QStringList m_flags;
    QVariantMap m_window;
};
