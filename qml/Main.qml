import QtQuick

Window {
    width: 800
    height: 800
    visible: true
    color: "transparent"
}
