import QtQuick
import Pelmor

// The app's one window: transparent, movable by its background, 800 x 800 by default; its
// size follows the content (the home screen fixes it at 800 x 800).
Window {
    id: window
    objectName: "mainWindow"

    // Handed in by the application: the update controller, the stored entries and the three
    // models that every view shares.
    required property UpdaterController updaterController
    required property UserDefaults userDefaults
    required property AccountManager accountManager
    required property ChatViewModel chatViewModel
    required property SelectionChatManager selectionChatManager

    width: 800
    height: 800
    minimumWidth: content.fixedSize ? 800 : 320
    minimumHeight: content.fixedSize ? 800 : 320
    maximumWidth: content.fixedSize ? 800 : 16777215
    maximumHeight: content.fixedSize ? 800 : 16777215
    visible: true
    title: "Pelmor"
    color: "transparent"

    WindowAccessor {
        objectName: "windowAccessor"
        anchors.fill: parent
    }

    ContentView {
        id: content
        // The home screen brings the window to its fixed size when it takes over.
        onFixedSizeChanged: {
            if (fixedSize) {
                window.width = 800;
                window.height = 800;
            }
        }
        anchors.fill: parent
        updaterController: window.updaterController
        userDefaults: window.userDefaults
        accountManager: window.accountManager
        chatViewModel: window.chatViewModel
        selectionChatManager: window.selectionChatManager
    }
}
