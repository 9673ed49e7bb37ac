#pragma once

#include "SidebarModels.h"

#include <QMap>
#include <QString>

// The follow-up questions asked about the selection on view, each with its answer, for the
// result card: one row per question, ascending by code point (so "Why?" comes before "how?",
// whenever each was asked). An answer that arrives changes its one row only.
class AskedFollowUpList : public SortedKeyList
{
    Q_OBJECT

public:
    enum Roles {
        QuestionRole = Qt::UserRole, // QString: the question as it was sent ("question")
        AnswerRole,                  // QString: its answer, Markdown ("answer")
        AwaitingRole,                // bool: no answer stored yet (empty answer) ("awaiting")
    };
    Q_ENUM(Roles)

    using SortedKeyList::SortedKeyList;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Question -> answer (empty: awaited). Rows come and go for the questions that came and
    // went; rows whose answer changed report that change alone.
    void setAnswers(const QMap<QString, QString> &answers);

private:
    QHash<QString, QString> m_answers;
};
