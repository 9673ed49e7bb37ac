import QtQuick
import QtQuick.Layouts
import Pelmor

// The home screen's left column: header, linked account, the TABS / SELECTIONS toggle and the
// list it selects. Reads and writes the home screen's state through `home`.
Item {
    id: sidebar

    required property PelmorHomeScreenController home

    implicitWidth: 260

    // Behind the column: the material stand-in, darkened.
    GlassPanel {
        anchors.fill: parent
    }
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.4)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            spacing: 12

            Image {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                source: "qrc:/Pelmor/PelmorLogo.svg"
                sourceSize: Qt.size(40, 40)
                fillMode: Image.PreserveAspectFit
                opacity: 0.9
                smooth: true
            }
            Text {
                objectName: "productName"
                text: qsTr("PELMOR")
                font: PelmorTheme.tracked(PelmorTheme.fontMono(14), 2)
                color: "white"
            }
            Item { Layout.fillWidth: true }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: PelmorTheme.border
        }

        // Account
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            spacing: 6

            Text {
                objectName: "loggedInAsCaption"
                text: qsTr("LOGGED IN AS")
                font: PelmorTheme.tracked(PelmorTheme.fontMono(10), 1)
                color: PelmorTheme.ash
            }
            Text {
                objectName: "username"
                Layout.fillWidth: true
                text: sidebar.home.accountManager.linkedAccountUsername
                textFormat: Text.PlainText
                font: PelmorTheme.fontDisplay(16)
                color: "white"
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        // Toggle
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 10
            spacing: 0

            SidebarToggle {
                objectName: "tabsToggle"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                title: "TABS"
                isActive: sidebar.home.toShow === PelmorHomeScreenController.Tabs
                onClicked: sidebar.home.toShow = PelmorHomeScreenController.Tabs
            }
            SidebarToggle {
                objectName: "selectionsToggle"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                title: "SELECTIONS"
                isActive: sidebar.home.toShow === PelmorHomeScreenController.Selections
                onClicked: sidebar.home.toShow = PelmorHomeScreenController.Selections
            }
        }

        // The list area
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            ListView {
                id: chatList
                objectName: "chatList"
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                topMargin: 10
                visible: sidebar.home.toShow === PelmorHomeScreenController.Tabs
                model: visible ? sidebar.home.chatList : null
                spacing: 2
                boundsBehavior: Flickable.StopAtBounds
                // True while a row click opens a chat: the rows ease to their new look.
                property bool switching: false
                delegate: SidebarRow {
                    id: chatRow
                    required property var model
                    objectName: "chatRow_" + model.title
                    width: ListView.view.width
                    title: model.title
                    isActive: model.isActive
                    icon: "bubble.left"
                    animated: chatList.switching
                    action: function() {
                        chatList.switching = true;
                        sidebar.home.openChatFromSidebar(chatRow.title);
                        chatList.switching = false;
                    }
                }
            }

            EmptyStateText {
                objectName: "noChatsCaption"
                visible: chatList.visible && chatList.count === 0
                text: "No active chats."
            }

            ListView {
                id: selectionList
                objectName: "selectionList"
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                topMargin: 10
                visible: sidebar.home.toShow === PelmorHomeScreenController.Selections
                model: visible ? sidebar.home.selectionList : null
                spacing: 0
                boundsBehavior: Flickable.StopAtBounds
                delegate: Item {
                    id: entry
                    required property string selectionChatID
                    required property int status
                    required property var thumbnail
                    required property bool isSelected
                    objectName: "selectionEntry_" + selectionChatID
                    width: ListView.view.width
                    // Records that do not qualify take no room at all.
                    height: status === SelectionList.Hidden ? 0 : selectionRow.height + 8
                    visible: status !== SelectionList.Hidden

                    SelectionRow {
                        id: selectionRow
                        objectName: "selectionRow_" + entry.selectionChatID
                        width: parent.width
                        image: entry.thumbnail
                        isSelected: entry.isSelected
                        action: function() { sidebar.home.openSelectionFromSidebar(entry.selectionChatID) }
                    }
                }
            }

            EmptyStateText {
                objectName: "noSelectionsCaption"
                visible: selectionList.visible && selectionList.count === 0
                text: "No selections made."
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: PelmorTheme.border
        }
    }

    // The hairline between the sidebar and the pane.
    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: PelmorTheme.border
    }

    component SidebarToggle: Item {
        id: toggle
        property string title
        property bool isActive: false
        signal clicked()

        implicitHeight: label.implicitHeight + 16

        Rectangle {
            anchors.fill: parent
            color: toggle.isActive ? Qt.rgba(1, 1, 1, 0.05) : "transparent"
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: "white"
                opacity: toggle.isActive ? 1 : 0
            }
        }
        Text {
            id: label
            anchors.centerIn: parent
            text: toggle.title
            textFormat: Text.PlainText
            font: PelmorTheme.fontMono(11)
            color: toggle.isActive ? "white" : PelmorTheme.ash
        }
        MouseArea {
            anchors.fill: parent
            onClicked: toggle.clicked()
        }
    }

    component EmptyStateText: Text {
        y: 10
        width: parent.width
        padding: 20
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        font: PelmorTheme.fontMono(12)
        color: PelmorTheme.ash
        opacity: 0.5
    }
}
