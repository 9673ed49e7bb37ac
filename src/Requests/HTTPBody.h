#pragma once

#include "Session.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

#include <QCoroTask>

// Builds multipart/form-data bodies of JPEG file parts and installs each, with its
// "Content-Type: multipart/form-data; boundary=..." header, on a handler's request.
//
// A file part:  --<boundary>\r\n
//               Content-Disposition: form-data; name="<name>"; filename="<n>.jpeg"\r\n
//               Content-Type: image/jpg\r\n\r\n
//               <JPEG bytes>\r\n
// The body ends with --<boundary>--\r\n (also when it holds no file part).
//
// JPEG encoding (the image writer's default quality) runs on a worker thread; the builders
// resume on the main thread. Each JPEG's bytes are copied into the body exactly once.
class HTTP_BodyForImage
{
public:
    // The handler is owned by the image request and outlives this builder.
    explicit HTTP_BodyForImage(SessionHandler *sessionHandler);

    SessionHandler *sessionHandler;

    // Sets the multipart content type, then encodes `images` in order and stores a body of one
    // file part per image (field `name`, a fresh random file name each) and the closing
    // delimiter. False when an image cannot be encoded: the request then has no body.
    QCoro::Task<bool> createMultipleImageHTTPBody(QString name, QList<QImage> images);

    // Encodes `image`, then stores `bodyData` followed by one file part (field `name`, file
    // name `filename`) under `givenBoundery`, and the closing delimiter when `addEnding`.
    // False when the image cannot be encoded: the request is left untouched.
    QCoro::Task<bool> createSingleImageHTTPBody(QString name, QString filename, QImage image,
                                                std::optional<QString> givenBoundery, bool addEnding,
                                                std::optional<QByteArray> bodyData);

    // "Boundary-" followed by a fresh random UUID in upper case (45 characters).
    static QString makeBoundary();
    // A fresh random unsigned 32-bit number in decimal, followed by ".jpeg".
    static QString makeFileName();
    // The header value for a body with this boundary.
    static QString contentTypeFor(const QString &boundary);

    // Appends the UTF-8 bytes of `text`; appends nothing when the text cannot be encoded
    // without loss (a lone surrogate).
    static void appendText(QByteArray &data, QStringView text);
    // Appends a text part: boundary line, Content-Disposition with `name`, empty line, value.
    static void appendTextPart(QByteArray &data, const QString &boundary, const QString &name,
                               const QString &value);

    // JPEG bytes of `image` at the writer's default quality; none for an image that cannot be
    // encoded (a null image). Safe to call from any thread.
    static std::optional<QByteArray> encodeJpeg(const QImage &image);

private:
    // Encodes one image on a worker thread and resumes on the calling (main) thread.
    static QCoro::Task<std::optional<QByteArray>> getImageData(QImage image);
};
