#pragma once

#include "MessageDetails.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// What the backend's replies must look like before a caller may use them. Each function takes
// a completion's (status, body) and gives the typed value, or nothing when any test fails.
// The tests run in this order: the body is a non-empty object, each key is present with the
// expected JSON type, and last the status is 200.

// get_all_chats: "Chats", an object from chat title to an array of message objects whose
// values are all strings, each with "role" and "content". Role "user" (exactly) is the user's
// message, any other role the AI's. One bad message (a non-string value, a missing "role" or
// "content", a non-object entry) fails the whole list. An empty "Chats" object is a success.
std::optional<ChatMap> parseChatList(int status, const std::optional<QJsonObject> &body);
// One chat of that list: an array of such message objects, or nothing.
std::optional<QList<MessageDetails>> parseChatMessages(const QJsonValue &value);

// get_selection_chats: "SelectionChats", an object whose values are all objects (the records
// by selection-chat id, as received). An empty object is a success.
std::optional<QJsonObject> parseSelectionChats(int status, const std::optional<QJsonObject> &body);

// get_account_id_by_email: string "AccountID" and string "Username".
struct AccountLookup {
    QString accountID;
    QString username;
};
std::optional<AccountLookup> parseAccountLookup(int status, const std::optional<QJsonObject> &body);

// create_selection_chat: string "SelectionChatID".
std::optional<QString> parseCreatedSelectionChatID(int status, const std::optional<QJsonObject> &body);

// handle_uploads: "Data", a non-empty array of objects; its first element holds the string
// "response" and "follow_ups", an object whose values are all arrays of strings, holding
// "FollowUps" (the suggested questions, in display order).
struct ImageAnalysis {
    QString response;
    QStringList followUps;
};
std::optional<ImageAnalysis> parseImageAnalysis(int status, const std::optional<QJsonObject> &body);

// follow_up_on_selection_chat: string "Response" (may be empty).
std::optional<QString> parseFollowUpResponse(int status, const std::optional<QJsonObject> &body);

// The one-line text form of a reply body used in diagnostic lines (compact JSON).
QString describeJson(const QJsonObject &object);
