/*
 * Finds a persona Modelfile and builds the system message from it. find walks folders() in order.
 * In each folder it tries the "-e2b", "-e4b" and unsuffixed file names, reads each with a size
 * cap, and returns the first whose SYSTEM text comes out non-empty. extractSystemBlock cuts that
 * text down to its known elements. systemPrompt appends the fixed voice block, and tool
 * conversations add toolsBlock after it.
 */
#include "ai/aipersona.h"

#include "host/regularfileread.h"

#include <QDir>

#ifndef TAVREL_PERSONA_HOME_FOLDER
// Relative to the home folder: folders() joins it to QDir::homePath(), and finds it below
// XDG_DATA_HOME only when it starts with ".local/share/".
#define TAVREL_PERSONA_HOME_FOLDER ".local/share/holvane"
#endif

namespace aipersona {

namespace {

// Matched literally, so the opening must read SYSTEM, one space, then three quotes; other spacing
// is not found.
const QString kOpening = QStringLiteral("SYSTEM \"\"\"");
const QString kTripleQuote = QStringLiteral("\"\"\"");

} // namespace

bool isPlainName(const QString &name)
{
    // Checking for ".." also turns down names such as "a..b". The NUL check rejects names holding
    // a zero character.
    return !name.isEmpty() && !name.startsWith(u'.') && !name.contains(u'/') && !name.contains(u'\\') &&
           !name.contains(QLatin1String("..")) && !name.contains(QChar(0));
}

QStringList folders()
{
    QStringList result;
    // qEnvironmentVariable decodes the value in the local 8-bit encoding.
    const QString home = qEnvironmentVariable("TAVREL_HOME");
    // A TAVREL_HOME that is set but empty counts as unset.
    if (!home.isEmpty())
        result << home + QStringLiteral("/holvane");
    // A folder the build setting puts below ~/.local/share is user data,
    // which the user may keep elsewhere with XDG_DATA_HOME: it is looked for
    // there. The base directory specification ignores a relative value.
    const QString relative = QStringLiteral(TAVREL_PERSONA_HOME_FOLDER);
    const QString dataBelowHome = QStringLiteral(".local/share/");
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is skipped, and so is a build folder outside .local/share. With
    // XDG_DATA_HOME=/data and the default, this adds /data/holvane.
    if (relative.startsWith(dataBelowHome) && QDir::isAbsolutePath(dataHome))
        result << QDir::cleanPath(dataHome + u'/' + relative.mid(dataBelowHome.size()));
    // The home folder's own place stays searched: persona files kept there
    // before XDG_DATA_HOME moved the data are still found. Where both name
    // the same folder it is searched once.
    const QString belowHome = QDir::cleanPath(QDir::homePath() + u'/' + relative);
    // The comparison is on the text after cleanPath.
    if (!result.contains(belowHome))
        result << belowHome;
    return result;
}

Found find(const QString &name)
{
    if (!isPlainName(name))
        return {};
    for (const QString &folder : folders()) {
        // In one folder the suffixed names are tried before the plain one, and any hit in an
        // earlier folder wins over every later folder.
        for (const QString &suffix : {QStringLiteral("-e2b"), QStringLiteral("-e4b"), QString()}) {
            const QString candidate = folder + u'/' + name + suffix + QStringLiteral(".Modelfile");
            const std::optional<QByteArray> content = readRegularFile(candidate, kMaxFileBytes);
            // A file that readRegularFile turns down moves the search on to the next candidate.
            if (!content)
                continue;
            const QString text = extractSystemBlock(QString::fromUtf8(*content));
            // A file with no SYSTEM block, or an empty one, does not stop the search.
            if (!text.isEmpty())
                return {text, QDir::toNativeSeparators(candidate)};
        }
    }
    return {};
}

QString extractSystemBlock(const QString &fileText)
{
    const qsizetype opening = fileText.indexOf(kOpening);
    if (opening < 0)
        return {};
    const qsizetype start = opening + kOpening.size();
    // Without a closing triple quote the block runs to the end of the file.
    const qsizetype closing = fileText.indexOf(kTripleQuote, start);
    const QString block = (closing < 0 ? fileText.mid(start) : fileText.mid(start, closing - start)).trimmed();

    QStringList elements;
    for (const QString &element : {QStringLiteral("identity"), QStringLiteral("vocabulary"), QStringLiteral("style")}) {
        const QString open = u'<' + element + u'>';
        const QString close = QStringLiteral("</") + element + u'>';
        const qsizetype from = block.indexOf(open);
        // Only the first opening tag and the first closing tag are used; a closing tag before the
        // opening one drops the element. Elements always come out in identity, vocabulary, style
        // order.
        const qsizetype to = block.indexOf(close);
        if (from >= 0 && from < to)
            elements << block.mid(from, to + close.size() - from);
    }
    // When none of the three elements is found, the whole trimmed block is the persona.
    return elements.isEmpty() ? block : elements.join(QStringLiteral("\n\n"));
}

QString voiceBlock()
{
    return QStringLiteral(
        "<voice>\n"
        "You are speaking inside TavrelStream, Zevan's live screen-broadcast app, in a small side panel.\n"
        "Talk the way you would out loud to someone sitting next to you. Short plain sentences.\n"
        "No markdown at all: no asterisks, no bold, no headers, no bullet lists, no labels like \"Status:\" or "
        "\"Alert:\".\n"
        "Never describe yourself as a system or report a status. Just answer, like a person who looked at the "
        "screen.\n"
        "If you can see the screen, say what is actually on it, specifically. If you can't tell, say so in a few "
        "words.\n"
        "</voice>");
}

QString toolsBlock()
{
    return QStringLiteral(
        "\n<tools>\n"
        "You have tools. Use them to look things up and to act; never claim you changed something unless a tool "
        "result says it was applied. If a tool says a change needs approval or was denied, tell Zevan plainly.\n"
        "</tools>");
}

QString systemPrompt(const QString &personaText)
{
    // With no persona the voice block stands alone, without a leading blank line.
    return personaText.isEmpty() ? voiceBlock() : personaText + QStringLiteral("\n\n") + voiceBlock();
}

} // namespace aipersona
