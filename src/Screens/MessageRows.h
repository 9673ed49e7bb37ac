#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

// The messages of the active tab as the message list draws them.
//
// A streamed answer changes its message once per character, and a plain text item lays out
// its whole text again on every change. To keep a long answer cheap to draw, each message is
// cut into parts (paragraph-sized runs of lines, see splitMessageText) and every part is one
// row: while an answer streams, only its last part changes and only that part is laid out
// again. Changes of the source are gathered and applied at most once per frame interval, so a
// burst of characters costs one update of the view.
//
// A user message is always one row (its bubble is drawn around the whole text).
class MessageRows : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        ContentRole = Qt::UserRole, // QString: the text of this part ("content")
        FromUserRole,               // bool: the user's message, else the AI's ("fromUser")
        FirstPartRole,              // bool: the first part of its message ("firstPart")
        LastPartRole,               // bool: the last part of its message ("lastPart")
        FirstMessageRole,           // bool: part of the first message of the list ("firstMessage")
    };
    Q_ENUM(Roles)

    explicit MessageRows(QObject *parent = nullptr);

    // The list model of messages to follow (roles "content" and "fromUser"); may be null.
    void setSource(QAbstractItemModel *source);
    // Shortest time between two updates of the rows; 0 applies every change on the next turn
    // of the event loop.
    void setMinimumInterval(int ms) { m_minimumIntervalMs = ms; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_rows.size()); }

    // Applies the pending changes of the source now.
    void flush();
    bool hasPendingChanges() const { return m_structureDirty || !m_dirtyMessages.isEmpty(); }

    // As of the latest update: the number of messages, and a count that goes up whenever the
    // last message's text changes (another text becoming the last one included).
    int messageCount() const { return int(m_messages.size()); }
    quint64 lastMessageChanges() const { return m_lastMessageChanges; }

signals:
    void countChanged();
    // Emitted after each update of the rows (also when nothing visible changed).
    void settled();

private:
    struct Row {
        QString text;
        bool fromUser = false;
        bool firstPart = true;
        bool lastPart = true;
        bool firstMessage = false;
        bool operator==(const Row &) const = default;
    };
    // The rows are all that is kept of a message's text: holding the text itself would share
    // the buffer its owner keeps appending to, and every append would copy the whole text.
    struct Message {
        qsizetype size = 0; // of its text
        bool fromUser = false;
        qsizetype lastPartStart = 0; // offset in `text` where its last part begins
        int firstRow = 0;
        int rowCount = 0;
    };

    void scheduleFlush();
    void markStructure();
    void onSourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight);
    void rebuildAll();
    void updateMessage(int index);
    // Whether `text` is exactly the text whose rows `m` holds in m_rows.
    bool rowsHold(const Message &m, QStringView text, bool fromUser) const;
    QList<Row> rowsFor(const QString &text, bool fromUser, bool firstMessage, qsizetype from,
                       qsizetype *lastPartStart) const;
    // Replaces rows [first, first + oldCount) with `rows`, announcing the smallest change.
    void replaceRows(int first, int oldCount, const QList<Row> &rows);

    QPointer<QAbstractItemModel> m_source;
    QList<QMetaObject::Connection> m_connections;
    int m_contentRole = -1;
    int m_fromUserRole = -1;

    QList<Message> m_messages;
    QList<Row> m_rows;

    bool m_structureDirty = false;
    QSet<int> m_dirtyMessages;
    QTimer m_flushTimer;
    QElapsedTimer m_sinceFlush;
    int m_minimumIntervalMs = 16;
    quint64 m_lastMessageChanges = 0;
};

// Cuts a message text into display parts. A part ends at the first line break after at least
// `paragraphSize` characters (the break itself is dropped: the next part starts on a new
// line); a line that runs on past `hardLimit` characters is cut after its last blank before
// the limit (or at the limit when it has none, never inside a surrogate pair). The cut
// points depend only on the text before them, so appending text changes the last part and
// may add parts after it, never the parts before. An empty text is one empty part.
// When `lastPartStart` is given it receives the offset at which the last part begins.
QStringList splitMessageText(QStringView text, qsizetype paragraphSize = 400,
                             qsizetype hardLimit = 1500, qsizetype *lastPartStart = nullptr);
