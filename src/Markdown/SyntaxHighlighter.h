#pragma once

#include <QString>

// A small single-pass highlighter for code blocks. It knows keywords, strings, comments and
// numbers of the languages an answer most often quotes (C, C++, Objective-C, C#, Python,
// JavaScript, TypeScript, Swift, Rust, Go, Java, Kotlin, shell, JSON) and writes rich text: the
// code escaped, each token in a coloured <span>. Whitespace and line breaks are kept as they
// are; the caller shows the result with white-space preserved. Any other language gives the
// code escaped and uncoloured. Runs in time linear in the code's length.
namespace SyntaxHighlighter {

// The language named by a fence's info string ("c++", "py", "ts", "bash", ...), in its canonical
// lower-case name ("cpp", "python", "typescript", "shell", ...); empty when it is not one of
// the languages above.
QString canonicalLanguage(QStringView fenceLanguage);

// `code` as rich text, highlighted when `language` (a fence's language word, in any of its
// usual spellings) is known.
QString highlight(QStringView code, QStringView language);

} // namespace SyntaxHighlighter
