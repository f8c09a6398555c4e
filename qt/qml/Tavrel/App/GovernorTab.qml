import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The operator's view of and hand on the broadcast governor: mode, policy
// switches and bitrate ceiling, live telemetry, what the director sees, the
// actions waiting for approval, what it has learned and the latest audit
// lines. It holds no governance logic: every control writes a governor
// property or calls a governor operation, and only from the operator's own
// gesture, never from a change handler, so nothing here writes policy lines
// of its own accord.
RailPage {
    id: govTab

    required property LocalAi ai
    required property Governor governor

    readonly property alias ceilingSlider: ceil
    readonly property alias telemetryText: telemetryLabel
    readonly property alias approvals: approvalRepeater
    readonly property alias auditLines: auditRepeater
    readonly property alias advisorButton: advisorButton
    readonly property alias directorButton: directorButton
    readonly property alias reportButton: reportButton
    readonly property alias copyButton: copyButton

    // The ceiling moves in steps of this many kbps.
    readonly property int ceilingStepKbps: 500
    readonly property int shownAuditLines: 12

    readonly property bool aiAvailable: govTab.ai?.available ?? false // qmllint disable compiler
    readonly property var pendingList: govTab.governor?.pending ?? [] // qmllint disable compiler

    readonly property string telemetryDot: " \u00b7 "

    // The three telemetry lines, each as its pieces: a name and its figure.
    // A missing key counts as 0 (false, empty). Decimals use a point
    // whatever the locale: the line reads as figures, the same on every
    // machine.
    function telemetryPieces(t: var): var {
        const number = key => Number(t?.[key] ?? 0) || 0 // qmllint disable compiler
        const whole = key => Math.round(number(key)).toString()
        const encoder = String(t?.encoder ?? "")
        return [["capture " + number("captureFps").toFixed(1) + " fps", "encode " + number("encodeFps").toFixed(1) + " fps"],
                ["sent " + number("sentMbps").toFixed(2) + " Mbps @ " + whole("liveBitrateKbps") + " kbps",
                 "viewers " + whole("viewers")],
                ["drops " + whole("backlogDrops"), "mask " + (t?.masked ? "ON" : "off"),
                 encoder !== "" ? encoder : "encoder idle"]]
    }

    // The lines as a column of widthPx shows them: a line too wide hands its
    // last pieces, whole, to the start of the next, so that a figure never
    // stands alone under its neighbours' names ("viewers" above, "0" below).
    // Lines that fit stay as they are.
    function telemetryFlow(lines: var, widthPx: real): string {
        const fits = pieces => widthPx <= 0 || telemetryMetrics.advanceWidth(pieces.join(govTab.telemetryDot)) <= widthPx // qmllint disable compiler
        const shown = []
        let carried = []
        const pending = lines.slice() // qmllint disable compiler
        while (pending.length > 0 || carried.length > 0) { // qmllint disable compiler
            const pieces = carried.concat(pending.length > 0 ? pending.shift() : []) // qmllint disable compiler
            let taken = pieces.length
            while (taken > 1 && !fits(pieces.slice(0, taken)))
                --taken
            shown.push(pieces.slice(0, taken).join(govTab.telemetryDot))
            carried = pieces.slice(taken)
        }
        return shown.join("\n")
    }

    // A slider position, which can fall between steps, as whole steps.
    function ceilingOf(value: real): int {
        return Math.round(value / govTab.ceilingStepKbps) * govTab.ceilingStepKbps
    }

    // Written once per gesture (release) or arrow-key step: one drag is one
    // policy edit, not dozens, and the encoder is re-tuned once.
    function commitCeiling() {
        if (govTab.governor)
            govTab.governor.bitrateCeilingKbps = govTab.ceilingOf(ceil.value)
        // The governor may keep its value (same step, or clamped): the
        // slider goes back to what it holds.
        ceil.value = Qt.binding(() => govTab.governor?.bitrateCeilingKbps ?? 6000)
    }

    function openHealthReport() {
        const path = govTab.governor?.writeHealthReport() ?? "" // qmllint disable compiler
        if (path !== "")
            Qt.openUrlExternally(FileUrls.fromLocalPath(path))
    }

    function copyPolicy() {
        cfgCopy.text = govTab.governor?.exportPolicy() ?? "" // qmllint disable compiler
        cfgCopy.selectAll()
        cfgCopy.copy()
    }

    component SmallHeading: Label {
        color: Theme.dim
        font.pixelSize: 11
    }

    component ModeButton: Button {
        id: modeButton
        required property int mode
        property Governor governor
        readonly property bool current: (modeButton.governor?.mode ?? -1) === modeButton.mode // qmllint disable compiler
        objectName: "mode" + mode
        Layout.fillWidth: true
        onClicked: {
            if (modeButton.governor)
                modeButton.governor.mode = modeButton.mode
        }
        contentItem: Label {
            text: modeButton.text
            color: modeButton.current ? Theme.void_ : Theme.text
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            implicitHeight: 28
            radius: 5
            color: modeButton.current ? Theme.neon : Theme.void_
            border.color: Theme.edge
        }
    }

    // One decision: red for refused ones, violet while it waits.
    component AuditLine: Label {
        id: auditLine
        required property var modelData
        readonly property string verdict: String(auditLine.modelData?.verdict ?? "") // qmllint disable compiler
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: verdict === "deny" || verdict === "rejected" ? Theme.danger
               : verdict === "needs-approval" ? Theme.neon : Theme.text
        text: String(auditLine.modelData?.time ?? "") + "  " + String(auditLine.modelData?.text ?? "") // qmllint disable compiler
    }

    // Three share a row of the narrowest rail: a text too long for its share
    // goes on a second line (the button grows, and its row-mates with it)
    // rather than being cut short.
    component CommandButton: Button {
        id: commandButton
        Layout.fillWidth: true
        Layout.fillHeight: true
        leftPadding: 4
        rightPadding: 4
        contentItem: Label {
            text: commandButton.text
            color: Theme.text
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            opacity: commandButton.enabled ? 1 : 0.5
        }
        background: Rectangle {
            implicitHeight: 30
            radius: 6
            color: Theme.sheen
            border.color: Theme.edge
        }
    }

    ColumnLayout {
        width: govTab.availableWidth
        spacing: 8

        SmallHeading {
            text: qsTr("Governance mode")
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 4

            ModeButton {
                mode: 0
                text: qsTr("Observe")
                governor: govTab.governor
            }
            ModeButton {
                mode: 1
                text: qsTr("Supervised")
                governor: govTab.governor
            }
            ModeButton {
                mode: 2
                text: qsTr("Autonomous")
                governor: govTab.governor
            }
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.dim
            font.pixelSize: 11
            text: [qsTr("Observe: agents only recommend; every change waits for you."),
                   qsTr("Supervised: bounded automatic recovery; AI proposals wait for approval."),
                   qsTr("Autonomous: approved action types run within policy. Privacy and publishing rules still apply.")][govTab.governor?.mode ?? 1] ?? "" // qmllint disable compiler
        }

        GovSwitch {
            objectName: "switch_frameDropRecovery"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "frameDropRecovery"
            text: qsTr("Frame-drop recovery")
        }
        GovSwitch {
            objectName: "switch_networkAdaptation"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "networkAdaptation"
            text: qsTr("Network adaptation")
        }
        GovSwitch {
            objectName: "switch_streamRecovery"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "streamRecovery"
            text: qsTr("Stream recovery (watchdog)")
        }
        GovSwitch {
            objectName: "switch_aiDirector"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "aiDirector"
            text: qsTr("AI scene director (captions)")
        }
        GovSwitch {
            objectName: "switch_liveDirector"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "liveDirector"
            text: qsTr("Live director (AI watches every 20 s)")
        }
        GovSwitch {
            objectName: "switch_aiAdvisor"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "aiAdvisor"
            text: qsTr("AI advisor (telemetry review, 60 s)")
        }
        GovSwitch {
            objectName: "switch_autonomousPublishing"
            Layout.fillWidth: true
            governor: govTab.governor
            key: "autonomousPublishing"
            text: qsTr("Autonomous publishing")
        }

        Label {
            objectName: "privacyRuleLabel"
            readonly property bool sees: govTab.governor?.privacyRuleSeesWindows ?? true // qmllint disable compiler
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: sees ? Theme.neon : "#ffb35c"
            font.pixelSize: 11
            text: sees ? qsTr("Privacy protection: mandatory (protected windows are masked before frames leave this PC)")
                       : qsTr("Privacy protection: the privacy rule cannot see windows on this desktop, so a protected window in front is NOT masked (mask the screen by hand)")
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 6

            Label {
                text: qsTr("Bitrate ceiling")
                color: Theme.text
            }
            Slider {
                id: ceil
                Layout.fillWidth: true
                from: 1000
                to: 20000
                stepSize: govTab.ceilingStepKbps
                // The style's knob is a white disc on this dark ground: a knob in
                // the accent on a violet track instead.
                palette.window: Theme.neon
                palette.light: Theme.text
                palette.mid: Theme.edge
                palette.midlight: Theme.sheen
                palette.dark: Theme.edge
                value: govTab.governor?.bitrateCeilingKbps ?? 6000 // qmllint disable compiler
                // Arrow keys move one step and write at once; a drag writes
                // when it is let go.
                onMoved: {
                    if (!pressed)
                        govTab.commitCeiling()
                }
                onPressedChanged: {
                    if (!pressed)
                        govTab.commitCeiling()
                }
            }
            Label {
                objectName: "ceilingLabel"
                color: Theme.neon
                text: Number(govTab.ceilingOf(ceil.value)).toLocaleString(Qt.locale(), "f", 0) + " kbps" // qmllint disable compiler
            }
        }

        SmallHeading {
            text: qsTr("Live telemetry")
        }

        Label {
            id: telemetryLabel
            Layout.fillWidth: true
            // A piece wider than the whole column still wraps.
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.text
            font.family: Theme.monoFont
            font.pixelSize: 11
            text: govTab.telemetryFlow(govTab.telemetryPieces(govTab.governor?.telemetry), width) // qmllint disable compiler
        }
        FontMetrics {
            id: telemetryMetrics
            font: telemetryLabel.font
        }

        Label {
            objectName: "sceneLine"
            Layout.fillWidth: true
            visible: (govTab.governor?.scene ?? "") !== "" // qmllint disable compiler
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.neon
            text: qsTr("Director sees: ") + (govTab.governor?.scene ?? "") // qmllint disable compiler
        }

        Label {
            objectName: "explanationLine"
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.dim
            font.pixelSize: 11
            text: govTab.governor?.explanation ?? "" // qmllint disable compiler
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 4

            CommandButton {
                id: advisorButton
                text: (govTab.governor?.advising ?? false) ? qsTr("Advising...") : qsTr("Ask advisor") // qmllint disable compiler
                enabled: govTab.aiAvailable && !(govTab.governor?.advising ?? false) // qmllint disable compiler
                onClicked: govTab.governor?.askAdvisor() // qmllint disable compiler
            }
            CommandButton {
                id: directorButton
                text: (govTab.governor?.directing ?? false) ? qsTr("Looking...") : qsTr("Director look") // qmllint disable compiler
                enabled: govTab.aiAvailable && !(govTab.governor?.directing ?? false) // qmllint disable compiler
                onClicked: govTab.governor?.directorPass() // qmllint disable compiler
            }
            CommandButton {
                id: reportButton
                text: qsTr("Health report")
                onClicked: govTab.openHealthReport()
                PlainToolTip {
                    objectName: "reportTip"
                    visible: reportButton.hovered
                    text: qsTr("Grade this session and open the report")
                }
            }
        }

        SmallHeading {
            objectName: "approvalsHeading"
            text: qsTr("Awaiting your approval (%1)").arg(govTab.pendingList.length) // qmllint disable compiler
        }

        Repeater {
            id: approvalRepeater
            model: govTab.pendingList
            delegate: ApprovalCard {}
            onItemAdded: (index, item) => item.governor = Qt.binding(() => govTab.governor)
        }

        SmallHeading {
            text: qsTr("Learned preferences")
        }
        Label {
            objectName: "preferencesLine"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 11
            text: govTab.governor?.preferencesSummary ?? "" // qmllint disable compiler
        }
        Label {
            objectName: "preferencesStatusLine"
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.danger
            font.pixelSize: 11
            text: govTab.governor?.preferencesStatus ?? "" // qmllint disable compiler
        }

        SmallHeading {
            text: qsTr("Audit log (every intervention)")
        }
        Repeater {
            id: auditRepeater
            model: (govTab.governor?.audit ?? []).slice(0, govTab.shownAuditLines) // qmllint disable compiler
            delegate: AuditLine {}
        }

        CommandButton {
            id: copyButton
            objectName: "copyPolicyButton"
            text: qsTr("Copy governance configuration")
            onClicked: govTab.copyPolicy()
        }

        // The clipboard is reached through a text edit's own copy.
        TextEdit {
            id: cfgCopy
            visible: false
            textFormat: TextEdit.PlainText
        }
    }
}
