#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <algorithm>
#include <utility>

// Ordering of strings by Unicode code point, character by character, case-sensitive
// ("Tab 10" before "Tab 2", "Zeta" before "alpha"), after canonical normalisation: strings
// are compared in their composed form (NFC), so "é" typed as e + U+0301 sorts where the
// precomposed "é" does. Two different strings that are canonically equivalent are then told
// apart by their own code points (the decomposed one first), which keeps the order total.
//
// QString's own operator< compares UTF-16 code units, which puts characters above U+FFFF
// (stored as surrogate pairs, 0xD800-0xDFFF) before U+E000-U+FFFF. At the first differing
// unit we shift the surrogate range above 0xFFFF, which gives code-point order without
// decoding anything.
//
// Normalising costs an allocation; lists are sorted with each string normalised once
// (sortedByCodePoint, NormalizedKey), not once per comparison.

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

// Raw code-point comparison, no normalisation: <0, 0 or >0 as `a` sorts before, equal to or
// after `b`.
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

// The composed form (NFC) the order compares. A string made only of characters below U+0300
// (where the combining marks begin) is already composed and is returned as it is, shared.
inline QString normalized(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x300)
            return text.normalized(QString::NormalizationForm_C);
    }
    return text;
}

// A string together with its composed form, for comparing it many times.
struct NormalizedKey {
    NormalizedKey() = default;
    explicit NormalizedKey(const QString &text)
        : text(text)
        , composed(normalized(text))
    {
    }
    QString text;
    QString composed;
};

// The order of two strings given with their composed forms.
inline int compare(const NormalizedKey &a, const NormalizedKey &b) noexcept
{
    const int c = compare(QStringView(a.composed), QStringView(b.composed));
    return c != 0 ? c : compare(QStringView(a.text), QStringView(b.text));
}

inline bool operator<(const NormalizedKey &a, const NormalizedKey &b) noexcept
{
    return compare(a, b) < 0;
}

} // namespace CodePointOrder

// One comparison; each string is normalised here. To sort or search a list, normalise each
// string once (sortedByCodePoint, CodePointOrder::NormalizedKey).
inline bool codePointLess(const QString &a, const QString &b)
{
    return CodePointOrder::compare(CodePointOrder::NormalizedKey(a), CodePointOrder::NormalizedKey(b)) < 0;
}

// The list sorted ascending by code point after canonical normalisation.
inline QStringList sortedByCodePoint(QStringList list)
{
    QList<CodePointOrder::NormalizedKey> keys;
    keys.reserve(list.size());
    for (const QString &text : std::as_const(list))
        keys.emplaceBack(text);
    std::sort(keys.begin(), keys.end());
    for (qsizetype i = 0; i < keys.size(); ++i)
        list[i] = std::move(keys[i].text);
    return list;
}
