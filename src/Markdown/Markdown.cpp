#include "Markdown.h"

#include "RichTextSanitizer.h"
#include "SyntaxHighlighter.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <climits>
#include <initializer_list>
#include <cstring>
#include <mutex>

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

void appendPlainText(cmark_node *node, QString &out)
{
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        switch (cmark_node_get_type(child)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
            out += fromUtf8(cmark_node_get_literal(child));
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            out += u' ';
            break;
        default:
            appendPlainText(child, out);
            break;
        }
    }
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

class Walker
{
public:
    QList<MarkdownBlock> blocks;

    void walkBlock(cmark_node *node)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_DOCUMENT:
            walkChildren(node);
            return;
        case CMARK_NODE_BLOCK_QUOTE:
            ++m_quoteLevel;
            m_freshQuoteFrom = std::min(m_freshQuoteFrom, m_quoteLevel);
            walkChildren(node);
            --m_quoteLevel;
            m_freshQuoteFrom = std::min(m_freshQuoteFrom, m_quoteLevel + 1);
            return;
        case CMARK_NODE_LIST:
            walkList(node);
            return;
        case CMARK_NODE_PARAGRAPH:
            paragraph(node);
            return;
        case CMARK_NODE_HEADING: {
            MarkdownBlock b;
            b.kind = MarkdownBlock::Kind::Heading;
            b.level = cmark_node_get_heading_level(node);
            b.text = inlineHtml(node);
            addBlock(std::move(b), node);
            return;
        }
        case CMARK_NODE_CODE_BLOCK:
            codeBlock(node);
            return;
        case CMARK_NODE_HTML_BLOCK:
            htmlBlock(node);
            return;
        case CMARK_NODE_THEMATIC_BREAK: {
            MarkdownBlock b;
            b.kind = MarkdownBlock::Kind::Rule;
            addBlock(std::move(b), node);
            return;
        }
        default:
            break;
        }
        if (hasTypeString(node, "table")) {
            table(node);
            return;
        }
        walkChildren(node);
    }

    void finish()
    {
        flushPendingMarker(0);
    }

private:
    // State of the inline content being turned into one block's rich text.
    struct Inline
    {
        QString html;
        bool visible = false;
        bool splitImages = false; // images end the block and become image blocks
        QList<std::pair<QString, QString>> open; // tags open around the current position
        cmark_node *node = nullptr;              // the block the content belongs to
        MarkdownBlock::Kind kind = MarkdownBlock::Kind::Paragraph;
    };

    int m_quoteLevel = 0;
    int m_freshQuoteFrom = INT_MAX; // lowest quote level that no block has drawn yet
    int m_listDepth = 0;
    bool m_pendingMarker = false; // a list item whose marker has not been drawn yet
    QString m_marker;
    bool m_task = false;
    bool m_checked = false;

    void walkChildren(cmark_node *node)
    {
        for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child))
            walkBlock(child);
    }

    void walkList(cmark_node *list)
    {
        ++m_listDepth;
        const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
        const QString delimiter = cmark_node_get_list_delim(list) == CMARK_PAREN_DELIM
                                      ? QStringLiteral(")")
                                      : QStringLiteral(".");
        static const QString bullets[] = {QStringLiteral("•"), QStringLiteral("◦"),
                                          QStringLiteral("▪")};
        int number = cmark_node_get_list_start(list);
        for (cmark_node *item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
            flushPendingMarker(item);
            m_pendingMarker = true;
            m_task = hasTypeString(item, "tasklist");
            m_checked = m_task && cmark_gfm_extensions_get_tasklist_item_checked(item);
            m_marker = m_task ? QString()
                              : ordered ? QString::number(number) + delimiter
                                        : bullets[(m_listDepth - 1) % 3];
            ++number;
            walkChildren(item);
            flushPendingMarker(item);
        }
        --m_listDepth;
    }

    // A list item that starts with something other than a paragraph gets a line of its own
    // for its marker.
    void flushPendingMarker(cmark_node *item)
    {
        if (!m_pendingMarker)
            return;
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
        b.indent = m_listDepth;
        b.quoteLevel = m_quoteLevel;
        b.quoteJoined = std::min(m_quoteLevel, m_freshQuoteFrom - 1);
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
        for (auto it = in.open.crbegin(); it != in.open.crend(); ++it)
            in.html += it->second;
        flushInline(in);
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::Image;
        b.imageUrl = url;
        b.imageAlt = alt;
        addBlock(std::move(b), in.node);
        for (const auto &tag : in.open)
            in.html += tag.first;
    }

    QString inlineHtml(cmark_node *node)
    {
        Inline in;
        renderInlines(node, in);
        return in.html;
    }

    void wrap(cmark_node *node, Inline &in, const QString &open, const QString &close)
    {
        in.html += open;
        in.open.append({open, close});
        renderInlines(node, in);
        in.open.removeLast();
        in.html += close;
    }

    void renderInlines(cmark_node *parent, Inline &in)
    {
        for (cmark_node *node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT: {
                const QString text = fromUtf8(cmark_node_get_literal(node));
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
                appendEscaped(in.html, fromUtf8(cmark_node_get_literal(node)));
                in.html += u"</code>";
                in.visible = true;
                break;
            case CMARK_NODE_EMPH:
                wrap(node, in, QStringLiteral("<i>"), QStringLiteral("</i>"));
                break;
            case CMARK_NODE_STRONG:
                wrap(node, in, QStringLiteral("<b>"), QStringLiteral("</b>"));
                break;
            case CMARK_NODE_LINK: {
                const QUrl url = RichTextSanitizer::webUrl(fromUtf8(cmark_node_get_url(node)));
                if (url.isEmpty()) {
                    renderInlines(node, in); // not a web address: its text, but no link
                } else {
                    wrap(node, in,
                         QStringLiteral("<a href=\"") + RichTextSanitizer::escape(url.toString(QUrl::FullyEncoded))
                             + QStringLiteral("\">"),
                         QStringLiteral("</a>"));
                }
                break;
            }
            case CMARK_NODE_IMAGE: {
                QString alt;
                appendPlainText(node, alt);
                const QUrl url = RichTextSanitizer::webUrl(fromUtf8(cmark_node_get_url(node)));
                if (in.splitImages && !url.isEmpty()) {
                    imageBlock(in, url, alt);
                } else {
                    appendEscaped(in.html, alt);
                    in.visible = in.visible || !isBlank(alt);
                }
                break;
            }
            case CMARK_NODE_HTML_INLINE: {
                const auto clean =
                    RichTextSanitizer::sanitize(fromUtf8(cmark_node_get_literal(node)));
                in.html += clean.html;
                in.visible = in.visible || hasVisibleText(clean.html);
                if (in.splitImages) {
                    for (const QUrl &url : clean.imageUrls)
                        imageBlock(in, url, QString());
                }
                break;
            }
            default:
                if (hasTypeString(node, "strikethrough"))
                    wrap(node, in, QStringLiteral("<s>"), QStringLiteral("</s>"));
                else
                    renderInlines(node, in);
                break;
            }
        }
    }

    void codeBlock(cmark_node *node)
    {
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::Code;
        b.code = fromUtf8(cmark_node_get_literal(node));
        // The literal ends with the line break before the closing fence; the code is what
        // stands between the fences, so that one break is not part of it.
        if (b.code.endsWith(u'\n'))
            b.code.chop(1);
        const QString info = fromUtf8(cmark_node_get_fence_info(node)).trimmed();
        b.language = info.section(u' ', 0, 0, QString::SectionSkipEmpty);
        b.text = QStringLiteral("<pre style=\"white-space:pre-wrap\">")
                 + SyntaxHighlighter::highlight(b.code, b.language) + QStringLiteral("</pre>");
        addBlock(std::move(b), node);
    }

    void htmlBlock(cmark_node *node)
    {
        auto clean = RichTextSanitizer::sanitize(fromUtf8(cmark_node_get_literal(node)));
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

    void table(cmark_node *node)
    {
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::Table;
        const int columns = cmark_gfm_extensions_get_table_columns(node);
        const uint8_t *align = cmark_gfm_extensions_get_table_alignments(node);
        for (int c = 0; c < columns; ++c) {
            switch (align ? align[c] : 0) {
            case 'l': b.alignments.append(QStringLiteral("left")); break;
            case 'c': b.alignments.append(QStringLiteral("center")); break;
            case 'r': b.alignments.append(QStringLiteral("right")); break;
            default: b.alignments.append(QString()); break;
            }
        }
        QString &html = b.text;
        html += kTableOpen;
        for (cmark_node *row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
            const bool header = cmark_gfm_extensions_get_table_row_is_header(row);
            if (header)
                ++b.headerRows;
            QStringList cells;
            html += u"<tr>";
            int column = 0;
            for (cmark_node *cell = cmark_node_first_child(row); cell;
                 cell = cmark_node_next(cell), ++column) {
                cells.append(inlineHtml(cell));
                const QString alignment = column < b.alignments.size() && !b.alignments[column].isEmpty()
                                              ? b.alignments[column]
                                              : QStringLiteral("left");
                html += header ? u"<th align=\"" : u"<td align=\"";
                html += alignment + u'"';
                html += u'>';
                html += cells.last();
                html += header ? u"</th>" : u"</td>";
            }
            html += u"</tr>";
            b.rows.append(cells);
        }
        html += u"</table>";
        addBlock(std::move(b), node);
    }
};

} // namespace

QList<MarkdownBlock> parseMarkdown(const QString &markdown)
{
    cmark_parser *parser = newParser();
    const QByteArray utf8 = markdown.toUtf8();
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    cmark_node *document = cmark_parser_finish(parser);
    Walker walker;
    if (document)
        walker.walkBlock(document);
    walker.finish();
    cmark_node_free(document);
    cmark_parser_free(parser);
    return std::move(walker.blocks);
}
