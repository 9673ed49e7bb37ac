#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>

class QQuickItem;
class QQuickView;
class QQuickWindow;
class QWindow;

// Helpers for the suites that load the real QML files into a window: finding items by
// objectName, telling whether they are on screen, clicking and typing as a user does, and
// keeping screenshots for looking at.

// The items from `root` down (root included, depth first) for which `match` holds.
QList<QQuickItem *> findItems(QQuickItem *root, const std::function<bool(QQuickItem *)> &match);
// The items from `root` down whose objectName is `name`.
QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name);
// On screen: the item and every item above it are visible and not fully transparent.
bool shown(const QQuickItem *item);
// The shown ones of the items from `root` down named `name`, in tree order.
QList<QQuickItem *> shownItemsNamed(QQuickItem *root, const QString &name);
// The items by where they stand in the scene: top to bottom, then left to right.
QList<QQuickItem *> inReadingOrder(QList<QQuickItem *> items);
// The value of `property` of each item, as text.
QStringList textsOf(const QList<QQuickItem *> &items, const char *property = "text");

// A left click at the centre of the item.
void clickCentre(QWindow *window, const QQuickItem *item);
// Types `text` (Latin-1 only) into the window, one key at a time.
void typeText(QWindow *window, const QString &text);

// Makes the component at `url` (or, given `qml`, that text as if it stood at `url`) the root
// item of the view, made with `properties` (its required ones among them). Null, after
// printing the component's errors, when it does not load.
QQuickItem *setRootItem(QQuickView &view, const QUrl &url, const QByteArray &qml = {},
                        const QVariantMap &properties = {});

// Where the suites keep files for looking at: in $PELMOR_TEST_OUTPUT (made when missing), else
// in the temporary directory.
QString testOutputPath(const QString &fileName);
// Grabs the window and keeps it there as "<name>.png". False when nothing was grabbed or written.
bool saveScreenshot(QQuickWindow *window, const QString &name);
