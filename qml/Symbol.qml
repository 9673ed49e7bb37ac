import QtQuick

// A system symbol by name, drawn as a stroked vector in the current colour.
// `pointSize` plays the role of the symbol's font size; `bold` thickens the stroke.
// With `resizable` the symbol is stretched to the item's own width and height.
Canvas {
    id: symbol

    property string name
    property real pointSize: 13
    property bool bold: false
    property color color: "white"
    property bool resizable: false

    // Every symbol the app uses, on a 24 x 24 grid. Strokes have round caps and joins.
    readonly property var table: ({
        "chevron.right": "M 8.5 3 L 16 12 L 8.5 21",
        "arrow.right": "M 4 12 L 20 12 M 13 5 L 20 12 L 13 19",
        "arrow.left": "M 20 12 L 4 12 M 11 5 L 4 12 L 11 19",
        "arrow.up": "M 12 20 L 12 4 M 5 11 L 12 4 L 19 11",
        "xmark": "M 6 6 L 18 18 M 18 6 L 6 18",
        "plus": "M 12 4.5 L 12 19.5 M 4.5 12 L 19.5 12",
        "bubble.left": "M 7.5 4 L 16.5 4 A 4.5 4.5 0 0 1 21 8.5 L 21 12.5 A 4.5 4.5 0 0 1 16.5 17 L 11 17 L 6.5 20.5 L 6.5 16.9 A 4.5 4.5 0 0 1 3 12.5 L 3 8.5 A 4.5 4.5 0 0 1 7.5 4 Z",
        "exclamationmark.triangle": "M 10.3 4.2 A 2 2 0 0 1 13.7 4.2 L 21.2 17.5 A 2 2 0 0 1 19.5 20.5 L 4.5 20.5 A 2 2 0 0 1 2.8 17.5 Z M 12 9 L 12 13.5 M 12 17 L 12 17.05"
    })

    readonly property real naturalSize: Math.round(pointSize * 1.15)

    implicitWidth: naturalSize
    implicitHeight: naturalSize

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onBoldChanged: requestPaint()
    onPointSizeChanged: requestPaint()
    onResizableChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const d = table[name];
        if (d === undefined || width <= 0 || height <= 0)
            return;
        const boxW = resizable ? width : Math.min(width, naturalSize);
        const boxH = resizable ? height : Math.min(height, naturalSize);
        const sx = boxW / 24, sy = boxH / 24;
        ctx.translate((width - boxW) / 2, (height - boxH) / 2);
        ctx.scale(sx, sy);
        // The stroke keeps a legible width however the glyph is stretched.
        const scale = Math.sqrt(sx * sy);
        ctx.lineWidth = Math.max(bold ? 2.7 : 2.0, (bold ? 1.8 : 1.4) / scale);
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        ctx.strokeStyle = color;
        ctx.path = d;
        ctx.stroke();
    }
}
