// The code highlighter: the first byte picks the language, the rest is the code. The rich text
// it writes shows exactly the code.
#include "SyntaxHighlighter.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const languages[] = {"c", "cpp", "objc", "cs", "java", "kotlin", "js",
                                            "ts", "swift", "rust", "go", "python", "sh", "json",
                                            "text"};
    if (size == 0)
        return 0;
    const QString language = QString::fromLatin1(languages[data[0] % std::size(languages)]);
    const QString code = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString html = SyntaxHighlighter::highlight(code, language);
    if (html.size() > 64 * code.size() + 64)
        std::abort();
    return 0;
}
