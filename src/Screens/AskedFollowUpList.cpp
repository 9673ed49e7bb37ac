/*
 * Presents asked follow-up questions and their answers as a flat list model: each row's question
 * comes from m_keys and its answer is looked up by that question in m_answers.
 */
#include "AskedFollowUpList.h"

#include "CodePointOrder.h"

QVariant AskedFollowUpList::data(const QModelIndex &index, int role) const
{
    // Refuses child indexes and rows past the keys.
    if (!index.isValid() || index.parent().isValid() || index.row() >= m_keys.size())
        return {};
    const QString &question = m_keys.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case QuestionRole:
        return question;
    case AnswerRole:
        return m_answers.value(question);
    case AwaitingRole:
        // A missing question also reads as an empty answer, so it counts as awaiting.
        return m_answers.value(question).isEmpty();
    default:
        return {};
    }
}

QHash<int, QByteArray> AskedFollowUpList::roleNames() const
{
    return {{QuestionRole, "question"}, {AnswerRole, "answer"}, {AwaitingRole, "awaiting"}};
}

void AskedFollowUpList::setAnswers(const QMap<QString, QString> &answers)
{
    QHash<QString, QString> next;
    next.reserve(answers.size());
    for (auto it = answers.cbegin(); it != answers.cend(); ++it)
        next.insert(it.key(), it.value());
    // The old answers are kept only to compare against below.
    const QHash<QString, QString> previous = std::exchange(m_answers, next);

    // QMap orders by UTF-16 unit; the rows go by code point.
    setKeys(sortedByCodePoint(answers.keys()));

    for (int row = 0; row < m_keys.size(); ++row) {
        const QString &question = m_keys.at(row);
        const auto before = previous.constFind(question);
        // Skips new questions and unchanged answers; "" becoming "Yes" emits, flipping awaiting
        // from true to false.
        if (before == previous.cend() || *before == m_answers.value(question))
            continue;
        const QModelIndex changed = index(row, 0);
        emit dataChanged(changed, changed, {AnswerRole, AwaitingRole});
    }
}
