// The chat model's own exchanges with the AI endpoints: the streamed tab title, registering a
// new chat, the streamed answer and saving it. They talk to the backend directly, not through
// the request layer.
#include "ChatViewModel.h"

#include "AppSettings.h"
#include "Diagnostics.h"
#include "JsonText.h"
#include "LineSplitter.h"
#include "Network.h"
#include "ReplyActivity.h"
#include "TitleText.h"
#include "Utf8StreamDecoder.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <memory>

namespace {

const QString titlePath = QStringLiteral("/api/pelmor/determine_tab_title");
const QString createChatPath = QStringLiteral("/api/pelmor/create_ai_chat");
const QString answerPath = QStringLiteral("/api/pelmor/ai_chat");
const QString savePath = QStringLiteral("/api/pelmor/save_ai_chat");
const QByteArray postMethod = QByteArrayLiteral("POST");
const QString doneLine = QStringLiteral("[DONE]");

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

QNetworkRequest jsonRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(Network::requestIdleTimeoutMs);
    request.setRawHeader("Content-Type", "application/json");
    return request;
}

QString titleLineTooLongError()
{
    return QStringLiteral("Stream error: a title line is longer than %1 characters")
        .arg(ChatViewModel::maxTitleLineLength);
}

QString unusableAccountIdError()
{
    return QStringLiteral("Stream error: the account id contains characters that cannot be sent in a request header");
}

// Starts a request whose reply nobody reads.
void sendWithoutWaiting(QNetworkAccessManager *session, const QNetworkRequest &request,
                        const QByteArray &body)
{
    QNetworkReply *reply = session->sendCustomRequest(request, postMethod, body);
    // Nobody reads this reply: its body is dropped as it comes, so the backend cannot make the
    // app keep any amount of it.
    reply->setReadBufferSize(Network::streamReadBufferBytes);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

// The line printed when a stream ends in a failure of its reply: a broken transfer, or a body
// Qt could not decode. (An HTTP status is no failure: its body is read like any other.)
QString streamErrorLine(const QNetworkReply &reply)
{
    QString text = reply.errorString().trimmed();
    if (text.endsWith(u':')) // Qt leaves some texts without their detail ("Decompression failed: ")
        text.chop(1);
    return QStringLiteral("Stream error: ") + text;
}

// Until a reply is drained, only a body Qt failed to decode fails it early: from then on Qt
// hands out the raw bytes as they come, and none of them may be taken as text.
bool decodingFailed(const QNetworkReply &reply)
{
    return reply.error() != QNetworkReply::NoError
        && Network::replyOutcome(reply) == Network::ReplyOutcome::DecodeFailure;
}

bool isDrained(const QNetworkReply *reply)
{
    return reply->isFinished() && reply->bytesAvailable() == 0;
}

} // namespace

QCoro::Task<> ChatViewModel::createTabForMessage(QString message, QString accountID)
{
    const std::optional<QUrl> titleUrl = AppSettings::backendUrl(titlePath);
    if (!titleUrl)
        co_return;
    const std::optional<QByteArray> account = Network::headerValue(accountID);
    if (!account) {
        // The chat could be neither registered nor answered; say so before asking for a title.
        Diagnostics::print(unusableAccountIdError());
        co_return;
    }

    // The title request carries no account id.
    QNetworkReply *reply = Network::shared()->sendCustomRequest(
        jsonRequest(*titleUrl), postMethod, JsonText::objectOfStrings({{QStringLiteral("Message"), message}}));
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    reply->setReadBufferSize(Network::streamReadBufferBytes);

    Utf8StreamDecoder decoder;
    LineSplitter splitter;
    QString title;
    QString text;
    qint64 received = 0;
    bool done = false;
    while (!done) {
        co_await ReplyActivity(reply, this);
        if (decodingFailed(*reply)) {
            Diagnostics::print(streamErrorLine(*reply));
            reply->abort();
            co_return;
        }
        // Only the bytes within the bound are looked at; a title stream that goes past it ends
        // as a failed read, after the lines within the bound (a "[DONE]" among them still ends
        // the title normally).
        QByteArray bytes = reply->readAll();
        const bool overLimit = bytes.size() > maxTitleStreamBytes - received;
        if (overLimit)
            bytes.truncate(maxTitleStreamBytes - received);
        received += bytes.size();
        text.clear();
        decoder.decode(bytes, text);
        bytes.clear();
        const bool ended = !overLimit && isDrained(reply);
        const bool failed = ended && Network::replyOutcome(*reply) != Network::ReplyOutcome::HttpStatus;
        if (ended && !failed)
            decoder.finish(text);
        QStringList lines = splitter.feed(text);
        if (ended && !failed) {
            if (std::optional<QString> last = splitter.finish())
                lines.append(*last);
        }
        std::optional<QString> error;
        for (const QString &line : std::as_const(lines)) {
            if (line.size() > maxTitleLineLength) {
                error = titleLineTooLongError();
                break;
            }
            Diagnostics::print(line);
            if (line == doneLine) {
                done = true;
                break;
            }
            title += line;
        }
        if (done)
            break;
        if (!error && splitter.pendingLength() > maxTitleLineLength)
            error = titleLineTooLongError();
        if (!error && overLimit)
            error = QStringLiteral("Stream error: the title reply is longer than %1 bytes").arg(maxTitleStreamBytes);
        if (!error && failed)
            error = streamErrorLine(*reply);
        if (error) {
            Diagnostics::print(*error);
            reply->abort();
            co_return; // the title pieces are dropped: no chat, no tab
        }
        if (ended)
            co_return; // no "[DONE]": nothing is created
    }
    // Nothing after "[DONE]" is read: dropping the reply ends its transfer.
    if (!reply->isFinished())
        reply->deleteLater();

    const std::optional<QUrl> createUrl = AppSettings::backendUrl(createChatPath);
    if (!createUrl)
        co_return;
    const QString chatTitle = freeTitleForNewChat(displayableTitle(title));

    QNetworkRequest createRequest = jsonRequest(*createUrl);
    createRequest.setRawHeader("account-id", *account);
    sendWithoutWaiting(Network::shared(), createRequest,
                       JsonText::objectOfStrings({{QStringLiteral("Title"), chatTitle}}));

    registerNewChat(chatTitle);
    co_await runAnswerExchange(std::move(message), std::move(accountID), chatTitle);
}

QCoro::Task<> ChatViewModel::sendPrompt(QString message, QString accountID)
{
    co_await runAnswerExchange(std::move(message), std::move(accountID), std::nullopt);
}

QCoro::Task<> ChatViewModel::runAnswerExchange(QString message, QString accountID,
                                               std::optional<QString> fixedTitle)
{
    const std::optional<QUrl> answerUrl = AppSettings::backendUrl(answerPath);
    if (!answerUrl)
        co_return;

    // The exchange keeps this title to the end, whatever tab becomes active meanwhile.
    const QString title = fixedTitle ? *fixedTitle : m_activeTab;
    QNetworkRequest request = jsonRequest(*answerUrl);
    request.setRawHeader("Accept", "text/event-stream");
    const std::optional<QByteArray> account = Network::headerValue(accountID);
    if (account)
        request.setRawHeader("account-id", *account);
    // No cache, no cookies and no stored credentials for the answer.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    const QByteArray body = JsonText::objectOfStrings({{QStringLiteral("Message"), message}, {QStringLiteral("Title"), title}});

    const quint64 answerId = appendExchangeMessages(title, message);
    const auto releaseAnswer = qScopeGuard([this, answerId] { finishAnswer(answerId); });
    if (!account) {
        Diagnostics::print(unusableAccountIdError());
        co_return;
    }

    // A fresh connection set for every answer, gone when the exchange ends.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> session(new QNetworkAccessManager(this));
    session->setCookieJar(new QNetworkCookieJar(session.get()));
    QNetworkReply *reply = session->sendCustomRequest(request, postMethod, body);
    // Qt holds at most this much of the body ahead of the reads below; the rest waits on the
    // connection.
    reply->setReadBufferSize(Network::streamReadBufferBytes);

    Utf8StreamDecoder decoder;
    QString piece;
    qint64 received = 0;
    for (;;) {
        co_await ReplyActivity(reply, this);
        if (decodingFailed(*reply)) {
            Diagnostics::print(streamErrorLine(*reply));
            reply->abort();
            co_return; // what was shown stays; nothing is saved
        }
        // The body goes straight into the decoder piece by piece; no copy of the whole of it is
        // kept besides the answer text itself, which stops at the bound.
        QByteArray bytes = reply->readAll();
        const bool overLimit = bytes.size() > maxAnswerBytes - received;
        if (overLimit)
            bytes.truncate(maxAnswerBytes - received);
        received += bytes.size();
        piece.clear();
        decoder.decode(bytes, piece);
        bytes.clear();
        const bool ended = !overLimit && isDrained(reply);
        const bool failed = ended && Network::replyOutcome(*reply) != Network::ReplyOutcome::HttpStatus;
        if (ended && !failed)
            decoder.finish(piece);
        // Every character is shown as soon as its last byte is in; the characters completed
        // by one read go into the message together, as one change of its row (a partial
        // character is held back by the decoder, never shown).
        if (!piece.isEmpty())
            appendAnswerText(answerId, piece);
        if (overLimit) {
            Diagnostics::print(QStringLiteral("Stream error: the answer is longer than %1 bytes").arg(maxAnswerBytes));
            reply->abort();
            co_return; // what was shown stays; nothing is saved
        }
        if (failed) {
            Diagnostics::print(streamErrorLine(*reply));
            co_return; // the partial answer stays; nothing is saved
        }
        if (ended)
            break;
    }

    const std::optional<QUrl> saveUrl = AppSettings::backendUrl(savePath);
    if (!saveUrl)
        co_return;
    QNetworkRequest saveRequest = jsonRequest(*saveUrl);
    saveRequest.setRawHeader("account-id", *account);
    sendWithoutWaiting(Network::shared(), saveRequest,
                       JsonText::objectOfStrings({{QStringLiteral("Title"), title},
                                 {QStringLiteral("Role"), QStringLiteral("assistant")},
                                 {QStringLiteral("Content"), answerText(answerId)}}));
}
