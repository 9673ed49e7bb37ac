import QtQuick
import QtQuick.Controls.Basic
import Pelmor

// The selection overlay of the home screen's pane: the back bar and, under it, the result view
// of the selection on view. Everything shown comes from the controller; the buttons call it.
Item {
    id: overlay

    required property PelmorHomeScreenController home

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.6)
    }

    Column {
        anchors.fill: parent
        spacing: 0

        // Back bar
        Item {
            width: parent.width
            height: backButton.height + 40

            Rectangle {
                id: backButton
                objectName: "backButton"
                x: 20
                y: 20
                width: backRow.width + 20
                height: backRow.height + 20
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.05)

                Row {
                    id: backRow
                    anchors.centerIn: parent
                    spacing: 6
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "arrow.left"
                        color: PelmorTheme.ash
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("BACK")
                        font: PelmorTheme.fontMono(12)
                        color: PelmorTheme.ash
                    }
                }
                MouseArea {
                    objectName: "backButtonArea"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: overlay.home.goBack()
                }
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: PelmorTheme.border
        }

        Flickable {
            id: scroller
            objectName: "resultScroller"
            width: parent.width
            height: overlay.height - y
            clip: true
            contentWidth: width
            contentHeight: resultView.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            // The result view: exactly one of its four states, by precedence.
            Column {
                id: resultView
                objectName: "resultView"
                width: scroller.width
                spacing: 24

                readonly property string state: overlay.home.creatingSelectionChat ? "analyzing"
                    : overlay.home.errorUploading ? "failed"
                    : overlay.home.hasCapturedImage ? "result"
                    : "noImage"

                // Analysing
                Column {
                    objectName: "analyzingState"
                    visible: resultView.state === "analyzing"
                    anchors.horizontalCenter: parent.horizontalCenter
                    topPadding: 40
                    bottomPadding: 40
                    spacing: 20

                    BusyIndicator {
                        anchors.horizontalCenter: parent.horizontalCenter
                        running: parent.visible
                        scale: 0.8
                        palette.dark: "white"
                    }
                    Text {
                        objectName: "analyzingText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: qsTr("ANALYZING...")
                        font: PelmorTheme.fontMono(12)
                        color: PelmorTheme.ash
                    }
                }

                // Failure panel
                Item {
                    objectName: "failurePanel"
                    visible: resultView.state === "failed"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: failureBox.width
                    height: visible ? failureBox.height + 8 : 0

                    Rectangle {
                        id: failureBox
                        y: 8
                        width: failureColumn.width + 40
                        height: failureColumn.height + 40
                        radius: 12
                        color: Qt.rgba(1, 0, 0, 0.1)

                        Column {
                            id: failureColumn
                            anchors.centerIn: parent
                            spacing: 12

                            Symbol {
                                anchors.horizontalCenter: parent.horizontalCenter
                                name: "exclamationmark.triangle"
                                color: "red"
                            }
                            Text {
                                objectName: "failureText"
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: qsTr("Upload failed. Please try again.")
                                color: "white"
                            }
                            Rectangle {
                                objectName: "tryAgainButton"
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: tryAgainText.implicitWidth + 20
                                height: tryAgainText.implicitHeight + 20
                                radius: 8
                                color: Qt.rgba(1, 1, 1, 0.05)

                                Text {
                                    id: tryAgainText
                                    anchors.centerIn: parent
                                    text: qsTr("Try Again")
                                    font: PelmorTheme.fontMono(12)
                                    color: PelmorTheme.ash
                                }
                                MouseArea {
                                    objectName: "tryAgainArea"
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: overlay.home.retry()
                                }
                            }
                        }
                    }
                }

                // Result card, padded by 20 all round.
                Item {
                    objectName: "resultCardFrame"
                    visible: resultView.state === "result"
                    width: parent.width
                    height: visible ? card.height + 40 : 0

                    Rectangle {
                        id: card
                        objectName: "resultCard"
                        x: 20
                        y: 20
                        width: parent.width - 40
                        height: cardColumn.height
                        radius: 12
                        color: PelmorTheme.card
                        clip: true

                        Column {
                            id: cardColumn
                            width: parent.width
                            spacing: 0

                            // Image strip: the capture centred, at most 250 high, never stretched.
                            // Its shade follows the card's rounded top corners.
                            Item {
                                width: parent.width
                                height: capture.height + 40
                                clip: true

                                Rectangle {
                                    width: parent.width
                                    height: parent.height + 12
                                    radius: 12
                                    antialiasing: true
                                    color: Qt.rgba(0, 0, 0, 0.3)
                                }

                                RoundedImage {
                                    id: capture
                                    objectName: "capturedImage"
                                    readonly property real aspect: implicitWidth > 0 ? implicitHeight / implicitWidth : 0
                                    x: 20
                                    y: 20
                                    width: parent.width - 40
                                    height: Math.min(250, width * aspect)
                                    image: overlay.home.capturedImage
                                    fillMode: RoundedImage.Fit
                                    radius: 8
                                    borderColor: PelmorTheme.border
                                    borderWidth: 1
                                }
                            }

                            Rectangle {
                                width: parent.width
                                height: 1
                                color: PelmorTheme.border
                            }

                            // The analysis column.
                            Column {
                                id: analysisColumn
                                width: parent.width
                                padding: 24
                                spacing: 10

                                readonly property real innerWidth: width - 2 * padding
                                readonly property bool hasAnalysis: overlay.home.description.length > 0
                                // The analysis is drawn in the frame that lays it out: until its
                                // first blocks are laid out the waiting text stays, and the
                                // follow-ups come with the analysis.
                                readonly property bool analysisShown: hasAnalysis && descriptionView.ready

                                Text {
                                    objectName: "analysisHeading"
                                    text: qsTr("ANALYSIS")
                                    font: PelmorTheme.tracked(PelmorTheme.fontMono(10), 1)
                                    color: PelmorTheme.ash
                                }

                                Text {
                                    objectName: "waitingText"
                                    visible: !analysisColumn.analysisShown && !tooSmallText.visible
                                    text: qsTr("Waiting for response...")
                                    font: PelmorTheme.fontMono(12)
                                    color: PelmorTheme.ash
                                }

                                // A capture this small is not sent for analysis: say so rather
                                // than wait for nothing.
                                Text {
                                    id: tooSmallText
                                    objectName: "tooSmallText"
                                    visible: !analysisColumn.hasAnalysis && overlay.home.capturedImageTooSmall
                                    width: analysisColumn.innerWidth
                                    wrapMode: Text.Wrap
                                    text: qsTr("This capture is too small to analyze. Select an area of at least 200 × 200 pixels.")
                                    font: PelmorTheme.fontMono(12)
                                    color: PelmorTheme.ash
                                }

                                MarkdownView {
                                    id: descriptionView
                                    objectName: "descriptionMarkdown"
                                    visible: analysisColumn.hasAnalysis
                                    width: analysisColumn.innerWidth
                                    height: analysisColumn.analysisShown ? implicitHeight : 0
                                    opacity: analysisColumn.analysisShown ? 1 : 0
                                    markdown: visible ? overlay.home.description : ""
                                    viewport: scroller
                                }

                                // The asked questions, by text, each with its answer.
                                Repeater {
                                    model: analysisColumn.analysisShown ? overlay.home.askedFollowUps : null
                                    delegate: Column {
                                        id: asked
                                        required property string question
                                        required property string answer
                                        required property bool awaiting
                                        width: analysisColumn.innerWidth
                                        spacing: 10

                                        Item {
                                            width: parent.width
                                            height: askedChip.height

                                            Rectangle {
                                                id: askedChip
                                                anchors.right: parent.right
                                                width: Math.min(300, askedText.implicitWidth + 20)
                                                height: askedText.height + 20
                                                radius: 8
                                                color: Qt.rgba(1, 1, 1, 0.05)

                                                Text {
                                                    id: askedText
                                                    objectName: "askedQuestion"
                                                    x: 10
                                                    y: 10
                                                    width: parent.width - 20
                                                    wrapMode: Text.Wrap
                                                    textFormat: Text.PlainText
                                                    text: asked.question
                                                    font: PelmorTheme.fontMono(14)
                                                    color: PelmorTheme.ash
                                                }
                                            }
                                        }

                                        Text {
                                            objectName: "thinkingText"
                                            visible: asked.awaiting
                                            text: qsTr("Thinking...")
                                            font: PelmorTheme.fontMono(12)
                                            color: PelmorTheme.ash
                                        }

                                        Loader {
                                            width: parent.width
                                            active: !asked.awaiting
                                            visible: active
                                            sourceComponent: MarkdownView {
                                                objectName: "askedAnswer"
                                                width: asked.width
                                                markdown: asked.answer
                                                viewport: scroller
                                            }
                                        }
                                    }
                                }

                                Text {
                                    objectName: "followUpsHeading"
                                    visible: analysisColumn.analysisShown
                                    width: analysisColumn.innerWidth
                                    topPadding: 8
                                    text: qsTr("Follow Ups")
                                    font: PelmorTheme.fontMono(14)
                                    color: PelmorTheme.ash
                                }

                                // The suggested questions, in the order given; one click asks one.
                                Flickable {
                                    id: suggestedScroller
                                    objectName: "suggestedRow"
                                    visible: analysisColumn.analysisShown
                                    width: analysisColumn.innerWidth
                                    height: visible ? suggestedRow.height : 0
                                    contentWidth: suggestedRow.width
                                    contentHeight: suggestedRow.height
                                    flickableDirection: Flickable.HorizontalFlick
                                    boundsBehavior: Flickable.StopAtBounds
                                    clip: true

                                    SidewaysWheel {
                                        flickable: suggestedScroller
                                    }

                                    Row {
                                        id: suggestedRow
                                        spacing: 8

                                        Repeater {
                                            model: analysisColumn.analysisShown ? overlay.home.followUps : []
                                            delegate: Rectangle {
                                                id: suggested
                                                required property string modelData
                                                width: suggestedText.implicitWidth + 20
                                                height: suggestedText.implicitHeight + 20
                                                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                                                radius: 8
                                                color: Qt.rgba(1, 1, 1, 0.05)

                                                Text {
                                                    id: suggestedText
                                                    objectName: "suggestedQuestion"
                                                    anchors.centerIn: parent
                                                    textFormat: Text.PlainText
                                                    text: suggested.modelData
                                                    font: PelmorTheme.fontMono(12)
                                                    color: PelmorTheme.ash
                                                }
                                                MouseArea {
                                                    objectName: "suggestedQuestionArea"
                                                    anchors.fill: parent
                                                    cursorShape: Qt.PointingHandCursor
                                                    onClicked: overlay.home.askFollowUp(suggested.modelData)
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }

                        // The outline, over the content.
                        Rectangle {
                            anchors.fill: parent
                            radius: 12
                            color: "transparent"
                            border.color: PelmorTheme.border
                            border.width: 1
                        }
                    }
                }

                // No image
                Text {
                    objectName: "noImageText"
                    visible: resultView.state === "noImage"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Image data missing.")
                    color: PelmorTheme.ash
                }
            }
        }
    }
}
