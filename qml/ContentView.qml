import QtQuick
import Pelmor

// The window's content: the welcome screen until an account is linked, then the home screen
// at a fixed 800 x 800. Follows the stored "account_linked" flag live.
Item {
    id: root
    objectName: "contentView"

    // Handed down by the window; the update controller may be null (then no update check).
    required property UpdaterController updaterController
    required property UserDefaults userDefaults
    required property AccountManager accountManager
    required property ChatViewModel chatViewModel
    required property SelectionChatManager selectionChatManager
    // The home screen fixes the window's size.
    readonly property bool fixedSize: controller.accountLinked

    ContentViewController {
        id: controller
        objectName: "contentViewController"
        userDefaults: root.userDefaults
        accountManager: root.accountManager
        chatViewModel: root.chatViewModel
        selectionChatManager: root.selectionChatManager
        updaterController: root.updaterController
    }

    Loader {
        id: welcomeLoader
        objectName: "welcomeLoader"
        anchors.fill: parent
        active: !controller.accountLinked
        sourceComponent: welcomeScreen
    }

    // The home screen, fixed at 800 x 800 and centred, drawing the controller the root view's
    // controller holds while an account is linked. Its files are loaded only once it is
    // needed, so a first launch's welcome screen does not wait for them.
    Loader {
        id: homeScreenLoader
        objectName: "homeScreenLoader"
        anchors.centerIn: parent
        width: 800
        height: 800
        readonly property PelmorHomeScreenController home: controller.homeScreen
        function show() {
            if (!home)
                source = "";
            else if (!item || item.controller !== home)
                setSource("PelmorHomeScreen.qml", { controller: home });
        }
        onHomeChanged: show()
        Component.onCompleted: show()
        // The home screen's appearance: run after the switch has settled, so that whatever
        // stored the flag has finished first.
        onLoaded: Qt.callLater(controller.onHomeScreenAppear)
    }

    Component {
        id: welcomeScreen
        WelcomeScreen {
            userDefaults: root.userDefaults
            accountManager: root.accountManager
            chatViewModel: root.chatViewModel
        }
    }
}
