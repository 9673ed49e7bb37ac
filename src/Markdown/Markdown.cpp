#include "Markdown.h"

#include "RichTextSanitizer.h"
#include "SyntaxHighlighter.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <climits>
#include <initializer_list>
#include <cstring>
#include <mutex>

#include <QVarLengthArray>

using RichTextSanitizer::appendEscaped;

QString MarkdownBlock::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Paragraph: return QStringLiteral("paragraph");
    case Kind::Heading: return QStringLiteral("heading");
    case Kind::ListItem: return QStringLiteral("listItem");
    case Kind::Code: return QStringLiteral("code");
    case Kind::Table: return QStringLiteral("table");
    case Kind::Image: return QStringLiteral("image");
    case Kind::Html: return QStringLiteral("html");
    case Kind::Rule: return QStringLiteral("rule");
    }
    return {};
}

namespace {

// Looks of the rich text built here that Qt's rich text cannot take from the QML side.
constexpr QStringView kInlineCodeOpen = u"<code style=\"background-color:rgba(255,255,255,0.10)\">";
constexpr QStringView kTableOpen =
    u"<table cellspacing=\"0\" cellpadding=\"6\" border=\"1\" "
    u"style=\"border-collapse:collapse;border-style:solid;border-color:#4a4f58\">";

QString fromUtf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

bool isBlank(QStringView s)
{
    for (QChar c : s)
        if (!c.isSpace())
            return false;
    return true;
}

// Whether rich text would show anything: some non-space character outside tags.
bool hasVisibleText(QStringView html)
{
    bool inTag = false;
    for (QChar c : html) {
        if (inTag) {
            if (c == u'>')
                inTag = false;
        } else if (c == u'<') {
            inTag = true;
        } else if (!c.isSpace()) {
            return true;
        }
    }
    return false;
}

// The extension node types (table, strikethrough) have no fixed enum value: they are told
// apart by their type string.
bool hasTypeString(cmark_node *node, const char *name)
{
    const char *type = cmark_node_get_type_string(node);
    return type && std::strcmp(type, name) == 0;
}

cmark_parser *newParser()
{
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    cmark_parser *parser = cmark_parser_new(CMARK_OPT_SMART | CMARK_OPT_SOURCEPOS);
    for (const char *name : {"table", "strikethrough", "tasklist"}) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, extension);
    }
    return parser;
}

// What cmark-gfm is handed. The library is slow on a few shapes that only hostile text has
// (its cost grows with the square of the pipes on a line, of the delimiter rows under one long
// paragraph, of the image openers or of the quotes (for smart punctuation) in a paragraph, and a
// table pads every short row to the header's width). One linear pass caps each of them, so that the library's time and memory stay
// proportional to the text: the characters that would go over a cap are swapped for stand-ins
// that the library treats as plain text, and the walk below turns every stand-in back into the
// character it replaced. Text within the caps reaches the library unchanged.
constexpr char16_t kPipeStandIn = 0xFDD0; // a '|' past the cap of its line: no cell border
constexpr char16_t kDashStandIn = 0xFDD1; // a '-' that keeps a delimiter row from opening a table
constexpr char16_t kBangStandIn = 0xFDD2; // a '!' that keeps "![" from opening an image
constexpr char16_t kDoubleQuoteStandIn = 0xFDD3; // quotes past the cap: left straight
constexpr char16_t kSingleQuoteStandIn = 0xFDD4;
constexpr char16_t kLastStandIn = kSingleQuoteStandIn;
constexpr int kMaxPipesPerLine = 64;      // so a table has at most about 64 columns
constexpr int kMaxDelimiterRowsPerRun = 8; // each one makes the library re-read the paragraph above
constexpr int kMaxImageOpenersPerRun = 256;
constexpr int kMaxQuotesPerRun = 500;

struct Prepared
{
    QByteArray utf8;
    bool standIns = false; // whether any stand-in was written
};

QString restoreStandIns(QString s)
{
    for (QChar &c : s) {
        switch (c.unicode()) {
        case kPipeStandIn: c = u'|'; break;
        case kDashStandIn: c = u'-'; break;
        case kBangStandIn: c = u'!'; break;
        case kDoubleQuoteStandIn: c = u'"'; break;
        case kSingleQuoteStandIn: c = u'\''; break;
        default: break;
        }
    }
    return s;
}

// A "run" is a stretch of lines without a blank one (blank: nothing but spaces, tabs and '>'):
// no paragraph, heading or table reaches over a blank line, so counting per run bounds what
// the library does per paragraph or table.
Prepared prepare(const QString &markdown)
{
    QString s = markdown;
    QChar *d = s.data(); // detaches: the caller's text stays as it is
    const qsizetype n = s.size();
    bool standIns = false;

    int delimiterRows = 0; // in the current run
    int imageOpeners = 0;
    int quotes = 0;
    bool tablesRefused = false;
    // A possible table in the run: its widest delimiter row and the empty cells the library
    // would add to the short rows under it. They may not outgrow the table's own text.
    bool inTable = false;
    qsizetype columns = 0, padding = 0, tableChars = 0;
    QVarLengthArray<qsizetype, kMaxDelimiterRowsPerRun> delimiterDashes;
    auto refuseTables = [&] {
        for (qsizetype at : delimiterDashes)
            d[at] = QChar(kDashStandIn);
        standIns = standIns || !delimiterDashes.isEmpty();
        delimiterDashes.clear();
        tablesRefused = true;
        inTable = false;
    };

    qsizetype i = 0;
    while (i < n) {
        const qsizetype lineStart = i;
        int pipes = 0;
        bool blank = true;
        bool delimiterChars = true; // only '|', '-', ':', blanks (after the leading '>'s)
        bool leading = true;
        qsizetype lastDash = -1;
        qsizetype listMarker = -1; // a '-' that opens a list item: never the one swapped
        for (; i < n; ++i) {
            const char16_t c = d[i].unicode();
            if (c == u'\n' || c == u'\r')
                break;
            if (c >= kPipeStandIn && c <= kLastStandIn) {
                d[i] = QChar::ReplacementCharacter; // the text's own are no stand-ins
                blank = leading = delimiterChars = false;
                continue;
            }
            const bool space = c == u' ' || c == u'\t';
            if (leading && (space || c == u'>'))
                continue;
            leading = false;
            if (!space)
                blank = false;
            if (c == u'|' && !(i > lineStart && d[i - 1] == u'\\')) {
                if (++pipes > kMaxPipesPerLine) {
                    d[i] = QChar(kPipeStandIn);
                    standIns = true;
                    delimiterChars = false;
                }
            } else if (c == u'-') {
                if (i + 1 >= n || d[i + 1] == u' ' || d[i + 1] == u'\t' || d[i + 1] == u'\n'
                    || d[i + 1] == u'\r') {
                    if (lastDash < 0 && pipes == 0 && (i == lineStart || d[i - 1] == u' '
                                                       || d[i - 1] == u'\t' || d[i - 1] == u'>'))
                        listMarker = i;
                }
                lastDash = i;
            } else if (c == u'!' && i + 1 < n && d[i + 1] == u'[') {
                if (++imageOpeners > kMaxImageOpenersPerRun) {
                    d[i] = QChar(kBangStandIn);
                    standIns = true;
                }
                delimiterChars = false;
            } else if (c == u'"' || c == u'\'') {
                if (++quotes > kMaxQuotesPerRun) {
                    d[i] = QChar(c == u'"' ? kDoubleQuoteStandIn : kSingleQuoteStandIn);
                    standIns = true;
                }
                delimiterChars = false;
            } else if (c != u':' && !space) {
                delimiterChars = false;
            }
        }
        // The line break: "\n", "\r" or "\r\n".
        if (i < n && d[i] == u'\r' && i + 1 < n && d[i + 1] == u'\n')
            ++i;
        if (i < n)
            ++i;
        const qsizetype lineChars = i - lineStart;

        if (blank) {
            delimiterRows = 0;
            imageOpeners = 0;
            quotes = 0;
            tablesRefused = false;
            inTable = false;
            delimiterDashes.clear();
            continue;
        }
        // A line that may be a table's delimiter row (a dash in it that is not a list item's).
        const qsizetype dash = lastDash != listMarker ? lastDash : -1;
        const bool delimiterRow = delimiterChars && pipes > 0 && dash >= 0;
        if (delimiterRow) {
            if (tablesRefused || ++delimiterRows > kMaxDelimiterRowsPerRun) {
                d[dash] = QChar(kDashStandIn);
                standIns = true;
                continue;
            }
            delimiterDashes.append(dash);
            if (!inTable) {
                inTable = true;
                tableChars = 0;
                padding = 0;
            }
            columns = std::max<qsizetype>(columns, pipes + 1);
            tableChars += lineChars;
            continue;
        }
        if (inTable) {
            // At least pipes - 1 cells on this line; counted as a row even where the library
            // would end the table before it, so the count is never too low.
            tableChars += lineChars;
            const int cells = std::max(1, std::min(pipes, kMaxPipesPerLine) - 1);
            padding += std::max<qsizetype>(0, columns - cells);
            if (padding > tableChars + 2 * columns)
                refuseTables();
        }
    }
    return {s.toUtf8(), standIns};
}

class Walker
{
public:
    explicit Walker(bool standIns) : m_standIns(standIns) {}

    QList<MarkdownBlock> blocks;

    // The whole document, in one loop over the library's iterator: no recursion, whatever the
    // nesting of the text.
    void walk(cmark_node *document)
    {
        cmark_iter *iter = cmark_iter_new(document);
        cmark_event_type event;
        while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            cmark_node *node = cmark_iter_get_node(iter);
            const bool entering = event == CMARK_EVENT_ENTER;
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_DOCUMENT:
                break;
            case CMARK_NODE_BLOCK_QUOTE:
                if (entering) {
                    ++m_quoteLevel;
                    m_freshQuoteFrom = std::min(m_freshQuoteFrom, quoteLevel());
                } else {
                    --m_quoteLevel;
                    m_freshQuoteFrom =
                        std::min(m_freshQuoteFrom, std::min(m_quoteLevel + 1, kMaxNestingDepth));
                }
                break;
            case CMARK_NODE_LIST:
                if (entering)
                    enterList(node);
                else
                    exitList();
                break;
            case CMARK_NODE_ITEM:
                if (entering)
                    enterItem(node);
                else
                    flushPendingMarker(node);
                break;
            case CMARK_NODE_PARAGRAPH:
                if (entering)
                    paragraph(node);
                cmark_iter_reset(iter, node, CMARK_EVENT_EXIT); // its inlines are done
                break;
            case CMARK_NODE_HEADING:
                if (entering) {
                    MarkdownBlock b;
                    b.kind = MarkdownBlock::Kind::Heading;
                    b.level = cmark_node_get_heading_level(node);
                    b.text = inlineHtml(node);
                    addBlock(std::move(b), node);
                }
                cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
                break;
            case CMARK_NODE_CODE_BLOCK:
                codeBlock(node);
                break;
            case CMARK_NODE_HTML_BLOCK:
                htmlBlock(node);
                break;
            case CMARK_NODE_THEMATIC_BREAK: {
                MarkdownBlock b;
                b.kind = MarkdownBlock::Kind::Rule;
                addBlock(std::move(b), node);
                break;
            }
            default:
                if (entering && hasTypeString(node, "table")) {
                    table(node);
                    cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
                }
                break;
            }
        }
        cmark_iter_free(iter);
        flushPendingMarker(nullptr);
    }

private:
    // State of the inline content being turned into one block's rich text.
    struct Inline
    {
        QString html;
        bool visible = false;
        bool splitImages = false; // images end the block and become image blocks
        cmark_node *node = nullptr; // the block the content belongs to
        MarkdownBlock::Kind kind = MarkdownBlock::Kind::Paragraph;
        RichTextSanitizer::Nesting nesting; // of its raw HTML tags, sanitised one by one
    };
    // An inline element open around the current position and its tags; `drawn` is false when it
    // draws none (a link that is no web address, or an element nested deeper than the cap).
    struct OpenTag
    {
        QString open;
        QString close;
        bool drawn = false;
    };
    struct ListState
    {
        bool ordered = false;
        QString delimiter;
        int number = 0;
    };

    bool m_standIns = false;
    int m_quoteLevel = 0;
    int m_freshQuoteFrom = INT_MAX; // lowest (drawn) quote level that no block has drawn yet
    QList<ListState> m_lists;       // the lists open around the current position, innermost last
    bool m_pendingMarker = false;   // a list item whose marker has not been drawn yet
    QString m_marker;
    bool m_task = false;
    bool m_checked = false;
    QList<OpenTag> m_open; // inline elements open around the current position, innermost last
    int m_openDrawn = 0;   // how many of them draw their tags

    int quoteLevel() const { return std::min(m_quoteLevel, kMaxNestingDepth); }
    int listDepth() const { return std::min(int(m_lists.size()), kMaxNestingDepth); }

    QString literal(const char *s) const
    {
        QString text = fromUtf8(s);
        return m_standIns ? restoreStandIns(std::move(text)) : text;
    }

    void enterList(cmark_node *list)
    {
        ListState state;
        state.ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
        state.delimiter = cmark_node_get_list_delim(list) == CMARK_PAREN_DELIM ? QStringLiteral(")")
                                                                               : QStringLiteral(".");
        state.number = cmark_node_get_list_start(list);
        m_lists.append(std::move(state));
    }

    void exitList() { m_lists.removeLast(); }

    void enterItem(cmark_node *item)
    {
        flushPendingMarker(item);
        static const QString bullets[] = {QStringLiteral("•"), QStringLiteral("◦"),
                                          QStringLiteral("▪")};
        ListState &list = m_lists.last();
        m_pendingMarker = true;
        m_task = hasTypeString(item, "tasklist");
        m_checked = m_task && cmark_gfm_extensions_get_tasklist_item_checked(item);
        m_marker = m_task ? QString()
                          : list.ordered ? QString::number(list.number) + list.delimiter
                                         : bullets[(listDepth() - 1) % 3];
        ++list.number;
    }

    // A list item that starts with something other than a paragraph gets a line of its own
    // for its marker. Past the nesting cap, where every level is drawn at the deepest one,
    // such marker lines are left out rather than stacked.
    void flushPendingMarker(cmark_node *item)
    {
        if (!m_pendingMarker)
            return;
        if (m_lists.size() > kMaxNestingDepth) {
            m_pendingMarker = false;
            return;
        }
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::ListItem;
        addBlock(std::move(b), item);
    }

    void addBlock(MarkdownBlock &&b, cmark_node *node)
    {
        if (m_pendingMarker) {
            if (b.kind == MarkdownBlock::Kind::Paragraph || b.kind == MarkdownBlock::Kind::ListItem) {
                b.kind = MarkdownBlock::Kind::ListItem;
                b.marker = m_marker;
                b.task = m_task;
                b.checked = m_checked;
                m_pendingMarker = false;
            } else {
                flushPendingMarker(node);
            }
        }
        b.indent = listDepth();
        b.quoteLevel = quoteLevel();
        b.quoteJoined = std::min(b.quoteLevel, m_freshQuoteFrom - 1);
        m_freshQuoteFrom = INT_MAX;
        b.sourceLine = node ? cmark_node_get_start_line(node) : 0;
        blocks.append(std::move(b));
    }

    void paragraph(cmark_node *node)
    {
        Inline in;
        in.splitImages = true;
        in.node = node;
        renderInlines(node, in);
        flushInline(in);
    }

    void flushInline(Inline &in)
    {
        if (in.visible) {
            MarkdownBlock b;
            b.kind = in.kind;
            b.text = std::move(in.html);
            addBlock(std::move(b), in.node);
        }
        in.html.clear();
        in.visible = false;
    }

    void imageBlock(Inline &in, const QUrl &url, const QString &alt)
    {
        // Close what is open, show the text so far, the image, and go on with the same tags.
        for (auto it = m_open.crbegin(); it != m_open.crend(); ++it)
            if (it->drawn)
                in.html += it->close;
        flushInline(in);
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::Image;
        b.imageUrl = url;
        b.imageAlt = alt;
        addBlock(std::move(b), in.node);
        for (const OpenTag &tag : std::as_const(m_open))
            if (tag.drawn)
                in.html += tag.open;
    }

    QString inlineHtml(cmark_node *node, bool insideTable = false)
    {
        Inline in;
        in.nesting.tables = insideTable ? 1 : 0;
        renderInlines(node, in);
        return in.html;
    }

    // The text of an image's description, without markup.
    QString plainText(cmark_node *node)
    {
        QString out;
        cmark_iter *iter = cmark_iter_new(node);
        cmark_event_type event;
        while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            if (event != CMARK_EVENT_ENTER)
                continue;
            cmark_node *child = cmark_iter_get_node(iter);
            switch (cmark_node_get_type(child)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                out += literal(cmark_node_get_literal(child));
                break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
                out += u' ';
                break;
            default:
                break;
            }
        }
        cmark_iter_free(iter);
        return out;
    }

    void open(Inline &in, QString openTag, QString closeTag)
    {
        // Deeper than the cap, elements are still walked but draw no tags of their own: their
        // text takes the looks of the deepest one drawn.
        const bool drawn = !openTag.isEmpty() && m_openDrawn < kMaxNestingDepth;
        if (drawn) {
            in.html += openTag;
            ++m_openDrawn;
        }
        m_open.append({std::move(openTag), std::move(closeTag), drawn});
    }

    void close(Inline &in)
    {
        if (m_open.last().drawn) {
            in.html += m_open.last().close;
            --m_openDrawn;
        }
        m_open.removeLast();
    }

    // The inline content of `parent`, in one loop over the library's iterator.
    void renderInlines(cmark_node *parent, Inline &in)
    {
        m_open.clear();
        m_openDrawn = 0;
        cmark_iter *iter = cmark_iter_new(parent);
        cmark_event_type event;
        while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            cmark_node *node = cmark_iter_get_node(iter);
            if (node == parent)
                continue;
            const bool entering = event == CMARK_EVENT_ENTER;
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT: {
                const QString text = literal(cmark_node_get_literal(node));
                appendEscaped(in.html, text);
                in.visible = in.visible || !isBlank(text);
                break;
            }
            case CMARK_NODE_SOFTBREAK:
                in.html += u' ';
                break;
            case CMARK_NODE_LINEBREAK:
                in.html += u"<br />";
                break;
            case CMARK_NODE_CODE:
                in.html += kInlineCodeOpen;
                appendEscaped(in.html, literal(cmark_node_get_literal(node)));
                in.html += u"</code>";
                in.visible = true;
                break;
            case CMARK_NODE_EMPH:
                if (entering)
                    open(in, QStringLiteral("<i>"), QStringLiteral("</i>"));
                else
                    close(in);
                break;
            case CMARK_NODE_STRONG:
                if (entering)
                    open(in, QStringLiteral("<b>"), QStringLiteral("</b>"));
                else
                    close(in);
                break;
            case CMARK_NODE_LINK:
                if (entering) {
                    // Not a web address: its text, but no link.
                    const QUrl url = RichTextSanitizer::webUrl(literal(cmark_node_get_url(node)));
                    if (url.isEmpty())
                        open(in, QString(), QString());
                    else
                        open(in,
                             QStringLiteral("<a href=\"")
                                 + RichTextSanitizer::escape(url.toString(QUrl::FullyEncoded))
                                 + QStringLiteral("\">"),
                             QStringLiteral("</a>"));
                } else {
                    close(in);
                }
                break;
            case CMARK_NODE_IMAGE: {
                if (!entering)
                    break;
                const QString alt = plainText(node);
                const QUrl url = RichTextSanitizer::webUrl(literal(cmark_node_get_url(node)));
                if (in.splitImages && !url.isEmpty()) {
                    imageBlock(in, url, alt);
                } else {
                    appendEscaped(in.html, alt);
                    in.visible = in.visible || !isBlank(alt);
                }
                cmark_iter_reset(iter, node, CMARK_EVENT_EXIT); // the description is done
                break;
            }
            case CMARK_NODE_HTML_INLINE: {
                const auto clean =
                    RichTextSanitizer::sanitize(literal(cmark_node_get_literal(node)), in.nesting);
                in.html += clean.html;
                in.visible = in.visible || hasVisibleText(clean.html);
                if (in.splitImages) {
                    for (const QUrl &url : clean.imageUrls)
                        imageBlock(in, url, QString());
                }
                break;
            }
            default:
                if (hasTypeString(node, "strikethrough")) {
                    if (entering)
                        open(in, QStringLiteral("<s>"), QStringLiteral("</s>"));
                    else
                        close(in);
                }
                break;
            }
        }
        cmark_iter_free(iter);
        // Whatever is still open (nothing, when the library's tree is whole) is closed.
        while (!m_open.isEmpty())
            close(in);
    }

    void codeBlock(cmark_node *node)
    {
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::Code;
        b.code = literal(cmark_node_get_literal(node));
        // The literal ends with the line break before the closing fence; the code is what
        // stands between the fences, so that one break is not part of it.
        if (b.code.endsWith(u'\n'))
            b.code.chop(1);
        const QString info = literal(cmark_node_get_fence_info(node)).trimmed();
        b.language = info.section(u' ', 0, 0, QString::SectionSkipEmpty);
        b.text = QStringLiteral("<pre style=\"white-space:pre-wrap\">")
                 + SyntaxHighlighter::highlight(b.code, b.language) + QStringLiteral("</pre>");
        addBlock(std::move(b), node);
    }

    void htmlBlock(cmark_node *node)
    {
        auto clean = RichTextSanitizer::sanitize(literal(cmark_node_get_literal(node)));
        if (hasVisibleText(clean.html)) {
            MarkdownBlock b;
            b.kind = MarkdownBlock::Kind::Html;
            while (!clean.html.isEmpty() && clean.html.back().isSpace())
                clean.html.chop(1);
            b.text = std::move(clean.html);
            addBlock(std::move(b), node);
        }
        for (const QUrl &url : clean.imageUrls) {
            MarkdownBlock b;
            b.kind = MarkdownBlock::Kind::Image;
            b.imageUrl = url;
            addBlock(std::move(b), node);
        }
    }

    // A table as one block, or as several consecutive ones when it holds more cells than one
    // rich-text layout should take. Only the cells written in the text are made: the library
    // fills short rows up to the header's width with cells of no source position, and those
    // are left out.
    void table(cmark_node *node)
    {
        const int columns = cmark_gfm_extensions_get_table_columns(node);
        const uint8_t *align = cmark_gfm_extensions_get_table_alignments(node);
        QStringList alignments;
        for (int c = 0; c < columns; ++c) {
            switch (align ? align[c] : 0) {
            case 'l': alignments.append(QStringLiteral("left")); break;
            case 'c': alignments.append(QStringLiteral("center")); break;
            case 'r': alignments.append(QStringLiteral("right")); break;
            default: alignments.append(QString()); break;
            }
        }
        MarkdownBlock b;
        int cellsInPart = 0;
        auto startPart = [&] {
            b = MarkdownBlock();
            b.kind = MarkdownBlock::Kind::Table;
            b.alignments = alignments;
            b.text = kTableOpen.toString();
            cellsInPart = 0;
        };
        auto endPart = [&] {
            b.text += u"</table>";
            addBlock(std::move(b), node);
        };
        startPart();
        for (cmark_node *row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
            const bool header = cmark_gfm_extensions_get_table_row_is_header(row);
            if (cellsInPart > 0 && cellsInPart + columns > kMaxTableCellsPerBlock) {
                endPart();
                startPart();
            }
            if (header)
                ++b.headerRows;
            QStringList cells;
            QString &html = b.text;
            html += u"<tr>";
            int column = 0;
            for (cmark_node *cell = cmark_node_first_child(row); cell;
                 cell = cmark_node_next(cell), ++column) {
                if (cmark_node_get_start_column(cell) == 0 && !cmark_node_first_child(cell))
                    break; // filled in by the library: not in the text
                cells.append(inlineHtml(cell, true));
                const QString alignment = column < alignments.size() && !alignments[column].isEmpty()
                                              ? alignments[column]
                                              : QStringLiteral("left");
                html += header ? u"<th align=\"" : u"<td align=\"";
                html += alignment + u'"';
                html += u'>';
                html += cells.last();
                html += header ? u"</th>" : u"</td>";
            }
            html += u"</tr>";
            cellsInPart += std::max(1, int(cells.size()));
            b.rows.append(cells);
        }
        endPart();
    }
};

} // namespace

QList<MarkdownBlock> parseMarkdown(const QString &markdown)
{
    const Prepared prepared = prepare(markdown);
    cmark_parser *parser = newParser();
    cmark_parser_feed(parser, prepared.utf8.constData(), size_t(prepared.utf8.size()));
    cmark_node *document = cmark_parser_finish(parser);
    Walker walker(prepared.standIns);
    if (document)
        walker.walk(document);
    cmark_node_free(document);
    cmark_parser_free(parser);
    for (MarkdownBlock &b : walker.blocks)
        b.pieces = RichTextSanitizer::pieces(b.text);
    return std::move(walker.blocks);
}
