#pragma once

#include "MessageDetails.h"

#include <QAbstractListModel>
#include <functional>

// The messages of one chat as a list model, oldest first: one row per message, so two equal
// messages (same text and author) are two rows. The list itself is owned elsewhere (the
// active tab of ChatViewModel); the owner announces every change through the begin/end and
// notify calls below, so a streamed character changes one row and nothing else.
class MessageListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Roles {
        ContentRole = Qt::UserRole, // QString: the message text ("content")
        FromUserRole,               // bool: the user wrote it, else the AI ("fromUser")
    };
    Q_ENUM(Roles)

    // `source` yields the list shown, or nullptr for none; it is called on every read.
    using Source = std::function<const QList<MessageDetails> *()>;
    explicit MessageListModel(Source source, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // For the owner of the list.
    void beginReplace() { beginResetModel(); }
    void endReplace() { endResetModel(); }
    void beginAppend(int first, int last) { beginInsertRows({}, first, last); }
    void endAppend() { endInsertRows(); }
    void notifyContentChanged(int row);

private:
    Source m_source;
};
