#pragma once

#include "Markdown.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

// The blocks of one Markdown text, for the Markdown view to draw one under the other.
// Setting `markdown` parses the whole text once, on a worker thread: the rows follow when the
// parse is done (`parsing` is true until then; an empty text empties the model at once). A newer
// text supersedes an older one: the result of a parse whose text has since been replaced is
// dropped, except while a text grows at its end (a streamed answer), where each result is shown
// as it comes and the next parse starts with the latest text once the one running is done.
// Rows that did not change keep their place, so a text that grows at its end updates only its
// last rows.
class MarkdownModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Whether the rows are not yet those of the current `markdown` (a parse is pending).
    Q_PROPERTY(bool parsing READ parsing NOTIFY parsingChanged)

public:
    enum Roles {
        KindRole = Qt::UserRole + 1, // string: MarkdownBlock::kindName()
        TextRole,                    // rich text (sanitised) for every kind but image and rule
        CodeRole,                    // raw code of a code block
        LanguageRole,                // a code block's language word
        LevelRole,                   // heading level
        IndentRole,                  // list nesting depth
        QuoteLevelRole,              // block-quote nesting depth
        QuoteJoinedRole,             // quote bars that continue from the row above
        MarkerRole,                  // list marker ("•", "2.")
        TaskRole,                    // a task-list item
        CheckedRole,                 // a ticked task-list item
        ImageUrlRole,                // http(s) image address
        ImageAltRole,                // image alt text
        RowsRole,                    // table cells: list of lists of rich text
        HeaderRowsRole,              // number of header rows in `rows`
        AlignmentsRole,              // table column alignments
        SourceLineRole,              // first line of the block in the Markdown
        PiecesRole,                  // `text` in the pieces one text item each lays out
    };
    Q_ENUM(Roles)

    explicit MarkdownModel(QObject *parent = nullptr);

    QString markdown() const { return m_markdown; }
    void setMarkdown(const QString &markdown);

    int count() const { return int(m_blocks.size()); }
    bool parsing() const { return m_shownGeneration != m_generation; }
    const QList<MarkdownBlock> &blocks() const { return m_blocks; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Puts the code of the code block in `row` on the clipboard, exactly as it stands between
    // the fences. Returns false when `row` is not a code block.
    Q_INVOKABLE bool copyCode(int row) const;

    // Opens `url` in the browser when it is an absolute http or https address; anything else is
    // ignored. Returns whether it was handed to the browser.
    Q_INVOKABLE bool openLink(const QString &url) const;

signals:
    void markdownChanged();
    void countChanged();
    void parsingChanged();

private:
    void replaceBlocks(QList<MarkdownBlock> blocks);
    void startParse();
    void parseFinished(quint64 generation, const QString &markdown, QList<MarkdownBlock> blocks);

    QString m_markdown;
    QList<MarkdownBlock> m_blocks;
    quint64 m_generation = 0;        // counts the texts set
    quint64 m_shownGeneration = 0;   // the text the rows show
    quint64 m_startedGeneration = 0; // the text of the parse started last
    QString m_startedMarkdown;
    bool m_startedRunning = false; // whether that parse is still running
};
