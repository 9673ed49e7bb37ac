// Markdown to blocks, the rich-text allow-list, the code highlighter and the block model.
#include "ExternalLinks.h"
#include "Markdown.h"
#include "MarkdownModel.h"
#include "RichTextSanitizer.h"
#include "SyntaxHighlighter.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest>

namespace {

// One line per block: the kind and what matters for it.
QString describe(const MarkdownBlock &b)
{
    // Builds one line: the kind's name, then indent and quote only when they are nonzero, then
    // what matters for that kind. Example: the second paragraph of a quote prints "paragraph
    // quote=1/1 b".
    QString d = MarkdownBlock::kindName(b.kind);
    if (b.indent)
        d += QStringLiteral(" indent=%1").arg(b.indent);
    if (b.quoteLevel)
        d += QStringLiteral(" quote=%1/%2").arg(b.quoteLevel).arg(b.quoteJoined);
    switch (b.kind) {
    case MarkdownBlock::Kind::Heading:
        d += QStringLiteral(" h%1 %2").arg(b.level).arg(b.text);
        break;
    case MarkdownBlock::Kind::ListItem:
        // A task item prints [x] or [ ] in place of its marker; other items print their marker as
        // given, such as •, ◦ or 3).
        d += b.task ? (b.checked ? QStringLiteral(" [x]") : QStringLiteral(" [ ]"))
                    : u' ' + b.marker;
        d += u' ' + b.text;
        break;
    case MarkdownBlock::Kind::Code:
        d += QStringLiteral(" lang=") + b.language + QStringLiteral(" code=") + b.code;
        break;
    case MarkdownBlock::Kind::Table: {
        QStringList rows;
        for (const QStringList &row : b.rows)
            rows.append(row.join(u'|'));
        // Cells are joined by |, rows by ; and alignments by commas, so a column with no alignment
        // leaves an empty place, as in "align=" for one plain column.
        d += QStringLiteral(" header=%1 align=%2 rows=%3")
                 .arg(b.headerRows)
                 .arg(b.alignments.join(u','), rows.join(u';'));
        break;
    }
    case MarkdownBlock::Kind::Image:
        d += u' ' + b.imageUrl.toString() + QStringLiteral(" alt=") + b.imageAlt;
        break;
    // A rule carries nothing beyond its kind.
    case MarkdownBlock::Kind::Rule:
        break;
    // Every other kind, paragraphs and HTML blocks among them, prints its rich text.
    default:
        d += u' ' + b.text;
        break;
    }
    return d;
}

// Describes the blocks in the order the parser returned them.
QStringList describeAll(const QList<MarkdownBlock> &blocks)
{
    QStringList out;
    for (const MarkdownBlock &b : blocks)
        out.append(describe(b));
    return out;
}


// About 100 KB of `piece` repeated, between `before` and `after`.
QString hostile(const QString &piece, const QString &before = {}, const QString &after = {})
{
    // Repeats piece 100000 / length times in integer division, and at least once. Example: "<a "
    // has 3 characters, giving 33333 copies and 99999 characters, with before and after added
    // around them.
    return before + piece.repeated(qMax<qsizetype>(1, 100000 / piece.size())) + after;
}

// Hostile inputs must cost time linear in their length. The slowest shape here takes about a
// quarter of a second on a busy eight-core machine (the library's own parse of 100 KB), so a slow
// two-core machine stays well under the bound of 3 s; the quadratic shapes this guards against
// took from 5 s to minutes on the same 100 KB. The bound is widened for the sanitiser builds,
// which run several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kHostileBoundMs = 15000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test covers compilers that report the address sanitizer this way instead of
// defining __SANITIZE_ADDRESS__.
constexpr qint64 kHostileBoundMs = 15000;
#else
constexpr qint64 kHostileBoundMs = 3000;
#endif
#else
// With neither sign of the address sanitizer, the plain bound holds.
constexpr qint64 kHostileBoundMs = 3000;
#endif
// What comes out may be larger than what went in (escapes, tags, colour spans) but by a bounded
// factor.
constexpr qsizetype kOutputFactor = 40;

// Times one parse on the calling thread, drops its result and truncates the milliseconds to int.
int parseTimeMs(const QString &markdown)
{
    QElapsedTimer timer;
    timer.start();
    parseMarkdown(markdown);
    return int(timer.elapsed());
}

// Sets the model's text and waits for its parse (which runs on a worker thread) to be shown.
bool setAndWait(MarkdownModel &model, const QString &markdown)
{
    // Waits up to 10 s and returns false if parsing() is still true by then, so callers wrap it in
    // QVERIFY. The model test shows parsing() is already true right after setMarkdown, so the wait
    // cannot end before the parse starts.
    model.setMarkdown(markdown);
    return QTest::qWaitFor([&] { return !model.parsing(); }, 10000);
}

qsizetype outputSize(const QList<MarkdownBlock> &blocks)
{
    // Estimates what the blocks hold rather than their memory: 64 per block for its fixed fields
    // plus each string's length, and 8 per table cell plus its text. Example: a paragraph whose
    // text has 10 characters counts 74.
    qsizetype size = 0;
    for (const MarkdownBlock &b : blocks) {
        size += 64 + b.text.size() + b.code.size() + b.language.size() + b.marker.size()
                + b.imageAlt.size() + b.imageUrl.toString().size();
        for (const QStringList &row : b.rows)
            for (const QString &cell : row)
                size += 8 + cell.size();
    }
    return size;
}

} // namespace

class TestMarkdown : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the markdown and the describe() line of every block parseMarkdown returns, in
    // order.
    void blocks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("empty") << QString() << QStringList();
        // Straight double quotes and apostrophes are curled, -- becomes an en dash and ... an
        // ellipsis. The < and & are escaped because the text is rich text.
        QTest::newRow("paragraph, escaped, smart punctuation")
            << QStringLiteral("\"Hi\" -- it's 1 < 2 & 3...")
            << QStringList{QStringLiteral("paragraph “Hi” – it’s 1 &lt; 2 &amp; 3…")};
        // A single line break becomes a space, and two trailing spaces give a <br />. A code span
        // gets an inline background, with its content escaped.
        QTest::newRow("emphasis, strong, strikethrough, code span, breaks")
            << QStringLiteral("*a* **b** ~~c~~ `<d>`\nnext  \nhard")
            << QStringList{QStringLiteral(
                   "paragraph <i>a</i> <b>b</b> <s>c</s> "
                   "<code style=\"background-color:rgba(255,255,255,0.10)\">&lt;d&gt;</code> "
                   "next<br />hard")};
        // Text underlined with --- is a level-2 heading, and emphasis inside a heading stays as
        // tags.
        QTest::newRow("headings")
            << QStringLiteral("# One\n\n###### Six *it*\n\nTwo\n---")
            << QStringList{QStringLiteral("heading h1 One"), QStringLiteral("heading h6 Six <i>it</i>"),
                           QStringLiteral("heading h2 Two")};
        // Only http and https targets stay links; the others keep just their text. An autolink
        // shows its address as its text, and an & in an href is written &amp;.
        QTest::newRow("links: only http and https are links")
            << QStringLiteral("[web](https://example.com/a?b=1&c=2) [mail](mailto:a@b.c) "
                              "[js](javascript:alert(1)) [file](file:///etc/passwd) [rel](/x) "
                              "<http://example.org>")
            << QStringList{QStringLiteral(
                   "paragraph <a href=\"https://example.com/a?b=1&amp;c=2\">web</a> mail js file "
                   "rel <a href=\"http://example.org\">http://example.org</a>")};
        // indent counts list levels from 1. Bullets go • then ◦, and ordered items keep their
        // number and delimiter as written.
        QTest::newRow("bullet and ordered lists, nested")
            << QStringLiteral("- one\n- two\n  - inner\n\n3) three\n4) four")
            << QStringList{QStringLiteral("listItem indent=1 • one"),
                           QStringLiteral("listItem indent=1 • two"),
                           QStringLiteral("listItem indent=2 ◦ inner"),
                           QStringLiteral("listItem indent=1 3) three"),
                           QStringLiteral("listItem indent=1 4) four")};
        QTest::newRow("task list")
            << QStringLiteral("- [x] done\n- [ ] todo\n- plain")
            << QStringList{QStringLiteral("listItem indent=1 [x] done"),
                           QStringLiteral("listItem indent=1 [ ] todo"),
                           QStringLiteral("listItem indent=1 • plain")};
        // Later content of an item becomes blocks of its own at the item's indent, so the item's
        // line holds only its first paragraph.
        QTest::newRow("list item with a second paragraph and code")
            << QStringLiteral("1. first\n\n   more\n\n   ```\n   x\n   ```\n")
            << QStringList{QStringLiteral("listItem indent=1 1. first"),
                           QStringLiteral("paragraph indent=1 more"),
                           QStringLiteral("code indent=1 lang= code=x")};
        // An item whose first content is code gives a list item with empty text, followed by the
        // code block.
        QTest::newRow("list item that starts with code gets its marker alone")
            << QStringLiteral("- ```\n  x\n  ```")
            << QStringList{QStringLiteral("listItem indent=1 • "),
                           QStringLiteral("code indent=1 lang= code=x")};
        // Only the first word of the info string is the language. The code keeps <, & and quotes
        // unescaped and loses its last line break.
        QTest::newRow("fenced code with language keeps its raw text")
            << QStringLiteral("```cpp title\nint a = 1; // <x>\n  return \"&\";\n```\n")
            << QStringList{QStringLiteral(
                   "code lang=cpp code=int a = 1; // <x>\n  return \"&\";")};
        // Of the three breaks after a, only the last one, before the closing fence, is dropped.
        QTest::newRow("fenced code keeps inner blank lines, drops only the fence's break")
            << QStringLiteral("~~~\na\n\n\n~~~")
            << QStringList{QStringLiteral("code lang= code=a\n\n")};
        // The four spaces of indentation are removed from each line.
        QTest::newRow("indented code")
            << QStringLiteral("    x = 1\n    y")
            << QStringList{QStringLiteral("code lang= code=x = 1\ny")};
        // Alignments come from :--, :-: and --:, and inline markup works inside cells.
        QTest::newRow("table with alignments and inline content")
            << QStringLiteral("| a | *b* | c |\n|:--|:-:|--:|\n| 1 | ~~2~~ | `3` |\n| x |")
            << QStringList{QStringLiteral(
                   "table header=1 align=left,center,right rows=a|<i>b</i>|c;"
                   "1|<s>2</s>|<code style=\"background-color:rgba(255,255,255,0.10)\">3</code>;"
                   "x")}; // a short row stays short: no cells are made up
        // A link with no web target drops its <a> but keeps the emphasis inside it. Emphasis
        // around a web link wraps the <a>.
        QTest::newRow("a link that is no web address keeps the looks inside it")
            << QStringLiteral("[*a* **b**](file:///x) *[c](https://e.com/)*")
            << QStringList{QStringLiteral("paragraph <i>a</i> <b>b</b> <i><a href=\"https://e.com/\">c</a></i>")};
        // Twenty raw <i> tags in one paragraph yield 16, since they count together against one
        // depth cap, which these rows expect at 16.
        QTest::newRow("raw tags of one paragraph nest within the cap together")
            << QStringLiteral("<i>").repeated(20) + QStringLiteral("x")
            << QStringList{QStringLiteral("paragraph ") + QStringLiteral("<i>").repeated(16) + u'x'};
        // The markdown table counts as one table level and the raw table as the second. The table
        // inside that one goes, and its content follows a <br />, as in the sanitizer's two-deep
        // rule.
        QTest::newRow("a raw table in a table cell nests no deeper")
            << QStringLiteral("| a |\n|---|\n| <table><tr><td>x<table><tr><td>y |")
            << QStringList{QStringLiteral("table header=1 align= rows=a;<table><tr><td>x<br /> y")};
        // Twenty > markers draw at level 16. The next quote, after a blank line, starts again at 1
        // with joined 0.
        QTest::newRow("quotes deeper than the cap are drawn at the deepest level")
            << QString(QString(20, u'>') + QStringLiteral(" deep\n\n> shallow"))
            << QStringList{QStringLiteral("paragraph quote=16/0 deep"),
                           QStringLiteral("paragraph quote=1/0 shallow")};
        // The lambda builds the expected lines. For each depth from 2 up to kMaxNestingDepth it
        // adds a list item holding only its marker, with bullets cycling •, ◦, ▪ from depth 2. It
        // then adds "deep" at indent 16 and the paragraph that follows.
        QTest::newRow("lists deeper than the cap: no stacked marker lines past it")
            << QString(QStringLiteral("- ").repeated(20) + QStringLiteral("deep\n\nnext"))
            << [] {
                   QStringList lines;
                   const QString bullets[] = {QStringLiteral("•"), QStringLiteral("◦"), QStringLiteral("▪")};
                   // An item that opens with a list has its marker on a line of its own.
                   for (int depth = 2; depth <= kMaxNestingDepth; ++depth)
                       lines.append(QStringLiteral("listItem indent=%1 %2 ").arg(depth).arg(bullets[(depth - 2) % 3]));
                   lines.append(QStringLiteral("listItem indent=16 • deep"));
                   lines.append(QStringLiteral("paragraph next"));
                   return lines;
               }();
        // Ten levels each of * and ** nest 20 deep. The expected text keeps the outer eight
        // <i>/<b> pairs, 16 tags in all, and shows the words of the two innermost pairs without
        // tags.
        QTest::newRow("emphasis deeper than the cap draws the deepest tags only")
            << QString(QStringLiteral("*a **b ").repeated(10) + QStringLiteral("x") + QStringLiteral("** b* a").repeated(10))
            << QStringList{QStringLiteral("paragraph ")
                           + QStringLiteral("<i>a <b>b ").repeated(8) + QStringLiteral("a b a b x b a b a")
                           + QStringLiteral("</b> b</i> a").repeated(8)};
        // Seventy columns are more than the column cap, so both lines become one paragraph and the
        // line break turns into a space.
        QTest::newRow("a table wider than the cap is text")
            << QString(QStringLiteral("|a").repeated(70) + QStringLiteral("|\n") + QStringLiteral("|-").repeated(70) + QStringLiteral("|"))
            << QStringList{QStringLiteral("paragraph ") + QStringLiteral("|a").repeated(70) + QStringLiteral("| ")
                           + QStringLiteral("|-").repeated(70) + u'|'};
        // Forty columns fit, but with 200 one-cell rows under them the whole table becomes a
        // paragraph. The rows read as 199 "x " and a final x, with the last break dropped.
        QTest::newRow("short rows under a wide header: the table is text")
            << QString(QStringLiteral("|a").repeated(40) + QStringLiteral("|\n") + QStringLiteral("|-").repeated(40) + QStringLiteral("|\n")
                       + QStringLiteral("x\n").repeated(200))
            << QStringList{QStringLiteral("paragraph ") + QStringLiteral("|a").repeated(40) + QStringLiteral("| ")
                           + QStringLiteral("|-").repeated(40) + QStringLiteral("| ") + QStringLiteral("x ").repeated(199) + u'x'};
        // A run of 100 pipes starts no table: it stays text in a paragraph and raw text in code.
        QTest::newRow("pipes past the cap stay pipes, in text and code")
            << QString(QStringLiteral("a") + QString(100, u'|') + QStringLiteral("\n\n```\n") + QString(100, u'|') + QStringLiteral("\n```"))
            << QStringList{QStringLiteral("paragraph a") + QString(100, u'|'),
                           QStringLiteral("code lang= code=") + QString(100, u'|')};
        // Twelve items whose text looks like a delimiter row remain twelve list items, and none is
        // read as a table.
        QTest::newRow("many lines like delimiter rows: list items stay list items")
            << QStringLiteral("- |-|\n").repeated(12)
            << QStringList(12, QStringLiteral("listItem indent=1 • |-|"));
        // Noncharacters U+FDD0 to U+FDD4 in the text become U+FFFD.
        QTest::newRow("the text's own noncharacters are replaced")
            << QStringLiteral("a\uFDD0b\uFDD1c\uFDD2d\uFDD3e\uFDD4")
            << QStringList{QStringLiteral("paragraph a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFD")};
        // Curling stops after a count within one paragraph. The 250 quoted a's curl, the quotes
        // after them stay straight, with the double ones escaped as &quot;, and the next paragraph
        // curls again.
        QTest::newRow("quotes past the cap of a paragraph stay straight")
            << QString(QStringLiteral("'a' ").repeated(250) + QStringLiteral("'b' \"c\"\n\n'd'"))
            << QStringList{QStringLiteral("paragraph ") + QStringLiteral("‘a’ ").repeated(250) + QStringLiteral("'b' &quot;c&quot;"),
                           QStringLiteral("paragraph ‘d’")};
        QTest::newRow("block quotes: bars continue inside one quote only")
            << QStringLiteral("> a\n>\n> b\n> > c\n>\n> d\n\n> e")
            << QStringList{QStringLiteral("paragraph quote=1/0 a"),
                           QStringLiteral("paragraph quote=1/1 b"),
                           QStringLiteral("paragraph quote=2/1 c"),
                           QStringLiteral("paragraph quote=1/1 d"),
                           QStringLiteral("paragraph quote=1/0 e")};
        // *** between paragraphs is a rule.
        QTest::newRow("thematic break") << QStringLiteral("a\n\n***\n\nb")
                                        << QStringList{QStringLiteral("paragraph a"),
                                                       QStringLiteral("rule"),
                                                       QStringLiteral("paragraph b")};
        // An image alone becomes an image block whose alt text drops its emphasis; the title is
        // not kept.
        QTest::newRow("image alone: https")
            << QStringLiteral("![A *cat*](https://img.example/cat.png \"title\")")
            << QStringList{QStringLiteral("image https://img.example/cat.png alt=A cat")};
        QTest::newRow("image alone: http")
            << QStringLiteral("![x](http://img.example/x.jpg)")
            << QStringList{QStringLiteral("image http://img.example/x.jpg alt=x")};
        // An image in the middle of a paragraph splits it in three. Bold that is open at the image
        // is closed before it and opened again after it.
        QTest::newRow("image inside text splits the paragraph, tags reopened")
            << QStringLiteral("**before ![i](https://h/i.png) after**")
            << QStringList{QStringLiteral("paragraph <b>before </b>"),
                           QStringLiteral("image https://h/i.png alt=i"),
                           QStringLiteral("paragraph <b> after</b>")};
        // A file source is never loaded, so the image becomes its alt text in a paragraph.
        QTest::newRow("image: local file is never loaded")
            << QStringLiteral("![secret](file:///etc/passwd)")
            << QStringList{QStringLiteral("paragraph secret")};
        // The last image has empty alt text, which leaves the trailing space.
        QTest::newRow("image: relative, qrc, data and javascript are never loaded")
            << QStringLiteral("![r](img.png) ![q](qrc:/x.png) ![d](data:image/png;base64,AAAA) "
                              "![j](javascript:alert(1)) ![](/abs.png)")
            << QStringList{QStringLiteral("paragraph r q d j ")};
        // Where an image block cannot stand, in a heading or a table cell, the image shows as its
        // alt text even with a web source.
        QTest::newRow("image in a heading or table cell shows its alt text")
            << QStringLiteral("# T ![i](https://h/i.png)\n\n| ![c](https://h/c.png) |\n|-|")
            << QStringList{QStringLiteral("heading h1 T i"),
                           QStringLiteral("table header=1 align= rows=c")};
        // A raw HTML block becomes an html block through the sanitizer. Attributes go, a script
        // goes with its content, and a link with a non-web href keeps its <a> without the href.
        QTest::newRow("raw HTML block is cut down to the allow-list")
            << QStringLiteral("<div onclick=\"x()\" style=\"background-image:url(file:///x)\">\n"
                              "<b>bold</b> <script>alert(1)</script><a href=\"javascript:x\">j</a>"
                              "<a href=\"https://ok.example\">ok</a>\n</div>")
            << QStringList{QStringLiteral(
                   "html <div>\n<b>bold</b> <a>j</a><a href=\"https://ok.example\">ok</a>\n</div>")};
        // An img in a raw HTML block with a web source becomes an image block with empty alt text.
        // One with a file source shows nothing, and no html block remains.
        QTest::newRow("raw HTML img: web source becomes an image block, file source dropped")
            << QStringLiteral("<p>\n<img src=\"https://h/a.png\"><img src=\"file:///etc/x\">\n</p>")
            << QStringList{QStringLiteral("image https://h/a.png alt=")};
        // Inline, a span keeps no style, and the img with a relative source leaves nothing between
        // its two spaces.
        QTest::newRow("inline HTML: allowed tags kept, others dropped")
            << QStringLiteral("a <b>b</b> <span style=\"color:red\">c</span> <img src=\"x.png\"> "
                              "<sub>2</sub>")
            << QStringList{QStringLiteral("paragraph a <b>b</b> <span>c</span>  <sub>2</sub>")};
        // An HTML block holding only a comment yields no block.
        QTest::newRow("comment-only HTML block shows nothing")
            << QStringLiteral("<!-- hidden -->\n\nshown")
            << QStringList{QStringLiteral("paragraph shown")};
    }

    void blocks()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, expected);
        QCOMPARE(describeAll(parseMarkdown(markdown)), expected);
    }

    // sourceLine is the 1-based line where a block starts: the heading on 1, the text on 3 and the
    // fence on 5.
    void sourceLines()
    {
        const auto blocks = parseMarkdown(QStringLiteral("# a\n\ntext\n\n```\nx\n```"));
        QCOMPARE(blocks.size(), 3);
        QCOMPARE(blocks[0].sourceLine, 1);
        QCOMPARE(blocks[1].sourceLine, 3);
        QCOMPARE(blocks[2].sourceLine, 5);
    }

    void codeBlockText()
    {
        // The rich text of a code block keeps its white space and shows markup as text.
        const auto blocks = parseMarkdown(QStringLiteral("```\n<b>\n  x\n```"));
        QCOMPARE(blocks.size(), 1);
        // The pre keeps indentation while still wrapping long lines; the same block's code field
        // stays raw.
        QCOMPARE(blocks[0].text,
                 QStringLiteral("<pre style=\"white-space:pre-wrap\">&lt;b&gt;\n  x</pre>"));
    }

    // Each row gives the input HTML, the HTML expected back, and the image addresses reported in
    // order of appearance.
    void sanitize_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("images");

        QTest::newRow("plain text escaped") << QStringLiteral("a < b > c & d \"q\"")
                                            << QStringLiteral("a &lt; b &gt; c &amp; d &quot;q&quot;")
                                            << QStringList();
        // Named and numeric references pass as written, and an & that starts no reference is
        // escaped.
        QTest::newRow("entities kept") << QStringLiteral("&amp; &#60; &#x3c; &copy; &bogus")
                                       << QStringLiteral("&amp; &#60; &#x3c; &copy; &amp;bogus")
                                       << QStringList();
        // Of twenty nested <b>, 16 are kept and the deeper start and end tags are dropped, while
        // their text still shows.
        QTest::newRow("elements deeper than the cap are left out, their text kept")
            << QStringLiteral("<b>").repeated(20) + QStringLiteral("x") + QStringLiteral("</b>").repeated(20) + QStringLiteral("y")
            << QStringLiteral("<b>").repeated(16) + QStringLiteral("x") + QStringLiteral("</b>").repeated(16) + QStringLiteral("y")
            << QStringList();
        // The third table is removed with its row and cell tags. Its rows follow <br /> and its
        // cells are separated by spaces, giving "b<br /> c d<br /> ef".
        QTest::newRow("tables nest at most two deep; a deeper one goes with its parts")
            << QStringLiteral("<table><tr><td>a<table><tr><td>b<table><tr><td>c</td><td>d</td></tr><tr><td>e</td></tr></table>f</td></tr></table></td></tr></table>")
            << QStringLiteral("<table><tr><td>a<table><tr><td>b<br /> c d<br /> ef</td></tr></table></td></tr></table>")
            << QStringList();
        // Elements closed by the next one are written back as given, and these items and cells
        // left open do not deepen the nesting. All twenty <li> pass, where twenty nested <b> were
        // cut to 16.
        QTest::newRow("items, cells and paragraphs left open close by themselves")
            << QStringLiteral("<ul>") + QStringLiteral("<li>i").repeated(20) + QStringLiteral("</ul><p>a<p>b")
               + QStringLiteral("<table>") + QStringLiteral("<tr><td>c<td>d").repeated(20) + QStringLiteral("</table>")
            << QStringLiteral("<ul>") + QStringLiteral("<li>i").repeated(20) + QStringLiteral("</ul><p>a<p>b")
               + QStringLiteral("<table>") + QStringLiteral("<tr><td>c<td>d").repeated(20) + QStringLiteral("</table>")
            << QStringList();
        // End tags with no matching open element are dropped.
        QTest::newRow("an end tag with nothing open is dropped")
            << QStringLiteral("a</b></table>b") << QStringLiteral("ab") << QStringList();
        // Tag names are lowercased, every attribute goes, and empty elements are written
        // self-closing, as <br /> and <hr />.
        QTest::newRow("allowed tags, attributes dropped")
            << QStringLiteral("<B class=x>b</B><em id=\"y\" onmouseover='z()'>e</em><br/><hr>")
            << QStringLiteral("<b>b</b><em>e</em><br /><hr />") << QStringList();
        QTest::newRow("style attribute and style element dropped")
            << QStringLiteral("<p style=\"background-image:url(http://x/t.png)\">p</p>"
                              "<style>p{background:url(http://x)}</style>after")
            << QStringLiteral("<p>p</p>after") << QStringList();
        // Everything up to the end tag goes, including the < inside the script. The end tag may
        // differ in case and may have a space before its >.
        QTest::newRow("script dropped with content, case-insensitive end")
            << QStringLiteral("a<script type=x>if (a<b) x()</SCRIPT >b")
            << QStringLiteral("ab") << QStringList();
        // A script that is never closed takes the rest of the input with it.
        QTest::newRow("unterminated script drops the rest")
            << QStringLiteral("a<script>x") << QStringLiteral("a") << QStringList();
        QTest::newRow("unknown tags removed, text kept")
            << QStringLiteral("<details><summary>S</summary>body</details><font color=red>f</font>")
            << QStringLiteral("Sbodyf") << QStringList();
        // These go with their content, so the link inside the svg does not survive either.
        QTest::newRow("iframe, object, svg dropped with content")
            << QStringLiteral("<iframe src=\"https://x\">i</iframe><svg><a href=\"https://x\">s</a></svg>ok")
            << QStringLiteral("ok") << QStringList();
        // Only http and https with a host keep their href, written back in double quotes with
        // &amp; kept. A scheme hidden by an entity or a line break, and https: with no //, lose
        // the href while the <a> stays.
        QTest::newRow("link schemes")
            << QStringLiteral("<a href=\"https://a.example/p?x=1&amp;y=2\">1</a>"
                              "<a href='http://b.example'>2</a>"
                              "<a href=\"javascript:alert(1)\">3</a>"
                              "<a href=\"&#106;avascript:alert(1)\">4</a>"
                              "<a href=\"java&#x0A;script:x\">5</a>"
                              "<a href=\"file:///etc/passwd\">6</a>"
                              "<a href=\"mailto:a@b.c\">7</a>"
                              "<a href=\"/relative\">8</a>"
                              "<a href=\"https:evil\">9</a>")
            << QStringLiteral("<a href=\"https://a.example/p?x=1&amp;y=2\">1</a>"
                              "<a href=\"http://b.example\">2</a>"
                              "<a>3</a><a>4</a><a>5</a><a>6</a><a>7</a><a>8</a><a>9</a>")
            << QStringList();
        // An href holding a double quote is dropped whole rather than re-quoted.
        QTest::newRow("href with quote cannot break out")
            << QStringLiteral("<a href='https://x.example/\"onclick=\"y'>l</a>")
            << QStringLiteral("<a>l</a>") << QStringList();
        // An img is never written. Web sources are reported in order, whatever the case of the tag
        // and attribute, while file and data sources are not reported.
        QTest::newRow("img never passes; web sources reported")
            << QStringLiteral("<img src=\"https://i.example/a.png\"><img src=file:///x>"
                              "<img src=\"data:image/png;base64,AA\"><IMG SRC='http://i.example/b'>")
            << QString()
            << QStringList{QStringLiteral("https://i.example/a.png"), QStringLiteral("http://i.example/b")};
        // Only align with a value such as center, and colspan with digits, survive, and both are
        // re-quoted. Justify, a non-numeric rowspan, border, background and bgcolor go.
        QTest::newRow("table attributes")
            << QStringLiteral("<table border=9 background=\"http://x/bg.png\"><tr>"
                              "<td align=center colspan=2 bgcolor=red>c</td>"
                              "<td align=\"justify\" rowspan=\"x\">d</td></tr></table>")
            << QStringLiteral("<table><tr><td align=\"center\" colspan=\"2\">c</td><td>d</td></tr></table>")
            << QStringList();
        // start survives only when it is all digits.
        QTest::newRow("ol start digits only")
            << QStringLiteral("<ol start=\"3\"><li>a</li></ol><ol start=\"3;x\"></ol>")
            << QStringLiteral("<ol start=\"3\"><li>a</li></ol><ol></ol>") << QStringList();
        // Declarations, comments, processing instructions and CDATA go with their content.
        QTest::newRow("comments, doctype, processing instructions, CDATA")
            << QStringLiteral("<!DOCTYPE html><!-- <b>c</b> --><?xml x?><![CDATA[<b>]]>t")
            << QStringLiteral("t") << QStringList();
        // A < that starts no complete tag is text and is escaped, even a tag cut off at the end.
        QTest::newRow("lone angle brackets")
            << QStringLiteral("1 <2 and 3> 2, a <= b, <a href=\"x") << QStringLiteral("1 &lt;2 and 3&gt; 2, a &lt;= b, &lt;a href=&quot;x")
            << QStringList();
        // These elements go, but the text inside a form is kept.
        QTest::newRow("link/meta/base/form elements dropped")
            << QStringLiteral("<link rel=stylesheet href=\"http://x/s.css\"><meta http-equiv=refresh>"
                              "<base href=\"http://x/\"><form action=\"http://x\"><input value=v>f</form>")
            << QStringLiteral("f") << QStringList();
    }

    // Image addresses are compared as strings, in the order reported.
    void sanitize()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QFETCH(QStringList, images);
        const auto result = RichTextSanitizer::sanitize(html);
        QCOMPARE(result.html, expected);
        QStringList urls;
        for (const QUrl &u : result.imageUrls)
            urls.append(u.toString());
        QCOMPARE(urls, images);
    }

    // webUrl returns an empty string for anything that is not a web address. The case of the
    // scheme does not matter, surrounding spaces are accepted, and a host is required.
    void webUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("web");
        QTest::newRow("https") << QStringLiteral("https://example.com/x") << true;
        QTest::newRow("http upper-case scheme") << QStringLiteral("HTTP://example.com") << true;
        QTest::newRow("spaces around") << QStringLiteral("  https://example.com ") << true;
        QTest::newRow("no host") << QStringLiteral("https:///x") << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("mailto") << QStringLiteral("mailto:a@b.c") << false;
        QTest::newRow("data") << QStringLiteral("data:text/html,x") << false;
        QTest::newRow("qrc") << QStringLiteral("qrc:/Pelmor/Main.qml") << false;
        QTest::newRow("relative") << QStringLiteral("//example.com/x") << false;
        // An embedded line break makes the address unacceptable.
        QTest::newRow("control character") << QStringLiteral("https://exa\nmple.com") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void webUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, web);
        // A non-empty result counts as a web address.
        QCOMPARE(!RichTextSanitizer::webUrl(url).isEmpty(), web);
    }

    // The expected HTML is built from the templates below, one colour each, and the rows show
    // which tokens get which colour.
    void highlight_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");

        // kw wraps return, let, def, func and #include; ty wraps int, str, None, true, null and
        // echo; var wraps shell variables.
        const QString kw = QStringLiteral("<span style=\"color:#c678dd\">%1</span>");
        const QString ty = QStringLiteral("<span style=\"color:#e5c07b\">%1</span>");
        const QString str = QStringLiteral("<span style=\"color:#98c379\">%1</span>");
        const QString num = QStringLiteral("<span style=\"color:#d19a66\">%1</span>");
        const QString com = QStringLiteral("<span style=\"color:#7f848e;font-style:italic\">%1</span>");
        const QString var = QStringLiteral("<span style=\"color:#e06c75\">%1</span>");

        // An unknown language name gives escaped text and no spans.
        QTest::newRow("unknown language: escaped only")
            << QStringLiteral("brainfuck") << QStringLiteral("if <x> & \"y\"")
            << QStringLiteral("if &lt;x&gt; &amp; &quot;y&quot;");
        QTest::newRow("no language") << QString() << QStringLiteral("return 1")
                                     << QStringLiteral("return 1");
        // C++ is accepted as a language name. A line comment runs to the end of the line, with its
        // content escaped inside the span.
        QTest::newRow("c++ alias, keyword, type, number, comment")
            << QStringLiteral("C++") << QStringLiteral("return int(42); // a<b")
            << kw.arg(QStringLiteral("return")) + u' ' + ty.arg(QStringLiteral("int")) + u'(' + num.arg(QStringLiteral("42")) + QStringLiteral("); ")
                   + com.arg(QStringLiteral("// a&lt;b"));
        // #include is one token including its #, and one span covers a block comment across its
        // line break.
        QTest::newRow("c preprocessor and block comment across lines")
            << QStringLiteral("c") << QStringLiteral("#include <x.h>\n/* a\nb */ x")
            << kw.arg(QStringLiteral("#include")) + QStringLiteral(" &lt;x.h&gt;\n") + com.arg(QStringLiteral("/* a\nb */")) + QStringLiteral(" x");
        // A backslash-escaped quote does not end the string.
        QTest::newRow("string with escaped quote")
            << QStringLiteral("js") << QStringLiteral("let s = \"a\\\"b\"; s")
            << kw.arg(QStringLiteral("let")) + QStringLiteral(" s = ") + str.arg(QStringLiteral("&quot;a\\&quot;b&quot;")) + QStringLiteral("; s");
        // A template string spans lines, and the ${b} inside it gets no span of its own.
        QTest::newRow("js template string spans lines")
            << QStringLiteral("typescript") << QStringLiteral("`a\n${b}`")
            << str.arg(QStringLiteral("`a\n${b}`"));
        // Keywords match whole identifiers only, so neither iffy nor format yields if or for.
        QTest::newRow("identifier containing a keyword is not one")
            << QStringLiteral("python") << QStringLiteral("iffy = format")
            << QStringLiteral("iffy = format");
        // The triple-quoted string spans lines and holds a lone quote, and # starts a comment.
        QTest::newRow("python comment, triple-quoted string, literal")
            << QStringLiteral("py") << QStringLiteral("def f():  # c\n    \"\"\"d\n\"q\"\"\"\nNone")
            << kw.arg(QStringLiteral("def")) + QStringLiteral(" f():  ") + com.arg(QStringLiteral("# c")) + QStringLiteral("\n    ")
                   + str.arg(QStringLiteral("&quot;&quot;&quot;d\n&quot;q&quot;&quot;&quot;")) + u'\n'
                   + ty.arg(QStringLiteral("None"));
        // $NAME and ${...} are variables. A single-quoted string ends at the next quote and takes
        // its backslash literally. A # starts a comment only after white space, so a#b stays
        // plain.
        QTest::newRow("shell variables, single quotes, comment only after space")
            << QStringLiteral("bash") << QStringLiteral("echo $HOME ${X} 'a\\' a#b # c")
            << ty.arg(QStringLiteral("echo")) + u' ' + var.arg(QStringLiteral("$HOME")) + u' ' + var.arg(QStringLiteral("${X}")) + u' '
                   + str.arg(QStringLiteral("'a\\'")) + QStringLiteral(" a#b ") + com.arg(QStringLiteral("# c"));
        // An 'a not closed before a space is a lifetime and stays plain, while 'x' and '\n' are
        // character literals.
        QTest::newRow("rust lifetime is not a string, char is")
            << QStringLiteral("rust") << QStringLiteral("&'a str 'x' '\\n'")
            << QStringLiteral("&amp;'a ") + ty.arg(QStringLiteral("str")) + u' ' + str.arg(QStringLiteral("'x'"))
                   + u' ' + str.arg(QStringLiteral("'\\n'"));
        // Keys are strings, and 1.5e3 is a single number.
        QTest::newRow("json")
            << QStringLiteral("json") << QStringLiteral("{\"k\": [1.5e3, true, null]}")
            << u'{' + str.arg(QStringLiteral("&quot;k&quot;")) + QStringLiteral(": [") + num.arg(QStringLiteral("1.5e3")) + QStringLiteral(", ")
                   + ty.arg(QStringLiteral("true")) + QStringLiteral(", ") + ty.arg(QStringLiteral("null")) + QStringLiteral("]}");
        // A backtick string is raw. An unterminated double-quoted string stops at the line break,
        // so func on the next line is still a keyword.
        QTest::newRow("go raw string, unterminated string ends at line end")
            << QStringLiteral("go") << QStringLiteral("x := `a`\n\"open\nfunc")
            << QStringLiteral("x := ") + str.arg(QStringLiteral("`a`")) + u'\n' + str.arg(QStringLiteral("&quot;open")) + u'\n' + kw.arg(QStringLiteral("func"));
    }

    void highlight()
    {
        QFETCH(QString, language);
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(SyntaxHighlighter::highlight(code, language), expected);
    }

    // Every language the rows use, plus one name that none of them uses.
    void highlightKeepsEveryCharacter_data()
    {
        QTest::addColumn<QString>("language");
        for (const char *l : {"c", "cpp", "objc", "cs", "java", "kotlin", "js", "ts", "swift", "rust",
                              "go", "python", "bash", "json", "none"})
            QTest::newRow(l) << QString::fromLatin1(l);
    }

    void highlightKeepsEveryCharacter()
    {
        // Whatever the tokens, the text shown is the code itself.
        QFETCH(QString, language);
        // The code mixes every token shape, including strings and comments left open, a tab,
        // markup characters and non-ASCII letters.
        const QString code = QStringLiteral(
            "#!x\n/* c */ // d\nint main() { 'a'; \"s\\\"\"; `t`; $v ${w}; 0x1F; 1.5; }\n"
            "\"\"\"doc\"\"\" # hash\n'unterminated\n\"also\n\t<tag> & done \u00e9\u2603");
        QTextDocument doc;
        doc.setHtml(QStringLiteral("<pre style=\"white-space:pre-wrap\">")
                    + SyntaxHighlighter::highlight(code, language) + QStringLiteral("</pre>"));
        // Turning the highlighted HTML back into plain text inside a pre that keeps white space
        // must give back the exact code, so highlight may add only tags and escapes.
        QCOMPARE(doc.toPlainText(), code);
    }

    // A table of more cells than one rich-text layout should take comes as several table blocks
    // one under the other, rows whole, the header in the first.
    void longTableComesInParts()
    {
        // There are 401 rows of three cells, header included, making 1203 cells. The expected
        // block count is 1203 / kMaxTableCellsPerBlock in integer division, plus one.
        const int rows = 400;
        QString markdown = QStringLiteral("| a | b | c |\n|---|---|---|\n");
        for (int i = 0; i < rows; ++i)
            markdown += QStringLiteral("| %1 | x | y |\n").arg(i);
        const auto blocks = parseMarkdown(markdown);
        QCOMPARE(blocks.size(), (rows + 1) * 3 / kMaxTableCellsPerBlock + 1);
        int seen = 0;
        for (int i = 0; i < blocks.size(); ++i) {
            const MarkdownBlock &b = blocks[i];
            QCOMPARE(b.kind, MarkdownBlock::Kind::Table);
            // Only the first block carries the header row.
            QCOMPARE(b.headerRows, i == 0 ? 1 : 0);
            QCOMPARE(b.alignments.size(), 3);
            QVERIFY(b.rows.size() * 3 <= kMaxTableCellsPerBlock);
            // The rich text has one <tr> for each row kept in rows.
            QCOMPARE(b.text.count(QStringLiteral("<tr>")), b.rows.size());
            // seen counts the header too, so body row seen − 1 must open the next block. Example:
            // a first block of 100 rows, the header and 0 to 98, is followed by one starting at
            // 99.
            if (i > 0)
                QCOMPARE(b.rows.first().first(), QString::number(seen - 1));
            seen += int(b.rows.size());
        }
        // Together the blocks hold all 401 rows.
        QCOMPARE(seen, rows + 1);
    }

    // Rich text too big for one text item comes in pieces: each within the limits, each whole
    // rich text (what is open at a cut is closed and opened again), and together they show
    // every character (a cut at a space or line break stands for it).
    void richTextPieces_data()
    {
        // cut says whether pieces() returns any; an empty list means the HTML fits as a single
        // item.
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("cut");

        // The table and tag-flood rows go through the sanitizer first, so they arrive shaped as
        // the sanitizer writes them.
        const auto sanitized = [](const QString &html) { return RichTextSanitizer::sanitize(html).html; };
        QTest::newRow("short paragraph") << QStringLiteral("A <b>short</b> text &amp; more.") << false;
        QTest::newRow("2,000 characters with spaces") << QStringLiteral("word ").repeated(400) << false;
        QTest::newRow("100 KB word") << QString(100 * 1024, u'x') << true;
        QTest::newRow("100 KB of words in tags")
            << QStringLiteral("<i>") + QStringLiteral("word <b>bold</b> ").repeated(8000) + QStringLiteral("</i>") << true;
        QString line;
        // Appends "xN="a"; " with a rising N until the line reaches 100 KB.
        for (int i = 0; line.size() < 100 * 1024; ++i)
            line += QStringLiteral("x%1=\"a\"; ").arg(i);
        QTest::newRow("100 KB code line") << QStringLiteral("<pre style=\"white-space:pre-wrap\">")
                + SyntaxHighlighter::highlight(line, QStringLiteral("js")) + QStringLiteral("</pre>") << true;
        QTest::newRow("code lines") << QStringLiteral("<pre>") + QStringLiteral("int x = 1;\n").repeated(2000)
                + QStringLiteral("</pre>") << true;
        // 90,000 U+202E controls, with no space to cut at.
        QTest::newRow("90 K bidi controls") << QString(90000, QChar(0x202E)) << true;
        QTest::newRow("entity flood") << QStringLiteral("&amp;&#x41;&nbsp;").repeated(30000) << true;
        QTest::newRow("surrogate pairs") << QStringLiteral("\U0001F600").repeated(5000) << true;
        QTest::newRow("inline-tag flood") << sanitized(QStringLiteral("<b>x</b>").repeated(60000)) << true;
        QTest::newRow("HTML table, 10,000 cells in one row")
            << sanitized(QStringLiteral("<table><tr>") + QStringLiteral("<td>c</td>").repeated(10000)
                         + QStringLiteral("</tr></table>")) << true;
        QTest::newRow("HTML table, 5,000 two-cell rows, cells left open")
            << sanitized(QStringLiteral("<table>") + QStringLiteral("<tr><td>a<td>b").repeated(5000)
                         + QStringLiteral("</table>")) << true;
        QTest::newRow("one cell with a 20 KB word")
            << sanitized(QStringLiteral("<table><tr><td>") + QString(20000, u'w') + QStringLiteral("</td></tr></table>")) << true;
    }

    void richTextPieces()
    {
        QFETCH(QString, html);
        QFETCH(bool, cut);
        // Default limits; their elements, cells and characters fields bound each piece below.
        const RichTextSanitizer::PieceLimits limits;
        QElapsedTimer timer;
        timer.start();
        const QStringList pieces = RichTextSanitizer::pieces(html);
        // pieces() must meet the same time bound as the parses of slow-shaped input.
        QVERIFY2(timer.elapsed() < kHostileBoundMs, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
        QCOMPARE(!pieces.isEmpty(), cut);
        if (!cut)
            return;
        // Gives the plain text that rich-text layout shows, with all white space removed, since a
        // cut may drop the space or break where it falls.
        const auto shown = [](const QString &rich) {
            QTextDocument doc;
            doc.setHtml(rich);
            QString text = doc.toPlainText();
            text.removeIf([](QChar c) { return c.isSpace(); });
            return text;
        };
        QString together;
        for (const QString &piece : pieces) {
            // Each piece closes every table and pre it opens, and holds no tag cut in half.
            QCOMPARE(piece.count(QStringLiteral("<table")), piece.count(QStringLiteral("</table>")));
            QCOMPARE(piece.count(QStringLiteral("<pre")), piece.count(QStringLiteral("</pre>")));
            QCOMPARE(piece.count(u'<'), piece.count(u'>'));
            // Start tags: those of the piece's own and the few opened again at its start.
            const qsizetype starts = piece.count(u'<') - piece.count(QStringLiteral("</"));
            QVERIFY2(starts <= limits.elements + limits.cells + 2 * RichTextSanitizer::kMaxNesting,
                     qPrintable(QString::number(starts)));
            const QString text = shown(piece);
            // Counted in code points, so a surrogate pair counts once; one more than the limit is
            // allowed.
            const qsizetype characters = text.toUcs4().size();
            QVERIFY2(characters <= limits.characters + 1, qPrintable(QString::number(characters)));
            together += text;
        }
        // Joined together, the pieces show exactly the text of the whole, with nothing lost or
        // repeated.
        QCOMPARE(together, shown(html));
    }

    // Text the backend controls, in shapes meant to hurt: no crash, linear time, bounded output.
    void hostileMarkdown_data()
    {
        // Each row is markdown in a shape that makes naive parsing slow; hostileMarkdown times it
        // and bounds what comes out.
        QTest::addColumn<QString>("markdown");
        // One line of 100,000 > markers.
        QTest::newRow("nested quotes") << QString(100000, u'>') + QStringLiteral(" x");
        // Depth rises by one on each line until 100,000 characters. Line d has d + 3 characters,
        // so 444 lines are built, the last 444 deep.
        QTest::newRow("nested quotes, a line each") << [] {
            QString s;
            for (int depth = 1; s.size() < 100000; ++depth)
                s += QString(depth, u'>') + QStringLiteral(" x\n");
            return s;
        }();
        QTest::newRow("nested list items") << hostile(QStringLiteral("- "), {}, QStringLiteral("x"));
        QTest::newRow("nested ordered items") << hostile(QStringLiteral("1. "), {}, QStringLiteral("x"));
        // Indent rises by two spaces on each line. Line d has 2d + 4 characters, so 315 lines are
        // built, the last indented by 628 spaces.
        QTest::newRow("nested lists by indent") << [] {
            QString s;
            for (int depth = 0; s.size() < 100000; ++depth)
                s += QString(2 * depth, u' ') + QStringLiteral("- x\n");
            return s;
        }();
        QTest::newRow("quotes and lists mixed") << hostile(QStringLiteral("> - "), {}, QStringLiteral("x"));
        // "*a **b " and "** b* a" have 7 characters each, giving 14285 openers, an x and 14285
        // closers.
        QTest::newRow("nested emphasis") << hostile(QStringLiteral("*a **b ")) + QStringLiteral("x") + hostile(QStringLiteral("** b* a"));
        QTest::newRow("nested strong") << hostile(QStringLiteral("**")) + QStringLiteral("x") + hostile(QStringLiteral("**"));
        QTest::newRow("nested strikethrough") << hostile(QStringLiteral("~~a ")) + QStringLiteral("x") + hostile(QStringLiteral(" a~~"));
        QTest::newRow("nested links") << hostile(QStringLiteral("[")) + QStringLiteral("x") + hostile(QStringLiteral("](https://e.com/)"));
        QTest::newRow("images in images") << hostile(QStringLiteral("![")) + QStringLiteral("x") + hostile(QStringLiteral("](https://e.com/a.png)"));
        QTest::newRow("image openers left open") << hostile(QStringLiteral("![[]()"));
        QTest::newRow("brackets left open") << hostile(QStringLiteral("[a]("));
        QTest::newRow("emphasis left open") << hostile(QStringLiteral("*_"));
        QTest::newRow("double quotes") << hostile(QStringLiteral("\"a"));
        QTest::newRow("single quotes") << hostile(QStringLiteral("'a"));
        QTest::newRow("both quotes") << hostile(QStringLiteral("\"'"));
        // Runs of 1, 2, 3 and more backticks, each followed by a. No two runs match in length, so
        // none closes another, and 446 runs pass 100,000 characters.
        QTest::newRow("backtick runs") << [] {
            QString s;
            for (int k = 1; s.size() < 100000; ++k)
                s += QString(k, u'`') + u'a';
            return s;
        }();
        // A 1000-column header and delimiter row above 50,000 one-cell rows.
        QTest::newRow("wide table, short rows") << hostile(QStringLiteral("a\n"), QStringLiteral("|a").repeated(1000) + QStringLiteral("|\n") + QStringLiteral("|-").repeated(1000) + QStringLiteral("|\n"));
        // Sixty-three columns, the width the row name calls the column cap, above 50,000 one-cell
        // rows.
        QTest::newRow("table at the column cap, short rows") << hostile(QStringLiteral("a\n"), QStringLiteral("|a").repeated(63) + QStringLiteral("|\n") + QStringLiteral("|-").repeated(63) + QStringLiteral("|\n"));
        QTest::newRow("wide header, narrow delimiter") << hostile(QStringLiteral("|a"), {}, QStringLiteral("\n|-|\n"));
        QTest::newRow("header and delimiter rows that never match") << hostile(QStringLiteral("|a|b|c\n|-|\n"));
        // Lines that look like delimiter rows inside a paragraph that never becomes a table.
        QTest::newRow("one long paragraph of delimiter rows") << hostile(QStringLiteral("a b c\n|-|-|\n|a|b|c|\n"));
        QTest::newRow("wide rows in a narrow table") << hostile(QStringLiteral("|x").repeated(1000) + QStringLiteral("\n"), QStringLiteral("|a|\n|-|\n"));
        QTest::newRow("a long table") << hostile(QStringLiteral("|1|2|3|\n"), QStringLiteral("|a|b|c|\n|-|-|-|\n"));
        QTest::newRow("pipes") << QString(100000, u'|');
        QTest::newRow("html tags left open") << hostile(QStringLiteral("<a "));
        QTest::newRow("html attribute values left open") << hostile(QStringLiteral("<a x=\""));
        QTest::newRow("html block of tags left open") << hostile(QStringLiteral("<b x='"), QStringLiteral("<div>\n"));
        QTest::newRow("html comments left open") << hostile(QStringLiteral("<!--"), QStringLiteral("x "));
        QTest::newRow("entities") << hostile(QStringLiteral("&#"));
        QTest::newRow("reference definitions") << hostile(QStringLiteral("[a]: "));
        // Placed inside a code fence, so the shell highlighter sees 50,000 "${" left open.
        QTest::newRow("shell braces left open") << hostile(QStringLiteral("${"), QStringLiteral("```sh\n"), QStringLiteral("\n```"));
        QTest::newRow("rust escapes left open") << hostile(QStringLiteral("'\\"), QStringLiteral("```rust\n"), QStringLiteral("\n```"));
        QTest::newRow("many images") << hostile(QStringLiteral("![a](https://e.com/a.png) "));
        QTest::newRow("many short paragraphs") << hostile(QStringLiteral("a\n\n"));
    }

    // Each parse must stay within the time bound and within kOutputFactor times the input as
    // measured by outputSize, and every block must stay within the nesting and table caps.
    void hostileMarkdown()
    {
        QFETCH(QString, markdown);
        QElapsedTimer timer;
        timer.start();
        const QList<MarkdownBlock> blocks = parseMarkdown(markdown);
        const qint64 ms = timer.elapsed();
        QVERIFY2(ms < kHostileBoundMs, qPrintable(QStringLiteral("%1 ms").arg(ms)));
        QVERIFY2(outputSize(blocks) <= kOutputFactor * markdown.size(),
                 qPrintable(QStringLiteral("%1 from %2").arg(outputSize(blocks)).arg(markdown.size())));
        for (const MarkdownBlock &b : blocks) {
            QVERIFY(b.indent <= kMaxNestingDepth);
            QVERIFY(b.quoteLevel <= kMaxNestingDepth);
            // At most kMaxNestingDepth <i> tags for every four characters of text, and at least
            // that many allowed for short text.
            QVERIFY(b.text.count(QStringLiteral("<i>")) <= kMaxNestingDepth * qMax<qsizetype>(1, b.text.size() / 4));
            qsizetype cells = 0;
            for (const QStringList &row : b.rows) {
                // No row is wider than the column count, which alignments gives.
                QVERIFY(row.size() <= b.alignments.size());
                cells += row.size();
            }
            // A block's cells may exceed the per-block cap by at most one row's width.
            QVERIFY(cells <= kMaxTableCellsPerBlock + b.alignments.size());
        }
    }

    // HTML shapes that could make the sanitizer scan again and again: tags, quotes, comments and
    // scripts left open, repetition, and deep nesting.
    void hostileSanitize_data()
    {
        QTest::addColumn<QString>("html");
        QTest::newRow("tags left open") << hostile(QStringLiteral("<a "));
        QTest::newRow("tags left open, no space") << hostile(QStringLiteral("<a"));
        QTest::newRow("attribute values left open") << hostile(QStringLiteral("<a x=\""));
        QTest::newRow("single-quoted values left open") << hostile(QStringLiteral("<b y='"));
        QTest::newRow("both quotes left open") << hostile(QStringLiteral("<i a=\"' b='\" "));
        QTest::newRow("unquoted values") << hostile(QStringLiteral("<a x=y "));
        QTest::newRow("end tags left open") << hostile(QStringLiteral("</"));
        QTest::newRow("many tags") << hostile(QStringLiteral("<b>x</b>"));
        // "<td" followed by 25,000 four-character attributes and a single >.
        QTest::newRow("many attributes") << hostile(QStringLiteral(" a=b"), QStringLiteral("<td"), QStringLiteral(">"));
        QTest::newRow("script left open") << hostile(QStringLiteral("<script>"));
        // 11,111 end tags that nearly match, none of which closes the script.
        QTest::newRow("false script ends") << hostile(QStringLiteral("</scriptx"), QStringLiteral("<script>"));
        QTest::newRow("comments left open") << hostile(QStringLiteral("<!--"));
        QTest::newRow("declarations left open") << hostile(QStringLiteral("<!x"));
        QTest::newRow("entities") << hostile(QStringLiteral("&#x"));
        QTest::newRow("images left open") << hostile(QStringLiteral("<img src=\"http://e.com/"));
        QTest::newRow("many images") << hostile(QStringLiteral("<img src=\"http://e.com/a.png\">"));
        QTest::newRow("deep nesting") << hostile(QStringLiteral("<div><b>"));
        QTest::newRow("deep tables") << hostile(QStringLiteral("<table><tr><td>"));
        QTest::newRow("deep lists") << hostile(QStringLiteral("<ul><li>"));
    }

    void hostileSanitize()
    {
        QFETCH(QString, html);
        QElapsedTimer timer;
        timer.start();
        const auto result = RichTextSanitizer::sanitize(html);
        const qint64 ms = timer.elapsed();
        QVERIFY2(ms < kHostileBoundMs, qPrintable(QStringLiteral("%1 ms").arg(ms)));
        // The output may be at most six times the input, with at most one image address per ten
        // input characters.
        QVERIFY(result.html.size() <= 6 * html.size());
        QVERIFY(result.imageUrls.size() <= html.size() / 10);
        // What Qt's rich text is handed nests within the caps, and lays out quickly.
        QTextDocument doc;
        // The first 20,000 characters are laid out at width 500. The timer is not restarted, so
        // the bound covers sanitizing and layout together.
        doc.setHtml(result.html.left(20000));
        doc.setTextWidth(500);
        // A layout with height shows the document took the output; only an empty result may have
        // none.
        QVERIFY(doc.size().height() > 0 || result.html.isEmpty());
        QVERIFY2(timer.elapsed() < kHostileBoundMs, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
    }

    // Code with constructs left open or repeated many times, for each highlighter's scanner.
    void hostileHighlight_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("code");
        QTest::newRow("shell braces left open") << QStringLiteral("sh") << hostile(QStringLiteral("${"));
        QTest::newRow("shell braces left open, lines") << QStringLiteral("sh") << hostile(QStringLiteral("${a\n"));
        QTest::newRow("shell variables") << QStringLiteral("bash") << hostile(QStringLiteral("$$"));
        QTest::newRow("shell quotes with escapes") << QStringLiteral("sh") << hostile(QStringLiteral("\"\\"));
        QTest::newRow("shell single quotes left open") << QStringLiteral("sh") << hostile(QStringLiteral("'a"));
        QTest::newRow("escaped quotes left open") << QStringLiteral("c") << hostile(QStringLiteral("\"\\\""));
        QTest::newRow("rust escapes left open") << QStringLiteral("rust") << hostile(QStringLiteral("'\\"));
        QTest::newRow("rust lifetimes") << QStringLiteral("rust") << hostile(QStringLiteral("&'a "));
        QTest::newRow("python triple quotes left open") << QStringLiteral("python") << hostile(QStringLiteral("'''a\"\"\""));
        QTest::newRow("comments left open") << QStringLiteral("cpp") << hostile(QStringLiteral("/*"));
        QTest::newRow("backticks left open") << QStringLiteral("js") << hostile(QStringLiteral("`\\"));
        QTest::newRow("keywords") << QStringLiteral("cpp") << hostile(QStringLiteral("int "));
        QTest::newRow("numbers") << QStringLiteral("go") << hostile(QStringLiteral("1 "));
        QTest::newRow("markup") << QStringLiteral("json") << hostile(QStringLiteral("<&\">"));
    }

    // Highlighting must stay within the time bound and within kOutputFactor times the code's
    // length.
    void hostileHighlight()
    {
        QFETCH(QString, language);
        QFETCH(QString, code);
        QElapsedTimer timer;
        timer.start();
        const QString html = SyntaxHighlighter::highlight(code, language);
        const qint64 ms = timer.elapsed();
        QVERIFY2(ms < kHostileBoundMs, qPrintable(QStringLiteral("%1 ms").arg(ms)));
        QVERIFY2(html.size() <= kOutputFactor * code.size(),
                 qPrintable(QStringLiteral("%1 from %2").arg(html.size()).arg(code.size())));
    }

    // Follows the model's signals and roles through one parse, then the shortcuts for the same
    // text and for an empty text. QAbstractItemModelTester checks every model change for
    // consistency as it happens.
    void model()
    {
        MarkdownModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy countSpy(&model, &MarkdownModel::countChanged);
        QSignalSpy markdownSpy(&model, &MarkdownModel::markdownChanged);
        QSignalSpy parsingSpy(&model, &MarkdownModel::parsingChanged);

        // The parse runs off the main thread: the rows come later.
        model.setMarkdown(QStringLiteral("# T\n\n- [x] a\n\n```py\nx = 1\n```\n\n![i](https://h/i.png)"));
        QCOMPARE(markdownSpy.count(), 1);
        QVERIFY(model.parsing());
        QCOMPARE(model.rowCount(), 0);
        QTRY_VERIFY(!model.parsing());
        // parsingChanged fires twice, to true and back to false, and countChanged once, as the
        // rows come in.
        QCOMPARE(parsingSpy.count(), 2);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(countSpy.count(), 1);

        const QHash<int, QByteArray> roles = model.roleNames();
        // Looks up a role's number by its name in roleNames, then reads that role of the row.
        auto value = [&](int row, const char *role) {
            return model.data(model.index(row), roles.key(role));
        };
        QCOMPARE(value(0, "kind").toString(), QStringLiteral("heading"));
        QCOMPARE(value(0, "level").toInt(), 1);
        QCOMPARE(value(1, "kind").toString(), QStringLiteral("listItem"));
        QCOMPARE(value(1, "task").toBool(), true);
        QCOMPARE(value(1, "checked").toBool(), true);
        QCOMPARE(value(2, "kind").toString(), QStringLiteral("code"));
        QCOMPARE(value(2, "code").toString(), QStringLiteral("x = 1"));
        QCOMPARE(value(2, "language").toString(), QStringLiteral("py"));
        QCOMPARE(value(3, "imageUrl").toUrl(), QUrl(QStringLiteral("https://h/i.png")));

        // Same text: nothing happens.
        model.setMarkdown(model.markdown());
        QCOMPARE(markdownSpy.count(), 1);
        QVERIFY(!model.parsing());

        // An empty text empties the model at once.
        model.setMarkdown(QString());
        QVERIFY(!model.parsing());
        QCOMPARE(model.rowCount(), 0);
    }

    // A newer text supersedes an older one still being parsed: the older result is never shown.
    void modelNewerTextSupersedes()
    {
        MarkdownModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy insertedSpy(&model, &QAbstractItemModel::rowsInserted);
        // 100,000 > markers take long enough to parse that the fast text is set while the slow
        // parse is still running.
        const QString slow = QString(100000, u'>') + QStringLiteral(" slow"); // a long parse
        const QString fast = QStringLiteral("fast");
        model.setMarkdown(slow);
        model.setMarkdown(fast);
        QTRY_VERIFY(!model.parsing());
        // The result must be the fast text's blocks, compared with a parse on this thread.
        QCOMPARE(model.blocks(), parseMarkdown(fast));
        // parseTimeMs runs the slow parse here, which takes about as long as the worker's parse,
        // then 200 ms more pass for its result to arrive.
        QTest::qWait(parseTimeMs(slow) + 200); // the older parse has long finished
        QCOMPARE(model.blocks(), parseMarkdown(fast));
        // Rows came in only once, so only the fast text's result was ever applied.
        QCOMPARE(insertedSpy.count(), 1);
    }

    // A text that grows faster than it is parsed (a streamed answer) shows each parse as it
    // comes and ends with the whole text, without starting a parse for every piece.
    void modelStreamedText()
    {
        MarkdownModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QString text;
        int shownWhileStreaming = 0;
        // Counts each time rows come in while the text is still growing.
        connect(&model, &QAbstractItemModel::rowsInserted, this, [&] { ++shownWhileStreaming; });
        // Each step adds one paragraph and lets the event loop run for 1 ms.
        for (int i = 0; i < 400; ++i) {
            text += QStringLiteral("Paragraph %1 with *some* words.\n\n").arg(i);
            model.setMarkdown(text);
            QTest::qWait(1);
        }
        // At least one parse must have been shown before the last text was set.
        QVERIFY(shownWhileStreaming > 0);
        QTRY_VERIFY(!model.parsing());
        // The final rows match a parse of the whole text, 400 paragraphs.
        QCOMPARE(model.blocks(), parseMarkdown(text));
        QCOMPARE(model.rowCount(), 400);
    }

    void modelTable()
    {
        MarkdownModel model;
        QVERIFY(setAndWait(model, QStringLiteral("| a | b |\n|--|--:|\n| 1 | 2 |")));
        QCOMPARE(model.rowCount(), 1);
        const auto roles = model.roleNames();
        // rows includes the header row, as a list of string lists.
        const QVariantList rows = model.data(model.index(0), roles.key("rows")).toList();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1].toStringList(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(model.data(model.index(0), roles.key("headerRows")).toInt(), 1);
        // A --: delimiter gives right, and a plain -- gives an empty string.
        QCOMPARE(model.data(model.index(0), roles.key("alignments")).toStringList(),
                 (QStringList{QString(), QStringLiteral("right")}));
    }

    void modelKeepsUnchangedRows_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("changed");  // rows reported by dataChanged
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");

        // Growing the last paragraph changes only its row.
        QTest::newRow("text grows at its end") << QStringLiteral("a\n\nb") << QStringLiteral("a\n\nbc")
                                               << 1 << 0 << 0;
        QTest::newRow("a block is added") << QStringLiteral("a\n\nb") << QStringLiteral("a\n\nb\n\nc")
                                          << 0 << 1 << 0;
        QTest::newRow("a block in the middle goes") << QStringLiteral("a\n\nb\n\nc")
                                                    << QStringLiteral("a\n\nc") << 0 << 0 << 1;
        // The last row is changed into x, and y is inserted after it.
        QTest::newRow("last paragraph becomes two") << QStringLiteral("a\n\nb")
                                                    << QStringLiteral("a\n\nx\n\ny") << 1 << 1 << 0;
        // An empty text removes both rows rather than resetting the model.
        QTest::newRow("everything goes") << QStringLiteral("a\n\nb") << QString() << 0 << 0 << 2;
    }

    void modelKeepsUnchangedRows()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, changed);
        QFETCH(int, inserted);
        QFETCH(int, removed);

        MarkdownModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(setAndWait(model, before));
        // Spies made after the first text is shown count only the step to the second.
        QSignalSpy changedSpy(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy insertedSpy(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removedSpy(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
        QVERIFY(setAndWait(model, after));

        int changedRows = 0;
        // A dataChanged with an empty roles list means every role changed, and emissions naming
        // roles are not counted. The range is inclusive: bottom row − top row + 1.
        for (const auto &args : changedSpy)
            if (args.at(2).value<QList<int>>().isEmpty()) // a change of the source line only is no redraw
                changedRows += args.at(1).value<QModelIndex>().row() - args.at(0).value<QModelIndex>().row() + 1;
        int insertedRows = 0;
        // rowsInserted and rowsRemoved carry parent, first and last, so each adds last − first +
        // 1.
        for (const auto &args : insertedSpy)
            insertedRows += args.at(2).toInt() - args.at(1).toInt() + 1;
        int removedRows = 0;
        for (const auto &args : removedSpy)
            removedRows += args.at(2).toInt() - args.at(1).toInt() + 1;
        QCOMPARE(changedRows, changed);
        QCOMPARE(insertedRows, inserted);
        QCOMPARE(removedRows, removed);
        // Changes must come as row edits, never as a reset.
        QCOMPARE(resetSpy.count(), 0);
        QCOMPARE(model.blocks(), parseMarkdown(after));
    }

    void copyCode()
    {
        MarkdownModel model;
        // Row 0 is the paragraph and row 1 is the code block.
        QVERIFY(setAndWait(model, QStringLiteral("text\n\n```sh\necho \"hi\"\n\n  ls\n```\n")));
        // A known clipboard text shows whether a failed copy wrote anything.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QVERIFY(!model.copyCode(0)); // not a code block
        // Row 7 is past the two rows.
        QVERIFY(!model.copyCode(7));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(model.copyCode(1));
        // The code is copied raw, keeping its blank line and indentation, without the fences.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("echo \"hi\"\n\n  ls"));
    }

    void openLink()
    {
        // Opened addresses are caught here instead of reaching a browser.
        QList<QUrl> opened;
        // setOpener returns the opener it replaces; this one records each address and reports
        // success.
        const auto previous = ExternalLinks::setOpener([&](const QUrl &url) {
            opened.append(url);
            return true;
        });
        // Restores the previous opener on leaving, even when a failed check returns early.
        auto restore = qScopeGuard([&] { ExternalLinks::setOpener(previous); });
        MarkdownModel model;
        QVERIFY(model.openLink(QStringLiteral("https://example.com/a%20b")));
        QVERIFY(model.openLink(QStringLiteral("http://example.com")));
        QVERIFY(!model.openLink(QStringLiteral("file:///etc/passwd")));
        QVERIFY(!model.openLink(QStringLiteral("mailto:a@b.c")));
        QVERIFY(!model.openLink(QStringLiteral("javascript:alert(1)")));
        QVERIFY(!model.openLink(QStringLiteral("data:text/html,x")));
        QVERIFY(!model.openLink(QStringLiteral("relative/path")));
        // Only the two web addresses reached the opener, in order and as given, with %20 kept.
        QCOMPARE(opened,
                 (QList<QUrl>{QUrl(QStringLiteral("https://example.com/a%20b")),
                              QUrl(QStringLiteral("http://example.com"))}));
    }
};

// QTEST_MAIN rather than the GUI-less form, because the clipboard and text layout need a GUI
// application.
QTEST_MAIN(TestMarkdown)
#include "tst_markdown.moc"
