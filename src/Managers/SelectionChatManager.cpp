#include "SelectionChatManager.h"

#include "CodePointOrder.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QJSEngine>
#include <QJsonArray>
#include <QPointer>

namespace {

QPointer<SelectionChatManager> &sharedInstance()
{
    static QPointer<SelectionChatManager> instance;
    return instance;
}

bool isBase64AlphabetChar(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
        || c == u'+' || c == u'/';
}

// The image under "image" as bytes, when the types of all three listed keys are right and
// the base64 is strict; nullopt otherwise.
std::optional<QByteArray> imageBytesOfListableShape(const SelectionChatRecord &record)
{
    const QJsonValue image = record.value(QLatin1String("image"));
    if (!image.isString() || !record.value(QLatin1String("response")).isString())
        return std::nullopt;
    const QJsonValue followUps = record.value(QLatin1String("follow_ups"));
    if (!followUps.isArray())
        return std::nullopt;
    const QJsonArray list = followUps.toArray();
    for (const QJsonValue &item : list) {
        if (!item.isString())
            return std::nullopt;
    }
    return SelectionChatManager::decodeStrictBase64(image.toString());
}

bool fitsAllocationLimit(QSize size)
{
    if (!size.isValid() || size.isEmpty())
        return false;
    const qint64 limitBytes = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    const qint64 bytes = qint64(size.width()) * qint64(size.height()) * 4;
    return limitBytes <= 0 || bytes <= limitBytes;
}

// Reads only the image's header: is it an image Qt can read, and of a size it may allocate?
bool looksLikeReadableImage(const QByteArray &bytes)
{
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return false;
    return fitsAllocationLimit(reader.size());
}

} // namespace

SelectionChatManager::SelectionChatManager(QObject *parent)
    : QObject(parent)
{
}

SelectionChatManager *SelectionChatManager::create(QQmlEngine *, QJSEngine *)
{
    QPointer<SelectionChatManager> &instance = sharedInstance();
    if (!instance)
        instance = new SelectionChatManager(QCoreApplication::instance());
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

void SelectionChatManager::setSharedInstance(SelectionChatManager *manager)
{
    sharedInstance() = manager;
}

void SelectionChatManager::setSelectionChats(const QJsonObject &selectionChats)
{
    m_selectionChats = selectionChats;
    changed();
}

void SelectionChatManager::putRecord(const QString &id, const SelectionChatRecord &record)
{
    m_selectionChats.insert(id, record);
    changed();
}

void SelectionChatManager::setRecordValue(const QString &id, const QString &key, const QJsonValue &value)
{
    QJsonObject record = m_selectionChats.value(id).toObject();
    record.insert(key, value);
    m_selectionChats.insert(id, record);
    changed();
}

SelectionChatRecord SelectionChatManager::record(const QString &id) const
{
    return m_selectionChats.value(id).toObject();
}

QStringList SelectionChatManager::ids() const
{
    return sortedByCodePoint(m_selectionChats.keys());
}

QStringList SelectionChatManager::listedSelectionChatIDs() const
{
    if (!m_listed) {
        QStringList listed;
        for (auto it = m_selectionChats.constBegin(); it != m_selectionChats.constEnd(); ++it) {
            if (it.value().isObject() && isListable(it.value().toObject()))
                listed.append(it.key());
        }
        m_listed = sortedByCodePoint(std::move(listed));
    }
    return *m_listed;
}

void SelectionChatManager::changed()
{
    m_listed.reset();
    emit selectionChatsChanged();
}

std::optional<QByteArray> SelectionChatManager::decodeStrictBase64(QStringView text)
{
    // Whole groups of four; "=" only as the padding of the last group; nothing else at all.
    if (text.isEmpty() || text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (text.endsWith(u'='))
        padding = text.endsWith(u"==") ? 2 : 1;
    const qsizetype dataChars = text.size() - padding;
    for (qsizetype i = 0; i < dataChars; ++i) {
        if (!isBase64AlphabetChar(text[i].unicode()))
            return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

bool SelectionChatManager::isListable(const SelectionChatRecord &record)
{
    const std::optional<QByteArray> bytes = imageBytesOfListableShape(record);
    return bytes && looksLikeReadableImage(*bytes);
}

QImage SelectionChatManager::decodeImage(const SelectionChatRecord &record)
{
    std::optional<QByteArray> bytes = imageBytesOfListableShape(record);
    if (!bytes)
        return {};
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead() || !fitsAllocationLimit(reader.size()))
        return {};
    // The reader itself also refuses any allocation above the limit.
    return reader.read();
}
