#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// Cuts HTML that came from outside (the backend's answers) down to the small set of tags that
// Qt's rich text may show. Only the tags below survive, and only these attributes:
//   b strong i em u s strike del ins mark small code kbd samp pre br hr p div span
//   ul ol li h1-h6 blockquote sub sup table caption thead tbody tfoot tr th td
//   a[href]           only an absolute http or https address with a host
//   ol[start]         digits only
//   th/td[align]      left, center, right
//   th/td[colspan|rowspan]  digits only
// Every other attribute (style, class, on*, src, background, ...) is dropped. Tags that are not
// allowed are removed but their text is kept, except for those whose content is never text
// (script, style, head, title, iframe, object, svg, ...), which go with all their content.
// Comments, doctypes and processing instructions are dropped. Text is re-escaped: a lone '<' or
// '&' becomes an entity, well-formed entity references are kept as written.
// <img> never reaches rich text (Qt would fetch its source); the http(s) sources met are
// handed back so the caller can show them as image blocks of its own.
// Elements nest at most kMaxNesting deep and tables at most kMaxTableNesting deep (Qt's rich
// text takes time quadratic in the nesting, and exponential in that of tables); a tag that would
// go deeper is left out with its closing tag, a table with all its parts (its text stays).
// Runs in time linear in the length of the input, whatever it holds (tags left open included).
namespace RichTextSanitizer {

struct Result
{
    QString html;
    QList<QUrl> imageUrls; // sources of <img> tags that are http(s), in document order
};

constexpr int kMaxNesting = 16;
constexpr int kMaxTableNesting = 2;

// The allowed elements open at the end of a piece of rich text, for a text sanitised piece by
// piece (the inline HTML tags of one Markdown paragraph).
struct Nesting
{
    QList<QString> open; // innermost last; at most kMaxNesting
    int tables = 0;        // tables among them (including one the text is inside of)
    int refusedTables = 0; // tables open but left out, with everything in them that is a table part
};

Result sanitize(QStringView html);
// One piece of a longer text, continuing from (and updating) `nesting`.
Result sanitize(QStringView html, Nesting &nesting);

// True for an absolute http or https URL with a host: the only kind of address the Markdown
// view opens or loads.
bool isWebUrl(const QUrl &url);
// Same test on a string, which is parsed strictly first; returns the parsed URL or an empty one.
QUrl webUrl(const QString &text);

// What one text item may be handed to lay out at once. Qt lays a text item out on the main
// thread in one go, in time that grows faster than linearly with the length of a line without a
// break, the formats changed along one line and the cells of a table; pieces within these
// limits each take well under a frame.
struct PieceLimits
{
    int characters = 2500; // shown characters (an entity is one; a bidi control counts as two)
    int elements = 150;    // start tags and line breaks, but for table cells
    int cells = 250;       // table cells (td, th)
};

// Cuts rich text (as built for the Markdown view, or as sanitize() leaves it) into pieces that
// each stay within `limits`; every piece is whole rich text on its own: the elements open at a
// cut are closed at its end and opened again, with their attributes, at the start of the next
// piece (a table goes on as a new table, a line of code in a new block). A cut falls at a space
// (in preformatted text: at a line break), which then goes, once half the limit is reached; a
// text without one is cut at the limit. Never inside a tag, an entity or a surrogate pair.
// Returns an empty list when the text fits in one piece. Linear in the length of the text.
QStringList pieces(QStringView html, PieceLimits limits = {});

// Escapes &, <, > and " for use in text or in a double-quoted attribute value.
QString escape(QStringView text);
void appendEscaped(QString &out, QStringView text);

} // namespace RichTextSanitizer
