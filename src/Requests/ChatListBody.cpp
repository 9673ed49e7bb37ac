#include "ChatListBody.h"

#include "JsonReader.h"
#include "ReplyShapes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QUtf8StringView>

#include <algorithm>

namespace {

// Finds the parts of JSON text without building anything. It only finds where things are;
// the parts that matter are then checked by the JSON parser itself.
class Scanner
{
public:
    explicit Scanner(QByteArrayView text)
        : p(text.data())
        , end(text.data() + text.size())
    {
    }

    void skipSpace()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    bool take(char c)
    {
        skipSpace();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }

    bool atEnd()
    {
        skipSpace();
        return p == end;
    }

    // A member name without escapes or control characters, in valid UTF-8: its text between
    // the quotes.
    std::optional<QByteArrayView> plainName()
    {
        skipSpace();
        if (p >= end || *p != '"')
            return std::nullopt;
        const char *start = ++p;
        while (p < end && *p != '"') {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '\\' || c < 0x20)
                return std::nullopt;
            ++p;
        }
        if (p >= end)
            return std::nullopt;
        const QByteArrayView name(start, p - start);
        ++p;
        if (!QUtf8StringView(name).isValidUtf8())
            return std::nullopt;
        return name;
    }

    // The text of one value (nested values counted, not recursed into).
    std::optional<QByteArrayView> value()
    {
        skipSpace();
        const char *start = p;
        qsizetype depth = 0;
        do {
            if (p >= end)
                return std::nullopt;
            const char c = *p;
            if (c == '"') {
                ++p;
                while (p < end && *p != '"')
                    p += *p == '\\' ? 2 : 1;
                if (p >= end)
                    return std::nullopt;
                ++p;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++p;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return std::nullopt;
                --depth;
                ++p;
            } else if (depth == 0) {
                while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
                    ++p;
                if (p == start)
                    return std::nullopt;
            } else {
                ++p;
            }
        } while (depth > 0);
        return QByteArrayView(start, p - start);
    }

private:
    const char *p;
    const char *end;
};

std::optional<QJsonDocument> parsed(QByteArrayView text)
{
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

// Whether `text` is one JSON value the parser accepts.
bool isValue(QByteArrayView text)
{
    QByteArray wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped.append('[').append(text).append(']');
    return parsed(wrapped).has_value();
}

struct Chat {
    QByteArrayView name;
    QByteArrayView value;
};

// One chat's messages read from its JSON text in one pass, by parseChatMessages' rule (an array
// of objects whose values are all strings, each with "role" and "content"). Nothing when the
// text breaks the rule or is not plain JSON (JsonReader), or names "role" or "content" twice in
// a message: the whole document then decides.
std::optional<QList<MessageDetails>> readMessages(QByteArrayView text)
{
    JsonReader reader(text);
    if (!reader.enter('['))
        return std::nullopt;
    QList<MessageDetails> messages;
    while (reader.next('[')) {
        if (!reader.enter('{'))
            return std::nullopt;
        std::optional<QByteArray> role, content;
        while (reader.next('{')) {
            const std::optional<QByteArray> name = reader.name();
            std::optional<QByteArray> value = name ? reader.string() : std::nullopt;
            if (!value)
                return std::nullopt;
            std::optional<QByteArray> *field = *name == "role" ? &role : *name == "content" ? &content : nullptr;
            if (field && field->has_value())
                return std::nullopt;
            if (field)
                *field = std::move(value);
        }
        if (!role || !content)
            return std::nullopt;
        messages.append(MessageDetails{QString::fromUtf8(*content), *role == "user" ? From::User : From::AI});
    }
    if (!reader.atEnd())
        return std::nullopt;
    return messages;
}

} // namespace

std::optional<ChatListBody> readGoodChatListBody(const QByteArray &bytes)
{
    // The top level: an object with one "Chats" member; other members only need to be JSON.
    Scanner body(bytes);
    if (!body.take('{') || body.take('}'))
        return std::nullopt;
    std::optional<QByteArrayView> chatsText;
    do {
        const std::optional<QByteArrayView> name = body.plainName();
        if (!name || !body.take(':'))
            return std::nullopt;
        const std::optional<QByteArrayView> value = body.value();
        if (!value)
            return std::nullopt;
        if (*name == "Chats") {
            if (chatsText)
                return std::nullopt;
            chatsText = value;
        } else if (!isValue(*value)) {
            return std::nullopt;
        }
    } while (body.take(','));
    if (!body.take('}') || !body.atEnd() || !chatsText)
        return std::nullopt;

    // "Chats": an object of chats, each read on its own.
    Scanner chats(*chatsText);
    if (!chats.take('{'))
        return std::nullopt;
    QList<Chat> order;
    ChatListBody read;
    if (!chats.take('}')) {
        do {
            const std::optional<QByteArrayView> name = chats.plainName();
            if (!name || !chats.take(':'))
                return std::nullopt;
            const std::optional<QByteArrayView> value = chats.value();
            if (!value)
                return std::nullopt;
            const std::optional<QList<MessageDetails>> messages = readMessages(*value);
            if (!messages)
                return std::nullopt;
            read.chats.insert(QString::fromUtf8(*name), DormantChat(*messages));
            order.append({*name, *value});
        } while (chats.take(','));
        if (!chats.take('}') || !chats.atEnd())
            return std::nullopt;
    }
    // A JSON object lists its members by name, in code point order (the order of the UTF-8
    // bytes); a name given twice is left to the whole-document reading.
    std::sort(order.begin(), order.end(), [](const Chat &a, const Chat &b) { return a.name < b.name; });
    for (qsizetype i = 1; i < order.size(); ++i) {
        if (order.at(i - 1).name == order.at(i).name)
            return std::nullopt;
    }

    read.chatsLine = [bytes, order = std::move(order)](const Diagnostics::Writer &write) {
        write("Chats: {");
        for (qsizetype i = 0; i < order.size(); ++i) {
            const Chat &chat = order.at(i);
            const std::optional<QJsonDocument> document = parsed(chat.value);
            // {"title":[...]} without its braces is this chat's member of the whole object.
            const QByteArray member = QJsonDocument(QJsonObject{{QString::fromUtf8(chat.name), document->array()}})
                                          .toJson(QJsonDocument::Compact);
            if (i > 0)
                write(",");
            write(QByteArrayView(member).sliced(1, member.size() - 2));
        }
        write("}");
    };
    return read;
}

namespace {
// The compact JSON text of `chats` after "Chats: ", made chat by chat on the writer thread:
// the same text as the whole object's compact form, without holding all of it at once.
Diagnostics::Producer chatsLine(QJsonObject chats)
{
    return [chats = std::move(chats)](const Diagnostics::Writer &write) {
        write("Chats: {");
        bool first = true;
        for (auto it = chats.constBegin(); it != chats.constEnd(); ++it) {
            // {"title":[...]} without its braces is this chat's member of the whole object.
            const QByteArray member = QJsonDocument(QJsonObject{{it.key(), it.value()}}).toJson(QJsonDocument::Compact);
            if (!first)
                write(",");
            first = false;
            write(QByteArrayView(member).sliced(1, member.size() - 2));
        }
        write("}");
    };
}
} // namespace

ChatListReading readChatList(int status, std::optional<QJsonObject> body)
{
    ChatListReading reading;
    if (std::optional<ChatMap> chats = parseChatList(status, body)) {
        reading.chats = toDormantChatMap(*chats);
        reading.chatsLine = chatsLine(body->value(QLatin1String("Chats")).toObject());
    } else {
        reading.body = std::move(body);
    }
    return reading;
}

ChatListReading readChatList(int status, const QByteArray &bytes)
{
    // parseChatList's rule asks for status 200 last; a good list is only worth the fast
    // reading with it.
    if (status == 200) {
        if (std::optional<ChatListBody> good = readGoodChatListBody(bytes))
            return ChatListReading{std::move(good->chats), std::move(good->chatsLine), std::nullopt};
    }
    std::optional<QJsonObject> body;
    if (const std::optional<QJsonDocument> document = parsed(bytes); document && document->isObject())
        body = document->object();
    return readChatList(status, std::move(body));
}
