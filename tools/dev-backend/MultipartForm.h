#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// A small multipart/form-data reader for the uploads the app sends: text parts and JPEG file
// parts under one boundary taken from the request's Content-Type header.
namespace MultipartForm {

struct Part {
    QByteArray name;        // the Content-Disposition "name"
    QByteArray fileName;    // the Content-Disposition "filename" (empty for a text part)
    bool hasFileName = false;
    QByteArray contentType; // the part's own Content-Type, if any
    QByteArray data;
};

// Limits that keep a malformed or hostile body from costing more than a bounded amount of work.
inline constexpr qsizetype MaxBodyBytes = 64 * 1024 * 1024;
inline constexpr qsizetype MaxParts = 16;
inline constexpr qsizetype MaxPartHeaderBytes = 8 * 1024;

// The boundary parameter of a "multipart/form-data" Content-Type value (quoted or not);
// nothing when the type is another one or the boundary is missing or not 1 to 70 characters.
std::optional<QByteArray> boundaryOf(const QByteArray &contentType);

// Every part of `body`, in order; nothing when the body does not follow the boundary's layout
// (missing opening delimiter, a part without headers, no closing delimiter) or breaks a limit.
std::optional<QList<Part>> parse(const QByteArray &contentType, const QByteArray &body);

// The first part named `name`, or nullptr.
const Part *find(const QList<Part> &parts, const QByteArray &name);

} // namespace MultipartForm
