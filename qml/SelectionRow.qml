import QtQuick
import Pelmor

// One past selection in the sidebar: its capture as a thumbnail that fills a frame 100 points
// high and at most 240 wide. The selection on view has a 2-point white outline, the others the
// 1-point border. A tap runs `action`.
Item {
    id: row

    property var image
    property bool isSelected: false
    property var action: null

    implicitWidth: 240
    implicitHeight: 108

    RoundedImage {
        id: thumbnail
        objectName: "selectionThumbnail"
        x: 0
        y: 4
        width: Math.min(row.width, 240)
        height: 100
        image: row.image
        fillMode: RoundedImage.Fill
        radius: 6
        borderColor: row.isSelected ? "white" : PelmorTheme.border
        borderWidth: row.isSelected ? 2 : 1
    }

    MouseArea {
        anchors.fill: thumbnail
        onClicked: if (typeof row.action === "function") row.action()
    }
}
