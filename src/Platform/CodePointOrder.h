#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <algorithm>

// Ordering of strings by Unicode code point, character by character, case-sensitive
// ("Tab 10" before "Tab 2", "Zeta" before "alpha").
//
// QString's own operator< compares UTF-16 code units, which puts characters above U+FFFF
// (stored as surrogate pairs, 0xD800-0xDFFF) before U+E000-U+FFFF. At the first differing
// unit we shift the surrogate range above 0xFFFF, which gives code-point order without
// decoding anything.

namespace CodePointOrder {

constexpr char16_t orderKey(char16_t unit) noexcept
{
    if (unit >= 0xD800) {
        if (unit >= 0xE000)
            return char16_t(unit - 0x800); // U+E000..U+FFFF move down below the surrogates
        return char16_t(unit + 0x2000);    // surrogates move up above them
    }
    return unit;
}

// <0, 0 or >0 as `a` sorts before, equal to or after `b`.
inline int compare(QStringView a, QStringView b) noexcept
{
    const qsizetype n = std::min(a.size(), b.size());
    const char16_t *pa = a.utf16();
    const char16_t *pb = b.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return int(orderKey(pa[i])) - int(orderKey(pb[i]));
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

} // namespace CodePointOrder

inline bool codePointLess(const QString &a, const QString &b) noexcept
{
    return CodePointOrder::compare(a, b) < 0;
}

// The list sorted ascending by code point.
inline QStringList sortedByCodePoint(QStringList list)
{
    std::sort(list.begin(), list.end(), codePointLess);
    return list;
}
