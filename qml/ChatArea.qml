import QtQuick
import QtQuick.Layouts
import Pelmor

// The chat area of the home screen's pane: the open tabs, the active tab's messages (or the
// "Select Action" panel when no tab is active) and the input bar.
Item {
    id: area

    required property PelmorHomeScreenController home

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- tab strip, while at least one chat is open ----
        ColumnLayout {
            objectName: "tabStrip"
            Layout.fillWidth: true
            visible: area.home.hasOpenTabs
            spacing: 0

            ListView {
                id: chips
                objectName: "tabChips"
                Layout.fillWidth: true
                Layout.preferredHeight: 32 + chipHeight
                readonly property real chipHeight: chipMetrics.height + 16
                orientation: ListView.Horizontal
                spacing: 8
                leftMargin: 16
                rightMargin: 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: area.home.tabChips
                // True while a chip click switches tabs: the chips then move to their new
                // look with a critically damped spring of 0.6 s response.
                property bool springing: false

                delegate: TabChip {
                    objectName: "tabChip_" + title
                    y: 16
                    home: area.home
                    springing: chips.springing
                    onTitleClicked: {
                        chips.springing = true;
                        area.home.chatViewModel.switchActiveTab(title);
                        chips.springing = false;
                    }
                }
                footer: Item {
                    width: newTab.width + 8
                    height: chips.height
                    Rectangle {
                        id: newTab
                        objectName: "newTabButton"
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: plusSymbol.width + 16
                        height: width
                        radius: width / 2
                        color: Qt.rgba(1, 1, 1, 0.05)
                        Symbol {
                            id: plusSymbol
                            anchors.centerIn: parent
                            name: "plus"
                            pointSize: 12
                            color: "white"
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: area.home.chatViewModel.createNewUntitledTab()
                        }
                    }
                }

                FontMetrics {
                    id: chipMetrics
                    font: PelmorTheme.fontMono(12)
                }

                SidewaysWheel {
                    flickable: chips
                }

                // The active chip is brought into view whenever it changes.
                readonly property int activeRow: area.home.tabChips.activeRow
                onActiveRowChanged: if (activeRow >= 0) Qt.callLater(chips.showActive)
                onWidthChanged: if (activeRow >= 0) Qt.callLater(chips.showActive)
                function showActive() {
                    if (activeRow < 0 || activeRow >= count)
                        return;
                    let chip = itemAtIndex(activeRow);
                    if (!chip) {
                        positionViewAtIndex(activeRow, ListView.Contain);
                        chip = itemAtIndex(activeRow);
                        if (!chip)
                            return;
                    }
                    // In view together with the strip's padding beside it.
                    const least = originX - leftMargin;
                    const most = originX + contentWidth + rightMargin - width;
                    if (chip.x - leftMargin < contentX)
                        contentX = Math.max(least, chip.x - leftMargin);
                    else if (chip.x + chip.width + rightMargin > contentX + width)
                        contentX = Math.min(most, chip.x + chip.width + rightMargin - width);
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: PelmorTheme.border
            }
        }

        // ---- middle: the messages of the active tab, or the "Select Action" panel ----
        Loader {
            id: middle
            objectName: "middleArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: area.home.hasActiveTab ? messageListComponent : actionPanelComponent
        }

        // ---- input bar: the divider, the default spacing (8), then the padded row ----
        Rectangle {
            objectName: "inputDivider"
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: PelmorTheme.border
        }

        RowLayout {
            objectName: "inputRow"
            Layout.fillWidth: true
            Layout.margins: 20
            Layout.topMargin: 20 + 8
            spacing: 12

            // A plain text input drawn as the styled field it stands for (padding 14, 4 more
            // on the leading side, the placeholder in the text's place, the same selection
            // colours), so the home screen's first frame loads no control style.
            TextInput {
                id: input
                objectName: "chatInput"
                Layout.fillWidth: true
                padding: 14
                leftPadding: 18
                verticalAlignment: TextInput.AlignVCenter
                activeFocusOnTab: true
                text: area.home.chatInput
                font: PelmorTheme.fontSans(14)
                color: "white"
                selectionColor: "#0066ff"
                selectedTextColor: "#090909"
                selectByMouse: true
                onTextEdited: area.home.chatInput = text
                onAccepted: area.home.submitChat()

                Text {
                    objectName: "chatInputPlaceholder"
                    x: input.leftPadding
                    y: input.topPadding
                    width: input.width - input.leftPadding - input.rightPadding
                    height: input.height - input.topPadding - input.bottomPadding
                    text: qsTr("Ask Pelmor something...")
                    font: input.font
                    color: PelmorTheme.ash
                    verticalAlignment: input.verticalAlignment
                    elide: Text.ElideRight
                    renderType: input.renderType
                    visible: !input.length && !input.preeditText
                }

                Rectangle {
                    z: -1
                    anchors.fill: parent
                    radius: 12
                    antialiasing: true
                    color: PelmorTheme.card

                    // Cyan-to-pink outline, each end at a quarter of its strength.
                    Canvas {
                        anchors.fill: parent
                        opacity: 0.5
                        onWidthChanged: requestPaint()
                        onHeightChanged: requestPaint()
                        onPaint: {
                            const ctx = getContext("2d");
                            ctx.reset();
                            const g = ctx.createLinearGradient(0, 0, width, height);
                            g.addColorStop(0, Qt.rgba(0.2, 0.78, 0.96, 0.5));
                            g.addColorStop(1, Qt.rgba(1.0, 0.18, 0.33, 0.5));
                            ctx.strokeStyle = g;
                            ctx.lineWidth = 1;
                            const r = 12, x = 0.5, y = 0.5, w = width - 1, h = height - 1;
                            ctx.beginPath();
                            ctx.roundedRect(x, y, w, h, r, r);
                            ctx.stroke();
                        }
                    }
                }
            }

            Rectangle {
                id: sendButton
                objectName: "sendButton"
                readonly property bool canSend: area.home.canSubmitChat
                implicitWidth: arrow.width + 24
                implicitHeight: implicitWidth
                radius: width / 2
                color: "white"
                opacity: canSend ? 1.0 : 0.5

                Symbol {
                    id: arrow
                    anchors.centerIn: parent
                    name: "arrow.up"
                    pointSize: 14
                    bold: true
                    color: "black"
                }
                MouseArea {
                    objectName: "sendButtonArea"
                    anchors.fill: parent
                    enabled: sendButton.canSend
                    onClicked: area.home.submitChat()
                }
            }
        }
    }

    Component {
        id: messageListComponent

        ListView {
            id: messages
            objectName: "messageList"
            clip: true
            // No current row: a list view keeps its current item (else the first row) made
            // and placed wherever the list is scrolled, and while the view followed the end of a
            // long answer that far-away row's estimated place kept moving the end, so the window
            // went on drawing for seconds after the answer had ended.
            currentIndex: -1
            spacing: 0
            boundsBehavior: Flickable.StopAtBounds
            model: area.home.messageRows
            header: Item { width: 1; height: 20 }
            // The bottom marker, then the padding under it.
            footer: Item {
                width: messages.width
                height: 21
                Item { objectName: "bottomMarker"; width: parent.width; height: 1 }
            }
            delegate: ChatBubble {
                required property var model
                content: model.content
                fromUser: model.fromUser
                firstPart: model.firstPart
                firstMessage: model.firstMessage
                x: 20
                width: messages.width - 40
            }

            // Scrolling to the end brings the lower edge of the bottom marker to the lower edge
            // of the view, animated. Rows that come into view for the first time only then get
            // their real heights, which moves the end: the goal is followed until the list has
            // rested for a moment, or until the user moves it.
            property bool followingEnd: false
            property bool adjusting: false
            readonly property real markerBottom: footerItem ? footerItem.y + 1 : 0

            function endPosition() {
                return Math.max(originY, markerBottom - height);
            }
            function moveTo(goal) {
                if (Math.abs(goal - contentY) < 0.5) {
                    endMotion.stop();
                    contentY = goal;
                    return;
                }
                if (endMotion.running && Math.abs(endMotion.to - goal) < 0.5)
                    return;
                endMotion.stop();
                // A long way is not animated across everything on it: the motion starts one
                // screen short of the goal.
                if (Math.abs(goal - contentY) > 2 * height)
                    contentY = goal > contentY ? goal - height : goal + height;
                endMotion.from = contentY;
                endMotion.to = goal;
                endMotion.start();
            }
            function scrollToEnd() {
                followingEnd = true;
                endRest.restart();
                moveTo(endPosition());
            }
            function followEnd() {
                if (!followingEnd || adjusting)
                    return;
                adjusting = true;
                endRest.restart();
                moveTo(endPosition());
                adjusting = false;
            }

            onMarkerBottomChanged: followEnd()
            onHeightChanged: followEnd()
            onMovementStarted: {
                followingEnd = false;
                endMotion.stop();
            }

            NumberAnimation {
                id: endMotion
                target: messages
                property: "contentY"
                duration: 300
                easing.type: Easing.OutQuad
            }
            Timer {
                id: endRest
                interval: 400
                onTriggered: messages.followingEnd = false
            }

            Connections {
                target: area.home
                function onScrollMessagesToBottom() { messages.scrollToEnd() }
            }
        }
    }

    Component {
        id: actionPanelComponent

        Flickable {
            id: panel
            objectName: "selectActionPanel"
            clip: true
            contentWidth: width
            contentHeight: panelColumn.height
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: panelColumn
                width: panel.width
                padding: 20
                spacing: 8

                Item { width: 1; height: 40 }

                Column {
                    width: parent.width - 40
                    spacing: 8
                    bottomPadding: 30
                    Text {
                        objectName: "selectActionTitle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: qsTr("Select Action")
                        font: PelmorTheme.fontDisplay(28)
                        color: "white"
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: qsTr("Choose how you want to interact with your screen content.")
                        font: PelmorTheme.fontMono(12)
                        color: PelmorTheme.ash
                    }
                }

                Column {
                    width: Math.min(parent.width - 40, 400)
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 12
                    PelmorOptionButton {
                        objectName: "makeSelectionOption"
                        width: parent.width
                        icon: "MakeSelectionIcon"
                        title: "Make Selection"
                        description: "Capture a specific area"
                        action: function() { area.home.triggerSelectionCapture() }
                    }
                    PelmorOptionButton {
                        objectName: "explainScreenOption"
                        width: parent.width
                        icon: "ExplainScreenIcon"
                        title: "Explain Screen"
                        description: "Capture full screen context"
                        action: function() { area.home.triggerFullScreenCapture() }
                    }
                }
            }
        }
    }

    component TabChip: Item {
        id: chip
        required property string title
        required property bool isActive
        required property PelmorHomeScreenController home
        property bool springing: false
        signal titleClicked()

        // 0 inactive, 1 active; moves with the spring when a chip click changed it.
        property real activeness: isActive ? 1 : 0
        Behavior on activeness {
            enabled: chip.springing
            // A spring of 0.6 s response, damping fraction 1 (stiffness (2 pi / 0.6)^2 and
            // damping 2 sqrt(stiffness), per 16 ms step as SpringAnimation counts them).
            SpringAnimation { spring: 1.75; damping: 0.335; epsilon: 0.001 }
        }

        implicitWidth: chipRow.implicitWidth + 24
        implicitHeight: chipRow.implicitHeight + 16

        Rectangle {
            objectName: "chipFill"
            anchors.fill: parent
            radius: 8
            antialiasing: true
            color: "white"
            opacity: 0.1 * chip.activeness
        }
        Rectangle {
            anchors.fill: parent
            radius: 8
            antialiasing: true
            color: "transparent"
            border.color: PelmorTheme.border
            border.width: 1
        }

        Row {
            id: chipRow
            x: 12
            y: 8
            spacing: 8

            Text {
                objectName: "chipTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: chip.title
                textFormat: Text.PlainText
                font: PelmorTheme.fontMono(12)
                color: Qt.tint(PelmorTheme.ash, Qt.rgba(1, 1, 1, chip.activeness))
                MouseArea {
                    objectName: "chipTitleArea"
                    anchors.fill: parent
                    onClicked: chip.titleClicked()
                }
            }

            Symbol {
                objectName: "chipClose"
                anchors.verticalCenter: parent.verticalCenter
                visible: chip.isActive
                name: "xmark"
                pointSize: 10
                color: PelmorTheme.ash
                MouseArea {
                    objectName: "chipCloseArea"
                    anchors.fill: parent
                    onClicked: chip.home.chatViewModel.closeTab(chip.title)
                }
            }
        }
    }
}
