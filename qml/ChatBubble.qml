import QtQuick
import Pelmor

// One message of the chat, or one part of a long AI answer (a long answer is drawn as
// consecutive parts, see the message list). The user's message sits in a grey bubble at the
// trailing edge; the AI's text is plain, beside the logo, at the leading edge.
Item {
    id: bubble

    // The text of this part, shown verbatim as plain text.
    property string content
    property bool fromUser: false
    // The first part of its message carries the logo (AI) and the gap above the message.
    property bool firstPart: true
    property bool firstMessage: false

    // The gap between two messages.
    readonly property real gap: firstPart && !firstMessage ? 24 : 0

    implicitHeight: gap + (fromUser ? userBubble.height : aiRow.height)

    FontMetrics {
        id: metrics
        font: PelmorTheme.fontSans(13)
    }

    Rectangle {
        id: userBubble
        objectName: "userBubble"
        visible: bubble.fromUser
        anchors.right: parent.right
        y: bubble.gap
        width: Math.min(userText.implicitWidth, bubble.width - 24) + 24
        height: userText.height + 24
        radius: 12
        antialiasing: true
        color: Qt.rgba(0.15, 0.15, 0.15, 1.0)
        border.color: PelmorTheme.border
        border.width: 1

        Text {
            id: userText
            objectName: "bubbleText"
            x: 12
            y: 12
            width: parent.width - 24
            text: bubble.fromUser ? bubble.content : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: PelmorTheme.fontSans(13)
            color: "white"
        }
    }

    Item {
        id: aiRow
        visible: !bubble.fromUser
        y: bubble.gap
        width: parent.width
        height: Math.max(aiText.height, logo.visible ? 24 : 0)

        Image {
            id: logo
            objectName: "aiLogo"
            visible: bubble.firstPart
            width: 24
            height: 24
            source: "qrc:/Pelmor/PelmorLogo.svg"
            sourceSize: Qt.size(48, 48)
            fillMode: Image.Stretch
            opacity: 0.8
            smooth: true
        }

        Text {
            id: aiText
            objectName: "aiText"
            x: 36
            width: parent.width - 36
            text: bubble.fromUser ? "" : bubble.content
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: PelmorTheme.fontSans(13)
            color: PelmorTheme.ash
            lineHeightMode: Text.FixedHeight
            lineHeight: metrics.height + 4
        }
    }
}
