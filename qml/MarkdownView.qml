import QtQuick
import Pelmor

// Shows one Markdown text: takes the width it is given and grows to the height of its content
// (it does not scroll by itself; put it in a scroll view).
Item {
    id: root

    property string markdown

    // Looks, overridable by the screen that shows the view.
    property color textColor: "#f2f2f2"
    property color secondaryTextColor: "#a8adb7"
    property color linkColor: "#7ab4ff"
    property real fontPixelSize: 14
    property real blockSpacing: 10
    readonly property string fontFamily: {
        const families = Qt.fontFamilies()
        if (families.indexOf("Inter 18pt") >= 0)
            return "Inter 18pt"
        if (families.indexOf("Inter") >= 0)
            return "Inter"
        return Qt.application.font.family
    }

    readonly property alias blockCount: blocks.count

    implicitHeight: column.implicitHeight

    MarkdownModel {
        id: blocks
        markdown: root.markdown
    }

    Column {
        id: column
        width: root.width
        spacing: root.blockSpacing

        Repeater {
            model: blocks
            delegate: MarkdownBlockItem {
                width: column.width
                textColor: root.textColor
                secondaryTextColor: root.secondaryTextColor
                linkColor: root.linkColor
                fontFamily: root.fontFamily
                fontPixelSize: root.fontPixelSize
                blockSpacing: root.blockSpacing
                onCopyRequested: blocks.copyCode(index)
                onLinkActivated: link => blocks.openLink(link)
            }
        }
    }
}
