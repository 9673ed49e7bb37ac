import QtQuick

// The busy indicator: a white quarter arc fading along its length that turns clockwise once a
// second, with a message under it.
Column {
    id: root

    required property string loadingMessage
    property real lineWidth: 2
    property real size: 40
    property bool showMessage: true
    // Turns true once, when the arc comes on screen; never set back.
    property bool isAnimating: false

    spacing: 8

    Item {
        id: arcFrame
        objectName: "loadingArc"
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.size
        height: root.size

        Canvas {
            id: arc
            // The stroke is centred on the circle, so it reaches half a line width outside.
            anchors.centerIn: parent
            width: root.size + 2 * root.lineWidth
            height: width
            antialiasing: true

            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                const c = width / 2;
                // Clockwise from the right-hand point: opaque white at 0 degrees fading to clear
                // at 360; the arc covers the first quarter.
                const gradient = ctx.createConicalGradient(c, c, 0);
                gradient.addColorStop(0, Qt.rgba(1, 1, 1, 0));
                gradient.addColorStop(1, Qt.rgba(1, 1, 1, 1));
                ctx.strokeStyle = gradient;
                ctx.lineWidth = root.lineWidth;
                ctx.lineCap = "round";
                ctx.beginPath();
                ctx.arc(c, c, root.size / 2, 0, Math.PI / 2, false);
                ctx.stroke();
            }
        }

        RotationAnimator {
            target: arcFrame
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: root.isAnimating
        }

        Component.onCompleted: root.isAnimating = true
    }

    Text {
        objectName: "loadingMessage"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: root.showMessage
        text: root.loadingMessage
        textFormat: Text.PlainText
        font: PelmorTheme.custom("Inter18pt-Regular", 16)
        color: "white"
    }
}
