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

            // The selection overlay's file, with the control style and the Markdown views it
            // uses, is not read for the first frame: it is loaded on the engine's loader thread
            // once that frame is out, and made here when the pane first shows it.
            Loader {
                id: paneLoader
                objectName: "paneLoader"
                anchors.fill: parent
                readonly property bool showsChat: root.controller.pelmorAction === PelmorActions.None
                function show() {
                    if (showsChat)
                        sourceComponent = chatAreaComponent;
                    else
                        setSource("SelectionOverlay.qml", { objectName: "selectionOverlay", home: root.controller });
                }
                onShowsChatChanged: show()
                Component.onCompleted: show()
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

    // Loads the overlay's files ahead of their first use, after the first frame.
    property Component overlayAhead: null
    Connections {
        target: root.Window.window
        enabled: root.overlayAhead === null
        function onFrameSwapped() {
            root.overlayAhead = Qt.createComponent("SelectionOverlay.qml", Component.Asynchronous);
        }
    }
}
