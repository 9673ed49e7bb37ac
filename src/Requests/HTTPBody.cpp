/*
 * Builds multipart/form-data request bodies and writes them, with the matching Content-Type, into
 * the SessionHandler's request. Each image is JPEG-encoded through getImageData, which runs
 * encodeJpeg on the thread pool; the builders await one image at a time and keep a head and the
 * JPEG bytes per FilePart. assemble then sizes the whole body and copies each part into it once.
 * Text parts made by appendTextPart can be handed in as bodyData, ahead of a single image part
 * that shares the caller's boundary.
 */
#include "HTTPBody.h"

#include <QBuffer>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

// Every awaitable is made in a statement of its own and awaited by name: g++ 12 can destroy a
// temporary inside a co_await expression twice (a capturing lambda handed to QtConcurrent::run
// is one), which frees the captured image under its owner.

namespace {

// Passed second to setValue, after the header value.
const QString ContentTypeField = QStringLiteral("Content-Type");

// One file part is kept as two buffers, so the JPEG bytes are moved along, not copied, until
// assemble writes them into the body.
struct FilePart {
    QByteArray head; // boundary line, disposition and content type, empty line
    QByteArray jpeg;
};

QByteArray filePartHead(const QString &boundary, const QString &name, const QString &filename)
{
    QByteArray head;
    HTTP_BodyForImage::appendText(head, u"--");
    HTTP_BodyForImage::appendText(head, boundary);
    HTTP_BodyForImage::appendText(head, u"\r\n");
    HTTP_BodyForImage::appendText(head, u"Content-Disposition: form-data; name=\"");
    HTTP_BodyForImage::appendText(head, name);
    HTTP_BodyForImage::appendText(head, u"\"; filename=\"");
    HTTP_BodyForImage::appendText(head, filename);
    HTTP_BodyForImage::appendText(head, u"\"\r\n");
    HTTP_BodyForImage::appendText(head, u"Content-Type: image/jpg\r\n\r\n");
    return head;
}

QByteArray closingDelimiter(const QString &boundary)
{
    QByteArray ending;
    HTTP_BodyForImage::appendText(ending, u"--");
    HTTP_BodyForImage::appendText(ending, boundary);
    HTTP_BodyForImage::appendText(ending, u"--\r\n");
    return ending;
}

// `prefix`, the file parts, then the ending, in one allocation: every JPEG is copied once.
QByteArray assemble(const QByteArray &prefix, const QList<FilePart> &parts, const QByteArray &ending)
{
    // Sizes the body first: each part adds its head, its JPEG and the two-byte CRLF after it. With
    // a 45-character boundary and no prefix, the ending alone is 2 + 45 + 4 = 51 bytes.
    qsizetype total = prefix.size() + ending.size();
    for (const FilePart &p : parts)
        total += p.head.size() + p.jpeg.size() + 2;
    QByteArray body;
    // Reserving the exact total keeps the appends below from reallocating.
    body.reserve(total);
    body.append(prefix);
    for (const FilePart &p : parts) {
        body.append(p.head);
        body.append(p.jpeg);
        body.append("\r\n", 2);
    }
    body.append(ending);
    return body;
}

} // namespace

HTTP_BodyForImage::HTTP_BodyForImage(SessionHandler *sessionHandler)
    : sessionHandler(sessionHandler)
{
}

QString HTTP_BodyForImage::makeBoundary()
{
    return QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString HTTP_BodyForImage::makeFileName()
{
    // system() draws from the operating system's random source; the quint32 gives at most ten
    // digits before ".jpeg".
    return QString::number(QRandomGenerator::system()->generate()) + QStringLiteral(".jpeg");
}

QString HTTP_BodyForImage::contentTypeFor(const QString &boundary)
{
    return QStringLiteral("multipart/form-data; boundary=") + boundary;
}

void HTTP_BodyForImage::appendText(QByteArray &data, QStringView text)
{
    // A fresh encoder per call, so an error in one piece neither carries into the next nor blocks
    // it.
    QStringEncoder encoder(QStringEncoder::Utf8);
    const QByteArray bytes = encoder.encode(text);
    if (!encoder.hasError())
        data.append(bytes);
}

void HTTP_BodyForImage::appendTextPart(QByteArray &data, const QString &boundary, const QString &name,
                                       const QString &value)
{
    appendText(data, u"--");
    appendText(data, boundary);
    appendText(data, u"\r\n");
    appendText(data, u"Content-Disposition: form-data; name=\"");
    appendText(data, name);
    appendText(data, u"\"\r\n\r\n");
    appendText(data, value);
    appendText(data, u"\r\n");
}

std::optional<QByteArray> HTTP_BodyForImage::encodeJpeg(const QImage &image)
{
    // A null image is refused before any buffer or writer is made.
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return std::nullopt;
    QImageWriter writer(&buffer, "jpeg");
    if (!writer.write(image))
        return std::nullopt;
    buffer.close();
    return bytes;
}

QCoro::Task<std::optional<QByteArray>> HTTP_BodyForImage::getImageData(QImage image)
{
    // Checked here too, so a null image fails without a trip to the thread pool.
    if (image.isNull())
        co_return std::nullopt;
    // run stores its own copy of the image argument, so the worker encodes that copy while this
    // frame waits.
    QFuture<std::optional<QByteArray>> encoding = QtConcurrent::run(&HTTP_BodyForImage::encodeJpeg, image);
    std::optional<QByteArray> jpeg = co_await encoding;
    co_return jpeg;
}

QCoro::Task<bool> HTTP_BodyForImage::createMultipleImageHTTPBody(QString name, QList<QImage> images)
{
    // The handler pointer is read once, before the first suspension; every later step uses this
    // local.
    SessionHandler *handler = sessionHandler;
    const QString boundary = makeBoundary();
    // Content-Type is set before any encoding, so on failure the header stays while no body is
    // written.
    handler->request.setValue(contentTypeFor(boundary), ContentTypeField);

    QList<FilePart> parts;
    parts.reserve(images.size());
    for (const QImage &image : std::as_const(images)) {
        QCoro::Task<std::optional<QByteArray>> encoding = getImageData(image);
        // Images are encoded one after another; the first that fails stops the loop and drops the
        // parts made so far.
        std::optional<QByteArray> jpeg = co_await encoding;
        if (!jpeg)
            co_return false;
        // Moving the JPEG in leaves assemble's append as the only copy of its bytes.
        parts.append(FilePart{filePartHead(boundary, name, makeFileName()), std::move(*jpeg)});
    }
    // No prefix: the body is the file parts followed by the closing delimiter.
    handler->request.httpBody = assemble({}, parts, closingDelimiter(boundary));
    co_return true;
}

QCoro::Task<bool> HTTP_BodyForImage::createSingleImageHTTPBody(QString name, QString filename, QImage image,
                                                               std::optional<QString> givenBoundery,
                                                               bool addEnding,
                                                               std::optional<QByteArray> bodyData)
{
    SessionHandler *handler = sessionHandler;
    QCoro::Task<std::optional<QByteArray>> encoding = getImageData(std::move(image));
    std::optional<QByteArray> jpeg = co_await encoding;
    if (!jpeg)
        co_return false;

    const QString boundary = givenBoundery.value_or(QString());
    handler->request.setValue(contentTypeFor(boundary), ContentTypeField);
    const QList<FilePart> parts{FilePart{filePartHead(boundary, name, filename), std::move(*jpeg)}};
    // bodyData, such as text parts built by appendTextPart under the same boundary, comes first;
    // with addEnding false the body is left open for more parts.
    handler->request.httpBody =
        assemble(bodyData.value_or(QByteArray()), parts, addEnding ? closingDelimiter(boundary) : QByteArray());
    co_return true;
}
