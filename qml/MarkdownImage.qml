import QtQuick
import Pelmor

// An image from the web, at most as wide as the view (and `maxHeight` high), never stretched and
// decoded at no more than that size; its alt text stands in while it loads and when it cannot
// be loaded or is not allowed (see WebImageFetcher).
Item {
    id: root

    property url source
    property string alt
    property WebImageBudget budget
    property real maxHeight: 600
    property color altColor: "#a8adb7"
    property string fontFamily
    property real fontPixelSize: 14

    readonly property bool ready: loader.status === WebImageLoader.Ready
    readonly property alias status: loader.status

    implicitHeight: ready ? image.height : placeholder.implicitHeight

    WebImageLoader {
        id: loader
        source: root.source
        budget: root.budget
        maxSize: Qt.size(Math.floor(root.width), Math.floor(root.maxHeight))
    }

    RoundedImage {
        id: image
        objectName: "markdownImage"
        visible: root.ready
        image: loader.image
        fillMode: RoundedImage.Fit
        radius: 0
        width: implicitWidth
        height: implicitHeight
    }

    Text {
        id: placeholder
        objectName: "markdownImageAlt"
        visible: !root.ready
        width: root.width
        wrapMode: Text.Wrap
        text: root.alt !== "" ? root.alt
                              : loader.status === WebImageLoader.Error ? qsTr("Image could not be loaded") : ""
        color: root.altColor
        font.family: root.fontFamily
        font.pixelSize: root.fontPixelSize
        font.italic: true
    }
}
