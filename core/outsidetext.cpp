/*
 * Cuts text to at most maxChars units: its first maxChars-1 units plus an ellipsis, one fewer when
 * that would split a surrogate pair.
 */
#include "core/outsidetext.h"

namespace outsidetext {

QString bounded(const QString &text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return text;
    if (maxChars <= 0)
        return QString();
    qsizetype keep = maxChars - 1; // room for the ellipsis
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    QString cut = text.left(keep);
    cut.append(QChar(kEllipsis));
    return cut;
}

} // namespace outsidetext
