import QtQuick

// An image from the web, at most as wide as the view and never stretched; its alt text stands
// in while it loads and when it cannot be loaded.
Item {
    id: root

    property url source
    property string alt
    property color altColor: "#a8adb7"
    property string fontFamily
    property real fontPixelSize: 14

    readonly property bool ready: image.status === Image.Ready && image.implicitWidth > 0

    implicitHeight: ready ? image.height : placeholder.implicitHeight

    Image {
        id: image
        source: root.source
        asynchronous: true
        fillMode: Image.PreserveAspectFit
        visible: root.ready
        width: Math.min(implicitWidth, root.width)
        height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
    }

    Text {
        id: placeholder
        visible: !root.ready
        width: root.width
        wrapMode: Text.Wrap
        text: root.alt !== "" ? root.alt
                              : image.status === Image.Error ? qsTr("Image could not be loaded") : ""
        color: root.altColor
        font.family: root.fontFamily
        font.pixelSize: root.fontPixelSize
        font.italic: true
    }
}
