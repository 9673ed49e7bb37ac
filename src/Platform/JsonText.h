#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <initializer_list>
#include <optional>
#include <utility>

// The one writer of the JSON bodies the app sends: compact, UTF-8, in one pass.
//
// Strings: quote, backslash and the C0 controls are escaped (\" \\ \n \r \t \b \f, else
// \u00XX); everything else is written as it stands. A lone surrogate, which has no UTF-8 form,
// becomes U+FFFD, so every body is well-formed UTF-8 of Unicode scalar values that any strict
// JSON reader accepts (QJsonDocument would write it as a "\udXXX" escape instead, which names
// no character).
namespace JsonText {

// Appends `text` as a JSON string literal.
void appendString(QByteArray &out, QStringView text);

// A compact JSON object of string values, keys in the order given. Written directly rather
// than through QJsonObject, which would copy a long answer several times over before it is
// sent.
QByteArray objectOfStrings(std::initializer_list<std::pair<QString, QString>> fields);

// The compact form of an object whose values are strings or arrays of strings (keys in
// QJsonObject's order); nothing when any value is of another type.
std::optional<QByteArray> object(const QJsonObject &object);

} // namespace JsonText
