#include "MarkdownModel.h"

#include "ExternalLinks.h"
#include "RichTextSanitizer.h"

#include <QClipboard>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {
// Parses run on threads of their own, so that they never wait behind (or hold up) other work
// of the global pool.
QThreadPool *parsePool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setExpiryTimeout(10000);
        return p;
    }();
    return pool;
}
} // namespace

MarkdownModel::MarkdownModel(QObject *parent) : QAbstractListModel(parent) {}

void MarkdownModel::setMarkdown(const QString &markdown)
{
    if (markdown == m_markdown)
        return;
    const bool wasParsing = parsing();
    m_markdown = markdown;
    ++m_generation;
    if (markdown.isEmpty()) {
        // Nothing to parse: the rows go at once.
        replaceBlocks({});
        m_shownGeneration = m_generation;
    } else if (!(m_startedRunning && markdown.startsWith(m_startedMarkdown))) {
        // A text that only grew while its parse runs waits for that parse (see parseFinished);
        // any other starts at once.
        startParse();
    }
    emit markdownChanged();
    if (parsing() != wasParsing)
        emit parsingChanged();
}

void MarkdownModel::startParse()
{
    const quint64 generation = m_generation;
    const QString markdown = m_markdown;
    m_startedGeneration = generation;
    m_startedMarkdown = markdown;
    m_startedRunning = true;
    auto *watcher = new QFutureWatcher<QList<MarkdownBlock>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation, markdown] {
        watcher->deleteLater();
        // Taken out of the future, not copied: the blocks change hands without a copy.
        parseFinished(generation, markdown, watcher->future().takeResult());
    });
    watcher->setFuture(QtConcurrent::run(parsePool(), [markdown] { return parseMarkdown(markdown); }));
}

void MarkdownModel::parseFinished(quint64 generation, const QString &markdown,
                                  QList<MarkdownBlock> blocks)
{
    const bool wasParsing = parsing();
    if (generation == m_startedGeneration)
        m_startedRunning = false;
    // The current text's blocks are shown; so are those of an earlier state of a text that has
    // only grown since (newer than what is shown). Anything else is stale and dropped.
    if (generation == m_generation
        || (generation > m_shownGeneration && m_markdown.startsWith(markdown))) {
        replaceBlocks(std::move(blocks));
        m_shownGeneration = generation;
    }
    if (!m_startedRunning && parsing())
        startParse();
    if (parsing() != wasParsing)
        emit parsingChanged();
}

namespace {
// Equal but for where the block stands in the text.
bool sameContent(const MarkdownBlock &a, const MarkdownBlock &b)
{
    if (a.sourceLine == b.sourceLine)
        return a == b;
    MarkdownBlock moved = b; // shares its strings with `b`: no deep copy
    moved.sourceLine = a.sourceLine;
    return a == moved;
}
} // namespace

void MarkdownModel::replaceBlocks(QList<MarkdownBlock> blocks)
{
    const qsizetype oldCount = m_blocks.size();
    const qsizetype newCount = blocks.size();
    // Rows equal at the start and at the end stay as they are (only their source line is
    // updated); the rows between are updated in place, and only the difference in count is
    // inserted or removed. A text that grows at its end thus touches only its last rows.
    qsizetype prefix = 0;
    while (prefix < oldCount && prefix < newCount && sameContent(m_blocks[prefix], blocks[prefix]))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < oldCount - prefix && suffix < newCount - prefix
           && sameContent(m_blocks[oldCount - 1 - suffix], blocks[newCount - 1 - suffix]))
        ++suffix;
    if (oldCount == 0 || newCount == 0) {
        // A first text, or none: the new list is taken as it is and the old one is let go on a
        // worker, so that neither is copied or freed block by block on the main thread.
        if (oldCount == newCount)
            return;
        if (oldCount == 0)
            beginInsertRows({}, 0, int(newCount - 1));
        else
            beginRemoveRows({}, 0, int(oldCount - 1));
        m_blocks.swap(blocks);
        if (oldCount == 0)
            endInsertRows();
        else
            endRemoveRows();
        if (!blocks.isEmpty())
            parsePool()->start([old = std::move(blocks)] {});
        emit countChanged();
        return;
    }
    const qsizetype oldMiddle = oldCount - prefix - suffix;
    const qsizetype newMiddle = newCount - prefix - suffix;
    const qsizetype common = std::min(oldMiddle, newMiddle);

    auto updateLines = [&](qsizetype oldFrom, qsizetype newFrom, qsizetype n) {
        qsizetype first = -1, last = -1;
        for (qsizetype i = 0; i < n; ++i) {
            int &line = m_blocks[oldFrom + i].sourceLine;
            if (line != blocks[newFrom + i].sourceLine) {
                line = blocks[newFrom + i].sourceLine;
                if (first < 0)
                    first = oldFrom + i;
                last = oldFrom + i;
            }
        }
        if (first >= 0)
            emit dataChanged(index(int(first)), index(int(last)), {SourceLineRole});
    };
    updateLines(0, 0, prefix);

    for (qsizetype i = 0; i < common; ++i)
        m_blocks[prefix + i] = std::move(blocks[prefix + i]);
    if (common > 0)
        emit dataChanged(index(int(prefix)), index(int(prefix + common - 1)));

    const qsizetype at = prefix + common;
    if (oldMiddle > newMiddle) {
        beginRemoveRows({}, int(at), int(at + oldMiddle - newMiddle - 1));
        m_blocks.remove(at, oldMiddle - newMiddle);
        endRemoveRows();
    } else if (newMiddle > oldMiddle) {
        beginInsertRows({}, int(at), int(at + newMiddle - oldMiddle - 1));
        m_blocks.insert(at, newMiddle - oldMiddle, MarkdownBlock());
        for (qsizetype i = at; i < prefix + newMiddle; ++i)
            m_blocks[i] = std::move(blocks[i]);
        endInsertRows();
    }
    updateLines(newCount - suffix, newCount - suffix, suffix);
    if (oldCount != newCount)
        emit countChanged();
}

int MarkdownModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant MarkdownModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MarkdownBlock &b = m_blocks[index.row()];
    switch (role) {
    case KindRole: return MarkdownBlock::kindName(b.kind);
    case Qt::DisplayRole:
    case TextRole: return b.text;
    case CodeRole: return b.code;
    case LanguageRole: return b.language;
    case LevelRole: return b.level;
    case IndentRole: return b.indent;
    case QuoteLevelRole: return b.quoteLevel;
    case QuoteJoinedRole: return b.quoteJoined;
    case MarkerRole: return b.marker;
    case TaskRole: return b.task;
    case CheckedRole: return b.checked;
    case ImageUrlRole: return b.imageUrl;
    case ImageAltRole: return b.imageAlt;
    case RowsRole: {
        QVariantList rows;
        rows.reserve(b.rows.size());
        for (const QStringList &row : b.rows)
            rows.append(row);
        return rows;
    }
    case HeaderRowsRole: return b.headerRows;
    case AlignmentsRole: return b.alignments;
    case SourceLineRole: return b.sourceLine;
    case PiecesRole: return b.pieces.isEmpty() ? QStringList{b.text} : b.pieces;
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownModel::roleNames() const
{
    return {
        {KindRole, "kind"},
        {TextRole, "text"},
        {CodeRole, "code"},
        {LanguageRole, "language"},
        {LevelRole, "level"},
        {IndentRole, "indent"},
        {QuoteLevelRole, "quoteLevel"},
        {QuoteJoinedRole, "quoteJoined"},
        {MarkerRole, "marker"},
        {TaskRole, "task"},
        {CheckedRole, "checked"},
        {ImageUrlRole, "imageUrl"},
        {ImageAltRole, "imageAlt"},
        {RowsRole, "rows"},
        {HeaderRowsRole, "headerRows"},
        {AlignmentsRole, "alignments"},
        {SourceLineRole, "sourceLine"},
        {PiecesRole, "pieces"},
    };
}

bool MarkdownModel::copyCode(int row) const
{
    if (row < 0 || row >= m_blocks.size() || m_blocks[row].kind != MarkdownBlock::Kind::Code)
        return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setText(m_blocks[row].code);
    return true;
}

bool MarkdownModel::openLink(const QString &url) const
{
    const QUrl web = RichTextSanitizer::webUrl(url);
    if (web.isEmpty())
        return false;
    return ExternalLinks::openInBrowser(web);
}
