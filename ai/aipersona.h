#pragma once

#include <QString>
#include <QStringList>

// The local AI's persona and the system message built from it. A persona is
// the SYSTEM text of an Ollama Modelfile named after it ("<name>.Modelfile",
// or with the suffix "-e2b" or "-e4b"), found in the persona folders.
namespace aipersona {

// The persona used from start: the base of its file names.
inline const QString kDefaultName = QStringLiteral("Orvina");
// Persona files larger than this are not read.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

struct Found
{
    QString text;   // the persona text; empty when no usable file was found
    QString source; // the file it came from, native separators; empty with no text
};

// True for a name that can only name a file inside a persona folder: not
// empty, no "/" or "\", no "..", not starting with ".".
bool isPlainName(const QString &name);
// Where persona files are looked for, in order: $TAVREL_HOME/holvane when
// TAVREL_HOME is set, then the folder below the home folder set at build
// time. When that lies below ~/.local/share (the default,
// ~/.local/share/holvane), the same folder below $XDG_DATA_HOME comes before
// it.
QStringList folders();
// The first usable persona file for the name; nothing for a name that is not
// plain. Only regular files of at most kMaxFileBytes are read.
Found find(const QString &name);
// The persona text of a Modelfile: the identity, vocabulary and style
// elements of its SYSTEM """...""" text, or the whole text when it has none.
QString extractSystemBlock(const QString &fileText);

// The system message: the persona text and a blank line when there is one,
// then the voice block.
QString systemPrompt(const QString &personaText);
// How the model should speak in the side panel.
QString voiceBlock();
// Appended to the system prompt in tool conversations; starts with a line feed.
QString toolsBlock();

} // namespace aipersona
