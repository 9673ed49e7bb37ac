/*
 * Turns a source list of chat messages, found through its "content" and "fromUser" roles, into a
 * flat list of display rows. A user message is one row; an AI message is cut by splitMessageText
 * into paragraph-sized parts, one row each. Source signals only mark work, and a single-shot timer
 * runs flush no sooner than the minimum interval after the last flush. flush either rebuilds every
 * row after a structural change or reworks just the messages whose data changed. Per-message
 * bookkeeping (first row, row count, size, start of the last part) lets a rebuild keep rows that
 * still hold their text, and lets an AI message that only grew recut just its last part;
 * replaceRows turns each new run of rows into the fewest removals, insertions and data changes.
 */
#include "MessageRows.h"

#include <algorithm>

namespace {
// A newline closes a part only once the part holds at least this many characters; shorter
// paragraphs stay together, with their line breaks inside one part.
constexpr qsizetype kParagraphSize = 400;
// Longest run without a newline before a line is cut mid-line.
constexpr qsizetype kHardLimit = 1500;

// Only space and tab count as places to cut a long line; other whitespace does not.
bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}
} // namespace

// Parts come back in text order and there is always at least one, possibly empty (empty text gives
// one empty part). The newline that closes a part is dropped, and `lastPartStart` gets the offset
// of the last part in `text`. E.g. with paragraphSize 400, 500 letters, a newline and 10 letters
// give two parts, the 500 letters and the 10, and lastPartStart 501.
QStringList splitMessageText(QStringView text, qsizetype paragraphSize, qsizetype hardLimit,
                             qsizetype *lastPartStart)
{
    QStringList parts;
    // At least 2, so a cut backed off a surrogate still lands past the line start and the loop
    // moves on; with 1 it could cut at the line start and rescan the same spot forever.
    hardLimit = std::max<qsizetype>(hardLimit, 2);
    qsizetype start = 0;     // where the current part begins
    qsizetype lineStart = 0; // where the current line (since a break or a cut) begins
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text.at(i) == u'\n') {
            if (i - start >= paragraphSize) {
                parts.append(text.mid(start, i - start).toString());
                start = i + 1;
            }
            lineStart = i + 1;
            continue;
        }
        if (i - lineStart < hardLimit)
            continue;
        // The line runs on too long: cut it after its last blank in the second half.
        qsizetype cut = i;
        // Scans back from i-1, no lower than lineStart + hardLimit/2 + 1. With hardLimit 1500 and
        // a blank at offset 1200 of the line, the cut falls at 1201 and the blank ends the earlier
        // part.
        for (qsizetype k = i - 1; k > lineStart + hardLimit / 2; --k) {
            if (isBlank(text.at(k))) {
                cut = k + 1;
                break;
            }
        }
        // With no blank found, the cut is hard at i; stepping back one keeps a surrogate pair in
        // one part.
        if (cut == i && text.at(cut - 1).isHighSurrogate())
            --cut;
        parts.append(text.mid(start, cut - start).toString());
        start = lineStart = cut;
        // The loop's increment brings i back to cut, so the new line is measured from there.
        i = cut - 1;
    }
    // The rest after the last cut or paragraph break is always appended, even when empty.
    parts.append(text.mid(start).toString());
    if (lastPartStart)
        *lastPartStart = start;
    return parts;
}

MessageRows::MessageRows(QObject *parent)
    : QAbstractListModel(parent)
{
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, &MessageRows::flush);
    m_sinceFlush.start();
}

// Drops the old source's connections and looks its roles up by name; with no "content" role the
// list empties on the next rebuild. Every call ends in a full rebuild.
void MessageRows::setSource(QAbstractItemModel *source)
{
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_source = source;
    m_contentRole = m_fromUserRole = -1;
    if (source) {
        const QHash<int, QByteArray> names = source->roleNames();
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            if (it.value() == "content")
                m_contentRole = it.key();
            else if (it.value() == "fromUser")
                m_fromUserRole = it.key();
        }
        m_connections << connect(source, &QAbstractItemModel::dataChanged, this, &MessageRows::onSourceDataChanged)
                      << connect(source, &QAbstractItemModel::rowsInserted, this, &MessageRows::markStructure)
                      << connect(source, &QAbstractItemModel::rowsRemoved, this, &MessageRows::markStructure)
                      << connect(source, &QAbstractItemModel::rowsMoved, this, &MessageRows::markStructure)
                      << connect(source, &QAbstractItemModel::modelReset, this, &MessageRows::markStructure)
                      << connect(source, &QAbstractItemModel::layoutChanged, this, &MessageRows::markStructure)
                      << connect(source, &QObject::destroyed, this, &MessageRows::markStructure);
    }
    markStructure();
}

int MessageRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MessageRows::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case ContentRole:
        return row.text;
    case FromUserRole:
        return row.fromUser;
    case FirstPartRole:
        return row.firstPart;
    case LastPartRole:
        return row.lastPart;
    case FirstMessageRole:
        return row.firstMessage;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageRows::roleNames() const
{
    return {{ContentRole, "content"},
            {FromUserRole, "fromUser"},
            {FirstPartRole, "firstPart"},
            {LastPartRole, "lastPart"},
            {FirstMessageRole, "firstMessage"}};
}

// A burst of changes shares one flush: a running timer is left alone, else it fires once the
// minimum interval since the last flush has passed. E.g. with an interval of 50 ms it fires 30 ms
// on when 20 ms have gone, and at once when 80 ms have gone.
void MessageRows::scheduleFlush()
{
    if (m_flushTimer.isActive())
        return;
    const qint64 elapsed = m_sinceFlush.elapsed();
    m_flushTimer.start(int(std::max<qint64>(0, m_minimumIntervalMs - elapsed)));
}

// A full rebuild covers every message, so pending per-message updates are dropped.
void MessageRows::markStructure()
{
    m_structureDirty = true;
    m_dirtyMessages.clear();
    scheduleFlush();
}

void MessageRows::onSourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    // While a rebuild is pending, row changes are not tracked, since the rebuild rereads every
    // message.
    if (!m_structureDirty) {
        for (int r = topLeft.row(); r <= bottomRight.row(); ++r)
            m_dirtyMessages.insert(r);
    }
    scheduleFlush();
}

void MessageRows::flush()
{
    m_flushTimer.stop();
    m_sinceFlush.restart();
    if (m_structureDirty) {
        m_structureDirty = false;
        m_dirtyMessages.clear();
        rebuildAll();
    } else if (!m_dirtyMessages.isEmpty()) {
        QList<int> dirty(m_dirtyMessages.cbegin(), m_dirtyMessages.cend());
        m_dirtyMessages.clear();
        std::sort(dirty.begin(), dirty.end());
        for (int index : std::as_const(dirty))
            updateMessage(index);
    }
    // Emitted after every flush, even one that had nothing to do.
    emit settled();
}

// User text stays whole in one row. For an AI message only the text from `from` on is split; a
// part is marked first only when splitting starts at 0, and `lastPartStart` is given as an offset
// into the whole text.
QList<MessageRows::Row> MessageRows::rowsFor(const QString &text, bool fromUser, bool firstMessage,
                                             qsizetype from, qsizetype *lastPartStart) const
{
    QList<Row> rows;
    if (fromUser) {
        rows.append(Row{text, true, true, true, firstMessage});
        *lastPartStart = 0;
        return rows;
    }
    qsizetype start = 0;
    const QStringList parts = splitMessageText(QStringView(text).mid(from), kParagraphSize, kHardLimit, &start);
    *lastPartStart = from + start;
    rows.reserve(parts.size());
    for (qsizetype i = 0; i < parts.size(); ++i)
        rows.append(Row{parts.at(i), false, from == 0 && i == 0, i == parts.size() - 1, firstMessage});
    return rows;
}

// Tells whether the message's current rows still spell out `text`: same sender and length, and
// parts that follow one another with at most one newline skipped between two rows. E.g. rows "abc"
// and "def" of a 7-character message hold "abc\ndef"; "abc\n\ndef" fails on length and on the
// second row.
bool MessageRows::rowsHold(const Message &m, QStringView text, bool fromUser) const
{
    if (m.fromUser != fromUser || m.size != text.size())
        return false;
    // The parts follow each other in the text, a paragraph's dropped line break between two.
    qsizetype at = 0;
    for (int r = m.firstRow; r < m.firstRow + m.rowCount; ++r) {
        const QString &part = m_rows.at(r).text;
        if (r > m.firstRow && at < text.size() && text.at(at) == u'\n')
            ++at;
        if (text.mid(at, part.size()) != part)
            return false;
        at += part.size();
    }
    return at == text.size();
}

void MessageRows::rebuildAll()
{
    QList<Message> messages;
    QList<Row> rows;
    const int n = (m_source && m_contentRole >= 0) ? m_source->rowCount() : 0;
    messages.reserve(n);
    // Starts true when messages appear or all vanish; when there are messages both before and now,
    // the last one decides below.
    bool lastChanged = n == 0 ? !m_messages.isEmpty() : m_messages.isEmpty();
    for (int i = 0; i < n; ++i) {
        const QModelIndex idx = m_source->index(i, 0);
        const QString text = m_source->data(idx, m_contentRole).toString();
        Message m;
        m.size = text.size();
        m.fromUser = m_source->data(idx, m_fromUserRole).toBool();
        m.firstRow = int(rows.size());
        // A message already shown unchanged at the same place keeps its rows.
        if (i < m_messages.size() && (i == 0) == (m_messages.at(i).firstRow == 0)
            && rowsHold(m_messages.at(i), text, m.fromUser)) {
            const Message &old = m_messages.at(i);
            m.lastPartStart = old.lastPartStart;
            rows.append(m_rows.mid(old.firstRow, old.rowCount));
        } else {
            rows.append(rowsFor(text, m.fromUser, i == 0, 0, &m.lastPartStart));
        }
        m.rowCount = int(rows.size()) - m.firstRow;
        // Compared against the old last message, wherever it now stands, so the counter moves
        // whenever the text at the list's end differs.
        if (i == n - 1 && !m_messages.isEmpty())
            lastChanged = !rowsHold(m_messages.constLast(), text, m.fromUser);
        messages.append(m);
    }
    m_messages = std::move(messages);
    // One replace over the whole list; replaceRows leaves equal rows at both ends untouched.
    replaceRows(0, int(m_rows.size()), rows);
    if (lastChanged)
        ++m_lastMessageChanges;
}

void MessageRows::updateMessage(int index)
{
    if (!m_source || index < 0 || index >= m_messages.size() || index >= m_source->rowCount())
        return;
    Message &m = m_messages[index];
    const QModelIndex idx = m_source->index(index, 0);
    const QString text = m_source->data(idx, m_contentRole).toString();
    const bool fromUser = m_source->data(idx, m_fromUserRole).toBool();

    // Text appended to an AI message: its last part is still in place and the message grew.
    // Only that part and what follows it is cut again and only its rows are touched; the
    // text before the last part is taken as it was (the owner reports any other change of a
    // message as a reset of the list).
    const int lastRow = m.firstRow + m.rowCount - 1;
    // E.g. a one-part AI message of 300 characters (lastPartStart 0) that grows to 700 with a
    // newline at 450 passes this test and is recut from 0 into parts of 450 and 249 characters, so
    // one row becomes two.
    const bool appended = !fromUser && !m.fromUser && text.size() >= m.size
        && QStringView(text).mid(m.lastPartStart, m.size - m.lastPartStart) == m_rows.at(lastRow).text;
    // Grown but no longer means nothing to do; a message that did not merely grow is redone in
    // full unless its rows already hold the new text.
    if (appended ? text.size() == m.size : rowsHold(m, text, fromUser))
        return;

    int first = m.firstRow;
    int oldCount = m.rowCount;
    QList<Row> rows;
    qsizetype lastPartStart = 0;
    if (appended) {
        rows = rowsFor(text, false, index == 0, m.lastPartStart, &lastPartStart);
        first = lastRow;
        oldCount = 1;
    } else {
        rows = rowsFor(text, fromUser, index == 0, 0, &lastPartStart);
    }
    m.size = text.size();
    m.fromUser = fromUser;
    m.lastPartStart = lastPartStart;
    const int delta = int(rows.size()) - oldCount;
    m.rowCount += delta;
    // Later messages' first rows move by the change in row count, keeping each firstRow equal to
    // the sum of the row counts before it.
    if (delta != 0) {
        for (qsizetype k = index + 1; k < m_messages.size(); ++k)
            m_messages[k].firstRow += delta;
    }
    replaceRows(first, oldCount, rows);
    // Only a change to the last message bumps the counter.
    if (index == m_messages.size() - 1)
        ++m_lastMessageChanges;
}

void MessageRows::replaceRows(int first, int oldCount, const QList<Row> &rows)
{
    const int newCount = int(rows.size());
    // Rows equal at the start and at the end of the range stay untouched.
    int prefix = 0;
    // E.g. old rows A B C D and new rows A X Y Z D give prefix 1 and suffix 1, an old middle of 2
    // and a new middle of 3: one row is inserted after C's place, and the two overwritten rows are
    // reported as changed.
    while (prefix < oldCount && prefix < newCount && m_rows.at(first + prefix) == rows.at(prefix))
        ++prefix;
    int suffix = 0;
    while (suffix < oldCount - prefix && suffix < newCount - prefix
           && m_rows.at(first + oldCount - 1 - suffix) == rows.at(newCount - 1 - suffix))
        ++suffix;
    const int oldMid = oldCount - prefix - suffix;
    const int newMid = newCount - prefix - suffix;
    const int common = std::min(oldMid, newMid);
    const int start = first + prefix;

    if (oldMid > newMid) {
        beginRemoveRows({}, start + newMid, start + oldMid - 1);
        m_rows.remove(start + newMid, oldMid - newMid);
        endRemoveRows();
    } else if (newMid > oldMid) {
        beginInsertRows({}, start + oldMid, start + newMid - 1);
        // Placeholder rows are filled before endInsertRows, so views that read on insertion see
        // the new text.
        m_rows.insert(start + oldMid, newMid - oldMid, Row{});
        for (int k = oldMid; k < newMid; ++k)
            m_rows[start + k] = rows.at(prefix + k);
        endInsertRows();
    }
    for (int k = 0; k < common; ++k)
        m_rows[start + k] = rows.at(prefix + k);
    if (common > 0)
        emit dataChanged(index(start), index(start + common - 1));
    // Sent only when the row count moved.
    if (oldMid != newMid)
        emit countChanged();
}
