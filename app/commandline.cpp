/*
 * Turns the program's argument list into an outcome (run, help, version or error), the valueless
 * switches it saw and a map of values for the main window, and writes the help, version, manual
 * page and error texts. Every text and the parser read the same switch table, so a row added to
 * kSwitches appears in the help, the manual page and the parse at once. parse walks the list with
 * a Reader and matches each argument first against the switch table, then against Qt's own
 * options, and stops at --webEngineArgs. readValues takes a switch's values from the Reader and
 * checks them through valueOf and faultOf.
 */
#include "app/commandline.h"

#include "core/secrets.h"

#include <QRegularExpression>
#include <QSize>
#include <QUrl>

#include <climits>
#include <cstdio>
#include <optional>

namespace {
const QString kProgram = QStringLiteral("tavrelstream");

// The kind decides how readValues takes arguments after the switch: OutputSize and Record take
// only optional ones, None takes none, and every other kind takes exactly one.
enum class Value {
    None,
    Url,        // a web address with its scheme
    WindowSize, // WxH, required
    Tab,        // 0 to 3
    Minutes,    // a whole number
    OutputSize, // WxH, optional
    Path,       // a file name
    Record,     // optional seconds, then an optional file name
};

// One row per switch; a switch with an empty windowKey never enters the window map, and a
// valueless one still lands in the flags.
struct Switch
{
    const char *name;
    Value value;
    const char *valueName; // as the help shows it
    const char *windowKey; // its name in windowSwitches(); empty for the shell's own
    const char *help;
};

// In the order the help lists them. The window acts on its switches in an
// order of its own.
const Switch kSwitches[] = {
    {"--help", Value::None, "", "", "show this help and exit"},
    {"--version", Value::None, "", "", "show the name and version and exit"},
    {"--live", Value::None, "", "live", "start the viewer for browsers on the local network (web page on port 8080)"},
    {"--phonecam", Value::None, "", "phonecam", "start the phone camera's pairing (QR code and link)"},
    {"--obsws", Value::None, "", "obsws", "start the obs-websocket remote control on port 4455"},
    {"--webcam", Value::None, "", "webcam", "turn the webcam on"},
    {"--browser-source", Value::Url, "URL", "browserSource", "show the web page at URL in the stream"},
    {"--twitch-test", Value::None, "", "twitchTest",
     "after 4 s, run a Twitch bandwidth test (the stream is not public)"},
    {"--size", Value::WindowSize, "WxH", "size", "open the window at W by H pixels (at least 640x400)"},
    {"--tab", Value::Tab, "N", "tab", "open the right rail on tab N: 0 AI, 1 Governor, 2 Twitch, 3 YouTube"},
    {"--output", Value::OutputSize, "[WxH]", "output", "show the output window, at W by H pixels when given"},
    {"--record", Value::Record, "[N [PATH]]", "record",
     "record N seconds (default 5) to PATH (default: a new file in ~/Videos), then quit"},
    {"--snapshot", Value::Path, "PATH", "snapshot", "after 2.5 s, save a picture of the window to PATH, then quit"},
    {"--soak", Value::Minutes, "N", "soakMinutes",
     "write a telemetry row at once and every 30 s for N minutes, then quit"},
    {"--show-in-capture", Value::None, "", "", "for this run, do not hide the main window from screen capture"},
    {"--no-crash-guard", Value::None, "", "", "no crash report and no restart after a crash"},
};

// Kept lowercase and without a period: sentence() turns it into the help's and the description's
// sentence, while the manual's NAME line uses it as it is.
const char *const kSummary = "broadcast your screen live to browsers on the local network, to Twitch and to YouTube";
const char *const kNote = "Qt's own options (such as -platform NAME or -display NAME) are passed to Qt, and the "
                          "arguments after --webEngineArgs to the web engine.";

struct Entry
{
    const char *term;
    const char *text;
};
// Shown in the help and the manual page; answer() returns kUsageExitCode for a line that does not
// parse.
const Entry kExitCodes[] = {
    {"0", "the run ended normally"},
    {"1", "a recording or snapshot failed, or the display could not be opened or was lost"},
    {"2", "a switch or value that is not understood"},
    {"255", "the window could not be loaded"},
    {"128+N", "ended by signal N: 130 after Ctrl+C, 143 after SIGTERM, 129 after SIGHUP"},
};
// Each folder follows the XDG base directory variables; the texts name the
// default place, which most users have.
const Entry kFiles[] = {
    {"$XDG_DATA_HOME/ZodidiVtApp", "settings, the log, sign-ins, the audit and the phone camera's TLS identity "
                                   "(~/.local/share/ZodidiVtApp when XDG_DATA_HOME is unset)"},
    {"$XDG_CONFIG_HOME/ZodidiVtApp",
     "client-credentials.conf with your Twitch and Google application credentials, and the key that protects "
     "stored sign-ins where no keyring is available (~/.config/ZodidiVtApp when XDG_CONFIG_HOME is unset)"},
    {"$XDG_CACHE_HOME/ZodidiVtApp", "what Qt keeps to start faster, made again when it is missing "
                                    "(~/.cache/ZodidiVtApp when XDG_CACHE_HOME is unset)"},
    {"~/Videos", "recordings and saved replays (the Videos folder that user-dirs.dirs names)"},
};

// The manual page's ENVIRONMENT: what a user may set. The variables for the
// tests (TAVREL_TEST_*) are left to the documentation.
const Entry kEnvironment[] = {
    {"XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME", "where the folders under FILES are"},
    {"XDG_RUNTIME_DIR",
     "the private working copy of the settings and the page that hands a sign-in to the browser (the temporary "
     "folder or the data folder when it is unset)"},
    {"DBUS_SESSION_BUS_ADDRESS",
     "the session bus of the desktop's keyring, file manager, media players and screen-sharing portal; without it "
     "and without $XDG_RUNTIME_DIR/bus (an X session started bare) no bus is started: the sign-ins are protected "
     "with the key file under FILES, a recording's folder opens without the file selected, no media player is "
     "shown, and screen readers do not reach the window unless AT_SPI_BUS_ADDRESS names their bus"},
    {"AT_SPI_BUS_ADDRESS", "the accessibility bus that screen readers reach the window on"},
    {"TWITCH_ZODIDIV_CLIENT_ID, TWITCH_ZODIDIV_CLIENT_SECRET",
     "the Twitch application's credentials; they win over client-credentials.conf"},
    {"YOUTUBE_TAVREL_CLIENT_ID, YOUTUBE_TAVREL_CLIENT_SECRET",
     "the Google application's credentials; they win over client-credentials.conf"},
    {"TAVREL_HOME", "its holvane folder is searched first for the local AI's persona files"},
    {"TAVREL_RENDERER",
     "software or opengl: how the windows are drawn; unset or auto: the software renderer when OpenGL draws on "
     "the processor"},
    {"TAVREL_UPDATE_URL", "the address of the update feed"},
    {"QT_QPA_PLATFORM", "Qt's platform for the window: xcb (X11 or XWayland) unless set"},
    {"QT_LOGGING_RULES", "turns the log's areas up or down"},
};

// Used only by the manual page, as is kEnvironment; the help prints switches, note, exit codes and
// files.
const char *const kSeeAlso =
    "xdg-open(1), secret-tool(1). The guides to connecting Twitch and YouTube and the rest of the manual are in "
    "share/doc/tavrelstream under the installation prefix (/usr/share/doc/tavrelstream for the Debian package).";

// Qt's own options and how many values follow each; Qt reads them itself.
// Both "-name" and "--name" count.
struct ToolkitOption
{
    const char *name;
    // How many following arguments Qt takes as this option's values; parse skips that many without
    // checking them.
    int values;
};
// Names without dashes: toolkitValues strips one or two leading dashes before it compares.
const ToolkitOption kToolkitOptions[] = {
    {"platform", 1},
    {"platformpluginpath", 1},
    {"platformtheme", 1},
    {"plugin", 1},
    {"display", 1},
    {"geometry", 1},
    {"qwindowgeometry", 1},
    {"title", 1},
    {"qwindowtitle", 1},
    {"icon", 1},
    {"qwindowicon", 1},
    {"name", 1},
    {"visual", 1},
    {"session", 1},
    {"style", 1},
    {"reverse", 0},
    {"sync", 0},
    {"nograb", 0},
    {"dograb", 0},
    {"testability", 0},
};
// Everything after it is the web engine's (Chromium's switches).
const QString kWebEngineArgs = QStringLiteral("--webEngineArgs");

// X11 window sides are 16-bit; below the window's own minimum it is raised.
constexpr int kLargestSidePx = 32767;
// A smaller --size is raised to these rather than refused: "--size 320x200" becomes width 640 and
// height 400.
constexpr int kMinimumWidthPx = 640;
constexpr int kMinimumHeightPx = 400;
constexpr int kLastTab = 3;
// Used when --record has no number, or a number of 0.
constexpr int kDefaultRecordSeconds = 5;

// Exact, case-sensitive match; "--Help" or "--size=800x600" finds nothing and later reads as an
// unknown switch.
const Switch *findSwitch(const QString &argument)
{
    for (const Switch &entry : kSwitches) {
        if (argument == QLatin1String(entry.name))
            return &entry;
    }
    return nullptr;
}

// How many values follow a toolkit option; -1 when the argument is none.
int toolkitValues(const QString &argument)
{
    // This option carries its value in the same argument, so nothing after it is skipped; checked
    // before the dash test.
    if (argument.startsWith(QLatin1String("-qmljsdebugger=")))
        return 0;
    if (!argument.startsWith(u'-'))
        return -1;
    // "-platform" and "--platform" both become "platform"; "---platform" keeps one dash and
    // matches nothing.
    const QString name = argument.mid(argument.startsWith(u"--") ? 2 : 1);
    for (const ToolkitOption &option : kToolkitOptions) {
        if (name == QLatin1String(option.name))
            return option.values;
    }
    return -1;
}

// A whole number of digits only that fits in `limit`.
std::optional<int> wholeNumber(const QString &text, int limit)
{
    // The pattern refuses the signs and spaces toInt would accept, such as "+5" or " 5", and the
    // empty text; leading zeros pass, so "007" reads as 7.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool ok = false;
    const int value = text.toInt(&ok);
    // ok is false when the digits overflow an int, so "99999999999" fails even though the pattern
    // matches.
    if (!digits.match(text).hasMatch() || !ok || value > limit)
        return std::nullopt;
    return value;
}

// "WxH" of two whole numbers above 0, each side as many digits as the
// regular-expression count `digits` allows.
std::optional<QSize> sizeOf(const QString &text, const QString &digits)
{
    // digits is a regular-expression quantifier: "+" allows sides of any length, "{3,5}" three to
    // five digits each; "0x0" matches the pattern and is refused below.
    const QRegularExpression pattern(QStringLiteral("^([0-9]%1)x([0-9]%1)$").arg(digits));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // INT_MAX because the pattern puts no bound on length; only an overflowing side fails here.
    const std::optional<int> width = wholeNumber(match.captured(1), INT_MAX);
    const std::optional<int> height = wholeNumber(match.captured(2), INT_MAX);
    if (!width || !height || *width == 0 || *height == 0)
        return std::nullopt;
    return QSize(*width, *height);
}

QString shown(const QString &argument)
{
    // Makes an empty argument visible in an error message as "" instead of nothing.
    return argument.isEmpty() ? QStringLiteral("\"\"") : argument;
}

// The value for the window, or nothing when the text does not read as its kind.
std::optional<QVariant> valueOf(Value kind, const QString &text)
{
    switch (kind) {
    case Value::Url: {
        const QUrl url(text, QUrl::StrictMode);
        // A relative address has no scheme and is refused; the text goes to the window as typed,
        // not as QUrl would rewrite it.
        return url.isValid() && !url.isRelative() ? std::optional<QVariant>(text) : std::nullopt;
    }
    case Value::WindowSize: {
        // Sides of any length, then capped at the X11 limit: "40000x300" fails, "800x300" gives
        // width 800 and height 400.
        const std::optional<QSize> size = sizeOf(text, QStringLiteral("+"));
        if (!size || size->width() > kLargestSidePx || size->height() > kLargestSidePx)
            return std::nullopt;
        return QVariantMap{{QStringLiteral("width"), qMax(size->width(), kMinimumWidthPx)},
                           {QStringLiteral("height"), qMax(size->height(), kMinimumHeightPx)}};
    }
    case Value::Tab:
        // Accepts 0 to 3 only; "4" fails with the tab fault.
        return wholeNumber(text, kLastTab);
    case Value::Minutes:
        // Two 30-second ticks a minute must still be a number.
        return wholeNumber(text, INT_MAX / 2);
    case Value::Record:
        // Zero passes here; readValues then keeps the default of 5 seconds.
        return wholeNumber(text, INT_MAX);
    case Value::OutputSize:
        // The form the output window takes; it limits the sides itself.
        if (!sizeOf(text, QStringLiteral("{3,5}")))
            return std::nullopt;
        // The text is kept as given: "1920x1080" passes, while "64x48" fails on the three-digit
        // minimum.
        return QVariantMap{{QStringLiteral("size"), text}};
    case Value::Path:
        // A leading dash is refused so that "--snapshot --live" fails as "not a file name" rather
        // than saving to a file called --live.
        return !text.isEmpty() && !text.startsWith(u'-') ? std::optional<QVariant>(text) : std::nullopt;
    case Value::None:
        break;
    }
    // Reached for None: an invalid QVariant inside a present optional, which counts as well
    // formed.
    return QVariant();
}

// What a value that does not read as its kind is not.
QString faultOf(Value kind)
{
    switch (kind) {
    case Value::Url:
        return QStringLiteral("not a web address with its scheme, such as https://example.org/page");
    case Value::WindowSize:
        return QStringLiteral("not a window size WxH of two whole numbers, such as 1280x720");
    case Value::Tab:
        return QStringLiteral("not a tab number from 0 to %1").arg(kLastTab);
    case Value::Minutes:
        return QStringLiteral("not a whole number of minutes");
    case Value::Record:
        return QStringLiteral("not a whole number of seconds");
    case Value::OutputSize:
        return QStringLiteral("not a size WxH of 3 to 5 digits each, such as 1920x1080");
    case Value::Path:
        return QStringLiteral("not a file name");
    case Value::None:
        break;
    }
    return {};
}

// Walks the arguments; the first fault ends the walk.
class Reader
{
public:
    explicit Reader(const QStringList &arguments) : m_arguments(arguments) {}

    bool atEnd() const { return m_at >= m_arguments.size(); }
    // No bounds check: callers test atEnd() or optionalValueNext() first.
    QString take() { return m_arguments.at(m_at++); }
    // Clamped, so a toolkit option at the very end whose value is missing ends the walk instead of
    // passing the end.
    void skip(int count) { m_at = qMin(m_at + count, m_arguments.size()); }
    void skipAll() { m_at = m_arguments.size(); }
    // An optional value follows: an argument that is no switch or option.
    bool optionalValueNext() const { return !atEnd() && !m_arguments.at(m_at).startsWith(u'-'); }

private:
    const QStringList &m_arguments;
    // Index 0 is the program path and is never read as a switch.
    qsizetype m_at = 1; // the program comes first
};

// The values of one switch, read from after it; an empty `why` means it was
// well formed.
QVariant readValues(const Switch &entry, Reader &reader, QString *why)
{
    const QString name = QLatin1String(entry.name);
    // On a bad value it fills why, for example "--tab 7: not a tab number from 0 to 3", and
    // returns an invalid QVariant.
    const auto checked = [&](Value kind, const QString &text) {
        std::optional<QVariant> value = valueOf(kind, text);
        if (!value)
            *why = QStringLiteral("%1 %2: %3").arg(name, shown(text), faultOf(kind));
        return value.value_or(QVariant());
    };
    switch (entry.value) {
    case Value::None:
        return QVariant();
    case Value::OutputSize:
        // "--output" alone gives an empty map; "--output 1920x1080" gives the map with its size.
        return reader.optionalValueNext() ? checked(entry.value, reader.take()) : QVariantMap();
    case Value::Record: {
        QVariantMap record{{QStringLiteral("seconds"), kDefaultRecordSeconds}, {QStringLiteral("path"), QString()}};
        if (!reader.optionalValueNext())
            return record;
        // A bad number sets why and reads as 0, which parse then discards with the whole window
        // map; "--record out.mkv" fails because the path may only follow a number.
        const int seconds = checked(entry.value, reader.take()).toInt();
        if (seconds > 0)
            record[QStringLiteral("seconds")] = seconds;
        // The path is not checked beyond having no leading dash: "--record 10 clip.mkv" gives 10
        // seconds and clip.mkv.
        if (reader.optionalValueNext())
            record[QStringLiteral("path")] = reader.take();
        return record;
    }
    default:
        // A required value takes the next argument even when it starts with a dash, so "--tab
        // --live" fails on the tab value instead of skipping it.
        if (reader.atEnd()) {
            *why = QStringLiteral("%1 needs a value: %2").arg(name, QLatin1String(entry.valueName));
            return QVariant();
        }
        return checked(entry.value, reader.take());
    }
}

QString switchTerm(const Switch &entry)
{
    const QString value = QLatin1String(entry.valueName);
    return QLatin1String(entry.name) + (value.isEmpty() ? QString() : u' ' + value);
}

// Columns of two: the terms padded to one width.
QString columns(const QList<std::pair<QString, QString>> &rows)
{
    // The width of the longest term, so every description starts in the same column.
    qsizetype width = 0;
    for (const auto &row : rows)
        width = qMax(width, row.first.size());
    QString text;
    for (const auto &row : rows)
        text += QStringLiteral("  %1  %2\n").arg(row.first.leftJustified(width), row.second);
    return text;
}

// Turns an Entry table into the term and text pairs that columns() lays out.
template <typename List> QList<std::pair<QString, QString>> entryRows(const List &entries)
{
    QList<std::pair<QString, QString>> rows;
    for (const Entry &entry : entries)
        rows.append({QLatin1String(entry.term), QLatin1String(entry.text)});
    return rows;
}

// Text for troff: backslashes and minus signs as such, no request at a line start.
QString troff(QString text)
{
    // Backslashes first: the step after it adds backslashes of its own, which must not be doubled.
    text.replace(u'\\', QStringLiteral("\\e"));
    text.replace(u'-', QStringLiteral("\\-"));
    // Only the start of the whole text is checked; \& is a zero-width mark that stops troff
    // reading the line as a request.
    if (text.startsWith(u'.') || text.startsWith(u'\''))
        text.prepend(QStringLiteral("\\&"));
    return text;
}

template <typename List> QString troffList(const List &entries)
{
    QString text;
    for (const Entry &entry : entries)
        text +=
            QStringLiteral(".TP\n.B %1\n%2\n").arg(troff(QLatin1String(entry.term)), troff(QLatin1String(entry.text)));
    return text;
}

// A paragraph broken into lines that fit a terminal of 80 columns.
QString wrapped(const QString &text)
{
    // 79 so that a full line plus its newline fits 80 columns.
    constexpr qsizetype kColumns = 79;
    QString out;
    qsizetype lineLength = 0;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        // A word longer than a line is not split and stands alone; runs of spaces collapse to one.
        if (lineLength > 0 && lineLength + 1 + word.size() > kColumns) {
            out += u'\n';
            lineLength = 0;
        } else if (lineLength > 0) {
            out += u' ';
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
    }
    return out;
}

// Needs a non-empty text, since it reads the first character; its only caller passes kSummary.
QString sentence(const char *text)
{
    QString line = QLatin1String(text);
    line[0] = line[0].toUpper();
    return line + u'.';
}
} // namespace

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    Reader reader(arguments);
    QString why;
    // The first fault ends the walk: nothing after a bad argument is read.
    while (!reader.atEnd() && why.isEmpty()) {
        const QString argument = reader.take();
        // Every argument after this one is the web engine's, so even unknown ones there are no
        // fault.
        if (argument == kWebEngineArgs) {
            reader.skipAll();
        } else if (const Switch *entry = findSwitch(argument)) {
            // A repeated switch still has its values read and checked, so a bad second value is a
            // fault; only the first good value is kept, while a valueless switch is appended once
            // for each time it appears.
            const QVariant value = readValues(*entry, reader, &why);
            const QString key = QLatin1String(entry->windowKey);
            if (entry->value == Value::None)
                line.m_flags.append(argument);
            else if (why.isEmpty() && !line.m_window.contains(key)) // the first counts
                line.m_window.insert(key, value);
        } else if (const int values = toolkitValues(argument); values >= 0) {
            reader.skip(values);
        } else {
            // A leading dash reads as an unknown switch; anything else is an argument out of
            // place.
            why = argument.startsWith(u'-') ? QStringLiteral("unknown switch %1").arg(shown(argument))
                                            : QStringLiteral("unexpected argument %1").arg(shown(argument));
            why += QStringLiteral(" (%1 --help lists the switches)").arg(kProgram);
        }
    }
    if (!why.isEmpty()) {
        line.m_outcome = Outcome::Error;
        line.m_error = why;
        // On a fault the window gets no switches at all, but the flags read before it stay.
        line.m_window.clear();
    } else if (line.has(QStringLiteral("--help"))) {
        line.m_outcome = Outcome::Help;
    } else if (line.has(QStringLiteral("--version"))) {
        line.m_outcome = Outcome::Version;
    } else {
        for (const Switch &entry : kSwitches) {
            // Every valueless window switch gets true or false, so the window sees an absent one
            // as false; value switches appear only when given.
            if (entry.value == Value::None && *entry.windowKey)
                line.m_window.insert(QLatin1String(entry.windowKey), line.has(QLatin1String(entry.name)));
        }
    }
    return line;
}

CommandLine CommandLine::parse(int argc, char *argv[])
{
    QStringList arguments;
    // The list keeps argv[0], which the Reader skips.
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return parse(arguments);
}

int CommandLine::answer() const
{
    switch (m_outcome) {
    case Outcome::Help:
    case Outcome::Version: {
        // Help and version go to standard output with exit code 0; an error goes to standard
        // error.
        const QByteArray text = (m_outcome == Outcome::Help ? helpText() : versionText()).toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    case Outcome::Error:
        printError(m_error);
        return kUsageExitCode;
    // Nothing is printed for a normal run: callers tell it from help or version by its outcome,
    // not by the 0.
    case Outcome::Run:
        break;
    }
    return 0;
}

QString CommandLine::helpText()
{
    QList<std::pair<QString, QString>> switches;
    for (const Switch &entry : kSwitches)
        switches.append({switchTerm(entry), QLatin1String(entry.help)});
    // The help leaves out the environment and the see-also texts that the manual page carries.
    return QStringLiteral("Usage: %1 [SWITCH]...\n%2\n\nSwitches:\n%3\n%4\n\nExit codes:\n%5\nFiles:\n%6")
        .arg(kProgram, sentence(kSummary), columns(switches), wrapped(QLatin1String(kNote)),
             columns(entryRows(kExitCodes)), columns(entryRows(kFiles)));
}

QString CommandLine::versionText()
{
    return QStringLiteral("TavrelStream %1\n").arg(version());
}

QString CommandLine::version()
{
    return QStringLiteral(TAVREL_VERSION);
}

// The caller's date goes into the .TH line; the single multi-argument arg() fills %1 to %11 in
// argument order, so the date, ninth, is %9, and no substituted text is read again for markers.
QString CommandLine::manPage(const QString &date)
{
    QString options;
    for (const Switch &entry : kSwitches) {
        const QString value = QLatin1String(entry.valueName);
        // The name in bold and its value name in italics, each escaped for troff.
        options += QStringLiteral(".TP\n\\fB%1\\fR%2\n%3\n")
                       .arg(troff(QLatin1String(entry.name)),
                            value.isEmpty() ? QString() : QStringLiteral(" \\fI%1\\fR").arg(troff(value)),
                            troff(QLatin1String(entry.help)));
    }
    // No hyphenation: a switch broken at a line's end would read as another.
    return QStringLiteral(".TH TAVRELSTREAM 1 \"%9\" \"TavrelStream %1\" \"User Commands\"\n.nh\n"
                          ".SH NAME\n%2 \\- %3\n"
                          ".SH SYNOPSIS\n.B %2\n[\\fISWITCH\\fR]...\n"
                          ".SH DESCRIPTION\n%4\n.PP\n%5\n"
                          ".SH OPTIONS\n%6"
                          ".SH \"EXIT STATUS\"\n%7"
                          ".SH ENVIRONMENT\n%8"
                          ".SH FILES\n%10"
                          ".SH \"SEE ALSO\"\n%11\n")
        .arg(version(), kProgram, troff(QLatin1String(kSummary)), troff(sentence(kSummary)),
             troff(QLatin1String(kNote)), options, troffList(kExitCodes), troffList(kEnvironment), date,
             troffList(kFiles), troff(QLatin1String(kSeeAlso)));
}

void CommandLine::printError(const QString &text)
{
    // Secrets are taken out first, so a token given as a switch value is not echoed to the
    // terminal.
    const QByteArray line = QStringLiteral("%1: %2\n").arg(kProgram, redactSecrets(text)).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
