import QtQuick
import Pelmor

// Shows one Markdown text: takes the width it is given and grows to the height of its content
// (it does not scroll by itself; put it in a scroll view and name that view as `viewport`).
//
// Only the blocks on screen and a little around them have items: a list view covers just the
// part of this view that the viewport shows and scrolls its own content in step with it. The
// height of blocks not made yet is estimated from those made, so the height of a long text
// settles as it is read.
Item {
    id: root

    property string markdown

    // The scroll view this view sits in. Without one, the part inside the window counts as shown.
    property Flickable viewport: null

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

    // At most this many images of one text are fetched; the others show their alt text.
    property int maxImages: 20

    readonly property alias blockCount: blocks.count

    // The part of this view that is on screen, in its own coordinates.
    property real shownTop: 0
    property real shownBottom: 0

    // Whether the view shows its text: the first blocks are laid out (or the text has none).
    readonly property bool ready: markdown.length > 0
                                  && (blocks.count > 0 ? implicitHeight > 0 : !blocks.parsing)

    // Follows the list's (estimated) content height at once, so the height is there in the
    // frame that first draws the blocks; a change made while following waits for the next turn,
    // so the two never loop.
    property bool syncing: false
    function sync() {
        if (root.syncing) {
            Qt.callLater(root.sync)
            return
        }
        root.syncing = true
        root.implicitHeight = blocks.count > 0 ? Math.max(0, list.contentHeight) : 0
        root.updateShown()
        root.syncing = false
    }

    function updateShown() {
        let top = 0
        let bottom = 0
        if (root.viewport) {
            const at = root.mapToItem(root.viewport.contentItem, 0, 0).y
            top = root.viewport.contentY - at
            bottom = top + root.viewport.height
        } else if (root.Window.window) {
            top = -root.mapToItem(null, 0, 0).y
            bottom = top + root.Window.height
        }
        // The list covers at most one screen. From the top of the text it may reach below the
        // estimated end (blocks there are shown as soon as made); further down it stops at the
        // end, so the list never has to move its content back inside its bounds.
        const screen = bottom - top
        top = Math.max(0, Math.min(top, list.contentHeight))
        bottom = Math.max(top, Math.min(bottom, top + screen))
        if (top > 0)
            bottom = Math.min(bottom, list.contentHeight)
        root.shownTop = top
        root.shownBottom = bottom
        list.y = top
        list.height = bottom - top
        const wanted = list.originY + top
        if (list.contentY !== wanted)
            list.contentY = wanted
    }

    function applyShift() {
        if (root.viewport && list.pendingShift !== 0)
            root.viewport.contentY -= list.pendingShift
        list.pendingShift = 0
        root.updateShown()
    }

    onHeightChanged: updateShown()
    onYChanged: updateShown()
    onViewportChanged: updateShown()
    Component.onCompleted: updateShown()

    Connections {
        target: root.viewport
        function onContentYChanged() { root.updateShown() }
        function onHeightChanged() { root.updateShown() }
        function onContentHeightChanged() { root.updateShown() }
    }
    Connections {
        target: root.viewport ? null : root.Window.window
        function onHeightChanged() { root.updateShown() }
    }

    MarkdownModel {
        id: blocks
        markdown: root.markdown
    }

    WebImageBudget {
        id: viewImageBudget
        limit: root.maxImages
    }
    onMarkdownChanged: viewImageBudget.reset()

    ListView {
        id: list
        objectName: "markdownBlocks"
        width: root.width
        interactive: false
        currentIndex: -1
        highlightFollowsCurrentItem: false
        spacing: root.blockSpacing
        // Blocks just outside the shown part are made ahead, between frames.
        cacheBuffer: 600
        model: blocks

        // When blocks above the shown part turn out taller or shorter than estimated, the list
        // moves its start; on the next turn the scroll view moves by as much, so the text on
        // screen stays put.
        property real lastOriginY: 0
        property bool shifting: false
        onOriginYChanged: {
            const moved = originY - lastOriginY
            lastOriginY = originY
            if (root.viewport && root.shownTop > 0 && moved !== 0 && !shifting) {
                shifting = true
                root.viewport.contentY -= moved
                shifting = false
            }
            Qt.callLater(root.updateShown)
        }
        onContentHeightChanged: root.sync()
        onCountChanged: root.sync()

        delegate: MarkdownBlockItem {
            objectName: "markdownBlock"
            width: list.width
            textColor: root.textColor
            secondaryTextColor: root.secondaryTextColor
            linkColor: root.linkColor
            fontFamily: root.fontFamily
            fontPixelSize: root.fontPixelSize
            blockSpacing: root.blockSpacing
            imageBudget: viewImageBudget
            onCopyRequested: blocks.copyCode(index)
            onLinkActivated: link => blocks.openLink(link)
        }
    }
}
