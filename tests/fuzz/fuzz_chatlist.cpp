// The chat list read chat by chat from its bytes against the whole-document reading: whenever
// the fast reader takes a body, the whole document must be a good list with the same chats,
// and the "Chats: ..." line must be the compact form of its "Chats" object. The outcome of
// readChatList from bytes is always that of the whole document.
#include "ChatListBody.h"
#include "ReplyShapes.h"

#include <QJsonDocument>
#include <cstdint>
#include <cstdlib>

namespace {

QByteArray written(const Diagnostics::Producer &line)
{
    QByteArray text;
    if (line)
        line([&text](QByteArrayView piece) { text.append(piece); });
    return text;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    std::optional<QJsonObject> body;
    if (document.isObject())
        body = document.object();
    const std::optional<ChatMap> whole = parseChatList(200, body);

    const std::optional<ChatListBody> fast = readGoodChatListBody(bytes);
    if (fast) {
        check(whole.has_value());
        check(toChatMap(fast->chats) == *whole);
        const QByteArray chats = QJsonDocument(body->value(QLatin1String("Chats")).toObject()).toJson(QJsonDocument::Compact);
        check(written(fast->chatsLine) == "Chats: " + chats);
    }

    const ChatListReading reading = readChatList(200, bytes);
    check(reading.chats.has_value() == whole.has_value());
    if (whole) {
        check(toChatMap(*reading.chats) == *whole);
        check(!reading.body);
    } else {
        check(reading.body == body);
    }
    return 0;
}
