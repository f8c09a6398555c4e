pragma Singleton
import QtQuick

// The palette every part of the interface draws with. The window's corner
// radius is window state (`win.frameRadius`), not a palette entry.
QtObject {
    // Deepest background: the bottom of the body, input fields, meter troughs.
    readonly property color void_: "#07050b"
    // Surface: the top of the body, popups and menus.
    readonly property color glass: "#120b1c"
    // Highlight streak: hover and highlight backgrounds, title-bar ends.
    readonly property color sheen: "#2a1840"
    // Violet rim: borders.
    readonly property color edge: "#7b3fe4"
    // Glow and accents: status dots, focus borders.
    readonly property color neon: "#b57cff"
    readonly property color text: "#e9e0ff"
    // Secondary text, inactive menu titles.
    readonly property color dim: "#9a8cb8"
    // Thickness of the rim and of the edge grips, in pixels.
    readonly property int rim: 6

    // Named tints.
    readonly property color danger: "#ff6b9a"
    readonly property color dangerHover: "#8a1f4a"
    readonly property color glowLine: Qt.rgba(0.71, 0.49, 1.0, 0.35)
    readonly property color bodyBorder: Qt.rgba(0.71, 0.49, 1.0, 0.25)
    readonly property color menuBorder: Qt.rgba(0.48, 0.25, 0.89, 0.55)
    // Border of the rails and of the preview's bezel.
    readonly property color railBorder: Qt.rgba(0.48, 0.25, 0.89, 0.6)
    readonly property color disabledText: Qt.rgba(0.6, 0.55, 0.72, 0.45)
    readonly property color white: "#ffffff"
    // The YouTube panel's health-issue lines.
    readonly property color youtubeIssue: "#ffb4c8"
    readonly property color offline: "#5a4a70"
    readonly property color twitch: "#9146ff"
    readonly property color youtube: "#ff0033"

    // Monospaced text (reports, telemetry).
    readonly property string monoFont: "DejaVu Sans Mono"
    // The least height a scrolling page of a rail tab is given: a few of its
    // rows, the rest a scroll away.
    readonly property int scrollPageMinPx: 150
}
