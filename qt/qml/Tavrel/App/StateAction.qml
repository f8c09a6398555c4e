import QtQuick
import QtQuick.Controls.Basic

// A checkable menu entry bound to one property of a driven object. The
// toolkit toggles the check first; the new state is then written to the
// object, and the check follows the object again, so an object that refuses
// the write (a webcam that cannot open) leaves the entry showing the truth.
Action {
    id: entry

    required property QtObject target
    required property string field

    checkable: true
    checked: entry.target ? Boolean(entry.target[entry.field]) : false
    onTriggered: {
        if (!entry.target)
            return
        entry.target[entry.field] = entry.checked
        entry.checked = Qt.binding(function () {
            return entry.target ? Boolean(entry.target[entry.field]) : false
        })
    }
}
