/*
 * Turns a block of code into rich-text HTML in which keywords, types, strings, numbers, comments
 * and shell variables sit in coloured spans and all other text is escaped through
 * RichTextSanitizer. highlight() maps the fence language through aliases() to a canonical name and
 * looks up a Rules set that allRules() builds once. It then runs highlightWith(), a single
 * left-to-right scan that tries comments, strings, shell variables, numbers and words in a fixed
 * order at each position. Writer appends escaped plain runs and styled spans to one output string.
 * plainStart marks text not yet written, so each token first flushes the plain run before it. An
 * empty or unknown language gives the whole code escaped, with no spans.
 */
#include "SyntaxHighlighter.h"

#include "RichTextSanitizer.h"

#include <QHash>
#include <QSet>

namespace SyntaxHighlighter {

namespace {

// Colours of the dark code card.
constexpr QStringView kKeywordStyle = u"color:#c678dd";
constexpr QStringView kTypeStyle = u"color:#e5c07b";
constexpr QStringView kStringStyle = u"color:#98c379";
constexpr QStringView kNumberStyle = u"color:#d19a66";
// Each style is written unescaped into a double-quoted style attribute by Writer::styled, so none
// may contain a double quote.
constexpr QStringView kCommentStyle = u"color:#7f848e;font-style:italic";
constexpr QStringView kVariableStyle = u"color:#e06c75";

// Which lexical forms highlightWith() recognises for one language. The flags are tested in the
// scan's fixed order, so when two of them could match the same character, the earlier test wins.
struct Rules
{
    QSet<QString> keywords;
    QSet<QString> types; // built-in types and literal constants
    bool slashComments = false;  // "//" and "/* */"
    bool hashComments = false;   // "#" to the end of the line
    bool preprocessor = false;   // "#word" at the start of a line
    bool singleQuotes = true;    // '...' is a string or character
    bool shortSingleQuotes = false; // '...' only when it closes within a few characters (Rust lifetimes)
    bool backticks = false;      // `...` (template strings, raw strings)
    bool tripleQuotes = false;   // """..."""
    bool shellVariables = false; // $NAME, ${...}
};

// Splits a space-separated Latin-1 list into a set; repeated spaces yield no empty word, and
// duplicate words collapse.
QSet<QString> words(const char *list)
{
    const QStringList parts = QString::fromLatin1(list).split(u' ', Qt::SkipEmptyParts);
    return QSet<QString>(parts.cbegin(), parts.cend());
}

// Common base for C-like languages, with slash comments and preprocessor lines switched on.
// Languages without a preprocessor clear that flag after the call; the other flags keep their
// defaults, so single quotes remain strings.
Rules cFamily(const char *keywords, const char *types)
{
    Rules r;
    r.keywords = words(keywords);
    r.types = words(types);
    r.slashComments = true;
    r.preprocessor = true;
    return r;
}

const QHash<QString, Rules> &allRules()
{
    // Built on the first call by the immediately invoked lambda and reused afterwards. Its keys
    // must match the values that aliases() maps to, or the language falls back to plain text.
    static const QHash<QString, Rules> rules = [] {
        QHash<QString, Rules> h;
        const char *cKeywords =
            "auto break case const continue default do else enum extern for goto if inline "
            "register restrict return sizeof static struct switch typedef union volatile while "
            "_Alignas _Alignof _Atomic _Bool _Generic _Noreturn _Static_assert _Thread_local";
        const char *cTypes =
            "void char short int long float double signed unsigned bool size_t ssize_t int8_t "
            "int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t NULL true false";
        h.insert(QStringLiteral("c"), cFamily(cKeywords, cTypes));

        Rules cpp = cFamily(
            "alignas alignof and asm auto break case catch class co_await co_return co_yield "
            "concept const consteval constexpr constinit const_cast continue decltype default "
            "delete do dynamic_cast else enum explicit export extern final for friend goto if "
            "inline mutable namespace new noexcept not operator or override private protected "
            "public register reinterpret_cast requires return sizeof static static_assert "
            "static_cast struct switch template this thread_local throw try typedef typeid "
            "typename union using virtual volatile while",
            "void char char8_t char16_t char32_t wchar_t short int long float double signed "
            "unsigned bool size_t int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t "
            "uint64_t nullptr NULL true false std string vector");
        h.insert(QStringLiteral("cpp"), cpp);

        Rules objc = cFamily(
            "auto break case const continue default do else enum extern for goto if inline "
            "return sizeof static struct switch typedef union volatile while @interface "
            "@implementation @end @property @synthesize @protocol @class @selector @autoreleasepool "
            "self super",
            "void char short int long float double signed unsigned BOOL YES NO nil Nil NULL id "
            "instancetype true false");
        h.insert(QStringLiteral("objectivec"), objc);

        Rules cs = cFamily(
            "abstract as async await base break case catch checked class const continue default "
            "delegate do else enum event explicit extern finally fixed for foreach goto if "
            "implicit in interface internal is lock namespace new operator out override params "
            "private protected public readonly record ref return sealed sizeof stackalloc static "
            "struct switch this throw try typeof unchecked unsafe using var virtual volatile while "
            "yield get set init",
            "void bool byte sbyte char decimal double float int uint long ulong short ushort object "
            "string dynamic null true false");
        h.insert(QStringLiteral("csharp"), cs);

        Rules java = cFamily(
            "abstract assert break case catch class const continue default do else enum extends "
            "final finally for goto if implements import instanceof interface native new package "
            "private protected public record return static strictfp super switch synchronized "
            "this throw throws transient try var volatile while yield sealed permits",
            "void boolean byte char double float int long short String Object null true false");
        // Java keeps '@' as a word start (isIdentStart), so an annotation is read as one word but
        // stays plain, since none is listed.
        java.preprocessor = false;
        h.insert(QStringLiteral("java"), java);

        Rules kotlin = cFamily(
            "as break class continue do else for fun if in interface is object package return "
            "super this throw try typealias typeof val var when while by catch constructor "
            "companion data enum finally import init inner internal lateinit open override "
            "private protected public sealed suspend",
            "Unit Int Long Short Byte Double Float Boolean Char String Any Nothing null true false");
        kotlin.preprocessor = false;
        h.insert(QStringLiteral("kotlin"), kotlin);

        Rules js = cFamily(
            "async await break case catch class const continue debugger default delete do else "
            "export extends finally for from function get if import in instanceof let new of "
            "return set static super switch this throw try typeof var void while with yield",
            "true false null undefined NaN Infinity");
        js.preprocessor = false;
        js.backticks = true;
        h.insert(QStringLiteral("javascript"), js);

        // TypeScript starts as a copy of the JavaScript rules, backticks and all, and only adds
        // words to both sets.
        Rules ts = js;
        ts.keywords.unite(words("abstract as declare enum implements interface keyof namespace "
                                "private protected public readonly type satisfies infer is"));
        ts.types.unite(words("any boolean never number object string symbol unknown bigint"));
        h.insert(QStringLiteral("typescript"), ts);

        Rules swift = cFamily(
            "actor associatedtype async await break case catch class continue default defer do "
            "else enum extension fallthrough fileprivate for func guard if import in init inout "
            "internal is let nonisolated open operator private protocol public repeat rethrows "
            "return self Self some any static struct subscript super switch throw throws try "
            "typealias var where while weak unowned lazy mutating override final required "
            "convenience @MainActor @Published @State @escaping @objc",
            "Int Double Float Bool String Character Array Dictionary Set Optional Void nil true "
            "false");
        swift.preprocessor = false;
        swift.tripleQuotes = true;
        // Swift has no single-quoted strings, so an apostrophe is scanned as plain text; triple
        // quotes give strings that may span lines.
        swift.singleQuotes = false;
        h.insert(QStringLiteral("swift"), swift);

        Rules rust = cFamily(
            "as async await break const continue crate dyn else enum extern fn for if impl in "
            "let loop match mod move mut pub ref return self Self static struct super trait type "
            "unsafe use where while macro_rules",
            "i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char str String "
            "Vec Option Result Some None Ok Err Box true false");
        rust.preprocessor = false;
        rust.singleQuotes = false;
        // Rust apostrophes only become strings when they close within a few characters, so
        // lifetimes are not taken for strings.
        rust.shortSingleQuotes = true;
        h.insert(QStringLiteral("rust"), rust);

        Rules go = cFamily(
            "break case chan const continue default defer else fallthrough for func go goto if "
            "import interface map package range return select struct switch type var",
            "bool byte complex64 complex128 error float32 float64 int int8 int16 int32 int64 rune "
            "string uint uint8 uint16 uint32 uint64 uintptr any nil true false iota");
        go.preprocessor = false;
        go.backticks = true;
        h.insert(QStringLiteral("go"), go);

        // Python is built from the defaults rather than cFamily: there are no slash comments or
        // directives, single quotes stay strings, and since shellVariables is off, '#' opens a
        // comment anywhere.
        Rules python;
        python.keywords = words(
            "and as assert async await break class continue def del elif else except finally for "
            "from global if import in is lambda nonlocal not or pass raise return try while with "
            "yield match case");
        python.types = words("None True False self cls int float str bool list dict set tuple "
                             "bytes object");
        python.hashComments = true;
        python.tripleQuotes = true;
        h.insert(QStringLiteral("python"), python);

        // Shell allows '-' inside words, so apt-get matches the types list as one word, and '@'
        // does not start a word, which leaves $@ to the variable branch.
        Rules shell;
        shell.keywords = words(
            "if then else elif fi case esac for while until do done in function select return "
            "exit break continue local export readonly declare source alias unset shift");
        shell.types = words("echo printf cd ls cat grep sed awk sudo apt apt-get git make cmake "
                            "true false test");
        shell.hashComments = true;
        shell.shellVariables = true;
        h.insert(QStringLiteral("shell"), shell);

        // JSON colours only double-quoted strings, numbers and these three literals. Comments are
        // not recognised, and jsonc maps here too.
        Rules json;
        json.types = words("true false null");
        json.singleQuotes = false;
        h.insert(QStringLiteral("json"), json);
        return h;
    }();
    return rules;
}

// Maps lower-cased fence names and file extensions to keys of allRules(). Each canonical name also
// maps to itself, so canonicalLanguage() accepts it directly.
const QHash<QString, QString> &aliases()
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("c"), QStringLiteral("c")},
        {QStringLiteral("h"), QStringLiteral("c")},
        {QStringLiteral("cpp"), QStringLiteral("cpp")},
        {QStringLiteral("c++"), QStringLiteral("cpp")},
        {QStringLiteral("cc"), QStringLiteral("cpp")},
        {QStringLiteral("cxx"), QStringLiteral("cpp")},
        {QStringLiteral("hpp"), QStringLiteral("cpp")},
        {QStringLiteral("hxx"), QStringLiteral("cpp")},
        {QStringLiteral("objc"), QStringLiteral("objectivec")},
        {QStringLiteral("objective-c"), QStringLiteral("objectivec")},
        {QStringLiteral("objectivec"), QStringLiteral("objectivec")},
        {QStringLiteral("m"), QStringLiteral("objectivec")},
        {QStringLiteral("cs"), QStringLiteral("csharp")},
        {QStringLiteral("c#"), QStringLiteral("csharp")},
        {QStringLiteral("csharp"), QStringLiteral("csharp")},
        {QStringLiteral("java"), QStringLiteral("java")},
        {QStringLiteral("kotlin"), QStringLiteral("kotlin")},
        {QStringLiteral("kt"), QStringLiteral("kotlin")},
        {QStringLiteral("js"), QStringLiteral("javascript")},
        {QStringLiteral("jsx"), QStringLiteral("javascript")},
        {QStringLiteral("mjs"), QStringLiteral("javascript")},
        {QStringLiteral("javascript"), QStringLiteral("javascript")},
        {QStringLiteral("ts"), QStringLiteral("typescript")},
        {QStringLiteral("tsx"), QStringLiteral("typescript")},
        {QStringLiteral("typescript"), QStringLiteral("typescript")},
        {QStringLiteral("swift"), QStringLiteral("swift")},
        {QStringLiteral("rust"), QStringLiteral("rust")},
        {QStringLiteral("rs"), QStringLiteral("rust")},
        {QStringLiteral("go"), QStringLiteral("go")},
        {QStringLiteral("golang"), QStringLiteral("go")},
        {QStringLiteral("python"), QStringLiteral("python")},
        {QStringLiteral("py"), QStringLiteral("python")},
        {QStringLiteral("python3"), QStringLiteral("python")},
        {QStringLiteral("sh"), QStringLiteral("shell")},
        {QStringLiteral("bash"), QStringLiteral("shell")},
        {QStringLiteral("zsh"), QStringLiteral("shell")},
        {QStringLiteral("shell"), QStringLiteral("shell")},
        {QStringLiteral("console"), QStringLiteral("shell")},
        {QStringLiteral("json"), QStringLiteral("json")},
        {QStringLiteral("jsonc"), QStringLiteral("json")},
    };
    return names;
}

bool isIdentStart(QChar c, const Rules &r)
{
    // Outside shell, '@' starts a word, so @interface or @MainActor can match a keyword set as a
    // single word.
    return c.isLetter() || c == u'_' || (c == u'@' && !r.shellVariables);
}

bool isIdentPart(QChar c, const Rules &r)
{
    // Digits continue a word, so x1 is consumed whole and its 1 never starts a number.
    return c.isLetterOrNumber() || c == u'_' || (r.shellVariables && c == u'-');
}

bool isDigit(QChar c)
{
    // Only ASCII '0' to '9' start a number; digits of other scripts do not.
    return c >= u'0' && c <= u'9';
}

// Appends escaped slices of `m_code` to `m_out`. It holds a reference to the output string, so it
// must not outlive that string.
class Writer
{
public:
    Writer(QStringView code, QString &out) : m_code(code), m_out(out) {}

    void plain(qsizetype from, qsizetype to)
    {
        // An empty or reversed range writes nothing, so callers may flush a plain run that holds
        // no text.
        if (to > from)
            RichTextSanitizer::appendEscaped(m_out, m_code.mid(from, to - from));
    }

    void styled(QStringView style, qsizetype from, qsizetype to)
    {
        if (to <= from)
            return;
        // Only the code slice passes through appendEscaped; the style is copied into the attribute
        // as it stands.
        m_out += u"<span style=\"";
        m_out += style;
        m_out += u"\">";
        RichTextSanitizer::appendEscaped(m_out, m_code.mid(from, to - from));
        m_out += u"</span>";
    }

private:
    QStringView m_code;
    QString &m_out;
};

// Index just past the string that opens at `pos` with `quote` (escapes honoured, except in
// single-quoted shell strings); a string left open ends at the end of its line, or of the code
// for backtick and triple-quoted strings. Nothing past `limit` is read (a string reaching it
// ends there).
qsizetype stringEnd(QStringView s, qsizetype pos, QChar quote, bool escapes, bool multiLine,
                    qsizetype limit = -1)
{
    // `n` is the read bound: the whole view, or `limit` clipped to it.
    const qsizetype n = limit < 0 ? s.size() : std::min(limit, s.size());
    qsizetype i = pos + 1;
    while (i < n) {
        const QChar c = s[i];
        // A backslash skips the character after it, so an escaped quote does not close the string.
        // This step may carry `i` past `n`; the loop then ends and `n` is returned.
        if (escapes && c == u'\\') {
            i += 2;
            continue;
        }
        if (c == quote)
            return i + 1;
        // The line break is not included in the string, so the main scan reaches it next and sets
        // lineStart.
        if (c == u'\n' && !multiLine)
            return i;
        ++i;
    }
    return n;
}

// At each non-blank position the first matching rule below wins, and a token consumes its whole
// span. A position that matches nothing advances by one and stays in the plain run, which keeps
// the scan linear apart from the searches for closing delimiters.
void highlightWith(QStringView s, const Rules &r, QString &out)
{
    Writer w(s, out);
    const qsizetype n = s.size();
    qsizetype plainStart = 0;
    qsizetype i = 0;
    // Stays true across spaces and tabs until the first other character, so '#' after indentation
    // still counts as a directive.
    bool lineStart = true;
    // Where the next '}' and the next line break stand (n when there is none): looked up
    // again only once passed, so that many "${" left open cost one scan, not one each.
    qsizetype nextBrace = -1;
    qsizetype nextLineBreak = -1;
    // Example: with "${" at 5 and at 40 and the only '}' at 90, the search from 6 caches 90, and
    // the call from 41 reuses it without scanning again.
    auto nextAt = [&](qsizetype &cached, QChar c, qsizetype from) {
        if (cached < from) {
            cached = s.indexOf(c, from);
            if (cached < 0)
                cached = n;
        }
        return cached;
    };
    // Writes the text from `i` to `to` in `style` (after the plain text before it) and moves on
    // to `to`.
    auto token = [&](QStringView style, qsizetype to) {
        // Flushing the plain text from plainStart to `i` first keeps the output in code order;
        // afterwards both positions jump to `to`.
        w.plain(plainStart, i);
        w.styled(style, i, to);
        plainStart = i = to;
    };
    while (i < n) {
        const QChar c = s[i];
        const QChar next = i + 1 < n ? s[i + 1] : QChar();
        // Line breaks produce no token of their own; they are written later as part of the plain
        // run.
        if (c == u'\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (c == u' ' || c == u'\t') {
            ++i;
            continue;
        }
        const bool atLineStart = lineStart;
        lineStart = false;

        // Comments.
        if (r.slashComments && c == u'/' && next == u'/') {
            // The comment stops before the line break, so the break stays plain and resets
            // lineStart on the next pass.
            const qsizetype end = s.indexOf(u'\n', i);
            const qsizetype stop = end < 0 ? n : end;
            token(kCommentStyle, stop);
            continue;
        }
        if (r.slashComments && c == u'/' && next == u'*') {
            const qsizetype end = s.indexOf(u"*/", i + 2);
            const qsizetype stop = end < 0 ? n : end + 2;
            token(kCommentStyle, stop);
            continue;
        }
        if (r.preprocessor && c == u'#' && atLineStart) {
            // Only the letters after '#' are coloured: in "#include <x>" the span covers
            // "#include", and the rest of the line is scanned normally.
            qsizetype j = i + 1;
            while (j < n && (s[j].isLetter()))
                ++j;
            token(kKeywordStyle, j);
            continue;
        }
        // In shell, '#' opens a comment only at the start or after whitespace, so in "echo a#b"
        // the '#' stays plain text. For other languages the condition is always true.
        if (r.hashComments && c == u'#'
            && (i == 0 || s[i - 1].isSpace() || !r.shellVariables)) {
            const qsizetype end = s.indexOf(u'\n', i);
            const qsizetype stop = end < 0 ? n : end;
            token(kCommentStyle, stop);
            continue;
        }

        // Strings.
        if (r.tripleQuotes && (c == u'"' || c == u'\'') && s.mid(i, 3) == QString(3, c)) {
            const qsizetype end = s.indexOf(QString(3, c), i + 3);
            const qsizetype stop = end < 0 ? n : end + 3;
            token(kStringStyle, stop);
            continue;
        }
        if (c == u'"') {
            // Double quotes always open a string with escapes that ends at the line's end if left
            // open.
            const qsizetype stop = stringEnd(s, i, c, true, false);
            token(kStringStyle, stop);
            continue;
        }
        if (c == u'\'' && r.singleQuotes) {
            // In shell, a single-quoted string honours no escapes and may span lines; elsewhere
            // escapes apply and it ends at the line's end.
            const qsizetype stop = stringEnd(s, i, c, !r.shellVariables, r.shellVariables);
            token(kStringStyle, stop);
            continue;
        }
        if (c == u'\'' && r.shortSingleQuotes) {
            // 'a', '\n', '\u{1F600}' are characters; the 'a in `&'a str` is a lifetime.
            qsizetype stop = -1;
            if (next == u'\\') {
                const qsizetype end = stringEnd(s, i, c, true, false, i + 13);
                if (end - i <= 12 && s[end - 1] == u'\'' && end - i >= 4)
                    stop = end;
            } else {
                // A surrogate pair counts as one character. For 'a', s[i+2] is the quote, so stop
                // = i+3; for &'a str, s[i+2] is a space, so stop stays -1 and the apostrophe is
                // passed over as plain text.
                const qsizetype width = next.isHighSurrogate() ? 2 : 1;
                if (i + 1 + width < n && s[i + 1 + width] == u'\'' && next != u'\'')
                    stop = i + 2 + width;
            }
            if (stop > 0) {
                token(kStringStyle, stop);
                continue;
            }
        }
        if (c == u'`' && r.backticks) {
            // Backtick strings honour escapes and may span lines; an unclosed one runs to the end
            // of the code.
            const qsizetype stop = stringEnd(s, i, c, true, true);
            token(kStringStyle, stop);
            continue;
        }

        // Shell variables.
        if (r.shellVariables && c == u'$') {
            qsizetype j = i + 1;
            if (j < n && s[j] == u'{') {
                const qsizetype end = nextAt(nextBrace, u'}', j);
                const qsizetype lineEnd = nextAt(nextLineBreak, u'\n', j);
                // "${HOME}" with '}' at i+6 gives j = i+7. If no '}' comes before the line break,
                // only "${" is coloured.
                j = (end >= n || lineEnd < end) ? j + 1 : end + 1;
            } else {
                while (j < n && (s[j].isLetterOrNumber() || s[j] == u'_'))
                    ++j;
                // A single special character such as in $# or $? forms a variable when no name
                // follows.
                if (j == i + 1 && j < n && QStringView(u"#?@*!$-").contains(s[j]))
                    ++j;
            }
            if (j > i + 1) {
                token(kVariableStyle, j);
                continue;
            }
            // A lone '$', as in "$ ", is left in the plain run.
            ++i;
            continue;
        }

        // Numbers.
        if (isDigit(c) || (c == u'.' && isDigit(next))) {
            // Letters, digits, dots and underscores continue a number, so 0x1F, 1_000, 3.14f and
            // 1e10 are single tokens. A sign stops it: 1e-5 becomes "1e", a plain '-' and then
            // "5".
            qsizetype j = i + 1;
            while (j < n && (s[j].isLetterOrNumber() || s[j] == u'.' || s[j] == u'_'))
                ++j;
            token(kNumberStyle, j);
            continue;
        }

        // Words.
        if (isIdentStart(c, r)) {
            qsizetype j = i + 1;
            while (j < n && isIdentPart(s[j], r))
                ++j;
            // A view on the code for the lookup: no copy is made.
            const QString word = QString::fromRawData(s.data() + i, j - i);
            // A word found in neither set produces no span and stays in the plain run; `i` still
            // moves past the whole word.
            if (r.keywords.contains(word))
                token(kKeywordStyle, j);
            else if (r.types.contains(word))
                token(kTypeStyle, j);
            i = j;
            continue;
        }
        ++i;
    }
    // Writes the plain tail after the last token, which would otherwise be lost.
    w.plain(plainStart, n);
}

} // namespace

QString canonicalLanguage(QStringView fenceLanguage)
{
    // Trims and lower-cases the name, so " C++ " gives "cpp". An unknown name gives an empty
    // string, the default of QHash::value.
    return aliases().value(fenceLanguage.trimmed().toString().toLower());
}

QString highlight(QStringView code, QStringView language)
{
    QString out;
    // Twice the code length is only a first guess; spans and entities can make the output longer.
    out.reserve(code.size() * 2);
    const QString canonical = canonicalLanguage(language);
    const auto &rules = allRules();
    // An empty name skips the lookup, and a canonical name with no Rules also falls back to
    // escaped plain text.
    const auto it = canonical.isEmpty() ? rules.cend() : rules.constFind(canonical);
    if (it == rules.cend())
        RichTextSanitizer::appendEscaped(out, code);
    else
        highlightWith(code, *it, out);
    return out;
}

} // namespace SyntaxHighlighter
