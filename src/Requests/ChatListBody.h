#pragma once

#include "Diagnostics.h"
#include "DormantChat.h"

#include <QByteArray>
#include <QJsonObject>
#include <optional>

// A good chat-list body read straight from its bytes, one chat at a time, so that a history
// of tens of megabytes is never held as a whole JSON document: the chats, held compactly,
// and the "Chats: ..." line, made on the writer thread from the same bytes (the same text as
// the compact form of the whole "Chats" object).
struct ChatListBody {
    DormantChatMap chats;
    Diagnostics::Producer chatsLine;
};

// The body read as above when it is a JSON object in the plain form the backend sends (no
// escapes in the names of "Chats" or of the chats, each name once) whose "Chats" value is
// good (every chat an array of message objects whose values are all strings, each with
// "role" and "content"). Anything else gives nothing, and the caller reads the body as a
// whole document, which decides every other case. Thread-safe: reads only its argument.
std::optional<ChatListBody> readGoodChatListBody(const QByteArray &bytes);

// A get_all_chats reply as its handler takes it. Good (parseChatList's rule): the chats, held
// compactly, and the "Chats: <the compact JSON of the "Chats" object>" line. Not good: the body
// as a JSON object, if it was one.
struct ChatListReading {
    std::optional<DormantChatMap> chats;
    Diagnostics::Producer chatsLine;
    std::optional<QJsonObject> body;
};
// From a completion's (status, body).
ChatListReading readChatList(int status, std::optional<QJsonObject> body);
// From the body's bytes: a good list in the backend's plain form is read chat by chat
// (readGoodChatListBody), anything else as a whole document; the outcome is the same.
// Thread-safe: reads only its arguments.
ChatListReading readChatList(int status, const QByteArray &bytes);
