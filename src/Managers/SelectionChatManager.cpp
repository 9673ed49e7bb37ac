/*
 * Holds the app's selection chat records in two layers: a loaded SelectionChatList that
 * replaceSelectionChats swaps in whole, and local records stored since then, each with a revision
 * number. Ids that are new locally stay in normalised order in m_added, and m_addedRows gives each
 * one's row in the merged order, so idAt and rowOf map rows across both layers without building a
 * combined list. decodeImage turns a qualifying record's base64 image into a QImage, refusing bad
 * encodings and oversized images before decoding, and can scale it through scaledSize.
 */
#include "SelectionChatManager.h"

#include "CodePointOrder.h"
#include "UntrustedImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {


bool isBase64AlphabetChar(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
        || c == u'+' || c == u'/';
}

// Strict standard base64: whole groups of four; "=" only as the padding of the last group;
// nothing else at all. nullopt for anything else.
std::optional<QByteArray> decodeStrictBase64(QStringView text)
{
    // The length must be a multiple of four. Padding is counted only at the end, and an '=' among
    // the data characters fails the alphabet check: "QQ==" has two padding and two data
    // characters.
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

// allocationLimit is in megabytes, and a limit of 0 or less lets any size through; four bytes per
// pixel. With 256, an 8192 x 8192 image needs exactly 256 MiB and passes, while one pixel wider
// does not.
bool fitsAllocationLimit(QSize size)
{
    if (!size.isValid() || size.isEmpty())
        return false;
    const qint64 limitBytes = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    const qint64 bytes = qint64(size.width()) * qint64(size.height()) * 4;
    return limitBytes <= 0 || bytes <= limitBytes;
}

} // namespace

SelectionChatManager::SelectionChatManager(QObject *parent)
    : QObject(parent)
{
}

void SelectionChatManager::setSelectionChats(const QJsonObject &selectionChats)
{
    replaceSelectionChats(SelectionChatList::fromObject(selectionChats));
}

SelectionChatList SelectionChatManager::replaceSelectionChats(SelectionChatList list)
{
    // The signals bracket the swap so views can let go of rows first. Local records and added ids
    // are cleared with the old list, all loaded records share one new revision, and the old list
    // is handed back.
    emit aboutToReplace();
    std::swap(m_loaded, list);
    m_local.clear();
    m_added.clear();
    m_addedRows.clear();
    m_loadedRevision = ++m_lastRevision;
    emit selectionChatsChanged();
    return list;
}

QString SelectionChatManager::idAt(int row) const
{
    // m_addedRows is ascending, so one search tells whether the row is an added id and, if not,
    // how many added rows come before it. With added rows {1, 4}, row 3 is loaded index 3 - 1 = 2.
    const auto at = std::lower_bound(m_addedRows.cbegin(), m_addedRows.cend(), row);
    if (at != m_addedRows.cend() && *at == row)
        return m_added.at(at - m_addedRows.cbegin());
    return m_loaded.idAt(row - (at - m_addedRows.cbegin()));
}

int SelectionChatManager::rowOf(const QString &id) const
{
    if (const qsizetype added = m_added.indexOf(id); added >= 0)
        return m_addedRows.at(added);
    const qsizetype loaded = m_loaded.indexOf(id);
    if (loaded < 0)
        return -1;
    // The added ids that sort before it: those whose place among the loaded ones is at or
    // before its own.
    qsizetype before = 0;
    // m_addedRows[i] - i is the number of loaded ids before the i-th added id. With added rows {1,
    // 4} (one and three loaded ids before them), loaded index 2 has one added id before it and
    // sits at row 3.
    while (before < m_addedRows.size() && m_addedRows.at(before) - before <= loaded)
        ++before;
    return int(loaded + before);
}

QStringList SelectionChatManager::ids() const
{
    QStringList ids;
    ids.reserve(count());
    for (int row = 0; row < count(); ++row)
        ids.append(idAt(row));
    return ids;
}

quint64 SelectionChatManager::revision(const QString &id) const
{
    // 0 means the id is unknown; all loaded ids carry the revision their load got.
    if (const auto it = m_local.constFind(id); it != m_local.cend())
        return it->revision;
    return m_loaded.indexOf(id) >= 0 ? m_loadedRevision : 0;
}

void SelectionChatManager::store(const QString &id, const SelectionChatRecord &record)
{
    // A new id goes into m_added by normalised order, and aboutToAdd gets its merged row before
    // anything changes. Every added row is then recomputed, because the insertion shifts the rows
    // of all added ids after it.
    if (!contains(id)) {
        const CodePointOrder::NormalizedKey key(id);
        const auto at = std::lower_bound(m_added.cbegin(), m_added.cend(), key, [](const QString &a, const CodePointOrder::NormalizedKey &b) {
            return CodePointOrder::NormalizedKey(a) < b;
        });
        const qsizetype position = at - m_added.cbegin();
        emit aboutToAdd(int(position + m_loaded.lowerBound(id)));
        m_added.insert(position, id);
        m_addedRows.clear();
        for (qsizetype i = 0; i < m_added.size(); ++i)
            m_addedRows.append(int(i + m_loaded.lowerBound(m_added.at(i))));
    }
    // An existing id only gains or replaces its local copy with a fresh revision, so revision()
    // changes even when the record is the same.
    m_local.insert(id, Local{record, ++m_lastRevision});
    emit selectionChatsChanged();
}

void SelectionChatManager::putRecord(const QString &id, const SelectionChatRecord &record)
{
    store(id, record);
}

void SelectionChatManager::setRecordValue(const QString &id, const QString &key, const QJsonValue &value)
{
    SelectionChatRecord changed = record(id);
    changed.insert(key, value);
    store(id, changed);
}

SelectionChatRecord SelectionChatManager::record(const QString &id) const
{
    if (const auto it = m_local.constFind(id); it != m_local.cend())
        return it->record;
    const qsizetype loaded = m_loaded.indexOf(id);
    return loaded >= 0 ? m_loaded.recordAt(loaded) : SelectionChatRecord();
}

bool SelectionChatManager::fieldsQualify(const SelectionChatRecord &record)
{
    if (!record.value(SelectionChatRecordKey::image).isString() || !record.value(SelectionChatRecordKey::response).isString())
        return false;
    const QJsonValue followUps = record.value(SelectionChatRecordKey::followUps);
    if (!followUps.isArray())
        return false;
    const QJsonArray list = followUps.toArray();
    return std::all_of(list.begin(), list.end(), [](const QJsonValue &v) { return v.isString(); });
}

QImage SelectionChatManager::decodeImage(const SelectionChatRecord &record, QSize pixels, Scale scale, QSize *fullSize)
{
    // Every refusal returns a null image and leaves fullSize untouched; the size comes from the
    // header and is checked before any pixel is decoded.
    if (!fieldsQualify(record))
        return {};
    std::optional<QByteArray> bytes = decodeStrictBase64(record.value(SelectionChatRecordKey::image).toString());
    if (!bytes)
        return {};
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!UntrustedImage::restrictReader(reader) || !reader.canRead())
        return {};
    const QSize full = reader.size();
    if (!fitsAllocationLimit(full))
        return {};
    if (pixels.isValid()) {
        const QSize target = scaledSize(full, pixels, scale);
        if (target != full)
            reader.setScaledSize(target); // JPEG decodes straight to it; PNG is scaled once read
    }
    // The reader itself also refuses any allocation above the limit; bytes that end early
    // (a truncated file) give no image.
    QImage image = reader.read();
    if (fullSize && !image.isNull())
        *fullSize = full;
    return image;
}

QSize SelectionChatManager::scaledSize(QSize full, QSize pixels, Scale scale)
{
    // Cover takes the larger factor so the image covers the target, otherwise the smaller so it
    // fits inside; a factor of 1 or more returns the full size. Fitting 4000 x 3000 into 400 x 400
    // uses factor 0.1, giving 400 x 300.
    if (full.isEmpty() || pixels.isEmpty())
        return full;
    const double x = double(pixels.width()) / full.width();
    const double y = double(pixels.height()) / full.height();
    const double factor = scale == Scale::Cover ? std::max(x, y) : std::min(x, y);
    if (factor >= 1.0)
        return full;
    return QSize(std::max(1, int(std::ceil(full.width() * factor))), std::max(1, int(std::ceil(full.height() * factor))));
}
