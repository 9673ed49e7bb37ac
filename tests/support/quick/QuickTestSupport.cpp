/*
 * Walks Qt Quick item trees for tests: collect does a depth-first, parent-first walk that the name
 * and visibility searches filter through a predicate, and inReadingOrder sorts the results by
 * scene position. The input helpers turn items into window points for QTest clicks and keys.
 * setRootItem builds a QML component in the view's engine and hands the made item to the view.
 */
#include "QuickTestSupport.h"

#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <algorithm>

namespace {

void collect(QQuickItem *item, const std::function<bool(QQuickItem *)> &match, QList<QQuickItem *> &out)
{
    // A null root adds nothing, so findItems then returns an empty list.
    if (!item)
        return;
    // The item is tested before its children, so parents come before their descendants in the
    // result.
    if (match(item))
        out << item;
    const auto children = item->childItems();
    for (QQuickItem *child : children)
        collect(child, match, out);
}

} // namespace

QList<QQuickItem *> findItems(QQuickItem *root, const std::function<bool(QQuickItem *)> &match)
{
    QList<QQuickItem *> out;
    collect(root, match, out);
    return out;
}

QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
{
    return findItems(root, [&name](QQuickItem *item) { return item->objectName() == name; });
}

bool shown(const QQuickItem *item)
{
    // Walks up to the top: one hidden or fully transparent ancestor hides the item, whatever its
    // own values.
    for (const QQuickItem *i = item; i; i = i->parentItem()) {
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    }
    return true;
}

QList<QQuickItem *> shownItemsNamed(QQuickItem *root, const QString &name)
{
    return findItems(root, [&name](QQuickItem *item) { return item->objectName() == name && shown(item); });
}

QList<QQuickItem *> inReadingOrder(QList<QQuickItem *> items)
{
    std::sort(items.begin(), items.end(), [](QQuickItem *a, QQuickItem *b) {
        const QPointF pa = a->mapToScene({0, 0}), pb = b->mapToScene({0, 0});
        // Items at the same scene point are not ordered against each other, so their relative
        // order is left to the sort.
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return items;
}

QStringList textsOf(const QList<QQuickItem *> &items, const char *property)
{
    QStringList out;
    for (QQuickItem *item : items)
        out << item->property(property).toString();
    return out;
}

void clickCentre(QWindow *window, const QQuickItem *item)
{
    // The centre in scene coordinates, rounded by toPoint: a 41 x 20 item at (100, 50) is clicked
    // at (121, 60).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

void typeText(QWindow *window, const QString &text)
{
    for (QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

QQuickItem *setRootItem(QQuickView &view, const QUrl &url, const QByteArray &qml,
                        const QVariantMap &properties)
{
    QQmlComponent component(view.engine());
    // Text set with the URL resolves its relative imports and file references against that URL.
    if (qml.isEmpty())
        component.loadUrl(url);
    else
        component.setData(qml, url);
    // Errors are only printed; creation is still tried and yields null when the component did not
    // load.
    if (component.isError())
        qWarning() << component.errors();
    auto *root = qobject_cast<QQuickItem *>(component.createWithInitialProperties(properties));
    // The made item is handed to the view directly, with no source URL to load.
    if (root)
        view.setContent(QUrl(), nullptr, root);
    return root;
}

QString testOutputPath(const QString &fileName)
{
    const QString dir = qEnvironmentVariable("PELMOR_TEST_OUTPUT", QDir::tempPath());
    // The directory is made when missing; the file itself is not.
    QDir().mkpath(dir);
    return QDir(dir).filePath(fileName);
}

bool saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QImage image = window->grabWindow();
    return !image.isNull() && image.save(testOutputPath(name + QStringLiteral(".png")));
}
