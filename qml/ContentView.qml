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
    // The welcome screen has been shown in this run (the home screen then comes after linking).
    property bool welcomeShown: false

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
        // Once linked, the welcome screen stays until the home screen is made (see below).
        active: !controller.accountLinked || (root.welcomeShown && homeScreenLoader.status !== Loader.Ready)
        sourceComponent: welcomeScreen
        onLoaded: root.welcomeShown = true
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
        // Right after linking the home screen is made between frames, the welcome screen
        // still shown, rather than in one piece that holds the window; at a start already
        // linked it is made at once, for the first frame.
        asynchronous: root.welcomeShown
        visible: status === Loader.Ready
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
