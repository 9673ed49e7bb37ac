/*
 * Packs selection chat records into one byte buffer plus a slot list, and reads them back. Records
 * come from a decoded QJsonObject (fromObject, through fieldsOf) or straight from a response body
 * in one pass (readSelectionChatList, through readRecord and its helpers). Both paths keep the
 * same fields under the same type rules and feed append(). finish() must run after the last
 * append: it sorts the slots by id so lowerBound and indexOf can binary-search, and it reports a
 * repeated id. idAt and recordAt decode with a Cursor that walks the bytes in the order append
 * wrote them.
 */
#include "SelectionChatList.h"

#include "CodePointOrder.h"
#include "JsonReader.h"

#include <QJsonArray>

#include <algorithm>

// A record in the buffer: its id, a byte of flags (which fields follow), then the fields in the
// order of the flags. Lengths and counts are unsigned LEB128 numbers.
namespace {

// append sets these bits and writes the present fields in this bit order, and recordAt reads them
// in the same order, so the two must change together.
enum Flag : quint8 { HasImage = 1, HasResponse = 2, HasFollowUps = 4, HasFollowUpChats = 8 };

// Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02 (44 plus the continuation bit, then 2), and values below 128 take one byte.
void putNumber(QByteArray &out, quint32 value)
{
    while (value >= 0x80) {
        out.append(char(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.append(char(value));
}

void putText(QByteArray &out, QByteArrayView text)
{
    putNumber(out, quint32(text.size()));
    out.append(text);
}

// Reads forward from a record's offset and assumes the layout append wrote, with no end marker of
// its own.
class Cursor
{
public:
    Cursor(const QByteArray &bytes, quint32 at)
        : p(bytes.constData() + at)
    {
    }
    quint32 number()
    {
        quint32 value = 0;
        // Undoes putNumber: each byte's low seven bits go in at the next shift until a byte
        // without the high bit ends the number, so 0xAC 0x02 gives 44 | 2 << 7 = 300.
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<quint8>(*p++);
            value |= quint32(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                return value;
        }
    }
    // The view points into the list's own buffer rather than copying, so it is valid only while
    // those bytes are.
    QByteArrayView text()
    {
        const quint32 size = number();
        const QByteArrayView view(p, size);
        p += size;
        return view;
    }
    quint8 flags() { return static_cast<quint8>(*p++); }

private:
    const char *p;
};

QString fromUtf8(QByteArrayView text)
{
    return QString::fromUtf8(text);
}

bool is(const QByteArray &name, QLatin1String key)
{
    return QByteArrayView(name) == QByteArrayView(key.data(), key.size());
}

// In UTF-8 only the lead byte of a character at U+0300 or above is 0xCC or more; ASCII,
// continuation bytes and lower lead bytes all stay below it. Such an id is its own composed form,
// so it can be compared byte by byte.
bool isPlain(QByteArrayView id)
{
    return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<quint8>(c) >= 0xCC; });
}

// A value of any other type gives nullopt, so the field counts as missing instead of being
// converted.
std::optional<QByteArray> utf8String(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString().toUtf8();
}

SelectionChatList::Fields fieldsOf(const QJsonObject &record)
{
    namespace Key = SelectionChatRecordKey;
    SelectionChatList::Fields fields;
    fields.image = utf8String(record.value(Key::image));
    fields.response = utf8String(record.value(Key::response));
    // After the first non-string item `strings` stays false and nothing more is appended, so
    // either the whole list is kept or none of it.
    if (const QJsonValue value = record.value(Key::followUps); value.isArray()) {
        QList<QByteArray> items;
        bool strings = true;
        for (const QJsonValue &item : value.toArray()) {
            strings = strings && item.isString();
            if (strings)
                items.append(item.toString().toUtf8());
        }
        if (strings)
            fields.followUps = std::move(items);
    }
    if (const QJsonValue value = record.value(Key::followUpChats); value.isArray()) {
        QList<std::pair<QByteArray, QByteArray>> pairs;
        bool maps = true;
        // toObject of a non-object is empty, so isObject decides that case; one bad element drops
        // the whole field. Objects lacking either key still pass but add no pair.
        for (const QJsonValue &item : value.toArray()) {
            const QJsonObject pair = item.toObject();
            maps = maps && item.isObject()
                && std::all_of(pair.begin(), pair.end(), [](const QJsonValue &v) { return v.isString(); });
            if (!maps)
                break;
            if (pair.contains(Key::followUp) && pair.contains(Key::followUpResponse))
                pairs.append({pair.value(Key::followUp).toString().toUtf8(), pair.value(Key::followUpResponse).toString().toUtf8()});
        }
        if (maps)
            fields.followUpChats = std::move(pairs);
    }
    return fields;
}

} // namespace

// QJsonObject keys are unique, so finish cannot meet a repeat here. A value that is not an object
// becomes a record with no fields.
SelectionChatList SelectionChatList::fromObject(const QJsonObject &records)
{
    SelectionChatList list;
    for (auto it = records.constBegin(); it != records.constEnd(); ++it)
        list.append(it.key().toUtf8(), fieldsOf(it.value().toObject()));
    list.finish();
    return list;
}

void SelectionChatList::append(QByteArrayView id, const Fields &fields)
{
    // The slot takes the offset before anything is written, and the id comes first, so idBytes can
    // read an id from that offset alone.
    m_slots.append(Slot{quint32(m_bytes.size()), isPlain(id)});
    putText(m_bytes, id);
    // Only present fields get a bit and bytes; an empty string is present and is written as a zero
    // length.
    const quint8 flags = (fields.image ? HasImage : 0) | (fields.response ? HasResponse : 0)
        | (fields.followUps ? HasFollowUps : 0) | (fields.followUpChats ? HasFollowUpChats : 0);
    m_bytes.append(char(flags));
    if (fields.image)
        putText(m_bytes, *fields.image);
    if (fields.response)
        putText(m_bytes, *fields.response);
    if (fields.followUps) {
        putNumber(m_bytes, quint32(fields.followUps->size()));
        for (const QByteArray &item : *fields.followUps)
            putText(m_bytes, item);
    }
    if (fields.followUpChats) {
        putNumber(m_bytes, quint32(fields.followUpChats->size()));
        for (const auto &[question, answer] : *fields.followUpChats) {
            putText(m_bytes, question);
            putText(m_bytes, answer);
        }
    }
}

// squeeze gives back the spare room left by reserve (readSelectionChatList reserves the whole body
// size). After the sort, only byte-equal neighbours count as a repeat.
bool SelectionChatList::finish()
{
    m_bytes.squeeze();
    m_slots.squeeze();
    std::sort(m_slots.begin(), m_slots.end(), [this](const Slot &a, const Slot &b) { return compare(a, b) < 0; });
    for (qsizetype i = 1; i < m_slots.size(); ++i) {
        if (idBytes(m_slots.at(i - 1)) == idBytes(m_slots.at(i)))
            return false;
    }
    return true;
}

QByteArrayView SelectionChatList::idBytes(const Slot &slot) const
{
    return Cursor(m_bytes, slot.at).text();
}

int SelectionChatList::compare(const Slot &a, const Slot &b) const
{
    // Only ids that are both plain skip normalisation; any other pair is converted and normalised
    // on every comparison.
    const QByteArrayView x = idBytes(a), y = idBytes(b);
    // UTF-8 bytes sort in code point order.
    if (a.plain && b.plain)
        return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    return CodePointOrder::compare(CodePointOrder::NormalizedKey(fromUtf8(x)), CodePointOrder::NormalizedKey(fromUtf8(y)));
}

QString SelectionChatList::idAt(qsizetype index) const
{
    return fromUtf8(idBytes(m_slots.at(index)));
}

qsizetype SelectionChatList::lowerBound(const QString &id) const
{
    // The query is normalised once. Each probe takes the byte path only when both sides are plain,
    // the same rule compare uses, so the search agrees with the sort.
    const CodePointOrder::NormalizedKey key(id);
    const QByteArray utf8 = id.toUtf8();
    const bool plain = isPlain(utf8);
    const auto at = std::lower_bound(m_slots.cbegin(), m_slots.cend(), key, [&](const Slot &slot, const CodePointOrder::NormalizedKey &) {
        const QByteArrayView stored = idBytes(slot);
        if (plain && slot.plain)
            return stored.compare(utf8) < 0;
        return CodePointOrder::compare(CodePointOrder::NormalizedKey(fromUtf8(stored)), key) < 0;
    });
    return at - m_slots.cbegin();
}

qsizetype SelectionChatList::indexOf(const QString &id) const
{
    // lowerBound lands on an equivalent id, but only an exact UTF-8 match counts, so an id spelled
    // in another canonical form gives -1.
    const qsizetype at = lowerBound(id);
    return at < m_slots.size() && idBytes(m_slots.at(at)) == QByteArrayView(id.toUtf8()) ? at : -1;
}

QJsonObject SelectionChatList::recordAt(qsizetype index) const
{
    namespace Key = SelectionChatRecordKey;
    Cursor cursor(m_bytes, m_slots.at(index).at);
    cursor.text(); // the id
    // Fields are read under the same flags and in the same order append wrote them; skipping one
    // would misalign every later read.
    const quint8 flags = cursor.flags();
    QJsonObject record;
    if (flags & HasImage)
        record.insert(Key::image, fromUtf8(cursor.text()));
    if (flags & HasResponse)
        record.insert(Key::response, fromUtf8(cursor.text()));
    if (flags & HasFollowUps) {
        QJsonArray items;
        for (quint32 n = cursor.number(); n > 0; --n)
            items.append(fromUtf8(cursor.text()));
        record.insert(Key::followUps, items);
    }
    if (flags & HasFollowUpChats) {
        QJsonArray pairs;
        for (quint32 n = cursor.number(); n > 0; --n) {
            const QString question = fromUtf8(cursor.text());
            pairs.append(QJsonObject{{Key::followUp, question}, {Key::followUpResponse, fromUtf8(cursor.text())}});
        }
        record.insert(Key::followUpChats, pairs);
    }
    return record;
}

// ---- Reading a body -----------------------------------------------------------------------

namespace {

// A string value into `field`, or past any other value; false on a failure.
bool readString(JsonReader &reader, std::optional<QByteArray> &field)
{
    // A value of another type is stepped over and leaves `field` unset, as in utf8String; only a
    // reader failure returns false.
    if (reader.peek() != '"')
        return reader.skip();
    field = reader.string();
    return field.has_value();
}

bool readStringList(JsonReader &reader, std::optional<QList<QByteArray>> &field)
{
    // As in fieldsOf: after a non-string item the rest are still read, so the reader ends past the
    // array, but the field stays unset.
    if (reader.peek() != '[')
        return reader.skip();
    reader.enter('[');
    QList<QByteArray> items;
    bool strings = true;
    while (reader.next('[')) {
        std::optional<QByteArray> item;
        if (!readString(reader, item))
            return false;
        strings = strings && item.has_value();
        if (strings)
            items.append(std::move(*item));
    }
    if (strings && !reader.failed())
        field = std::move(items);
    return !reader.failed();
}

bool readFollowUpChats(JsonReader &reader, std::optional<QList<std::pair<QByteArray, QByteArray>>> &field)
{
    // As in fieldsOf: a non-object element, or a non-string value in any element, leaves the field
    // unset while the array is still consumed; only elements with both keys add a pair.
    if (reader.peek() != '[')
        return reader.skip();
    reader.enter('[');
    QList<std::pair<QByteArray, QByteArray>> pairs;
    bool maps = true;
    while (reader.next('[')) {
        if (reader.peek() != '{') {
            maps = false;
            if (!reader.skip())
                return false;
            continue;
        }
        reader.enter('{');
        std::optional<QByteArray> question, answer;
        bool seenQuestion = false, seenAnswer = false;
        while (reader.next('{')) {
            const std::optional<QByteArray> key = reader.name();
            if (!key)
                return false;
            const bool isQuestion = is(*key, SelectionChatRecordKey::followUp);
            const bool isAnswer = is(*key, SelectionChatRecordKey::followUpResponse);
            // std::exchange returns the old flag, so the second occurrence of either key is
            // caught.
            if ((isQuestion && std::exchange(seenQuestion, true)) || (isAnswer && std::exchange(seenAnswer, true)))
                return false; // a key given twice: left to the whole-document reading
            std::optional<QByteArray> value;
            if (!readString(reader, value))
                return false;
            maps = maps && value.has_value();
            if (isQuestion)
                question = std::move(value);
            else if (isAnswer)
                answer = std::move(value);
        }
        if (question && answer)
            pairs.append({std::move(*question), std::move(*answer)});
    }
    if (maps && !reader.failed())
        field = std::move(pairs);
    return !reader.failed();
}

bool readRecord(JsonReader &reader, SelectionChatList::Fields &fields)
{
    namespace Key = SelectionChatRecordKey;
    if (!reader.enter('{'))
        return false;
    // One bit per known key (1 image, 2 response, 4 follow-ups, 8 follow-up chats); other keys get
    // 0, so they may repeat and are skipped.
    int seen = 0;
    while (reader.next('{')) {
        const std::optional<QByteArray> key = reader.name();
        if (!key)
            return false;
        const int bit = is(*key, Key::image) ? 1 : is(*key, Key::response) ? 2 : is(*key, Key::followUps) ? 4
            : is(*key, Key::followUpChats) ? 8 : 0;
        if (seen & bit)
            return false; // a key given twice: left to the whole-document reading
        seen |= bit;
        const bool ok = bit == 1 ? readString(reader, fields.image)
            : bit == 2 ? readString(reader, fields.response)
            : bit == 4 ? readStringList(reader, fields.followUps)
            : bit == 8 ? readFollowUpChats(reader, fields.followUpChats)
            : reader.skip();
        if (!ok)
            return false;
    }
    return !reader.failed();
}

} // namespace

std::optional<SelectionChatList> readSelectionChatList(QByteArrayView body)
{
    JsonReader reader(body);
    // Any shape outside the fast path returns nullopt: a second SelectionChats member, a record
    // that is not an object, a repeated key or id, or bytes after the top-level object.
    if (!reader.enter('{'))
        return std::nullopt;
    SelectionChatList list;
    list.reserve(body.size()); // pages are taken only as they are written; finish() returns the rest
    bool seen = false;
    while (reader.next('{')) {
        const std::optional<QByteArray> name = reader.name();
        if (!name)
            return std::nullopt;
        if (*name != "SelectionChats") {
            if (!reader.skip())
                return std::nullopt;
            continue;
        }
        if (seen || !reader.enter('{'))
            return std::nullopt;
        seen = true;
        while (reader.next('{')) {
            const std::optional<QByteArray> id = reader.name();
            SelectionChatList::Fields fields;
            if (!id || !readRecord(reader, fields))
                return std::nullopt;
            list.append(*id, fields);
        }
    }
    // A false finish means an id came twice, and that case is also left to the whole-document
    // reading.
    if (!seen || !reader.atEnd() || !list.finish())
        return std::nullopt;
    return list;
}
