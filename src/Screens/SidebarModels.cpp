/*
 * SortedKeyList holds a sorted key list and, when handed a new one, merges it run by run so views
 * get insert and remove notices, falling back to a reset past 64 separate runs. SortedTitleList
 * adds one active title and reports its row. SelectionList reads its rows from a
 * SelectionChatManager store and keeps an Entry only for ids the view has asked about, holding the
 * record's revision, an image hash, its status and a thumbnail decoded on a worker thread. The
 * store's aboutToReplace or aboutToAdd opens a reset or insert that storeChanged closes;
 * storeChanged then drops, keeps or rechecks each cached entry by revision.
 */
#include "SidebarModels.h"

#include "CodePointOrder.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

// ---- SortedKeyList ----------------------------------------------------------------------

int SortedKeyList::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : int(m_keys.size());
}

int SortedKeyList::rowOf(const QString &key) const
{
    // Binary search over m_order, which must stay sorted by NormalizedKey's ordering and index for
    // index with m_keys.
    const CodePointOrder::NormalizedKey wanted(key);
    const auto it = std::lower_bound(m_order.cbegin(), m_order.cend(), wanted);
    // The first key not below `wanted` counts only if its stored text equals `key` exactly;
    // otherwise -1.
    if (it == m_order.cend() || it->text != key)
        return -1;
    return int(it - m_order.cbegin());
}

void SortedKeyList::initKeys(const QStringList &keys)
{
    // m_order is rebuilt parallel to m_keys and no reset is announced, so this is only for a model
    // no view shows yet.
    m_keys = keys;
    m_order.clear();
    m_order.reserve(keys.size());
    for (const QString &key : keys)
        m_order.emplaceBack(key);
}

namespace {
// Walks two lists sorted the same way: how many runs of rows would arrive or leave, and the
// keys that leave.
qsizetype changedRuns(const QList<CodePointOrder::NormalizedKey> &old,
                      const QList<CodePointOrder::NormalizedKey> &next, QStringList *removed)
{
    // Example: old [a,b,c,d] and next [a,x,c,e]. b sorts before x, so b leaves and run 1 opens; x
    // then arrives; c matches and closes the run; d sorts before e, so d leaves and run 2 opens; e
    // arrives. The result is 2, with [b,d] removed.
    qsizetype runs = 0, i = 0, j = 0;
    bool inRun = false;
    while (i < old.size() || j < next.size()) {
        // A key present in both lists closes any open run.
        if (i < old.size() && j < next.size() && old.at(i).text == next.at(j).text) {
            ++i, ++j;
            inRun = false;
            continue;
        }
        if (!inRun)
            ++runs;
        inRun = true;
        // Whichever list's current key sorts first is advanced; an old key that sorts first has no
        // match in `next`, so it leaves.
        if (j >= next.size() || (i < old.size() && old.at(i) < next.at(j)))
            removed->append(old.at(i++).text);
        else
            ++j;
    }
    return runs;
}

// Past this many separate changes (a whole chat list arriving), one reset costs less than
// inserting and removing run by run, each of which moves the rows behind it.
constexpr qsizetype ResetAfterRuns = 64;
} // namespace

void SortedKeyList::setKeys(const QStringList &next)
{
    // An identical list emits nothing, not even keysChanged.
    if (next == m_keys)
        return;
    QList<CodePointOrder::NormalizedKey> nextOrder;
    nextOrder.reserve(next.size());
    for (const QString &key : next)
        nextOrder.emplaceBack(key);
    {
        QStringList leaving;
        // `leaving` is filled even on the reset path, so subclasses still learn which keys went.
        if (changedRuns(m_order, nextOrder, &leaving) > ResetAfterRuns) {
            const qsizetype oldCount = m_keys.size();
            beginResetModel();
            m_keys = next;
            m_order = std::move(nextOrder);
            endResetModel();
            if (!leaving.isEmpty())
                keysRemoved(leaving);
            if (oldCount != m_keys.size())
                emit countChanged();
            keysChanged();
            return;
        }
    }
    // A copy, because m_order is edited inside the loop. `row` indexes the lists as edited so far:
    // every row before it already matches `next`.
    const QList<CodePointOrder::NormalizedKey> old = m_order;
    const int oldCount = int(old.size());
    QStringList removed;
    qsizetype i = 0, j = 0;
    int row = 0;
    // Both lists are sorted the same way: walk them together; keys only in `old` leave,
    // keys only in `next` arrive, in runs.
    while (i < old.size() || j < next.size()) {
        if (i < old.size() && j < next.size() && old.at(i).text == next.at(j)) {
            ++i, ++j, ++row;
            continue;
        }
        // Removal run: every consecutive old key that sorts before next's current key, or all
        // remaining old keys once `next` is exhausted. Example: old [a,b,c,e] and next [a,e] at
        // row 1: b and c sort before e, so rows 1 to 2 go in one call and `row` stays put, since
        // the rows behind move up.
        if (j >= next.size() || (i < old.size() && old.at(i) < nextOrder.at(j))) {
            qsizetype end = i;
            while (end < old.size() && (j >= next.size() || old.at(end) < nextOrder.at(j)))
                ++end;
            beginRemoveRows({}, row, row + int(end - i) - 1);
            m_keys.remove(row, end - i);
            m_order.remove(row, end - i);
            endRemoveRows();
            for (qsizetype k = i; k < end; ++k)
                removed.append(old.at(k).text);
            i = end;
        } else {
            // Insertion run: consecutive new keys that sort before old's current key. They are
            // inserted at `row`, which then moves past them.
            qsizetype end = j;
            while (end < next.size() && (i >= old.size() || nextOrder.at(end) < old.at(i)))
                ++end;
            beginInsertRows({}, row, row + int(end - j) - 1);
            for (qsizetype k = j; k < end; ++k) {
                m_keys.insert(row + (k - j), next.at(k));
                m_order.insert(row + (k - j), nextOrder.at(k));
            }
            endInsertRows();
            row += int(end - j);
            j = end;
        }
    }
    // The merge only reproduces `next` if the precondition of sorted, unique keys held.
    if (m_keys != next) {
        // Not in the expected order after all: start over from the given list.
        beginResetModel();
        m_keys = next;
        m_order = std::move(nextOrder);
        endResetModel();
    }
    // Subclass hooks run after all rows are updated; countChanged fires only when the size
    // differs.
    if (!removed.isEmpty())
        keysRemoved(removed);
    if (oldCount != m_keys.size())
        emit countChanged();
    keysChanged();
}

// ---- SortedTitleList --------------------------------------------------------------------

QVariant SortedTitleList::data(const QModelIndex &index, int role) const
{
    // Rejects invalid indexes and indexes with a parent.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QString &title = m_keys.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return title;
    case IsActiveRole:
        // An empty active title never marks a row, not even an empty key.
        return !m_active.isEmpty() && title == m_active;
    default:
        return {};
    }
}

QHash<int, QByteArray> SortedTitleList::roleNames() const
{
    return {{TitleRole, "title"}, {IsActiveRole, "isActive"}};
}

void SortedTitleList::setActiveTitle(const QString &title)
{
    if (title == m_active)
        return;
    // The old row is looked up before m_active changes, the new one after; each found row repaints
    // only IsActiveRole. activeRowChanged fires even when neither title is listed.
    const int oldRow = m_active.isEmpty() ? -1 : rowOf(m_active);
    m_active = title;
    const int newRow = title.isEmpty() ? -1 : rowOf(title);
    for (int row : {oldRow, newRow}) {
        if (row >= 0)
            emit dataChanged(index(row), index(row), {IsActiveRole});
    }
    emit activeRowChanged();
}

// ---- SelectionList ----------------------------------------------------------------------

QImage coverThumbnail(const QImage &image, QSize pixels)
{
    if (image.isNull())
        return {};
    // If the cover size equals the image size, the image is returned without rescaling.
    const QSize size = SelectionChatManager::scaledSize(image.size(), pixels, SelectionChatManager::Scale::Cover);
    if (size == image.size())
        return image;
    // The aspect ratio was already applied by scaledSize, so the target size is used as given.
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

SelectionList::SelectionList(SelectionChatManager *store, QObject *parent)
    : QAbstractListModel(parent)
    , m_store(store)
{
    // With no store, nothing is connected and count() stays 0.
    if (store) {
        connect(store, &SelectionChatManager::aboutToReplace, this, &SelectionList::storeReplacing);
        connect(store, &SelectionChatManager::aboutToAdd, this, &SelectionList::storeAdding);
        connect(store, &SelectionChatManager::selectionChatsChanged, this, &SelectionList::storeChanged);
    }
}

int SelectionList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QHash<int, QByteArray> SelectionList::roleNames() const
{
    return {{SelectionChatIDRole, "selectionChatID"},
            {StatusRole, "status"},
            {ThumbnailRole, "thumbnail"},
            {IsSelectedRole, "isSelected"}};
}

SelectionList::Status SelectionList::statusOf(const Entry &entry)
{
    // Field checks come first: a record whose fields fail is Hidden whatever its image. Otherwise
    // it is Pending until a decode has finished.
    if (!entry.fieldsQualify)
        return Hidden;
    if (!entry.imageChecked)
        return Pending;
    return entry.imageOk ? Listed : Hidden;
}

QVariant SelectionList::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // The id comes from the store by row. entryFor below may create an entry and start a decode,
    // which is why the cache members are mutable.
    const QString id = m_store->idAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case SelectionChatIDRole:
        return id;
    case IsSelectedRole:
        return !m_selected.isEmpty() && id == m_selected;
    case StatusRole:
        return int(statusOf(entryFor(id)));
    case ThumbnailRole: {
        // Reading a present thumbnail marks it recently shown, so the cache keeps it.
        Entry &entry = entryFor(id);
        if (!entry.thumbnail.isNull())
            touch(id);
        return entry.thumbnail;
    }
    default:
        return {};
    }
}

// The entry of a row the view asks for; made, and its image check started, on first use.
SelectionList::Entry &SelectionList::entryFor(const QString &id) const
{
    // A new entry records the revision and a hash of the "image" string; storeChanged compares
    // both later to tell what changed.
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        Entry entry;
        const SelectionChatRecord record = m_store->record(id);
        entry.revision = m_store->revision(id);
        entry.imageHash = qHash(record.value(SelectionChatRecordKey::image).toString());
        entry.fieldsQualify = SelectionChatManager::fieldsQualify(record);
        it = m_entries.insert(id, entry);
    }
    Entry &entry = it.value();
    // A thumbnail dropped from the cache is made again when its row is shown again.
    if (entry.fieldsQualify && !entry.decoding && (!entry.imageChecked || (entry.imageOk && entry.thumbnail.isNull())))
        startDecode(id, entry);
    return entry;
}

void SelectionList::startDecode(const QString &id, Entry &entry) const
{
    entry.decoding = true;
    // Generations come from one counter shared by all entries; finishDecode drops a result whose
    // generation no longer matches.
    entry.generation = ++m_lastGeneration;
    ++m_decodesStarted;
    const quint64 generation = entry.generation;
    const SelectionChatRecord record = m_store->record(id);
    // The watcher is parented to the model and deleted after its result is read. The record is
    // copied into the worker lambda, so the worker never touches the store.
    auto *watcher = new QFutureWatcher<QImage>(const_cast<SelectionList *>(this));
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, generation] {
        const QImage thumbnail = watcher->result();
        watcher->deleteLater();
        // A null thumbnail counts as a failed image, which makes the row Hidden.
        const_cast<SelectionList *>(this)->finishDecode(id, generation, !thumbnail.isNull(), thumbnail);
    });
    watcher->setFuture(QtConcurrent::run([record] {
        return SelectionChatManager::decodeImage(record, thumbnailPixels, SelectionChatManager::Scale::Cover);
    }));
}

void SelectionList::finishDecode(const QString &id, quint64 generation, bool ok, const QImage &thumbnail)
{
    auto it = m_entries.find(id);
    // Stale result: the entry was erased, or its image changed after this decode began.
    if (it == m_entries.end() || it->generation != generation)
        return;
    Entry &entry = it.value();
    entry.decoding = false;
    entry.imageChecked = true;
    entry.imageOk = ok;
    entry.thumbnail = thumbnail;
    // Only good thumbnails enter the recent list.
    if (ok)
        touch(id);
    notifyRow(id, {StatusRole, ThumbnailRole});
    emit decoded(id);
}

void SelectionList::touch(const QString &id) const
{
    // m_recent is ordered least recently shown first. Example: when a 49th id is touched, the
    // first id loses its thumbnail, but its entry and status remain and entryFor decodes it again
    // on demand.
    m_recent.removeOne(id);
    m_recent.append(id);
    while (m_recent.size() > thumbnailCacheSize) {
        const QString oldest = m_recent.takeFirst();
        auto it = m_entries.find(oldest);
        if (it != m_entries.end())
            it->thumbnail = QImage(); // the row keeps its status; a shown delegate keeps its copy
    }
}

void SelectionList::notifyRow(const QString &id, const QList<int> &roles)
{
    // Ids the store no longer has are skipped.
    const int row = rowOf(id);
    if (row >= 0)
        emit dataChanged(index(row), index(row), roles);
}

void SelectionList::setSelectedID(const QString &id)
{
    if (id == m_selected)
        return;
    const QString old = m_selected;
    m_selected = id;
    // Both the previous and the new selection repaint; empty ids are skipped.
    for (const QString &key : {old, id}) {
        if (!key.isEmpty())
            notifyRow(key, {IsSelectedRole});
    }
}

void SelectionList::storeReplacing()
{
    // The reset stays open until the store's selectionChatsChanged reaches storeChanged.
    m_change = Change::Reset;
    beginResetModel();
}

void SelectionList::storeAdding(int row)
{
    m_change = Change::Insert;
    beginInsertRows({}, row, row);
}

void SelectionList::storeChanged()
{
    if (!m_store)
        return;
    // exchange clears m_change, so a change signal with no about-to signal before it ends nothing.
    switch (std::exchange(m_change, Change::None)) {
    case Change::Reset:
        endResetModel();
        emit countChanged();
        break;
    case Change::Insert:
        endInsertRows();
        emit countChanged();
        break;
    case Change::None:
        break;
    }
    // Rows already shown whose record changed are checked again; the others cost a look-up.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const quint64 revision = m_store->revision(it.key());
        if (revision == 0) {
            // No longer stored.
            m_recent.removeOne(it.key());
            it = m_entries.erase(it);
            continue;
        }
        // An unchanged revision needs no work.
        if (revision == it->revision) {
            ++it;
            continue;
        }
        Entry &entry = it.value();
        const SelectionChatRecord record = m_store->record(it.key());
        const size_t imageHash = qHash(record.value(SelectionChatRecordKey::image).toString());
        const bool imageSame = imageHash == entry.imageHash;
        const Status before = statusOf(entry);
        entry.revision = revision;
        entry.imageHash = imageHash;
        entry.fieldsQualify = SelectionChatManager::fieldsQualify(record);
        // A new image makes the old check and thumbnail void. Bumping the generation makes any
        // running decode's result be ignored even when no new decode starts.
        if (!imageSame) {
            // The old check and thumbnail belong to another capture: drop them, so the row
            // never shows a picture other than the one a click opens.
            entry.imageChecked = false;
            entry.imageOk = false;
            entry.thumbnail = QImage();
            m_recent.removeOne(it.key());
            entry.decoding = false;
            ++entry.generation;
            if (entry.fieldsQualify)
                startDecode(it.key(), entry);
        } else if (entry.fieldsQualify && !entry.imageChecked && !entry.decoding) {
            startDecode(it.key(), entry);
        }
        // The row is repainted only if its status moved or its image changed.
        if (statusOf(entry) != before || !imageSame)
            notifyRow(it.key(), {StatusRole, ThumbnailRole});
    }
}
