#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

// Author of a chat message.
enum class From { AI, User };

// One chat message. Equal when both fields are equal; hashed over the text, then the author.
struct MessageDetails {
    QString MessageContent;
    ::From From = ::From::AI;

    friend bool operator==(const MessageDetails &, const MessageDetails &) = default;
};

inline size_t qHash(const MessageDetails &m, size_t seed = 0) noexcept
{
    return qHashMulti(seed, m.MessageContent, int(m.From));
}

// Chat title (compared exactly) -> messages, oldest first.
using ChatMap = QMap<QString, QList<MessageDetails>>;
