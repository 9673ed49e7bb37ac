import QtQuick
import QtQuick.Templates as T

// A code block: the highlighted code in a monospace font on a darker card, its language at the
// top left and a copy button at the top right. Long code comes in pieces, one card part each:
// the first has the header, the last the card's bottom, and the parts join without a seam.
Item {
    id: card

    // The highlighted code of this part as rich text.
    property string text
    property bool first: true
    property bool last: true
    property string language
    property real fontPixelSize: 13
    property string labelFontFamily
    property color labelColor: "#a8adb7"
    property bool copied: false

    signal copyRequested()

    implicitHeight: header.height + code.implicitHeight + (last ? 12 : 0)
    // A part's card runs past the edges it shares with the parts beside it, where it is cut off.
    clip: !first || !last

    Rectangle {
        y: card.first ? 0 : -radius - 1
        width: parent.width
        height: card.height - y + (card.last ? 0 : radius + 1)
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.35)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }

    Item {
        id: header
        visible: card.first
        width: parent.width
        height: card.first ? 32 : 0

        Text {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: card.language
            color: card.labelColor
            font.family: card.labelFontFamily
            font.pixelSize: 11
        }

        T.Button {
            id: copyButton
            objectName: "copyButton"
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: label.implicitWidth + 16
            implicitHeight: 24
            hoverEnabled: true
            focusPolicy: Qt.NoFocus
            text: card.copied ? qsTr("Copied") : qsTr("Copy")
            Accessible.name: qsTr("Copy code")

            contentItem: Text {
                id: label
                text: copyButton.text
                color: copyButton.hovered ? "#ffffff" : card.labelColor
                font.family: card.labelFontFamily
                font.pixelSize: 11
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 6
                color: Qt.rgba(1, 1, 1, copyButton.pressed ? 0.16 : copyButton.hovered ? 0.10 : 0.05)
            }

            onClicked: {
                card.copyRequested()
                card.copied = true
                copiedTimer.restart()
            }
        }

        Timer {
            id: copiedTimer
            interval: 1500
            onTriggered: card.copied = false
        }
    }

    TextEdit {
        id: code
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        text: card.text
        color: "#e6e6e6"
        selectionColor: "#3b5b8c"
        selectedTextColor: "#ffffff"
        font.family: "monospace"
        font.pixelSize: card.fontPixelSize
    }
}
