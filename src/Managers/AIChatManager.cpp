// The chat model's own exchanges with the AI endpoints: the streamed tab title, registering a
// new chat, the streamed answer and saving it. They talk to the backend directly, not through
// the request layer.
#include "ChatViewModel.h"

#include "AppSettings.h"
#include "BoundedStream.h"
#include "Diagnostics.h"
#include "JsonText.h"
#include "LineSplitter.h"
#include "Network.h"
#include "TitleText.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>

namespace {

const QString titlePath = QStringLiteral("/api/pelmor/determine_tab_title");
const QString createChatPath = QStringLiteral("/api/pelmor/create_ai_chat");
const QString answerPath = QStringLiteral("/api/pelmor/ai_chat");
const QString savePath = QStringLiteral("/api/pelmor/save_ai_chat");
const QByteArray postMethod = QByteArrayLiteral("POST");
const QString doneLine = QStringLiteral("[DONE]");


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

// The line printed when a stream ends in a failure of its reply (`description`): a broken
// transfer, or a body Qt could not decode. (An HTTP status is no failure: its body is read
// like any other.)
QString streamErrorLine(const QString &description)
{
    QString text = description.trimmed();
    if (text.endsWith(u':')) // Qt leaves some texts without their detail ("Decompression failed: ")
        text.chop(1);
    return QStringLiteral("Stream error: ") + text;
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

    // The title request carries no account id. Only the bytes within the bound are looked at;
    // a title stream that goes past it ends as a failed read, after the lines within the bound
    // (a "[DONE]" among them still ends the title normally).
    BoundedStream stream(jsonRequest(*titleUrl), postMethod, JsonText::objectOfStrings({{QStringLiteral("Message"), message}}),
                         maxTitleStreamBytes, BoundedStream::Connections::Shared, this);
    LineSplitter splitter;
    QString title;
    for (;;) {
        BoundedStream::Next next = stream.next();
        BoundedStream::Piece piece = co_await next;
        const bool ended = piece.end == BoundedStream::End::Body;
        QStringList lines = splitter.feed(piece.text);
        piece.text.clear();
        if (ended) {
            if (std::optional<QString> last = splitter.finish())
                lines.append(*last);
        }
        std::optional<QString> error;
        bool done = false;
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
        if (!error && piece.end == BoundedStream::End::OverBound)
            error = QStringLiteral("Stream error: the title reply is longer than %1 bytes").arg(maxTitleStreamBytes);
        if (!error && piece.end == BoundedStream::End::Failed)
            error = streamErrorLine(piece.error);
        if (error) {
            Diagnostics::print(*error);
            co_return; // the title pieces are dropped, the transfer closed: no chat, no tab
        }
        if (ended)
            co_return; // no "[DONE]": nothing is created
    }
    // Nothing after "[DONE]" is read.
    stream.close();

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
    BoundedStream stream(request, postMethod, body, maxAnswerBytes, BoundedStream::Connections::Own, this);
    for (;;) {
        BoundedStream::Next next = stream.next();
        BoundedStream::Piece piece = co_await next;
        // The characters that arrived since the last piece go into the message together, as
        // one change of its row (a partial character is held back, never shown).
        if (!piece.text.isEmpty())
            appendAnswerText(answerId, piece.text);
        if (piece.end == BoundedStream::End::OverBound) {
            Diagnostics::print(QStringLiteral("Stream error: the answer is longer than %1 bytes").arg(maxAnswerBytes));
            co_return; // what was shown stays; nothing is saved
        }
        if (piece.end == BoundedStream::End::Failed) {
            Diagnostics::print(streamErrorLine(piece.error));
            co_return; // the partial answer stays; nothing is saved
        }
        if (piece.end == BoundedStream::End::Body)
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
