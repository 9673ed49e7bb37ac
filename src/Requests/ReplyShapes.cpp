/*
 * Checks backend reply bodies against fixed shapes and turns them into typed values. Each public
 * parser first asks isNonEmptyObject, then walks the expected keys with the private helpers
 * (stringList for follow-up lists, message for chat entries), and gives nothing at the first
 * mismatch. parseChatList hands each chat's array to parseChatMessages, which hands each entry to
 * message, so one bad entry anywhere empties the whole result. describeJson stands apart, turning
 * an object into one line of text.
 */
#include "ReplyShapes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

// True only for a present body with at least one key, so an empty object {} fails like a missing
// body.
bool isNonEmptyObject(const std::optional<QJsonObject> &body)
{
    return body && !body->isEmpty();
}

// An array whose elements are all strings.
std::optional<QStringList> stringList(const QJsonValue &value)
{
    // Gives nothing for a non-array or at the first non-string element, so ["a", 1] fails even
    // though "a" was read; an empty array gives an empty list.
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QStringList list;
    list.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isString())
            return std::nullopt;
        list.append(element.toString());
    }
    return list;
}

std::optional<MessageDetails> message(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    // Every value must be a string, not only role and content:
    // {"role":"user","content":"hi","n":1} is refused.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
    }
    const QJsonValue role = object.value(QLatin1String("role"));
    const QJsonValue content = object.value(QLatin1String("content"));
    if (!role.isString() || !content.isString())
        return std::nullopt;
    // The comparison is case-sensitive, so "User" or "" both become From::AI.
    return MessageDetails{content.toString(),
                          role.toString() == QLatin1String("user") ? From::User : From::AI};
}

} // namespace

std::optional<QList<MessageDetails>> parseChatMessages(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QList<MessageDetails> messages;
    messages.reserve(array.size());
    // Entries keep array order; a failing entry stops the walk and drops the ones already read.
    for (const QJsonValue &entry : array) {
        std::optional<MessageDetails> m = message(entry);
        if (!m)
            return std::nullopt;
        messages.append(std::move(*m));
    }
    return messages;
}

std::optional<ChatMap> parseChatList(int status, const std::optional<QJsonObject> &body)
{
    if (!isNonEmptyObject(body))
        return std::nullopt;
    const QJsonValue chats = body->value(QLatin1String("Chats"));
    if (!chats.isObject())
        return std::nullopt;
    const QJsonObject chatObject = chats.toObject();
    ChatMap map;
    for (auto it = chatObject.constBegin(); it != chatObject.constEnd(); ++it) {
        std::optional<QList<MessageDetails>> messages = parseChatMessages(it.value());
        if (!messages)
            return std::nullopt;
        map.insert(it.key(), std::move(*messages));
    }
    // Checked only after the walk: with status 404 and a well-formed "Chats", the whole map is
    // built and then thrown away.
    if (status != 200)
        return std::nullopt;
    return map;
}

std::optional<QJsonObject> parseSelectionChats(int status, const std::optional<QJsonObject> &body)
{
    if (!isNonEmptyObject(body))
        return std::nullopt;
    const QJsonValue value = body->value(QLatin1String("SelectionChats"));
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject chats = value.toObject();
    // The records are only type-checked, never read; the object goes back exactly as received.
    for (auto it = chats.constBegin(); it != chats.constEnd(); ++it) {
        if (!it.value().isObject())
            return std::nullopt;
    }
    if (status != 200)
        return std::nullopt;
    return chats;
}

std::optional<AccountLookup> parseAccountLookup(int status, const std::optional<QJsonObject> &body)
{
    if (!isNonEmptyObject(body))
        return std::nullopt;
    const QJsonValue accountID = body->value(QLatin1String("AccountID"));
    const QJsonValue username = body->value(QLatin1String("Username"));
    if (!accountID.isString() || !username.isString() || status != 200)
        return std::nullopt;
    return AccountLookup{accountID.toString(), username.toString()};
}

std::optional<QString> parseCreatedSelectionChatID(int status, const std::optional<QJsonObject> &body)
{
    if (!isNonEmptyObject(body))
        return std::nullopt;
    const QJsonValue id = body->value(QLatin1String("SelectionChatID"));
    if (!id.isString() || status != 200)
        return std::nullopt;
    return id.toString();
}

std::optional<ImageAnalysis> parseImageAnalysis(int status, const std::optional<QJsonObject> &body)
{
    if (!isNonEmptyObject(body))
        return std::nullopt;
    const QJsonValue data = body->value(QLatin1String("Data"));
    if (!data.isArray())
        return std::nullopt;
    const QJsonArray list = data.toArray();
    // An empty "Data" fails here, before first() below could be called on it.
    if (list.isEmpty())
        return std::nullopt;
    for (const QJsonValue &element : list) {
        if (!element.isObject())
            return std::nullopt;
    }
    const QJsonObject first = list.first().toObject();
    const QJsonValue response = first.value(QLatin1String("response"));
    const QJsonValue followUpsValue = first.value(QLatin1String("follow_ups"));
    if (!response.isString() || !followUpsValue.isObject())
        return std::nullopt;
    const QJsonObject followUps = followUpsValue.toObject();
    // Every entry of follow_ups is checked, not only FollowUps: {"FollowUps":["a"],"x":[2]} fails.
    for (auto it = followUps.constBegin(); it != followUps.constEnd(); ++it) {
        if (!stringList(it.value()))
            return std::nullopt;
    }
    // A follow_ups object that passes the walk but lacks FollowUps still fails, so the dereference
    // on the next line always has a list.
    if (!followUps.contains(QLatin1String("FollowUps")) || status != 200)
        return std::nullopt;
    // stringList runs a second time on FollowUps; the walk above proved it yields a value.
    return ImageAnalysis{response.toString(), *stringList(followUps.value(QLatin1String("FollowUps")))};
}

std::optional<QString> parseFollowUpResponse(int status, const std::optional<QJsonObject> &body)
{
    // Only presence is asked here, not non-emptiness; an empty object still fails because
    // "Response" is then missing.
    if (!body)
        return std::nullopt;
    const QJsonValue response = body->value(QLatin1String("Response"));
    if (!response.isString() || status != 200)
        return std::nullopt;
    return response.toString();
}

QString describeJson(const QJsonObject &object)
{
    // toJson yields UTF-8 bytes, hence fromUtf8; Compact keeps the whole object on one line.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
