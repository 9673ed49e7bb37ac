#include "RichTextSanitizer.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <initializer_list>

namespace RichTextSanitizer {

namespace {

const QSet<QString> &allowedTags()
{
    static const QSet<QString> tags = {
        QStringLiteral("b"),      QStringLiteral("strong"), QStringLiteral("i"),
        QStringLiteral("em"),     QStringLiteral("u"),      QStringLiteral("s"),
        QStringLiteral("strike"), QStringLiteral("del"),    QStringLiteral("ins"),
        QStringLiteral("mark"),   QStringLiteral("small"),  QStringLiteral("code"),
        QStringLiteral("kbd"),    QStringLiteral("samp"),   QStringLiteral("pre"),
        QStringLiteral("br"),     QStringLiteral("hr"),     QStringLiteral("p"),
        QStringLiteral("div"),    QStringLiteral("span"),   QStringLiteral("ul"),
        QStringLiteral("ol"),     QStringLiteral("li"),     QStringLiteral("h1"),
        QStringLiteral("h2"),     QStringLiteral("h3"),     QStringLiteral("h4"),
        QStringLiteral("h5"),     QStringLiteral("h6"),     QStringLiteral("blockquote"),
        QStringLiteral("sub"),    QStringLiteral("sup"),    QStringLiteral("table"),
        QStringLiteral("caption"), QStringLiteral("thead"), QStringLiteral("tbody"),
        QStringLiteral("tfoot"),  QStringLiteral("tr"),     QStringLiteral("th"),
        QStringLiteral("td"),     QStringLiteral("a"),
    };
    return tags;
}

// Elements whose content is not text to read: dropped whole.
const QSet<QString> &droppedWithContent()
{
    static const QSet<QString> tags = {
        QStringLiteral("script"),   QStringLiteral("style"),    QStringLiteral("head"),
        QStringLiteral("title"),    QStringLiteral("iframe"),   QStringLiteral("object"),
        QStringLiteral("embed"),    QStringLiteral("noscript"), QStringLiteral("template"),
        QStringLiteral("svg"),      QStringLiteral("math"),     QStringLiteral("textarea"),
        QStringLiteral("select"),   QStringLiteral("frameset"), QStringLiteral("noembed"),
        QStringLiteral("noframes"), QStringLiteral("xmp"),      QStringLiteral("audio"),
        QStringLiteral("video"),    QStringLiteral("canvas"),
    };
    return tags;
}

bool isVoid(const QString &tag)
{
    return tag == u"br" || tag == u"hr";
}

bool isAsciiAlpha(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isHtmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

bool allDigits(QStringView s, int maxLength)
{
    if (s.isEmpty() || s.size() > maxLength)
        return false;
    for (QChar c : s)
        if (!isAsciiDigit(c))
            return false;
    return true;
}

// Length of a well-formed entity reference at `pos` ("&amp;", "&#39;", "&#x27;"), else 0.
qsizetype entityLength(QStringView s, qsizetype pos)
{
    qsizetype i = pos + 1;
    const qsizetype n = s.size();
    if (i >= n)
        return 0;
    if (s[i] == u'#') {
        ++i;
        const bool hex = i < n && (s[i] == u'x' || s[i] == u'X');
        if (hex)
            ++i;
        const qsizetype start = i;
        while (i < n && i - start < 8
               && (isAsciiDigit(s[i])
                   || (hex && ((s[i] >= u'a' && s[i] <= u'f') || (s[i] >= u'A' && s[i] <= u'F')))))
            ++i;
        if (i == start || i >= n || s[i] != u';')
            return 0;
        return i + 1 - pos;
    }
    const qsizetype start = i;
    while (i < n && i - start < 32 && (isAsciiAlpha(s[i]) || isAsciiDigit(s[i])))
        ++i;
    if (i == start || !isAsciiAlpha(s[start]) || i >= n || s[i] != u';')
        return 0;
    return i + 1 - pos;
}

// Text between tags: kept, with well-formed entities as written and everything else escaped.
void appendText(QString &out, QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'&') {
            const qsizetype len = entityLength(text, i);
            if (len > 0) {
                out += text.mid(i, len);
                i += len - 1;
            } else {
                out += u"&amp;";
            }
        } else if (c == u'<') {
            out += u"&lt;";
        } else if (c == u'>') {
            out += u"&gt;";
        } else if (c == u'"') {
            out += u"&quot;";
        } else {
            out += c;
        }
    }
}

// Decodes the entities that matter for reading a URL's scheme.
QString decodeEntities(QStringView s)
{
    static const QHash<QString, QChar> named = {
        {QStringLiteral("amp"), u'&'},  {QStringLiteral("lt"), u'<'},
        {QStringLiteral("gt"), u'>'},   {QStringLiteral("quot"), u'"'},
        {QStringLiteral("apos"), u'\''}, {QStringLiteral("colon"), u':'},
        {QStringLiteral("sol"), u'/'},  {QStringLiteral("Tab"), u'\t'},
        {QStringLiteral("NewLine"), u'\n'},
    };
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != u'&') {
            out += s[i];
            continue;
        }
        const qsizetype len = entityLength(s, i);
        if (len == 0) {
            out += s[i];
            continue;
        }
        const QStringView body = s.mid(i + 1, len - 2);
        if (body.startsWith(u'#')) {
            bool ok = false;
            const uint code = (body.size() > 1 && (body[1] == u'x' || body[1] == u'X'))
                                  ? body.mid(2).toUInt(&ok, 16)
                                  : body.mid(1).toUInt(&ok, 10);
            if (ok && code > 0 && code <= 0x10FFFF) {
                const char32_t c = code;
                out += QString::fromUcs4(&c, 1);
            } else {
                out += QChar::ReplacementCharacter;
            }
        } else if (auto it = named.constFind(body.toString()); it != named.cend()) {
            out += *it;
        } else {
            out += s.mid(i, len);
        }
        i += len - 1;
    }
    return out;
}

struct Attribute
{
    QString name;
    QString value; // decoded
};

struct Tag
{
    QString name; // lower case
    bool closing = false;
    QList<Attribute> attributes;
    qsizetype end = 0; // index just past '>'
};

// Reads a tag starting at `pos` (which holds '<'). Returns false when this is not a tag, in
// which case the '<' is text.
bool readTag(QStringView s, qsizetype pos, Tag &tag)
{
    const qsizetype n = s.size();
    qsizetype i = pos + 1;
    if (i < n && s[i] == u'/') {
        tag.closing = true;
        ++i;
    }
    if (i >= n || !isAsciiAlpha(s[i]))
        return false;
    const qsizetype nameStart = i;
    while (i < n && (isAsciiAlpha(s[i]) || isAsciiDigit(s[i]) || s[i] == u'-' || s[i] == u':'))
        ++i;
    tag.name = s.mid(nameStart, i - nameStart).toString().toLower();
    // Attributes, up to the closing '>'.
    while (i < n) {
        while (i < n && (isHtmlSpace(s[i]) || s[i] == u'/'))
            ++i;
        if (i >= n)
            break;
        if (s[i] == u'>') {
            tag.end = i + 1;
            return true;
        }
        const qsizetype attrStart = i;
        while (i < n && !isHtmlSpace(s[i]) && s[i] != u'=' && s[i] != u'>' && s[i] != u'/')
            ++i;
        Attribute attr;
        attr.name = s.mid(attrStart, i - attrStart).toString().toLower();
        while (i < n && isHtmlSpace(s[i]))
            ++i;
        if (i < n && s[i] == u'=') {
            ++i;
            while (i < n && isHtmlSpace(s[i]))
                ++i;
            if (i < n && (s[i] == u'"' || s[i] == u'\'')) {
                const QChar quote = s[i++];
                const qsizetype valueStart = i;
                while (i < n && s[i] != quote)
                    ++i;
                if (i >= n)
                    return false; // unterminated value: not a tag
                attr.value = decodeEntities(s.mid(valueStart, i - valueStart));
                ++i;
            } else {
                const qsizetype valueStart = i;
                while (i < n && !isHtmlSpace(s[i]) && s[i] != u'>')
                    ++i;
                attr.value = decodeEntities(s.mid(valueStart, i - valueStart));
            }
        }
        if (!attr.name.isEmpty() && !tag.closing)
            tag.attributes.append(attr);
        if (i == attrStart)
            ++i; // never stall on a stray character
    }
    return false; // no '>': not a tag
}

// The states of reading a tag's attributes, one bit each.
enum TagScanState : quint8 {
    BeforeAttribute = 0x01,
    AttributeName = 0x02,
    AfterAttributeName = 0x04,
    BeforeValue = 0x08,
    DoubleQuotedValue = 0x10,
    SingleQuotedValue = 0x20,
    UnquotedValue = 0x40,
};

// Index just past the '>' that ends a tag whose attributes start at `from` (read as readTag()
// reads them), or -1 when the text ends first. `unterminated` marks each (position, state)
// that an earlier call passed on its way to the end of the text: a call that reaches one of
// them ends there too. Every call either finds its '>' (and the caller goes on after it) or
// marks what it read, so all calls together read each character at most once per state: text
// full of tags left open costs linear time, not a scan to the end for each of them.
qsizetype tagEnd(QStringView s, qsizetype from, QByteArray &unterminated)
{
    const qsizetype n = s.size();
    if (unterminated.isEmpty())
        unterminated = QByteArray(n + 1, '\0');
    auto *marks = reinterpret_cast<quint8 *>(unterminated.data());
    quint8 state = BeforeAttribute;
    QChar quote;
    qsizetype i = from;
    while (i < n) {
        if (marks[i] & state)
            return -1;
        marks[i] |= state;
        const QChar c = s[i];
        switch (state) {
        case BeforeAttribute:
            if (c == u'>')
                return i + 1;
            if (isHtmlSpace(c) || c == u'/')
                ++i;
            else
                state = AttributeName;
            break;
        case AttributeName:
            if (isHtmlSpace(c) || c == u'=' || c == u'>' || c == u'/')
                state = AfterAttributeName;
            else
                ++i;
            break;
        case AfterAttributeName:
            if (isHtmlSpace(c)) {
                ++i;
            } else if (c == u'=') {
                ++i;
                state = BeforeValue;
            } else {
                state = BeforeAttribute;
            }
            break;
        case BeforeValue:
            if (isHtmlSpace(c)) {
                ++i;
            } else if (c == u'"' || c == u'\'') {
                quote = c;
                ++i;
                state = c == u'"' ? DoubleQuotedValue : SingleQuotedValue;
            } else {
                state = UnquotedValue;
            }
            break;
        case DoubleQuotedValue:
        case SingleQuotedValue:
            ++i;
            if (c == quote)
                state = BeforeAttribute;
            break;
        case UnquotedValue:
            if (isHtmlSpace(c) || c == u'>')
                state = BeforeAttribute;
            else
                ++i;
            break;
        }
    }
    return -1;
}

// Index just past a tag's name when `pos` (a '<') opens a start or end tag, else -1.
qsizetype tagNameEnd(QStringView s, qsizetype pos)
{
    const qsizetype n = s.size();
    qsizetype i = pos + 1;
    if (i < n && s[i] == u'/')
        ++i;
    if (i >= n || !isAsciiAlpha(s[i]))
        return -1;
    while (i < n && (isAsciiAlpha(s[i]) || isAsciiDigit(s[i]) || s[i] == u'-' || s[i] == u':'))
        ++i;
    return i;
}

// Skips "<!-- ... -->", "<!...>", "<?...>". Returns the index past it, or -1 when `pos` starts
// none of these.
qsizetype skipMarkup(QStringView s, qsizetype pos)
{
    const qsizetype n = s.size();
    if (pos + 1 >= n)
        return -1;
    if (s[pos + 1] == u'!') {
        if (s.mid(pos, 4) == u"<!--") {
            const qsizetype end = s.indexOf(u"-->", pos + 4);
            return end < 0 ? n : end + 3;
        }
        if (s.mid(pos, 9) == u"<![CDATA[") {
            const qsizetype end = s.indexOf(u"]]>", pos + 9);
            return end < 0 ? n : end + 3;
        }
        const qsizetype end = s.indexOf(u'>', pos + 2);
        return end < 0 ? n : end + 1;
    }
    if (s[pos + 1] == u'?') {
        const qsizetype end = s.indexOf(u'>', pos + 2);
        return end < 0 ? n : end + 1;
    }
    return -1;
}

void appendAllowedTag(QString &out, const Tag &tag)
{
    if (tag.closing) {
        if (!isVoid(tag.name))
            out += QStringLiteral("</") + tag.name + u'>';
        return;
    }
    if (tag.name == u"a") {
        // An anchor without a web address keeps its text but is no link.
        QString href;
        for (const Attribute &a : tag.attributes) {
            if (a.name == u"href") {
                const QUrl url = webUrl(a.value);
                if (!url.isEmpty())
                    href = url.toString(QUrl::FullyEncoded);
                break;
            }
        }
        out += u"<a";
        if (!href.isEmpty()) {
            out += u" href=\"";
            appendEscaped(out, href);
            out += u'"';
        }
        out += u'>';
        return;
    }
    out += u'<';
    out += tag.name;
    for (const Attribute &a : tag.attributes) {
        bool keep = false;
        if (tag.name == u"ol" && a.name == u"start")
            keep = allDigits(a.value, 6);
        else if ((tag.name == u"td" || tag.name == u"th") && a.name == u"align")
            keep = a.value == u"left" || a.value == u"center" || a.value == u"right";
        else if ((tag.name == u"td" || tag.name == u"th")
                 && (a.name == u"colspan" || a.name == u"rowspan"))
            keep = allDigits(a.value, 3);
        if (keep)
            out += u' ' + a.name + QStringLiteral("=\"") + a.value + u'"';
    }
    out += isVoid(tag.name) ? u" />" : u">";
}

} // namespace

bool isWebUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == u"http" || scheme == u"https";
}

QUrl webUrl(const QString &text)
{
    const QString trimmed = text.trimmed();
    for (QChar c : trimmed)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
    const QUrl url(trimmed, QUrl::StrictMode);
    return isWebUrl(url) ? url : QUrl();
}

void appendEscaped(QString &out, QStringView text)
{
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += u"&amp;"; break;
        case '<': out += u"&lt;"; break;
        case '>': out += u"&gt;"; break;
        case '"': out += u"&quot;"; break;
        default: out += c; break;
        }
    }
}

QString escape(QStringView text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text);
    return out;
}

namespace {

bool isTablePart(const QString &name)
{
    return name == u"table" || name == u"caption" || name == u"thead" || name == u"tbody"
           || name == u"tfoot" || name == u"tr" || name == u"th" || name == u"td";
}

// Closes (on the stack only: rich text closes them by itself) the element `name` when it is
// open above the nearest of `bounds`, as HTML does when another `name` opens.
void closeImplicitly(Nesting &nesting, std::initializer_list<QStringView> names,
                     std::initializer_list<QStringView> bounds)
{
    for (qsizetype i = nesting.open.size() - 1; i >= 0; --i) {
        const QString &open = nesting.open[i];
        if (std::find(bounds.begin(), bounds.end(), open) != bounds.end())
            return;
        if (std::find(names.begin(), names.end(), open) != names.end()) {
            while (nesting.open.size() > i) {
                if (nesting.open.last() == u"table")
                    --nesting.tables;
                nesting.open.removeLast();
            }
            return;
        }
    }
}

// An allowed tag, written only while the nesting stays within its caps.
void appendNestedTag(QString &out, const Tag &tag, Nesting &nesting)
{
    if (isVoid(tag.name)) {
        appendAllowedTag(out, tag);
        return;
    }
    const bool tablePart = isTablePart(tag.name);
    if (tablePart && nesting.refusedTables > 0) {
        // Inside a table left out: its parts go too, cells and rows keep a break between them.
        if (tag.name == u"table")
            nesting.refusedTables += tag.closing ? -1 : 1;
        else if (!tag.closing && (tag.name == u"td" || tag.name == u"th"))
            out += u' ';
        else if (!tag.closing && tag.name == u"tr")
            out += u"<br />";
        return;
    }
    if (tag.closing) {
        for (qsizetype i = nesting.open.size() - 1; i >= 0; --i) {
            if (nesting.open[i] != tag.name)
                continue;
            while (nesting.open.size() > i) {
                if (nesting.open.last() == u"table")
                    --nesting.tables;
                nesting.open.removeLast();
            }
            appendAllowedTag(out, tag);
            return;
        }
        return; // nothing of that name is open: dropped
    }
    if (tag.name == u"p")
        closeImplicitly(nesting, {u"p"}, {u"div", u"blockquote", u"li", u"td", u"th", u"table"});
    else if (tag.name == u"li")
        closeImplicitly(nesting, {u"li"}, {u"ul", u"ol"});
    else if (tag.name == u"td" || tag.name == u"th")
        closeImplicitly(nesting, {u"td", u"th"}, {u"tr", u"table"});
    else if (tag.name == u"tr")
        closeImplicitly(nesting, {u"tr"}, {u"thead", u"tbody", u"tfoot", u"table"});
    else if (tag.name == u"thead" || tag.name == u"tbody" || tag.name == u"tfoot")
        closeImplicitly(nesting, {u"thead", u"tbody", u"tfoot"}, {u"table"});
    if (nesting.open.size() >= kMaxNesting
        || (tag.name == u"table" && nesting.tables >= kMaxTableNesting)) {
        if (tag.name == u"table")
            ++nesting.refusedTables;
        return;
    }
    nesting.open.append(tag.name);
    if (tag.name == u"table")
        ++nesting.tables;
    appendAllowedTag(out, tag);
}

} // namespace

Result sanitize(QStringView s)
{
    Nesting nesting;
    return sanitize(s, nesting);
}

Result sanitize(QStringView s, Nesting &nesting)
{
    Result result;
    QString &out = result.html;
    out.reserve(s.size());
    const qsizetype n = s.size();
    qsizetype textStart = 0;
    qsizetype i = 0;
    QByteArray unterminated; // see tagEnd()
    auto flushText = [&](qsizetype upTo) {
        if (upTo > textStart)
            appendText(out, s.mid(textStart, upTo - textStart));
    };
    while (i < n) {
        i = s.indexOf(u'<', i);
        if (i < 0)
            break;
        if (const qsizetype skipped = skipMarkup(s, i); skipped >= 0) {
            flushText(i);
            i = textStart = skipped;
            continue;
        }
        // Where the tag ends is found first, in linear time overall; only a tag that ends is read.
        const qsizetype nameEnd = tagNameEnd(s, i);
        const qsizetype end = nameEnd < 0 ? -1 : tagEnd(s, nameEnd, unterminated);
        Tag tag;
        if (end < 0 || !readTag(s.first(end), i, tag)) {
            ++i; // a lone '<': escaped with the text around it
            continue;
        }
        flushText(i);
        i = textStart = tag.end;
        if (!tag.closing && droppedWithContent().contains(tag.name)) {
            // Skip to the matching end tag (or to the end when there is none).
            const QString endTag = QStringLiteral("</") + tag.name;
            qsizetype end = i;
            for (;;) {
                end = s.indexOf(endTag, end, Qt::CaseInsensitive);
                if (end < 0)
                    break;
                const qsizetype after = end + endTag.size();
                if (after >= n || s[after] == u'>' || isHtmlSpace(s[after]))
                    break;
                end = after;
            }
            if (end < 0) {
                i = textStart = n;
            } else {
                const qsizetype close = s.indexOf(u'>', end);
                i = textStart = close < 0 ? n : close + 1;
            }
            continue;
        }
        if (tag.name == u"img") {
            if (!tag.closing) {
                for (const Attribute &a : tag.attributes) {
                    if (a.name == u"src") {
                        const QUrl url = webUrl(a.value);
                        if (!url.isEmpty())
                            result.imageUrls.append(url);
                        break;
                    }
                }
            }
            continue;
        }
        if (allowedTags().contains(tag.name))
            appendNestedTag(out, tag, nesting);
    }
    flushText(n);
    return result;
}

namespace {

bool isBidiControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E
           || c == 0x200F || c == 0x061C;
}

// An element open at the current place of the text being cut, and its start tag as written.
struct OpenElement
{
    QStringView name;
    QStringView startTag;
};

// The rules by which rich text closes an element when another opens (as in appendNestedTag):
// `name` closes the nearest open one of `names`, unless one of `bounds` comes first. Returns
// how many of the open elements stay open.
qsizetype keptOpen(const QList<OpenElement> &open, QStringView name)
{
    auto rule = [&](std::initializer_list<QStringView> names, std::initializer_list<QStringView> bounds) {
        for (qsizetype i = open.size() - 1; i >= 0; --i) {
            if (std::find(bounds.begin(), bounds.end(), open[i].name) != bounds.end())
                break;
            if (std::find(names.begin(), names.end(), open[i].name) != names.end())
                return i;
        }
        return open.size();
    };
    if (name == u"p")
        return rule({u"p"}, {u"div", u"blockquote", u"li", u"td", u"th", u"table"});
    if (name == u"li")
        return rule({u"li"}, {u"ul", u"ol"});
    if (name == u"td" || name == u"th")
        return rule({u"td", u"th"}, {u"tr", u"table"});
    if (name == u"tr")
        return rule({u"tr"}, {u"thead", u"tbody", u"tfoot", u"table"});
    if (name == u"thead" || name == u"tbody" || name == u"tfoot")
        return rule({u"thead", u"tbody", u"tfoot"}, {u"table"});
    return open.size();
}

} // namespace

QStringList pieces(QStringView s, PieceLimits limits)
{
    const qsizetype n = s.size();
    if (n <= limits.characters && n <= limits.elements && n <= limits.cells)
        return {};
    QStringList out;
    QList<OpenElement> open;
    QString reopened;         // the start tags that begin the piece being read
    qsizetype pieceStart = 0; // where its own text begins
    int characters = 0, elements = 0, cells = 0;          // in the piece being read
    qsizetype allCharacters = 0, allElements = 0, allCells = 0; // in the whole text
    int preformatted = 0; // open pre elements
    auto closeFrom = [&](qsizetype k) {
        for (qsizetype j = k; j < open.size(); ++j)
            if (open[j].name == u"pre")
                --preformatted;
        open.resize(k);
    };

    // Ends the piece before `at` and starts the next one at `next`.
    auto cut = [&](qsizetype at, qsizetype next) {
        QString piece = reopened;
        piece += s.mid(pieceStart, at - pieceStart);
        for (auto it = open.crbegin(); it != open.crend(); ++it) {
            piece += u"</";
            piece += it->name;
            piece += u'>';
        }
        out.append(std::move(piece));
        reopened.clear();
        for (const OpenElement &e : std::as_const(open))
            reopened += e.startTag;
        pieceStart = next;
        allCharacters += characters;
        allElements += elements;
        allCells += cells;
        characters = elements = cells = 0;
    };
    auto filled = [&] { return characters > 0 || elements > 0 || cells > 0; };

    qsizetype i = 0;
    while (i < n) {
        const QChar c = s[i];
        if (c == u'<') {
            const qsizetype nameEnd = tagNameEnd(s, i);
            const qsizetype end = nameEnd < 0 ? -1 : s.indexOf(u'>', nameEnd);
            if (end >= 0) {
                const bool closing = s[i + 1] == u'/';
                const QStringView name = s.mid(i + (closing ? 2 : 1), nameEnd - i - (closing ? 2 : 1));
                if (closing) {
                    for (qsizetype k = open.size() - 1; k >= 0; --k) {
                        if (open[k].name == name) {
                            closeFrom(k);
                            break;
                        }
                    }
                } else {
                    const bool cell = name == u"td" || name == u"th";
                    if (filled() && (cell ? cells >= limits.cells : elements >= limits.elements))
                        cut(i, i);
                    ++(cell ? cells : elements);
                    const bool empty = s[end - 1] == u'/' || name == u"br" || name == u"hr"
                                       || name == u"img";
                    if (!empty) {
                        closeFrom(keptOpen(open, name));
                        open.append({name, s.mid(i, end + 1 - i)});
                        if (name == u"pre")
                            ++preformatted;
                    }
                }
                i = end + 1;
                continue;
            }
        }
        // One shown character: an entity reference, a surrogate pair or a single unit.
        qsizetype length = 1;
        if (c == u'&') {
            const qsizetype entity = entityLength(s, i);
            length = std::max<qsizetype>(1, entity);
        } else if (c.isHighSurrogate() && i + 1 < n && s[i + 1].isLowSurrogate()) {
            length = 2;
        }
        const bool breakable = preformatted > 0 ? c == u'\n' : (c == u' ' || c == u'\n');
        if (breakable && characters >= limits.characters / 2) {
            cut(i, i + 1); // the cut stands for the space or line break
            i += 1;
            continue;
        }
        if (characters >= limits.characters)
            cut(i, i);
        characters += isBidiControl(c.unicode()) ? 2 : 1;
        i += length;
    }
    if (filled())
        cut(n, n);
    // Text that fits as a whole stays whole (cuts at spaces are made before it is known).
    if (allCharacters <= limits.characters && allElements <= limits.elements && allCells <= limits.cells)
        return {};
    return out;
}

} // namespace RichTextSanitizer
