#pragma once

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QtQml/qqml.h>

// One selection chat: a string-keyed dictionary of JSON values. The app writes "image" (the
// capture as base64 PNG), "response" (the analysis, Markdown) and "follow_ups" (the suggested
// questions); records loaded from the backend may also hold "follow_up_chats" (a list of
// {"follow_up", "follow_up_response"}) and any other key, which is kept and ignored.
using SelectionChatRecord = QJsonObject;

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

// In-memory store of the linked account's selection chats, keyed by selection-chat id.
// Replaced by each successful list load, completed by the capture flow, listed by the
// sidebar. Nothing is written to disk. Main thread only.
class SelectionChatManager : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made once by the application and handed to the views")

    // id -> SelectionChatRecord
    Q_PROPERTY(QJsonObject selectionChats READ selectionChats WRITE setSelectionChats NOTIFY selectionChatsChanged)

public:
    explicit SelectionChatManager(QObject *parent = nullptr);

    QJsonObject selectionChats() const { return m_selectionChats; }
    // Replaces the whole store (a successful list load).
    void setSelectionChats(const QJsonObject &selectionChats);
    // The same, with the ids already sorted (sortedByCodePoint of the keys), for example on
    // the worker that read a large list, so that nothing here grows with the record count.
    void replaceSelectionChats(const QJsonObject &selectionChats, const QStringList &sortedIds);
    // Puts a record under `id`, replacing any record stored there entirely.
    void putRecord(const QString &id, const SelectionChatRecord &record);
    // Sets one key of the record under `id` (a missing record is started with that key).
    void setRecordValue(const QString &id, const QString &key, const QJsonValue &value);

    Q_INVOKABLE SelectionChatRecord record(const QString &id) const;
    // Every id, ascending by code point.
    QStringList ids() const { return m_ids; }

    // The rule by which the sidebar lists a record, in two steps. First the types, which
    // cost nothing: "image" and "response" are strings and "follow_ups" is a list of strings
    // (a value of any other type counts as missing).
    static bool fieldsQualify(const SelectionChatRecord &record);
    // Then the image: "image" is strict standard base64 (RFC 4648 alphabet, "=" padding,
    // nothing else, no line breaks) of a PNG or JPEG (no other format is read) that decodes
    // within the image allocation limit. Returns that image, the record's capture, when the
    // record is listed, and a null image otherwise. This is the one rule: a record whose image
    // does not decode is neither listed nor opened.
    //
    // With `pixels` given, the capture comes scaled down (never up, aspect kept) to the size
    // it is drawn at: fitting within `pixels`, or just covering them; the full-size pixels are
    // never kept; `fullSize`, when given, receives the capture's own size. Decoding is slow for
    // large captures: call it off the main thread.
    enum class Scale { Fit, Cover };
    static QImage decodeImage(const SelectionChatRecord &record, QSize pixels = {}, Scale scale = Scale::Fit,
                              QSize *fullSize = nullptr);
    // The size an image of `full` pixels is decoded at for `pixels` (see decodeImage).
    static QSize scaledSize(QSize full, QSize pixels, Scale scale);

signals:
    void selectionChatsChanged();

private:
    void addId(const QString &id);

    QJsonObject m_selectionChats;
    QStringList m_ids; // the keys of m_selectionChats, ascending by code point
};
