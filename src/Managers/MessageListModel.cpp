/*
 * Shows a list owned elsewhere as a flat model, fetching it through the source on every call, so
 * rows follow the list as it is at that moment.
 */
#include "MessageListModel.h"

MessageListModel::MessageListModel(Source source, QObject *parent)
    : QAbstractListModel(parent)
    , m_source(std::move(source))
{
}

int MessageListModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    const QList<MessageDetails> *list = m_source();
    return list ? int(list->size()) : 0;
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QList<MessageDetails> *list = m_source();
    // A missing list or a row past its end yields an empty variant.
    if (!list || index.row() >= list->size())
        return {};
    const MessageDetails &message = list->at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case ContentRole:
        return message.MessageContent; // shares the text, no copy
    case FromUserRole:
        return message.From == From::User;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {{ContentRole, "content"}, {FromUserRole, "fromUser"}};
}

void MessageListModel::notifyContentChanged(int row)
{
    // Only the text roles are named, so views refresh that row's text and leave its author as it
    // is.
    static const QList<int> roles{ContentRole, Qt::DisplayRole};
    const QModelIndex i = index(row);
    emit dataChanged(i, i, roles);
}
