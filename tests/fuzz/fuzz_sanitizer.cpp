// The rich-text allow-list: any text comes out without a tag or attribute it does not allow.
#include "RichTextSanitizer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto once = RichTextSanitizer::sanitize(html);
    // What it lets through is already clean: a second pass changes nothing.
    const auto twice = RichTextSanitizer::sanitize(once.html);
    if (twice.html != once.html || !twice.imageUrls.isEmpty())
        std::abort();
    for (const QUrl &url : once.imageUrls)
        if (!RichTextSanitizer::isWebUrl(url))
            std::abort();
    return 0;
}
