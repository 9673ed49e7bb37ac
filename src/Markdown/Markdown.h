#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// Markdown as a flat list of blocks that the Markdown view draws one under the other.
//
// The text is parsed by cmark-gfm in one go (smart punctuation, source positions, and the
// table, strikethrough and task-list extensions) and the document tree is walked into blocks.
// Nesting is flattened: a block inside a list item carries the item's depth in `indent`, a block
// inside block quotes carries their depth in `quoteLevel`. Both stop at kMaxNestingDepth, and so
// do the inline tags around any piece of text: deeper levels are drawn at the deepest one. The
// walk over the tree is a loop, never a recursion, so no nesting in the text can exhaust the
// stack, and its cost, like the parse's, grows linearly with the text (the few shapes on which
// the library itself is slower are capped before it sees them; tables get at most about 64
// columns).
//
// Everything in `text` is rich text built here from the tree: inline content is escaped and
// wrapped in a small set of tags (b, i, s, code, a, br); raw HTML from the Markdown is passed
// through RichTextSanitizer. Links are kept only for http and https addresses; images become
// blocks of their own and only for http and https addresses (anything else shows its alt text).
struct MarkdownBlock
{
    enum class Kind {
        Paragraph,
        Heading,  // `level` 1 to 6
        ListItem, // `marker` ("•", "3.", ...) or a task box (`task`, `checked`)
        Code,     // `code`, `language`, `text` (highlighted)
        Table,    // `rows`, `headerRows`, `alignments`; `text` holds the table as rich text. Only the
                  // cells written in the text are made (a short row stays short); a table of more
                  // than kMaxTableCellsPerBlock cells comes as several table blocks in a row, the
                  // header rows in the first.
        Image,    // `imageUrl` (always http or https), `imageAlt`
        Html,     // a raw HTML block, sanitised
        Rule,     // a thematic break
    };

    Kind kind = Kind::Paragraph;
    QString text;
    QString code;     // the code exactly as written, without the fence's final line break
    QString language; // the first word of the fence's info string, as written
    int level = 0;
    int indent = 0;      // list nesting depth (0: not in a list)
    int quoteLevel = 0;  // block-quote nesting depth
    int quoteJoined = 0; // how many of the quote bars continue from the block above
    QString marker;
    bool task = false;
    bool checked = false;
    QUrl imageUrl;
    QString imageAlt;
    QList<QStringList> rows; // table cells as rich text, header row(s) first
    int headerRows = 0;
    QStringList alignments; // per column: "left", "center", "right" or ""
    int sourceLine = 0;     // first line of the block in the Markdown (1-based)
    // `text` cut into pieces that one text item each lays out within a frame
    // (RichTextSanitizer::pieces); empty when `text` is small enough as it is.
    QStringList pieces;

    bool operator==(const MarkdownBlock &) const = default;

    static QString kindName(Kind kind);
};

// Deepest list, quote and inline nesting that blocks carry.
constexpr int kMaxNestingDepth = 16;
// Most cells in one table block (a row is never split).
constexpr int kMaxTableCellsPerBlock = 1000;

// Parses the whole text at once into blocks. Pure; safe to call from any thread.
QList<MarkdownBlock> parseMarkdown(const QString &markdown);
