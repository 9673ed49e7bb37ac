#pragma once

#include "MessageDetails.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// The messages of a chat the sidebar lists, held compactly: a history of tens of thousands of
// chats stays about the size of its text. One block of text per chat (one byte a character
// when every character is Latin-1, UTF-16 otherwise, so any text comes back exactly as it was
// given) and one mark per message: where it ends and who wrote it.
class DormantChat
{
public:
    DormantChat() = default;
    explicit DormantChat(const QList<MessageDetails> &messages);

    QList<MessageDetails> messages() const;
    qsizetype size() const { return m_marks.size(); }
    bool isEmpty() const { return m_marks.isEmpty(); }

    friend bool operator==(const DormantChat &, const DormantChat &) = default;

private:
    QByteArray m_text;       // Latin-1 bytes, or UTF-16 code units when m_wide
    QList<qsizetype> m_marks; // per message: its end in characters * 2, + 1 when from the user
    bool m_wide = false;
};

// Chat title (compared exactly) -> its messages.
using DormantChatMap = QMap<QString, DormantChat>;

ChatMap toChatMap(const DormantChatMap &chats);
DormantChatMap toDormantChatMap(const ChatMap &chats);
