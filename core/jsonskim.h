#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonParseError>
#include <QList>

// A JSON text with its long strings cut before it is parsed. QJsonDocument
// keeps every string it reads, as UTF-16 when it holds an escape: a reply of
// 15 MiB that is one long string (a model's tool-call arguments) becomes
// 30 MiB while it is read, again in the document and again in a QString
// taken from it, although the reader wants its first few thousand
// characters and its length. Cutting the text first keeps the parse to the
// size of the parts that are used.
namespace jsonskim {

struct Skimmed
{
    // The text with every long string cut; the input itself (shared, not
    // copied) when none was.
    QByteArray json;
    // The JSON pointer (RFC 6901, names as they were written, escapes and
    // all) of every string that was cut, with its whole length in UTF-16
    // units.
    QHash<QByteArray, qsizetype> cutLengths;
    // A fault inside the part of a string that was cut away (the parser
    // never sees it): an unterminated string, invalid UTF-8 or a broken
    // \u escape, at its offset in the input. NoError otherwise.
    QJsonParseError error{};

    // The input's offset for an offset into `json` (a parser's error).
    qsizetype inputOffset(qsizetype jsonOffset) const;

    // Where each cut ended: the offset in `json` after it and how many bytes
    // of the input were left out up to there.
    QList<std::pair<qsizetype, qsizetype>> shifts;
};

// Copies the text with every string longer than keepChars UTF-16 units
// (member names included) cut to its first keepChars units or one fewer: a
// cut never splits an escape, a UTF-8 sequence or a surrogate pair. Nothing
// else changes: a text that was not valid JSON is no more valid after it.
// Thread-safe.
Skimmed cutLongStrings(const QByteArray &json, qsizetype keepChars);

} // namespace jsonskim
