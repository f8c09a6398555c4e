.pragma library

// Reading numbers as the user typed them. Kept out of the QML files: Qt 6.4's
// compiler of QML functions cannot take a try/catch, and qmllint's report of
// that names no line a comment could point at.

// The number the text spells in the locale; NaN when it spells none (the
// locale's parser throws on such text).
function parse(locale, text) {
    try {
        return Number.fromLocaleString(locale, text)
    } catch (e) {
        return NaN
    }
}
