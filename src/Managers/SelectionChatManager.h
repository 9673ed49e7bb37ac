#pragma once

#include "SelectionChatList.h"

#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QtQml/qqml.h>

// One selection chat: a string-keyed dictionary of JSON values. The app writes "image" (the
// capture as base64 PNG), "response" (the analysis, Markdown) and "follow_ups" (the suggested
// questions); records loaded from the backend may also hold "follow_up_chats" (a list of
// {"follow_up", "follow_up_response"}). Of a loaded record only these keys are kept, each only
// with the type the app reads it as (see SelectionChatList).
using SelectionChatRecord = QJsonObject;


// In-memory store of the linked account's selection chats, keyed by selection-chat id.
// Replaced by each successful list load, completed by the capture flow, listed by the
// sidebar. Nothing is written to disk. Main thread only.
//
// The records of a list load are held compactly (SelectionChatList: the fields the app reads,
// nothing else); records the capture flow puts or completes afterwards are held beside them
// as objects. Rows are the ids in ascending code point order.
class SelectionChatManager : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made once by the application and handed to the views")

public:
    explicit SelectionChatManager(QObject *parent = nullptr);

    bool isEmpty() const { return count() == 0; }
    int count() const { return int(m_loaded.size() + m_added.size()); }
    bool contains(const QString &id) const { return m_local.contains(id) || m_loaded.indexOf(id) >= 0; }
    // The id of a row, ascending by code point, and the row of an id (-1 when not stored).
    QString idAt(int row) const;
    int rowOf(const QString &id) const;
    // Every id, ascending by code point (the list is made on each call).
    QStringList ids() const;
    // Changes each time the record under `id` is put, changed or loaded again.
    quint64 revision(const QString &id) const;

    // Replaces the whole store (a successful list load).
    void setSelectionChats(const QJsonObject &selectionChats);
    // The same with a list already read (for example on a worker, so that nothing here grows
    // with the record count). Returns the list it replaced, for the caller to let go.
    SelectionChatList replaceSelectionChats(SelectionChatList list);
    // Puts a record under `id`, replacing any record stored there entirely.
    void putRecord(const QString &id, const SelectionChatRecord &record);
    // Sets one key of the record under `id` (a missing record is started with that key).
    void setRecordValue(const QString &id, const QString &key, const QJsonValue &value);

    // The record under `id` (empty when there is none).
    Q_INVOKABLE SelectionChatRecord record(const QString &id) const;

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
    // Before the whole content is replaced, and before a new id is added at `row`; then,
    // after every change, selectionChatsChanged.
    void aboutToReplace();
    void aboutToAdd(int row);
    void selectionChatsChanged();

private:
    void store(const QString &id, const SelectionChatRecord &record);

    SelectionChatList m_loaded;
    quint64 m_loadedRevision = 0;
    struct Local {
        SelectionChatRecord record;
        quint64 revision = 0;
    };
    QHash<QString, Local> m_local; // put or changed since the load
    QStringList m_added;           // the ids of m_local not in m_loaded, ascending by code point
    QList<int> m_addedRows;        // the row of each of them
    quint64 m_lastRevision = 0;
};
