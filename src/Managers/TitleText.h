#pragma once

#include <QString>
#include <QStringView>

// A streamed chat title as the app uses it (tab, sidebar row, the registered and saved chat):
// without C0 and C1 control characters (DEL included) and without the bidi embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which would hold their
// direction over whatever is drawn after them, so a tab could read backwards. The bidi marks
// (U+200E, U+200F, U+061C) stay: they change no text but their own neighbours, and
// right-to-left titles use them. Pure function.
QString displayableTitle(QStringView streamed);
