import QtQuick
import Pelmor

// The home screen: the sidebar on the left and, beside it, one pane showing the chat area or
// the selection overlay. All state lives in the controller; this file only lays it out.
Item {
    id: root
    objectName: "homeScreen"

    // The screen's controller (state and actions), made by the root view's controller with
    // the app's models (tests hand in their own).
    required property PelmorHomeScreenController controller

    implicitWidth: 800
    implicitHeight: 800

    // The translucent backdrop under everything.
    Rectangle {
        anchors.fill: parent
        color: PelmorTheme.bg
        opacity: 0.5
    }

    Row {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            id: sidebar
            objectName: "sidebar"
            home: root.controller
            width: 260
            height: parent.height
            z: 1
        }

        Item {
            id: pane
            objectName: "rightPane"
            width: parent.width - sidebar.width
            height: parent.height

            GlassPanel {
                anchors.fill: parent
            }

            Loader {
                id: paneLoader
                objectName: "paneLoader"
                anchors.fill: parent
                sourceComponent: root.controller.pelmorAction === PelmorActions.None ? chatAreaComponent : overlayComponent
            }
        }
    }

    Component {
        id: chatAreaComponent
        ChatArea {
            objectName: "chatArea"
            home: root.controller
        }
    }

    Component {
        id: overlayComponent
        SelectionOverlay {
            objectName: "selectionOverlay"
            home: root.controller
        }
    }
}
