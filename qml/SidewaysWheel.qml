import QtQuick

// Lets the vertical wheel of a mouse scroll a horizontal row sideways, as desktop applications
// do for rows that only scroll horizontally. Declared inside the row's Flickable; it takes the
// wheel only while the row is wider than its view, so that otherwise the wheel still scrolls
// whatever holds the row.
WheelHandler {
    id: handler

    required property Flickable flickable
    // Pixels per notch of a mouse wheel (120 units of angle).
    property real step: 60

    target: null
    orientation: Qt.Vertical
    acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
    enabled: flickable.contentWidth + flickable.leftMargin + flickable.rightMargin > flickable.width + 0.5

    onWheel: (event) => {
        const f = handler.flickable;
        const delta = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 120 * handler.step;
        const least = f.originX - f.leftMargin;
        const most = f.originX + f.contentWidth + f.rightMargin - f.width;
        f.contentX = Math.max(least, Math.min(most, f.contentX - delta));
    }
}
