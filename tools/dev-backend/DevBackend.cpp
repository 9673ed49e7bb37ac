/*
 * Serves a made-up HTTP API from memory. handle() finds the request's path in a fixed route table,
 * checks the method and, for routes that need one, reads an account id from a header, then calls
 * the matching member function, which returns a ScriptedReply for the FakeBackend to play.
 * m_accounts holds, per account id, plain chats (a title mapped to a list of messages) and
 * selection chats (a generated id mapped to a record that holds the upload as base64 PNG, plus its
 * follow-ups); m_nextSelectionChat numbers the selection chats. Uploaded images are parsed from
 * multipart bodies, checked against size limits before decoding, then decoded. Text answers are
 * canned, and streamed replies are paced by m_pace.
 */
#include "DevBackend.h"

#include "MultipartForm.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// Uploaded images larger than this are refused before they are decoded.
constexpr int MaxImageSide = 16384;
// 80 million pixels: for example 10000 × 8000 is just allowed, while 16384 × 16384 passes the side
// check but is refused here.
constexpr qint64 MaxImagePixels = 80LL * 1000 * 1000;
// answerFor echoes at most this many UTF-16 code units of the prompt; a longer prompt is cut and
// gets an ellipsis.
constexpr qsizetype MaxEchoedPromptChars = 500;

ScriptedReply jsonReply(int status, const QJsonObject &object)
{
    return ScriptedReply::json(status, QJsonDocument(object));
}

ScriptedReply error(int status, const QString &message)
{
    // Every error is a JSON object with a single "Error" text, sent with the given status.
    return jsonReply(status, {{QStringLiteral("Error"), message}});
}

// The request's body as a JSON object; nothing when it is not one.
std::optional<QJsonObject> jsonBody(const RecordedRequest &request)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
    // An empty or malformed body, or one whose top level is an array, gives nothing; handlers then
    // report the fields as missing.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// The text field `key` of a JSON body; nothing without a body or when the field is not text.
std::optional<QString> stringField(const std::optional<QJsonObject> &body, const QString &key)
{
    // With no body the value is undefined, and undefined is not a string, so a single check covers
    // a missing body, a missing field and a field that is not text.
    const QJsonValue v = body ? body->value(key) : QJsonValue();
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// The selection chat a request names in its "selection-chat-id" header.
QString selectionChatID(const RecordedRequest &request)
{
    // Surrounding blanks are dropped, so a blank header gives an empty id, which selectionChat()
    // treats as not found.
    return QString::fromUtf8(request.headerIgnoringCase("selection-chat-id")).trimmed();
}

std::optional<QList<MultipartForm::Part>> multipartBody(const RecordedRequest &request)
{
    // Gives nothing when MultipartForm cannot parse this Content-Type and body as form data.
    return MultipartForm::parse(request.headerIgnoringCase("Content-Type"), request.body);
}

// Decodes an uploaded image, refusing ones whose announced size is out of bounds.
QImage decodeImage(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // size() reads only the declared size from the image header, so oversized images are refused
    // before any pixels are allocated. An image whose format declares no size is refused too,
    // because its size is invalid.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MaxImageSide || size.height() > MaxImageSide
        || qint64(size.width()) * size.height() > MaxImagePixels)
        return {};
    // read() can still fail on corrupt data and return a null image, which uploadedImage() checks.
    return reader.read();
}

// The image of an upload's file part "file" and the size of that part, or the reply that
// refuses the upload.
struct Upload {
    QImage image;
    qsizetype bytes = 0;
    // When set, the upload is refused and image and bytes carry no meaning.
    std::optional<ScriptedReply> refusal;
};

// The checks run in order: a multipart body, a part named "file", then a decodable image within
// the limits. Each failure gets its own 400 message.
Upload uploadedImage(const RecordedRequest &request)
{
    const auto parts = multipartBody(request);
    if (!parts)
        return {{}, 0, error(400, QStringLiteral("Expected a multipart/form-data body"))};
    const MultipartForm::Part *file = MultipartForm::find(*parts, "file");
    if (!file)
        return {{}, 0, error(400, QStringLiteral("Expected a file part \"file\""))};
    const QImage image = decodeImage(file->data);
    if (image.isNull())
        return {{}, 0, error(400, QStringLiteral("The file is not a readable image"))};
    // bytes is the size of the encoded upload, not of the decoded image; analysisMarkdown reports
    // it in KiB.
    return {image, file->data.size(), std::nullopt};
}

// Re-encodes the image as PNG, so a selection chat always stores PNG whatever format was uploaded;
// an empty string means the write failed.
QString pngBase64(const QImage &image)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return {};
    return QString::fromLatin1(buffer.data().toBase64());
}

// Cuts `text` to at most `max` characters without splitting a surrogate pair.
QString shortened(const QString &text, qsizetype max)
{
    if (text.size() <= max)
        return text;
    qsizetype cut = max;
    // Example: with max 5, "abcdef" becomes "abcde…". If the fifth unit were a high surrogate, the
    // cut would move back to four so its pair stays whole. The ellipsis is not counted against
    // max.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("…");
}

// Splits bytes into small pieces (3 to 8 bytes, a fixed cycle) so that multi-byte characters
// are regularly cut across pieces, as a real network stream does.
QList<QByteArray> smallPieces(const QByteArray &bytes)
{
    // The cycle covers 33 bytes. Tracing 40 bytes: 3, 5, 8, 4, 7, 6, then 3 and a last piece of 4,
    // because mid() stops at the end. Empty input gives no pieces.
    static constexpr int sizes[] = {3, 5, 8, 4, 7, 6};
    QList<QByteArray> pieces;
    qsizetype pos = 0;
    for (int i = 0; pos < bytes.size(); ++i) {
        const int n = sizes[i % std::size(sizes)];
        pieces << bytes.mid(pos, n);
        pos += n;
    }
    return pieces;
}

QString quoted(const QString &text)
{
    // Every line is prefixed, blank ones too, so a question of several lines stays one Markdown
    // blockquote.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line.prepend(QStringLiteral("> "));
    return lines.join(QLatin1Char('\n'));
}

QString analysisMarkdown(const QImage &image, qsizetype uploadBytes)
{
    const QString orientation = image.width() > image.height() ? QStringLiteral("landscape")
        : image.width() < image.height()                      ? QStringLiteral("portrait")
                                                               : QStringLiteral("square");
    // Each placeholder can appear more than once; arg() fills every occurrence of the
    // lowest-numbered one left, so the width and height fill the text, the table and the code
    // sample alike.
    return QStringLiteral(
               "## What I see\n\n"
               "This capture is **%1 × %2 pixels**, a %3 image. It was analysed by the local "
               "development backend, which does not look at the picture itself: this text only "
               "shows how an analysis is laid out.\n\n"
               "- The heading above, this list and the table below are Markdown.\n"
               "- The suggested follow-up questions appear underneath.\n"
               "- Nothing left this computer: the backend runs on 127.0.0.1.\n\n"
               "| Property | Value |\n"
               "|---|---|\n"
               "| Width | %1 px |\n"
               "| Height | %2 px |\n"
               "| Upload | JPEG, %4 KiB |\n\n"
               "```python\n"
               "def describe(width, height):\n"
               "    return f\"{width}×{height} capture\"\n"
               "\n"
               "print(describe(%1, %2))\n"
               "```\n")
        .arg(image.width())
        .arg(image.height())
        .arg(orientation)
        .arg(qMax<qsizetype>(1, (uploadBytes + 1023) / 1024));
}

const QStringList &suggestedFollowUps()
{
    // Built once and shared by every analysis reply.
    static const QStringList questions = {
        QStringLiteral("What stands out most in this capture?"),
        QStringLiteral("Can you summarise the text in this image?"),
        QStringLiteral("How could this screen be made clearer?"),
    };
    return questions;
}

QString followUpMarkdown(const QString &question, const QString &analysis)
{
    return QStringLiteral(
               "### About your question\n\n"
               "%1\n\n"
               "The development backend has no real answer to this, but here is what it can say:\n\n"
               "- The question was *%2* characters long.\n"
               "- The analysis it refers to was *%3* characters long.\n\n"
               "Ask another follow-up to see more answers like this one.\n")
        .arg(quoted(question))
        .arg(question.size())
        .arg(analysis.size());
}

QByteArray htmlPage(const QString &title, const QString &text)
{
    // Title and text go into the HTML unescaped, so callers pass text that is already escaped, as
    // termsPage does with "&amp;".
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<title>%1</title></head>\n<body><h1>%1</h1><p>%2</p></body></html>\n")
        .arg(title, text)
        .toUtf8();
}

} // namespace

DevBackend::DevBackend()
    : m_pace(Pace{})
{
}

DevBackend::DevBackend(Pace pace)
    : m_pace(pace)
{
}

void DevBackend::install(FakeBackend &server)
{
    // Every request the server passes to the handler is answered by handle() of this object.
    server.setHandler([this](const RecordedRequest &request) { return handle(request); });
}

const QList<DevBackend::Route> &DevBackend::routes()
{
    // Each route gives a path, a method, the header that carries the account id (nullptr for none)
    // and the member that answers. The header's letter case varies from route to route, but the
    // lookup ignores case. Routes without a header pass an empty account to their handler.
    static const QList<Route> table = {
        {"/api/get_account_id_by_email", "get", nullptr, &DevBackend::accountIdByEmail},
        {"/api/connect_pelmor", "post", "Account-Id", &DevBackend::connectAccount},
        {"/api/pelmor/get_all_chats", "get", "Account-Id", &DevBackend::allChats},
        {"/api/pelmor/determine_tab_title", "post", nullptr, &DevBackend::tabTitle},
        {"/api/pelmor/create_ai_chat", "post", "account-id", &DevBackend::createChat},
        {"/api/pelmor/ai_chat", "post", "account-id", &DevBackend::chatAnswer},
        {"/api/pelmor/save_ai_chat", "post", "account-id", &DevBackend::saveChat},
        {"/api/pelmor/get_selection_chats", "get", "Account-Id", &DevBackend::selectionChats},
        {"/api/pelmor/create_selection_chat", "post", "account-id", &DevBackend::createSelectionChat},
        {"/api/handle_uploads", "post", "Account-Id", &DevBackend::analyseUpload},
        {"/api/pelmor/follow_up_on_selection_chat", "post", "account-id",
         &DevBackend::followUpOnSelectionChat},
        {"/api/pelmor/add_response_to_selection_chat", "post", "Account-Id",
         &DevBackend::addResponseToSelectionChat},
        {"/api/pelmor/add_follow_up_to_selection_chat", "post", "Account-Id",
         &DevBackend::addFollowUpToSelectionChat},
        {"/terms_and_conditions", "get", nullptr, &DevBackend::termsPage},
        {"/privacy_policy", "get", nullptr, &DevBackend::privacyPage},
    };
    return table;
}

ScriptedReply DevBackend::handle(const RecordedRequest &request)
{
    const QString path = request.path();
    for (const Route &route : routes()) {
        // Paths must match exactly; the query string is not part of path(), so "/x?q=1" is matched
        // as "/x".
        if (path != QLatin1String(route.path))
            continue;
        // A known path with the wrong method gets 405 before the account is checked. Each path
        // appears once in the table, so the first match decides.
        if (request.method.compare(route.method, Qt::CaseInsensitive) != 0)
            return error(405, QStringLiteral("Method not allowed"));
        QString account;
        if (route.accountHeader) {
            // Header names are matched as HTTP does, ignoring letter case.
            account = QString::fromUtf8(request.headerIgnoringCase(route.accountHeader)).trimmed();
            if (account.isEmpty())
                return error(400, QStringLiteral("Missing account id"));
        }
        return (this->*route.handler)(request, account);
    }
    // A path that is not in the table gets 404, whatever its method.
    return error(404, QStringLiteral("Not found"));
}

// ---- made-up content --------------------------------------------------------------------

QString DevBackend::accountIdFor(const QString &email)
{
    // The id is the same for the same email whatever its letter case or surrounding blanks:
    // "acct_" plus the first 16 hex digits of the SHA-256 digest.
    const QByteArray digest = QCryptographicHash::hash(email.trimmed().toLower().toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QStringLiteral("acct_") + QString::fromLatin1(digest.toHex().left(16));
}

QString DevBackend::usernameFor(const QString &email)
{
    const QString address = email.trimmed();
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    // Example: "a.b@host" gives "a.b"; an address without "@" is returned whole, trimmed.
    return at < 0 ? address : address.left(at);
}

QString DevBackend::titleFor(const QString &message)
{
    // Words are split at runs of anything other than word characters and apostrophes, so "don't"
    // stays one word.
    static const QRegularExpression wordSeparator(QStringLiteral("[^\\w'’]+"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
    QStringList words = message.split(wordSeparator, Qt::SkipEmptyParts);
    QStringList picked;
    qsizetype length = 0;
    // Takes at most five words while the running length, which counts one blank after each word,
    // stays within 40. Example: "hello there, how are you doing" gives "Hello There How Are You".
    // If the first word alone is longer than 40, nothing is picked and the result is "New Chat".
    for (QString word : words) {
        if (picked.size() == 5 || length + word.size() > 40)
            break;
        // SkipEmptyParts guarantees each word is non-empty, so its first character exists; only
        // that one UTF-16 unit is uppercased.
        word[0] = word.at(0).toUpper();
        length += word.size() + 1;
        picked << word;
    }
    return picked.isEmpty() ? QStringLiteral("New Chat") : picked.join(QLatin1Char(' '));
}

QList<QByteArray> DevBackend::titleLines(const QString &title)
{
    // The app joins the lines with nothing in between, so each line but the last keeps the
    // blank that follows its words.
    const QStringList words = title.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const qsizetype lineCount = qMin<qsizetype>(3, words.size());
    QList<QByteArray> lines;
    qsizetype next = 0;
    for (qsizetype line = 0; line < lineCount; ++line) {
        // The words are shared out over up to three lines as evenly as integer division allows.
        // For five words the line ends are 5/3=1, 10/3=3 and 15/3=5, so the lines hold 1, 2 and 2
        // words. An empty title gives only the "[DONE]" line.
        const qsizetype end = (words.size() * (line + 1)) / lineCount;
        QString text = words.mid(next, end - next).join(QLatin1Char(' '));
        if (line + 1 < lineCount)
            text += QLatin1Char(' ');
        lines << text.toUtf8() + '\n';
        next = end;
    }
    // Each title line, and this closing marker, ends in a newline.
    lines << "[DONE]\n";
    return lines;
}

QString DevBackend::answerFor(const QString &prompt)
{
    return QStringLiteral(
               "Hi! You wrote: “%1”\n\n"
               "This answer comes from the local development backend, so it is a canned reply "
               "rather than real AI output. It arrives in small pieces so you can watch it grow, "
               "with a few accented letters along the way: café, naïve, Grüße, señor 👋\n\n"
               "Send another message to keep the chat going.")
        .arg(shortened(prompt.trimmed(), MaxEchoedPromptChars));
}

// ---- account ----------------------------------------------------------------------------

ScriptedReply DevBackend::accountIdByEmail(const RecordedRequest &request, const QString &)
{
    // No account is looked up or stored: any non-empty email gets the id derived from it. A
    // missing or blank email gets 404.
    const QString email = QString::fromUtf8(request.headerIgnoringCase("email")).trimmed();
    if (email.isEmpty())
        return error(404, QStringLiteral("No account found"));
    return jsonReply(200, {{QStringLiteral("AccountID"), accountIdFor(email)},
                           {QStringLiteral("Username"), usernameFor(email)}});
}

ScriptedReply DevBackend::connectAccount(const RecordedRequest &, const QString &account)
{
    // operator[] adds an empty Account only if none exists; an account that is already known keeps
    // its chats.
    m_accounts[account]; // known from now on
    return jsonReply(200, {{QStringLiteral("AccountID"), account}});
}

// ---- chats ------------------------------------------------------------------------------

ScriptedReply DevBackend::allChats(const RecordedRequest &, const QString &account)
{
    QJsonObject chats;
    // value() returns a copy, and an empty Account for an unknown id, so an unknown account gets
    // an empty "Chats" object and no entry is created.
    const Account stored = m_accounts.value(account);
    for (auto it = stored.chats.cbegin(); it != stored.chats.cend(); ++it)
        chats.insert(it.key(), it.value());
    return jsonReply(200, {{QStringLiteral("Chats"), chats}});
}

ScriptedReply DevBackend::tabTitle(const RecordedRequest &request, const QString &)
{
    const auto body = jsonBody(request);
    const auto message = stringField(body, QStringLiteral("Message"));
    if (!message)
        return error(400, QStringLiteral("Expected a JSON body with \"Message\""));
    // Streamed line by line, with titlePauseMs between the lines.
    return ScriptedReply::stream(titleLines(titleFor(*message)), m_pace.titlePauseMs);
}

ScriptedReply DevBackend::createChat(const RecordedRequest &request, const QString &account)
{
    const auto body = jsonBody(request);
    const auto title = stringField(body, QStringLiteral("Title"));
    if (!title)
        return error(400, QStringLiteral("Expected a JSON body with \"Title\""));
    // The answer request may arrive first; an existing chat keeps its messages.
    m_accounts[account].chats[*title];
    return jsonReply(200, {{QStringLiteral("Title"), *title}});
}

ScriptedReply DevBackend::chatAnswer(const RecordedRequest &request, const QString &account)
{
    const auto body = jsonBody(request);
    const auto message = stringField(body, QStringLiteral("Message"));
    const auto title = stringField(body, QStringLiteral("Title"));
    if (!message || !title)
        return error(400, QStringLiteral("Expected a JSON body with \"Message\" and \"Title\""));
    // operator[] creates the account and the chat if the answer request arrives before createChat.
    // Only the user's message is stored here; saveChat appends the messages the client sends with
    // a role of its own.
    m_accounts[account].chats[*title].append(QJsonObject{
        {QStringLiteral("role"), QStringLiteral("user")},
        {QStringLiteral("content"), *message},
    });
    // The answer is encoded to UTF-8 before it is cut, so multi-byte characters are regularly
    // split across the streamed pieces.
    return ScriptedReply::stream(smallPieces(answerFor(*message).toUtf8()), m_pace.answerPauseMs);
}

ScriptedReply DevBackend::saveChat(const RecordedRequest &request, const QString &account)
{
    const auto body = jsonBody(request);
    const auto title = stringField(body, QStringLiteral("Title"));
    const auto content = stringField(body, QStringLiteral("Content"));
    const auto role = stringField(body, QStringLiteral("Role"));
    if (!title || !content || !role)
        return error(400, QStringLiteral("Expected a JSON body with \"Title\", \"Role\" and \"Content\""));
    // Any role text is accepted and appended; saving the same message twice stores it twice.
    m_accounts[account].chats[*title].append(QJsonObject{
        {QStringLiteral("role"), *role},
        {QStringLiteral("content"), *content},
    });
    return jsonReply(200, {{QStringLiteral("Title"), *title}});
}

// ---- selection chats --------------------------------------------------------------------

ScriptedReply DevBackend::selectionChats(const RecordedRequest &, const QString &account)
{
    QJsonObject all;
    // As in allChats: the lookup reads a copy, so an unknown account gets an empty object.
    const Account stored = m_accounts.value(account);
    for (auto it = stored.selectionChats.cbegin(); it != stored.selectionChats.cend(); ++it)
        all.insert(it.key(), it.value());
    return jsonReply(200, {{QStringLiteral("SelectionChats"), all}});
}

ScriptedReply DevBackend::createSelectionChat(const RecordedRequest &request, const QString &account)
{
    const Upload upload = uploadedImage(request);
    if (upload.refusal)
        return *upload.refusal;
    const QString png = pngBase64(upload.image);
    if (png.isEmpty())
        return error(400, QStringLiteral("The file is not a readable image"));

    // Ids run "sel_000001", "sel_000002" and so on. The counter is shared by all accounts, so no
    // two records get the same id; six digits is only the minimum width.
    const QString id = QStringLiteral("sel_%1").arg(m_nextSelectionChat++, 6, 10, QLatin1Char('0'));
    // A new record has the image and an empty follow-up list; addResponseToSelectionChat adds the
    // analysis later.
    m_accounts[account].selectionChats.insert(id, QJsonObject{
        {QStringLiteral("image"), png},
        {QStringLiteral("follow_up_chats"), QJsonArray()},
    });
    return jsonReply(200, {{QStringLiteral("SelectionChatID"), id}});
}

ScriptedReply DevBackend::analyseUpload(const RecordedRequest &request, const QString &)
{
    const Upload upload = uploadedImage(request);
    if (upload.refusal)
        return *upload.refusal;

    // Nothing is stored: the account is not used, and the analysis only describes the image's size
    // and shape and the upload's size.
    const QJsonObject analysis{
        {QStringLiteral("response"), analysisMarkdown(upload.image, upload.bytes)},
        {QStringLiteral("follow_ups"),
         QJsonObject{{QStringLiteral("FollowUps"), QJsonArray::fromStringList(suggestedFollowUps())}}},
    };
    ScriptedReply reply = jsonReply(200, {{QStringLiteral("Data"), QJsonArray{analysis}}});
    // The reply waits analysisDelayMs before its first bytes.
    reply.firstDelayMs = m_pace.analysisDelayMs;
    return reply;
}

ScriptedReply DevBackend::followUpOnSelectionChat(const RecordedRequest &request, const QString &)
{
    const auto parts = multipartBody(request);
    if (!parts)
        return error(400, QStringLiteral("Expected a multipart/form-data body"));
    const MultipartForm::Part *question = MultipartForm::find(*parts, "follow_up");
    // The analysis part is optional, and an empty analysis is used without it; only the question
    // part is required.
    const MultipartForm::Part *analysis = MultipartForm::find(*parts, "selection_response");
    if (!question)
        return error(400, QStringLiteral("Expected a text part \"follow_up\""));
    ScriptedReply reply = jsonReply(200, {{QStringLiteral("Response"),
        followUpMarkdown(QString::fromUtf8(question->data),
                         analysis ? QString::fromUtf8(analysis->data) : QString())}});
    reply.firstDelayMs = m_pace.followUpDelayMs;
    return reply;
}

QJsonObject *DevBackend::selectionChat(const RecordedRequest &request, const QString &account)
{
    const QString id = selectionChatID(request);
    // The lookup is restricted to the account's own records, so another account's id is reported
    // as not found.
    auto found = m_accounts.find(account);
    if (id.isEmpty() || found == m_accounts.end())
        return nullptr;
    auto record = found->selectionChats.find(id);
    // The pointer points into m_accounts and is only used right away, before anything else changes
    // the containers.
    return record == found->selectionChats.end() ? nullptr : &*record;
}

ScriptedReply DevBackend::addResponseToSelectionChat(const RecordedRequest &request,
                                                     const QString &account)
{
    QJsonObject *record = selectionChat(request, account);
    if (!record)
        return error(404, QStringLiteral("Selection chat not found"));
    const auto body = jsonBody(request);
    const auto response = stringField(body, QStringLiteral("response"));
    const QJsonValue followUps = body ? body->value(QStringLiteral("followUps")) : QJsonValue();
    // followUps must be an array whose every element is text; an empty array passes, while a
    // missing field is undefined, not an array, and gets 400.
    bool allStrings = followUps.isArray();
    for (const QJsonValue &v : followUps.toArray())
        allStrings = allStrings && v.isString();
    if (!response || !allStrings)
        return error(400, QStringLiteral("Expected a JSON body with \"response\" and \"followUps\""));
    // A second call replaces the stored response and follow-ups.
    record->insert(QStringLiteral("response"), *response);
    record->insert(QStringLiteral("follow_ups"), followUps);
    // The reply echoes the id the request sent in its header.
    return jsonReply(200, {{QStringLiteral("SelectionChatID"), selectionChatID(request)}});
}

ScriptedReply DevBackend::addFollowUpToSelectionChat(const RecordedRequest &request,
                                                     const QString &account)
{
    QJsonObject *record = selectionChat(request, account);
    if (!record)
        return error(404, QStringLiteral("Selection chat not found"));
    const auto body = jsonBody(request);
    const auto question = stringField(body, QStringLiteral("follow_up"));
    const auto answer = stringField(body, QStringLiteral("follow_up_response"));
    if (!question || !answer)
        return error(400, QStringLiteral("Expected a JSON body with \"follow_up\" and \"follow_up_response\""));
    // value() returns a copy, so the extended array has to be written back into the record below,
    // or the new follow-up would be lost.
    QJsonArray chats = record->value(QStringLiteral("follow_up_chats")).toArray();
    chats.append(QJsonObject{
        {QStringLiteral("follow_up"), *question},
        {QStringLiteral("follow_up_response"), *answer},
    });
    record->insert(QStringLiteral("follow_up_chats"), chats);
    return jsonReply(200, {{QStringLiteral("SelectionChatID"), selectionChatID(request)}});
}

// ---- web pages --------------------------------------------------------------------------

static ScriptedReply htmlReply(const QByteArray &page)
{
    ScriptedReply reply = ScriptedReply::text(200, page);
    // Assigning replaces the whole header list of the reply with this one HTML content type.
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return reply;
}

ScriptedReply DevBackend::termsPage(const RecordedRequest &, const QString &)
{
    // The ampersand is escaped here because htmlPage inserts its title unescaped.
    return htmlReply(htmlPage(QStringLiteral("Terms &amp; Conditions"),
                              QStringLiteral("This page is served by the local development backend. "
                                             "The maker's terms and conditions appear here.")));
}

ScriptedReply DevBackend::privacyPage(const RecordedRequest &, const QString &)
{
    return htmlReply(htmlPage(QStringLiteral("Privacy Policy"),
                              QStringLiteral("This page is served by the local development backend. "
                                             "The maker's privacy policy appears here.")));
}
