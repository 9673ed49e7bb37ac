// The local stand-in backend, spoken to over real loopback HTTP the way the app speaks to it.
#include "DevBackend.h"
#include "FakeBackend.h"
#include "MultipartForm.h"
#include "TestImages.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>
#include <memory>

namespace {

// What call returns; status stays 0 when no HTTP status came back.
struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    // A body that is not a JSON object gives an empty object, which then fails comparisons with
    // expected objects.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A body laid out like the app's uploads: text parts, then an optional JPEG file part.
QByteArray multipartBody(const QByteArray &boundary, const QList<QPair<QByteArray, QByteArray>> &texts,
                         const QByteArray &jpeg)
{
    QByteArray body;
    for (const auto &t : texts)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + t.first + "\"\r\n\r\n"
            + t.second + "\r\n";
    // A null jpeg leaves out the file part, as the upload-without-file row needs; any non-null
    // bytes, even plain text, make one.
    if (!jpeg.isNull())
        body += "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"1234567.jpeg\"\r\n"
              "Content-Type: image/jpg\r\n\r\n"
            + jpeg + "\r\n";
    // The closing delimiter carries two dashes after the boundary; the no-closing-delimiter row
    // below leaves it out.
    return body + "--" + boundary + "--\r\n";
}

// One boundary for every upload, named again in MultipartType, so header and body always agree.
const QByteArray Boundary = "Boundary-0F1C3E1A-7D2B-4C57-9A4E-3B6A1F0D2C88";
const QByteArray MultipartType = "multipart/form-data; boundary=" + Boundary;

} // namespace

class TestDevBackend : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevBackend> m_backend;
    std::unique_ptr<FakeBackend> m_server;
    QNetworkAccessManager m_nam;

    // Sends the method exactly as written, in whatever letter case, to the listening server and
    // blocks until the reply finishes.
    Reply call(const QByteArray &method, const QString &path, const HeaderList &headers,
               const QByteArray &body = {})
    {
        QNetworkRequest request(QUrl(m_server->baseUrl() + path));
        for (const auto &h : headers)
            request.setRawHeader(h.first, h.second);
        QNetworkReply *reply = m_nam.sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The isFinished check covers a reply already done; after 10 s with no answer the test
        // only warns and reads what is there, status then staying 0.
        if (!reply->isFinished() && !finished.wait(10000))
            qWarning() << "no reply from" << path;
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.contentType = reply->rawHeader("Content-Type");
        out.body = reply->readAll();
        // The reply belongs to m_nam until it is deleted on the next return to the event loop.
        reply->deleteLater();
        return out;
    }

private slots:
    // A fresh backend and server for each test, so no account or chat carries over from an earlier
    // test.
    void init()
    {
        m_backend = std::make_unique<DevBackend>(DevBackend::Pace::instant());
        m_server = std::make_unique<FakeBackend>();
        // The backend's routes are put on the server before it starts listening.
        m_backend->install(*m_server);
        // A failure here fails the test without running its body.
        QVERIFY(m_server->listen());
    }

    void cleanup()
    {
        // The server goes first, before the backend whose routes were installed on it.
        m_server.reset();
        m_backend.reset();
    }

    void linkingThenChatShowsUpInChatList()
    {
        const Reply lookup = call("get", "/api/get_account_id_by_email",
                                  {{"email", "jane.doe@example.com"}});
        QCOMPARE(lookup.status, 200);
        const QByteArray account = lookup.json().value("AccountID").toString().toUtf8();
        QVERIFY(!account.isEmpty());
        QCOMPARE(lookup.json().value("Username").toString(), QString("jane.doe"));
        // The same account comes back for the email written in other letter case.
        QCOMPARE(call("get", "/api/get_account_id_by_email", {{"email", "Jane.Doe@example.com"}})
                     .json().value("AccountID").toString().toUtf8(),
                 account);

        QCOMPARE(call("post", "/api/connect_pelmor", {{"Account-Id", account}}).status, 200);

        // Non-ASCII text checks that the prompt survives the UTF-8 round trip.
        const QString prompt = QString::fromUtf8("plan a trip to Lisbon in spring, Grüße");
        const HeaderList json = {{"Content-Type", "application/json"}};
        const Reply titleReply = call("POST", "/api/pelmor/determine_tab_title", json,
                                      QJsonDocument(QJsonObject{{"Message", prompt}}).toJson());
        QCOMPARE(titleReply.status, 200);
        // The title streams as lines: its pieces, then [DONE], with the body ending in a line
        // break, so the last split item is empty.
        QList<QByteArray> lines = titleReply.body.split('\n');
        QCOMPARE(lines.takeLast(), QByteArray()); // the last line ends with a line break
        QCOMPARE(lines.takeLast(), QByteArray("[DONE]"));
        // Two or three pieces, which join() puts together with no separator.
        QVERIFY2(lines.size() >= 2 && lines.size() <= 3, titleReply.body);
        const QString title = QString::fromUtf8(lines.join());
        // The expected title is the prompt's first five words, each capitalised.
        QCOMPARE(title, QString("Plan A Trip To Lisbon"));

        // Header names differ in letter case across calls; HTTP treats them alike.
        const HeaderList chatHeaders = json + HeaderList{{"account-id", account}};
        QCOMPARE(call("POST", "/api/pelmor/create_ai_chat", chatHeaders,
                      QJsonDocument(QJsonObject{{"Title", title}}).toJson()).status, 200);
        const Reply answer = call("POST", "/api/pelmor/ai_chat",
                                  chatHeaders + HeaderList{{"Accept", "text/event-stream"}},
                                  QJsonDocument(QJsonObject{{"Message", prompt}, {"Title", title}}).toJson());
        QCOMPARE(answer.status, 200);
        const QString answerText = QString::fromUtf8(answer.body);
        QVERIFY2(answerText.contains(prompt), answer.body);
        // A character outside ASCII must come through the streamed answer unbroken.
        QVERIFY(answerText.contains(QString::fromUtf8("👋")));
        QCOMPARE(answerText, DevBackend::answerFor(prompt)); // the small pieces join up whole
        // Only the assistant's turn is saved here.
        QCOMPARE(call("POST", "/api/pelmor/save_ai_chat", chatHeaders,
                      QJsonDocument(QJsonObject{{"Title", title}, {"Role", "assistant"},
                                                {"Content", answerText}}).toJson()).status, 200);

        // Chats come keyed by title, each a list of role and content messages; the user's turn was
        // not sent to save_ai_chat, so an earlier call recorded it.
        const Reply chats = call("get", "/api/pelmor/get_all_chats", {{"Account-Id", account}});
        QCOMPARE(chats.status, 200);
        const QJsonObject expected{{title, QJsonArray{
            QJsonObject{{"role", "user"}, {"content", prompt}},
            QJsonObject{{"role", "assistant"}, {"content", answerText}},
        }}};
        // Whole-object equality means no other chat or key may be listed.
        QCOMPARE(chats.json(), (QJsonObject{{"Chats", expected}}));

        // Chats belong to their account.
        QCOMPARE(call("get", "/api/pelmor/get_all_chats", {{"Account-Id", "someone-else"}}).json(),
                 (QJsonObject{{"Chats", QJsonObject()}}));
    }

    void selectionChatIsRecordedWithImageAnalysisAndFollowUps()
    {
        // No email lookup: selection chats are made for a given account id directly.
        const QByteArray account = "acct_test";
        // A 64 x 40 JPEG; the same bytes go with each upload below.
        const QByteArray jpeg = encoded(filled(QSize(64, 40), QColor(40, 120, 200)), "jpeg");
        const HeaderList upload = {{"Content-Type", MultipartType}};

        const Reply created = call("POST", "/api/pelmor/create_selection_chat",
                                   upload + HeaderList{{"account-id", account}},
                                   multipartBody(Boundary, {}, jpeg));
        QCOMPARE(created.status, 200);
        // This id names the chat in the later selection-chat-id header.
        const QByteArray id = created.json().value("SelectionChatID").toString().toUtf8();
        QVERIFY(!id.isEmpty());

        // The same image sent for analysis, with the pelmor header set.
        const Reply analysed = call("post", "/api/handle_uploads",
                                    upload + HeaderList{{"Account-Id", account}, {"pelmor", "yes"}},
                                    multipartBody(Boundary, {}, jpeg));
        QCOMPARE(analysed.status, 200);
        const QJsonArray data = analysed.json().value("Data").toArray();
        QVERIFY(!data.isEmpty());
        const QString analysis = data.first().toObject().value("response").toString();
        // Markdown checks: the analysis opens with a heading and holds a list item, a table rule
        // and a code fence.
        QVERIFY(analysis.startsWith("#"));
        for (const char *piece : {"\n- ", "|---|", "```"})
            QVERIFY2(analysis.contains(QLatin1String(piece)), piece);
        const QJsonArray followUps =
            data.first().toObject().value("follow_ups").toObject().value("FollowUps").toArray();
        // Exactly three follow-up questions, each non-empty text.
        QCOMPARE(followUps.size(), 3);
        for (const QJsonValue &v : followUps)
            QVERIFY(v.isString() && !v.toString().isEmpty());

        const QByteArray question = followUps.first().toString().toUtf8();
        // The first follow-up is asked back with the analysis as text parts and the image as the
        // file part.
        const Reply answered = call("POST", "/api/pelmor/follow_up_on_selection_chat",
                                    upload + HeaderList{{"account-id", account}},
                                    multipartBody(Boundary, {{"selection_response", analysis.toUtf8()},
                                                             {"follow_up", question}}, jpeg));
        QCOMPARE(answered.status, 200);
        const QString followUpAnswer = answered.json().value("Response").toString();
        // The answer echoes the question.
        QVERIFY(followUpAnswer.contains(QString::fromUtf8(question)));

        // Both record calls name the chat in a header and send JSON.
        const HeaderList record = {{"Content-Type", "application/json"}, {"Account-Id", account},
                                   {"selection-chat-id", id}};
        QCOMPARE(call("post", "/api/pelmor/add_response_to_selection_chat", record,
                      QJsonDocument(QJsonObject{{"response", analysis}, {"followUps", followUps}}).toJson())
                     .status, 200);
        QCOMPARE(call("POST", "/api/pelmor/add_follow_up_to_selection_chat", record,
                      QJsonDocument(QJsonObject{{"follow_up", QString::fromUtf8(question)},
                                                {"follow_up_response", followUpAnswer}}).toJson())
                     .status, 200);

        const Reply listed = call("get", "/api/pelmor/get_selection_chats", {{"Account-Id", account}});
        QCOMPARE(listed.status, 200);
        const QJsonObject all = listed.json().value("SelectionChats").toObject();
        // The listing holds only that one chat, keyed by its id.
        QCOMPARE(all.keys(), QStringList{QString::fromUtf8(id)});
        const QJsonObject stored = all.value(QString::fromUtf8(id)).toObject();
        // Decoding aborts on any bad base64, which makes the result false and fails the next
        // check.
        const auto png = QByteArray::fromBase64Encoding(stored.value("image").toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(png);
        // The stored image is a PNG though a JPEG was sent, and keeps its 64 x 40 size.
        QVERIFY(png.decoded.startsWith("\x89PNG\r\n\x1a\n"));
        QCOMPARE(QImage::fromData(png.decoded).size(), QSize(64, 40));
        QCOMPARE(stored.value("response").toString(), analysis);
        QCOMPARE(stored.value("follow_ups").toArray(), followUps);
        // Exactly the one recorded follow-up exchange.
        QCOMPARE(stored.value("follow_up_chats").toArray(),
                 (QJsonArray{QJsonObject{{"follow_up", QString::fromUtf8(question)},
                                         {"follow_up_response", followUpAnswer}}}));
    }

    // Each row: request method, path, headers and body, then the expected status and error text.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<HeaderList>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");

        QTest::newRow("unknown path") << QByteArray("get") << "/api/nothing_here" << HeaderList{}
                                      << QByteArray() << 404 << "Not found";
        QTest::newRow("no account id") << QByteArray("get") << "/api/pelmor/get_all_chats"
                                       << HeaderList{} << QByteArray() << 400 << "Missing account id";
        // The account id is present, so only the method is at fault.
        QTest::newRow("wrong method") << QByteArray("POST") << "/api/pelmor/get_all_chats"
                                      << HeaderList{{"Account-Id", "a"}} << QByteArray() << 405
                                      << "Method not allowed";
        // Well-formed multipart with no file part.
        QTest::newRow("upload without file")
            << QByteArray("POST") << "/api/pelmor/create_selection_chat"
            << HeaderList{{"account-id", "a"}, {"Content-Type", MultipartType}}
            << multipartBody(Boundary, {}, {}) << 400 << "Expected a file part \"file\"";
        // A file part whose bytes are plain text.
        QTest::newRow("file that is no image")
            << QByteArray("post") << "/api/handle_uploads"
            << HeaderList{{"Account-Id", "a"}, {"Content-Type", MultipartType}}
            << multipartBody(Boundary, {}, "not a jpeg") << 400 << "The file is not a readable image";
        // A valid body and account id, so only the unknown chat id can fail.
        QTest::newRow("unknown selection chat")
            << QByteArray("post") << "/api/pelmor/add_response_to_selection_chat"
            << HeaderList{{"Account-Id", "a"}, {"selection-chat-id", "sel_999999"}}
            << QByteArray(R"({"response":"r","followUps":[]})") << 404 << "Selection chat not found";
    }

    void refusals()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(HeaderList, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        const Reply reply = call(method, path, headers, body);
        QCOMPARE(reply.status, status);
        // The whole body must be exactly the one Error field.
        QCOMPARE(reply.json(), (QJsonObject{{"Error", error}}));
    }

    // Parser rows that go straight to MultipartForm, with no server in between.
    void multipartParsing_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QByteArray>("fileData"); // of the part named "file"

        // The quoted filename holds ';name=file' before the real name parameter, and the data
        // holds CRLF, so the part ends only at the CRLF before the next delimiter.
        const QByteArray filePart = "--b\r\nContent-Disposition: form-data; filename=\"x;name=file\"; "
                                    "name=\"file\"\r\nContent-Type: image/jpg\r\n\r\nJ\r\nPG\r\n";
        QTest::newRow("name not taken from filename")
            << QByteArray("multipart/form-data; boundary=b") << filePart + "--b--\r\n" << true
            << QByteArray("J\r\nPG");
        // A mixed-case media type, a quoted boundary and text before the first delimiter, which is
        // skipped.
        QTest::newRow("quoted boundary, preamble and text part")
            << QByteArray("Multipart/Form-Data; boundary=\"b\"")
            << "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nhi\r\n" + filePart
                   + "--b--\r\n"
            << true << QByteArray("J\r\nPG");
        // The body stops after the part, with no closing delimiter.
        QTest::newRow("no closing delimiter")
            << QByteArray("multipart/form-data; boundary=b") << filePart << false << QByteArray();
        QTest::newRow("boundary missing")
            << QByteArray("multipart/form-data") << filePart + "--b--\r\n" << false << QByteArray();
        // A boundary on a type that is not multipart is refused.
        QTest::newRow("not multipart")
            << QByteArray("application/json; boundary=b") << filePart + "--b--\r\n" << false
            << QByteArray();
        // One part more than MaxParts is refused as a whole.
        QTest::newRow("too many parts")
            << QByteArray("multipart/form-data; boundary=b")
            << filePart.repeated(MultipartForm::MaxParts + 1) + "--b--\r\n" << false << QByteArray();
    }

    void multipartParsing()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, parses);
        QFETCH(QByteArray, fileData);
        const auto parts = MultipartForm::parse(contentType, body);
        // parse's result tests true only when the body parses.
        QCOMPARE(bool(parts), parses);
        if (parts) {
            // find picks the part named file, passing over the text part t.
            const MultipartForm::Part *file = MultipartForm::find(*parts, "file");
            QVERIFY(file);
            QCOMPARE(file->data, fileData);
            // The filename is taken whole from its quotes, semicolon included.
            QCOMPARE(file->fileName, QByteArray("x;name=file"));
        }
    }
};

// A core application with no GUI: network calls and image coding need no window.
QTEST_GUILESS_MAIN(TestDevBackend)
#include "tst_devbackend.moc"
