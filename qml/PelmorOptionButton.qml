import QtQuick
import QtQuick.Layouts

// A card-shaped option: icon badge, upper-cased title, description and a trailing arrow.
// Every point of the card takes the click, which runs `action` (and emits clicked()).
Item {
    id: root

    property string icon
    property string title
    property string description
    property var action: null

    signal clicked()

    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 32

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: PelmorTheme.card
        border.color: PelmorTheme.border
        border.width: 1
        antialiasing: true
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        Rectangle {
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Layout.alignment: Qt.AlignVCenter
            radius: 22
            color: Qt.rgba(1, 1, 1, 0.05)

            Image {
                anchors.centerIn: parent
                width: 20
                height: 20
                source: root.icon.length > 0 ? "qrc:/Pelmor/" + root.icon + ".svg" : ""
                sourceSize: Qt.size(40, 40)
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 4

            Text {
                objectName: "optionTitle"
                Layout.fillWidth: true
                text: root.title.toUpperCase()
                textFormat: Text.PlainText
                font: PelmorTheme.tracked(PelmorTheme.fontDisplay(14), 1)
                color: "white"
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "optionDescription"
                Layout.fillWidth: true
                text: root.description
                textFormat: Text.PlainText
                font: PelmorTheme.fontSans(12)
                color: PelmorTheme.ash
                wrapMode: Text.Wrap
            }
        }

        Symbol {
            Layout.alignment: Qt.AlignVCenter
            name: "arrow.right"
            pointSize: 12
            bold: true
            color: Qt.rgba(1, 1, 1, 0.2)
        }
    }

    MouseArea {
        objectName: "optionButtonArea"
        anchors.fill: parent
        onClicked: {
            if (typeof root.action === "function")
                root.action();
            root.clicked();
        }
    }
}
