// Markdown to blocks: any text parses, in bounded nesting, with only the cells of the text.
#include "Markdown.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString markdown = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<MarkdownBlock> blocks = parseMarkdown(markdown);
    for (const MarkdownBlock &b : blocks) {
        if (b.indent > kMaxNestingDepth || b.quoteLevel > kMaxNestingDepth
            || b.quoteJoined > b.quoteLevel)
            std::abort();
        for (const QStringList &row : b.rows)
            if (row.size() > b.alignments.size())
                std::abort();
        if (b.kind == MarkdownBlock::Kind::Image && b.imageUrl.scheme() != u"http"
            && b.imageUrl.scheme() != u"https")
            std::abort();
    }
    return 0;
}
