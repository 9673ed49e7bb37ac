#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

// The keys of a SelectionChatRecord that the app writes or reads.
namespace SelectionChatRecordKey {
inline constexpr QLatin1String image("image");
inline constexpr QLatin1String response("response");
inline constexpr QLatin1String followUps("follow_ups");
inline constexpr QLatin1String followUpChats("follow_up_chats");
// The keys of one element of "follow_up_chats".
inline constexpr QLatin1String followUp("follow_up");
inline constexpr QLatin1String followUpResponse("follow_up_response");
} // namespace SelectionChatRecordKey

// The selection chats of one list load, held compactly: every record's id and the fields the
// app reads, as UTF-8 one after the other in one buffer, and one small slot per record in
// ascending id order (code point order after canonical normalisation, as CodePointOrder).
// A field is held only with the type the app reads it as; a value of another type counts as
// missing and is not kept, nor is any other key. A list of a million records thus costs about
// the bytes of its fields, not a JSON object per record. Immutable once read; copies share.
class SelectionChatList
{
public:
    // One record's fields, each present only with the type the app reads it as (UTF-8 text).
    struct Fields {
        std::optional<QByteArray> image;                                   // "image": string
        std::optional<QByteArray> response;                                // "response": string
        std::optional<QList<QByteArray>> followUps;                        // "follow_ups": list of strings
        std::optional<QList<std::pair<QByteArray, QByteArray>>> followUpChats; // "follow_up_chats": list of
            // string-to-string maps, as its complete (question, answer) pairs in order
    };

    SelectionChatList() = default;
    // From the records of a decoded "SelectionChats" object.
    static SelectionChatList fromObject(const QJsonObject &records);

    qsizetype size() const { return m_slots.size(); }
    bool isEmpty() const { return m_slots.isEmpty(); }
    QString idAt(qsizetype index) const;
    // The record at `index` as the app reads records (only the fields above).
    QJsonObject recordAt(qsizetype index) const;
    // Index of `id`, or -1.
    qsizetype indexOf(const QString &id) const;
    // Number of ids that sort before `id`.
    qsizetype lowerBound(const QString &id) const;

    // Building: records in any order, then finish() sorts them; false when an id came twice.
    void append(QByteArrayView id, const Fields &fields);
    // Room for `bytes` of records (a body's size is always enough for the records it holds).
    void reserve(qsizetype bytes) { m_bytes.reserve(bytes); }
    bool finish();

private:
    struct Slot {
        quint32 at = 0;     // where the record starts in m_bytes
        bool plain = false; // its id has no character from U+0300 up: it is its own composed form
    };
    QByteArrayView idBytes(const Slot &slot) const;
    int compare(const Slot &a, const Slot &b) const;

    QByteArray m_bytes;
    QList<Slot> m_slots;
};

// A get_selection_chats body read in one pass into the list above, when it is an object of
// plain JSON (see JsonReader) holding one "SelectionChats" member whose values are all objects,
// each id and each of the fields above given once. Anything else gives nothing, and the caller
// reads the body as a whole document, which decides every other case. Thread-safe.
std::optional<SelectionChatList> readSelectionChatList(QByteArrayView body);
