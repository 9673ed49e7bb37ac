/*
 * Packs a chat's messages into one byte block plus one mark per message, and unpacks them again;
 * the two map helpers convert whole title maps either way. The constructor makes two passes over
 * the messages: the first sums the characters and checks whether any lies above U+00FF, and the
 * second copies the text and records the marks, so the block is sized once.
 */
#include "DormantChat.h"

#include <cstring>

DormantChat::DormantChat(const QList<MessageDetails> &messages)
{
    qsizetype characters = 0;
    for (const MessageDetails &m : messages) {
        characters += m.MessageContent.size();
        if (!m_wide) {
            for (QChar c : m.MessageContent) {
                if (c.unicode() > 0xff) {
                    m_wide = true;
                    break;
                }
            }
        }
    }
    // The second loop writes every byte of the block: text.size() characters per message, two
    // bytes each when wide.
    m_text = QByteArray(m_wide ? characters * 2 : characters, Qt::Uninitialized); // exactly this size
    m_marks.reserve(messages.size());
    char *out = m_text.data();
    qsizetype end = 0;
    for (const MessageDetails &m : messages) {
        const QString &text = m.MessageContent;
        if (m_wide) {
            std::memcpy(out, text.constData(), size_t(text.size()) * 2);
            out += text.size() * 2;
        } else {
            for (QChar c : text)
                *out++ = char(c.unicode());
        }
        end += text.size();
        // For "hi" from the AI then "yo" from the user, the ends are 2 and 4, so the marks are 4
        // and 9.
        m_marks.append(end * 2 + (m.From == From::User ? 1 : 0));
    }
}

QList<MessageDetails> DormantChat::messages() const
{
    QList<MessageDetails> list;
    list.reserve(m_marks.size());
    qsizetype start = 0;
    for (qsizetype mark : m_marks) {
        // Halving drops the author bit and leaves the end; each message runs from the previous end
        // to this one.
        const qsizetype end = mark / 2;
        const QString text = m_wide
            ? QString(reinterpret_cast<const QChar *>(m_text.constData()) + start, end - start)
            : QString::fromLatin1(m_text.constData() + start, end - start);
        list.append(MessageDetails{text, mark % 2 ? From::User : From::AI});
        start = end;
    }
    return list;
}

ChatMap toChatMap(const DormantChatMap &chats)
{
    ChatMap map;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it)
        map.insert(it.key(), it.value().messages());
    return map;
}

DormantChatMap toDormantChatMap(const ChatMap &chats)
{
    DormantChatMap map;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it)
        map.insert(it.key(), DormantChat(it.value()));
    return map;
}
