import QtQuick

// The glass backdrop of the home screen's right-hand pane. No blur of what lies behind the
// window is available here, so a translucent dark fill stands in for the material: square
// corners, as large as the view it is put behind (anchors.fill: parent, z below the content).
Rectangle {
    color: Qt.rgba(0.14, 0.14, 0.15, 0.45)
}
