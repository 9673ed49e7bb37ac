pragma Singleton
import QtQuick

// The home screen's palette and fonts.
QtObject {
    readonly property color bg: Qt.rgba(0.05, 0.05, 0.05, 1.0)
    readonly property color card: Qt.rgba(0.08, 0.08, 0.08, 1.0)
    readonly property color ash: Qt.rgba(0.6, 0.6, 0.6, 1.0)
    readonly property color border: Qt.rgba(1, 1, 1, 0.1)

    // The bundled font faces by the names the views use.
    readonly property var faces: ({
        "Montserrat-Regular": { family: "Montserrat", weight: Font.Normal },
        "Montserrat-Medium": { family: "Montserrat", weight: Font.Medium },
        "Montserrat-Bold": { family: "Montserrat", weight: Font.Bold },
        "Inter18pt-Regular": { family: "Inter", weight: Font.Normal },
        "Inter18pt-Medium": { family: "Inter", weight: Font.Medium },
        "Inter18pt-ExtraLight": { family: "Inter", weight: Font.ExtraLight }
    })

    // A bundled face at `size` points. `extra` may add font properties (e.g. underline).
    function custom(name, size, extra) {
        const face = faces[name];
        const fontSpec = { family: face.family, weight: face.weight, pixelSize: size };
        if (extra)
            Object.assign(fontSpec, extra);
        return Qt.font(fontSpec);
    }

    // `f` with letter spacing (tracking) added.
    function tracked(f, spacing) {
        return Qt.font({ family: f.family, weight: f.weight, pixelSize: f.pixelSize, letterSpacing: spacing });
    }

    function fontDisplay(size) { return custom("Montserrat-Bold", size); }
    function fontSans(size) { return custom("Montserrat-Regular", size); }
    // Not a monospaced face: Montserrat Medium.
    function fontMono(size) { return custom("Montserrat-Medium", size); }
}
