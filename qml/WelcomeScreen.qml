import QtQuick
import Pelmor

// Shown while no account is linked: the e-mail form, or the spinner while linking.
Rectangle {
    id: screen
    objectName: "welcomeScreen"
    color: "black"

    required property UserDefaults userDefaults
    required property AccountManager accountManager
    required property ChatViewModel chatViewModel

    WelcomeScreenController {
        id: controller
        objectName: "welcomeController"
        userDefaults: screen.userDefaults
        accountManager: screen.accountManager
        chatViewModel: screen.chatViewModel
    }

    Loader {
        id: formLoader
        anchors.fill: parent
        active: !controller.isLinking
        sourceComponent: form
    }

    Loader {
        id: spinnerLoader
        anchors.fill: parent
        active: controller.isLinking
        sourceComponent: Item {
            LoadingCircle {
                objectName: "linkingSpinner"
                anchors.centerIn: parent
                loadingMessage: "Linking Account..."
            }
        }
    }

    Component {
        id: form

        // The block from the logo to the e-mail field sits centred between the top of the
        // window and the legal row, which sits at the bottom.
        Item {
            objectName: "welcomeForm"

            Item {
                anchors.top: parent.top
                anchors.bottom: legalRow.top
                anchors.left: parent.left
                anchors.right: parent.right

                Column {
                    id: block
                    anchors.centerIn: parent
                    width: parent.width
                    spacing: 8

                    Image {
                        objectName: "welcomeLogo"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 70
                        height: 70
                        // Drawn straight into a texture of its own: the first frame comes sooner.
                        source: "image://svg/PelmorLogo.svg"
                        sourceSize: Qt.size(140, 140)
                        fillMode: Image.Stretch
                        smooth: true
                    }

                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: qsTr("Welcome to Pelmor")
                        font: PelmorTheme.custom("Inter18pt-Medium", 20)
                        color: "white"
                    }

                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: qsTr("Lets link your Morva account")
                        font: PelmorTheme.custom("Inter18pt-ExtraLight", 12)
                        color: "white"
                        wrapMode: Text.Wrap
                    }

                    // Each message with 6 of top padding; made only once it shows.
                    Loader {
                        anchors.horizontalCenter: parent.horizontalCenter
                        active: controller.noAccountFound
                        visible: active
                        sourceComponent: Item {
                            width: noAccountFoundText.implicitWidth
                            height: noAccountFoundText.implicitHeight + 6
                            Text {
                                id: noAccountFoundText
                                objectName: "noAccountFoundMessage"
                                y: 6
                                text: qsTr("No account found. Try again.")
                                font: PelmorTheme.custom("Montserrat-Regular", 14)
                                color: "red"
                            }
                        }
                    }

                    Loader {
                        anchors.horizontalCenter: parent.horizontalCenter
                        active: controller.linkFailed
                        visible: active
                        sourceComponent: Item {
                            width: linkFailedText.implicitWidth
                            height: linkFailedText.implicitHeight + 6
                            Text {
                                id: linkFailedText
                                objectName: "linkFailedMessage"
                                y: 6
                                text: qsTr("Failed to link account. Try again.")
                                font: PelmorTheme.custom("Montserrat-Regular", 14)
                                color: "red"
                            }
                        }
                    }

                    // The e-mail field: 8 of padding all round plus 12 more on the trailing
                    // side, the placeholder and the continue chevron over it, a white
                    // underline below; 24 of top padding.
                    Item {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: emailBox.width
                        height: emailBox.height + 24

                        Item {
                            id: emailBox
                            objectName: "emailBox"
                            y: 24
                            width: 170 + 8 + 8 + 12
                            height: emailField.implicitHeight + 16

                            TextInput {
                                id: emailField
                                objectName: "emailField"
                                x: 8
                                y: 8
                                width: 170
                                clip: true
                                text: controller.email
                                onTextEdited: controller.email = text
                                color: "white"
                                selectionColor: Qt.rgba(1, 1, 1, 0.3)
                                selectedTextColor: "white"
                                font.pixelSize: 13
                                selectByMouse: true
                            }

                            Text {
                                objectName: "emailPlaceholder"
                                anchors.left: parent.left
                                anchors.leftMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: controller.email.length === 0 ? qsTr("Enter Email...") : ""
                                font: PelmorTheme.custom("Inter18pt-Regular", 12)
                                color: "gray"

                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: emailField.forceActiveFocus()
                                }
                            }

                            // Made only once there is text to continue with.
                            Loader {
                                anchors.right: parent.right
                                anchors.rightMargin: 6
                                anchors.verticalCenter: parent.verticalCenter
                                width: 8
                                height: 12
                                active: controller.canContinue
                                visible: active
                                sourceComponent: Symbol {
                                    objectName: "continueButton"
                                    resizable: true
                                    name: "chevron.right"
                                    color: "white"

                                    MouseArea {
                                        // A little more than the glyph, so the small chevron is easy to hit.
                                        anchors.fill: parent
                                        anchors.margins: -6
                                        onClicked: controller.linkAccount()
                                    }
                                }
                            }

                            Rectangle {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                height: 1.5
                                color: "white"
                            }
                        }
                    }
                }
            }

            Row {
                id: legalRow
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 10
                spacing: 8

                Text {
                    objectName: "termsButton"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Terms & Conditions")
                    font: PelmorTheme.custom("Inter18pt-ExtraLight", 10, { underline: true })
                    color: "white"
                    MouseArea {
                        anchors.fill: parent
                        onClicked: controller.openTerms()
                    }
                }

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 1.5
                    height: 15
                    color: "gray"
                }

                Text {
                    objectName: "privacyButton"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Privacy Policy")
                    font: PelmorTheme.custom("Inter18pt-ExtraLight", 10, { underline: true })
                    color: "white"
                    MouseArea {
                        anchors.fill: parent
                        onClicked: controller.openPrivacy()
                    }
                }
            }
        }
    }
}
