import QtQuick
import Pelmor

// One block of a Markdown view: text (paragraph, heading, list item, raw HTML, table), code,
// image or rule, indented for its list depth, with a bar for each block quote around it; or one
// piece of a long block (the model has one row per piece, so only the pieces on screen are made):
// the first piece carries the block's marker and its space above, the others follow it closely.
Item {
    id: block

    required property int index
    required property string kind
    required property string text
    required property string code
    required property string language
    required property int level
    required property int indent
    required property int quoteLevel
    required property int quoteJoined
    required property string marker
    required property bool task
    required property bool checked
    required property url imageUrl
    required property string imageAlt
    // This row's place among the pieces of its block, and their count (0 and 1 for most blocks).
    required property int piece
    required property int pieceCount

    property color textColor: "#f2f2f2"
    property color secondaryTextColor: "#a8adb7"
    property color linkColor: "#7ab4ff"
    property string fontFamily
    property real fontPixelSize: 14
    property real blockSpacing: 10
    // The images of the whole view draw on one budget.
    property WebImageBudget imageBudget

    signal copyRequested()
    signal linkActivated(string link)

    readonly property real quoteStep: 14
    readonly property real indentStep: 22
    readonly property real contentX: quoteLevel * quoteStep + indent * indentStep
    readonly property bool quoted: quoteLevel > 0

    // The space above: the view's block spacing, and more above a heading; none above a piece
    // that goes on from the one before.
    readonly property real gap: index === 0 || piece > 0 ? 0 : blockSpacing + (kind === "heading" ? 6 : 0)
    // A piece of a long block is made between frames, after the list has placed its row: until
    // then it holds a guess of its height (a piece shows up to a few thousand characters).
    readonly property bool inPieces: pieceCount > 1
    implicitHeight: gap + (loader.status === Loader.Ready ? loader.height : fontPixelSize * 20)

    // Block-quote bars; a bar reaches up through the space above when its quote goes on from the
    // block above.
    Repeater {
        model: block.quoteLevel
        Rectangle {
            id: bar
            required property int index
            x: bar.index * block.quoteStep
            y: bar.index < block.quoteJoined ? 0 : block.gap
            width: 3
            height: block.height - y
            radius: 1.5
            color: Qt.rgba(1, 1, 1, 0.22)
        }
    }

    // List marker or task box, right-aligned in the indent step left of the content.
    Text {
        visible: block.kind === "listItem" && block.piece === 0
        x: block.contentX - block.indentStep
        y: loader.y
        width: block.indentStep - 6
        horizontalAlignment: Text.AlignRight
        text: block.task ? (block.checked ? "\u2611" : "\u2610") : block.marker
        color: block.task ? block.textColor : block.secondaryTextColor
        font.family: block.fontFamily
        font.pixelSize: block.fontPixelSize
    }

    Loader {
        id: loader
        x: block.contentX
        y: block.gap
        width: Math.max(0, block.width - x)
        asynchronous: block.inPieces
        sourceComponent: {
            switch (block.kind) {
            case "code": return codeComponent
            case "image": return imageComponent
            case "rule": return ruleComponent
            default: return textComponent
            }
        }
    }

    // Rich text of the block, or of one piece of it.
    Component {
        id: textComponent
        TextEdit {
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            // Qt's rich text takes the link colour from a style sheet; a text without a link
            // is handed over as it is (no new string, no style sheet to read).
            text: block.text.indexOf("<a ") < 0 ? block.text
                                                : "<style>a { color: " + block.linkColor + "; }</style>" + block.text
            color: block.quoted ? block.secondaryTextColor : block.textColor
            selectionColor: "#3b5b8c"
            selectedTextColor: "#ffffff"
            font.family: block.fontFamily
            // Headings of levels 1 to 6 are drawn 1.6, 1.4, 1.22, 1.1, 1 and 0.93 times the size.
            font.pixelSize: block.kind !== "heading" ? block.fontPixelSize
                          : Math.round(block.fontPixelSize * (block.level <= 1 ? 1.6 : block.level === 2 ? 1.4
                                                              : block.level === 3 ? 1.22 : block.level === 4 ? 1.1
                                                              : block.level === 5 ? 1.0 : 0.93))
            font.weight: block.kind === "heading" ? Font.DemiBold : Font.Normal
            onLinkActivated: link => block.linkActivated(link)

            HoverHandler {
                cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
    }

    Component {
        id: codeComponent
        MarkdownCodeBlock {
            text: block.text
            first: block.piece === 0
            last: block.piece === block.pieceCount - 1
            language: block.language
            fontPixelSize: block.fontPixelSize - 1
            labelFontFamily: block.fontFamily
            labelColor: block.secondaryTextColor
            onCopyRequested: block.copyRequested()
        }
    }

    Component {
        id: imageComponent
        MarkdownImage {
            source: block.imageUrl
            alt: block.imageAlt
            budget: block.imageBudget
            altColor: block.secondaryTextColor
            fontFamily: block.fontFamily
            fontPixelSize: block.fontPixelSize
        }
    }

    Component {
        id: ruleComponent
        Item {
            implicitHeight: 9
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 1
                color: Qt.rgba(1, 1, 1, 0.15)
            }
        }
    }
}
