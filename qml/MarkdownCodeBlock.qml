import QtQuick
import QtQuick.Templates as T

// A code block: the highlighted code in a monospace font on a darker card, its language at the
// top left and a copy button at the top right.
Rectangle {
    id: card

    // The highlighted code as rich text, in the pieces that one text item each lays out (long
    // code comes in several, made one after the other between frames).
    property var pieces: []
    property string language
    property real fontPixelSize: 13
    property string labelFontFamily
    property color labelColor: "#a8adb7"
    property bool copied: false

    signal copyRequested()

    implicitHeight: header.height + codeColumn.implicitHeight + 12

    radius: 8
    color: Qt.rgba(0, 0, 0, 0.35)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.08)

    Item {
        id: header
        width: parent.width
        height: 32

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

    Column {
        id: codeColumn
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12

        Repeater {
            model: card.pieces
            Loader {
                id: piece
                required property int index
                required property string modelData
                width: codeColumn.width
                height: item ? item.implicitHeight : 0
                asynchronous: index > 0
                sourceComponent: TextEdit {
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.RichText
                    wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                    text: piece.modelData
                    color: "#e6e6e6"
                    selectionColor: "#3b5b8c"
                    selectedTextColor: "#ffffff"
                    font.family: "monospace"
                    font.pixelSize: card.fontPixelSize
                }
            }
        }
    }
}
