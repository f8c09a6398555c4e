#pragma once

#include <QString>

// Text that comes from outside this program (a model's answer, a caption an
// agent proposes, a chat message, another program's window or track title, a
// server's error in a status line) is cut to a length before it reaches a
// property the window shows. Laying out text costs time on the GUI thread in
// proportion to its length, and the governor's tick and the privacy rule run
// on that thread: megabytes in one text item would hold the privacy mask back
// for seconds while capture and recording go on.
namespace outsidetext {

// The AI tab's answer box: a scrolling, wrapping area. A full answer of the
// model's token budget is far shorter.
constexpr qsizetype kAnswerMaxChars = 20000;
// One message in a chat list, wrapped over a few lines.
constexpr qsizetype kChatMessageMaxChars = 2000;
// A status line, which may quote a server's error message.
constexpr qsizetype kStatusMaxChars = 1000;
// A one-line text: a caption, a window or track title, a name.
constexpr qsizetype kLineMaxChars = 500;
// Release notes under the update popup's status: a few short paragraphs.
constexpr qsizetype kReleaseNotesMaxChars = 2000;

// The ellipsis that ends a cut text.
constexpr char16_t kEllipsis = u'\u2026';

// The text itself when it has at most maxChars UTF-16 units; otherwise its
// start followed by an ellipsis, maxChars units in all, never ending in half
// of a surrogate pair.
QString bounded(const QString &text, qsizetype maxChars);

inline QString answer(const QString &text)
{
    return bounded(text, kAnswerMaxChars);
}
inline QString chatMessage(const QString &text)
{
    return bounded(text, kChatMessageMaxChars);
}
inline QString status(const QString &text)
{
    return bounded(text, kStatusMaxChars);
}
inline QString line(const QString &text)
{
    return bounded(text, kLineMaxChars);
}
inline QString releaseNotes(const QString &text)
{
    return bounded(text, kReleaseNotesMaxChars);
}

} // namespace outsidetext
