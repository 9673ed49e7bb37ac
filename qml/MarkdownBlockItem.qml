import QtQuick
import Pelmor

// One block of a Markdown view: text (paragraph, heading, list item, raw HTML, table), code,
// image or rule, indented for its list depth, with a bar for each block quote around it.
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
    // The rich text in pieces that one text item each lays out within a frame (one piece for
    // most blocks).
    required property var pieces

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

    implicitHeight: loader.height + (kind === "heading" && index > 0 ? 6 : 0)

    // Block-quote bars; a bar reaches up through the spacing when its quote goes on from the
    // block above.
    Repeater {
        model: block.quoteLevel
        Rectangle {
            id: bar
            required property int index
            x: bar.index * block.quoteStep
            y: bar.index < block.quoteJoined ? -block.blockSpacing : 0
            width: 3
            height: block.height - y
            radius: 1.5
            color: Qt.rgba(1, 1, 1, 0.22)
        }
    }

    // List marker or task box, right-aligned in the indent step left of the content.
    Text {
        visible: block.kind === "listItem"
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
        y: block.implicitHeight - height
        width: Math.max(0, block.width - x)
        sourceComponent: {
            switch (block.kind) {
            case "code": return codeComponent
            case "image": return imageComponent
            case "rule": return ruleComponent
            default: return block.inPieces ? piecesComponent : textComponent
            }
        }
    }

    // Rich text of the block, or of one piece of it.
    component RichTextPiece: TextEdit {
        property string piece
        readonly property var headingScale: [1.6, 1.4, 1.22, 1.1, 1.0, 0.93]
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        // Qt's rich text takes the link colour from a style sheet.
        text: "<style>a { color: " + block.linkColor + "; }</style>" + piece
        color: block.quoted ? block.secondaryTextColor : block.textColor
        selectionColor: "#3b5b8c"
        selectedTextColor: "#ffffff"
        font.family: block.fontFamily
        font.pixelSize: block.kind === "heading"
                        ? Math.round(block.fontPixelSize * headingScale[Math.max(1, Math.min(6, block.level)) - 1])
                        : block.fontPixelSize
        font.weight: block.kind === "heading" ? Font.DemiBold : Font.Normal
        onLinkActivated: link => block.linkActivated(link)

        HoverHandler {
            cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
        }
    }

    // A long block is laid out in pieces, one text item each, made one after the other
    // between frames.
    readonly property bool inPieces: pieces.length > 1

    Component {
        id: textComponent
        RichTextPiece {
            piece: block.text
        }
    }

    Component {
        id: piecesComponent
        Column {
            Repeater {
                model: block.pieces
                Loader {
                    id: pieceLoader
                    required property int index
                    required property string modelData
                    width: Math.max(0, block.width - block.contentX)
                    height: item ? item.implicitHeight : 0
                    asynchronous: index > 0
                    sourceComponent: RichTextPiece {
                        piece: pieceLoader.modelData
                    }
                }
            }
        }
    }

    Component {
        id: codeComponent
        MarkdownCodeBlock {
            pieces: block.pieces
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
