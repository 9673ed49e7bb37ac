import QtQuick
import Pelmor

// One chat in the sidebar: its symbol, its name on one line and, when it is the active tab,
// a white dot. A click runs `action`.
Item {
    id: row

    property string title
    property bool isActive: false
    property string icon
    property var action: null
    // The row moves to its new look with an ease-in-out of 0.2 s (else at once).
    property bool animated: false

    // 0 inactive, 1 active.
    property real activeness: isActive ? 1 : 0
    Behavior on activeness {
        enabled: row.animated
        NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
    }

    readonly property color tint: Qt.tint(PelmorTheme.ash, Qt.rgba(1, 1, 1, activeness))

    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 20

    Rectangle {
        objectName: "rowBackground"
        anchors.fill: parent
        radius: 6
        antialiasing: true
        color: "white"
        opacity: 0.08 * row.activeness
    }

    Row {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 8

        Symbol {
            id: symbol
            anchors.verticalCenter: parent.verticalCenter
            name: row.icon
            pointSize: 12
            color: row.tint
        }

        Text {
            objectName: "sidebarRowTitle"
            anchors.verticalCenter: parent.verticalCenter
            width: content.width - symbol.width - content.spacing
                   - (dot.visible ? dot.width + content.spacing : 0)
            text: row.title
            textFormat: Text.PlainText
            font: PelmorTheme.fontSans(13)
            color: row.tint
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        Rectangle {
            id: dot
            objectName: "activeDot"
            anchors.verticalCenter: parent.verticalCenter
            visible: row.isActive
            opacity: row.activeness
            width: 6
            height: 6
            radius: 3
            color: "white"
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: if (typeof row.action === "function") row.action()
    }
}
