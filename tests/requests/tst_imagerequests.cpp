// The three image requests and their multipart bodies, byte for byte, against the loopback
// fake backend; the local failures that send nothing.
#include "AppSettings.h"
#include "FakeBackend.h"
#include "Network.h"
#include "RequestChecks.h"
#include "HTTPBody.h"
#include "ImageRequests.h"
#include "Network.h"

#include <QPainter>
#include <QRegularExpression>
#include <QtTest>

#include <QCoroTask>

namespace {

// Picks which of the three UploadImages requests start() makes; it is a data column, so it is
// registered with Q_DECLARE_METATYPE below.
enum class Op { Save, Analysis, FollowUp };

// Fills the image with one colour and paints a white rectangle over its middle half in each
// direction, so every image has content to encode. For example, 64x48 gets white from (16,12), 32
// wide and 24 high.
QImage pattern(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QPainter p(&image);
    p.fillRect(w / 4, h / 4, w / 2, h / 2, Qt::white);
    return image;
}

QCoro::Task<> start(Op op, UploadImages &upload, const QString &account, const QString &response,
                    const QString &followUp, RequestCompletion completion)
{
    // Save and Analysis return from inside the switch; FollowUp falls out of it into the return at
    // the end, so every path returns a task. Only the follow-up request uses `response` and
    // `followUp`.
    switch (op) {
    case Op::Save:
        return upload.requestSaveSelectionChat(account, std::move(completion));
    case Op::Analysis:
        return upload.requestNativeImageUpload2(account, std::move(completion));
    case Op::FollowUp:
        break;
    }
    return upload.requestFollowUpOnSaveSelectionChat(account, response, followUp, std::move(completion));
}

// Expected bytes of one file part. The JPEG bytes come from the same encoder the request uses, and
// value() expects the encoding to succeed, which it does for the pattern images.
QByteArray filePart(const QByteArray &boundary, const QByteArray &fileName, const QImage &image)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName
        + "\"\r\nContent-Type: image/jpg\r\n\r\n" + HTTP_BodyForImage::encodeJpeg(image).value() + "\r\n";
}

// Expected bytes of one text field. The value goes in as UTF-8, so CR, LF and non-ASCII characters
// pass through unchanged.
QByteArray textPart(const QByteArray &boundary, const QByteArray &name, const QString &value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n"
        + value.toUtf8() + "\r\n";
}

// A boundary is "Boundary-" followed by an upper-case hexadecimal UUID in 8-4-4-4-12 groups.
const QRegularExpression BoundaryForm(QStringLiteral(
    "^Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

// Returns an empty array when Content-Type does not start with the multipart prefix, and an empty
// boundary then fails the BoundaryForm check in wireForm.
QByteArray boundaryOf(const RecordedRequest &r)
{
    const QByteArray prefix = "multipart/form-data; boundary=";
    const QByteArray type = r.header("Content-Type");
    return type.startsWith(prefix) ? type.mid(prefix.size()) : QByteArray();
}

// File names of 1 to 10 digits plus ".jpeg", in body order. The body is read as Latin-1, so each
// byte becomes exactly one character and the binary JPEG data cannot upset the matching. A part
// with any other name is not collected, and the count checks later catch it.
QList<QByteArray> fileNamesOf(const QByteArray &body)
{
    static const QRegularExpression name(QStringLiteral("filename=\"([0-9]{1,10}\\.jpeg)\""));
    QList<QByteArray> names;
    auto it = name.globalMatch(QString::fromLatin1(body));
    while (it.hasNext())
        names << it.next().captured(1).toLatin1();
    return names;
}

} // namespace

Q_DECLARE_METATYPE(Op)

class TestImageRequests : public QObject
{
    Q_OBJECT

    std::unique_ptr<FinishedRequests> m_finished;

private slots:
    void init()
    {
        // A fresh recorder of finished requests on the shared Network for each test, which
        // wireForm reads by path and localFailure expects to stay empty.
        m_finished = std::make_unique<FinishedRequests>(Network::shared());
    }

    void cleanup()
    {
        m_finished.reset();
        // Clears the base URL so the next test cannot reach this test's backend, which is already
        // gone.
        AppSettings::setBackendBaseUrl(QString());
    }

    void wireForm_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QList<QImage>>("images");
        QTest::addColumn<QString>("response");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<HeaderList>("extraHeaders");
        QTest::addColumn<int>("transferTimeout");
        QTest::addColumn<int>("resourceTimeout");

        const QImage red = pattern(64, 48, Qt::red);
        const QImage blue = pattern(32, 80, Qt::blue);
        // The shared default resource timeout multiplied by 1000, to compare with the milliseconds
        // that Network::resourceTimeoutMs reports.
        const int platformResource = int(SessionConfiguration::defaultResourceTimeout * 1000);
        // Header names are compared with their case. Save and follow-up send "account-id" in lower
        // case, while analysis sends "Account-Id" and also "pelmor".
        const HeaderList lowerAccount{{"account-id", "acc-9"}};
        const HeaderList analysis{{"Account-Id", "acc-9"}, {"pelmor", "yes"}};

        QTest::newRow("save, one image") << Op::Save << QList<QImage>{red} << QString()
            << "/api/pelmor/create_selection_chat" << QByteArray("POST") << lowerAccount << 60000 << platformResource;
        QTest::newRow("save, two images") << Op::Save << QList<QImage>{red, blue} << QString()
            << "/api/pelmor/create_selection_chat" << QByteArray("POST") << lowerAccount << 60000 << platformResource;
        QTest::newRow("save, no image") << Op::Save << QList<QImage>{} << QString()
            << "/api/pelmor/create_selection_chat" << QByteArray("POST") << lowerAccount << 60000 << platformResource;
        QTest::newRow("analysis, one image") << Op::Analysis << QList<QImage>{red} << QString()
            << "/api/handle_uploads" << QByteArray("post") << analysis << 300000 << 360000;
        QTest::newRow("analysis, no image") << Op::Analysis << QList<QImage>{} << QString()
            << "/api/handle_uploads" << QByteArray("post") << analysis << 300000 << 360000;
        // The CR LF and the check mark show that the response reaches its text part as exact UTF-8
        // bytes.
        QTest::newRow("follow-up, two images") << Op::FollowUp << QList<QImage>{blue, red}
            << QString("## Analysis\r\nA chart \u2713") << "/api/pelmor/follow_up_on_selection_chat"
            << QByteArray("POST") << lowerAccount << 60000 << platformResource;
        QTest::newRow("follow-up, empty analysis") << Op::FollowUp << QList<QImage>{red} << QString()
            << "/api/pelmor/follow_up_on_selection_chat" << QByteArray("POST") << lowerAccount << 60000
            << platformResource;
    }

    // Method, header names in their case, the default fields with the multipart content type,
    // the timeouts in force and the whole body, byte for byte.
    void wireForm()
    {
        QFETCH(Op, op);
        QFETCH(QList<QImage>, images);
        QFETCH(QString, response);
        QFETCH(QString, path);
        QFETCH(QByteArray, method);
        QFETCH(HeaderList, extraHeaders);
        QFETCH(int, transferTimeout);
        QFETCH(int, resourceTimeout);

        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        backend.setReply(path, ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"sel-1"})")));

        QList<QHash<QString, QImage>> upload;
        // Each image goes in its own one-entry hash under the key "image-key-N". The check after
        // the body comparison makes sure no key is ever written into the body.
        for (int i = 0; i < images.size(); ++i)
            upload.append({{QStringLiteral("image-key-%1").arg(i), images.at(i)}});
        UploadImages uploader(upload);
        const QString question = QStringLiteral("What does \"this\" show?");

        RequestOutcome outcome;
        QCoro::waitFor(start(op, uploader, "acc-9", response, question, outcome.completion()));

        // waitFor ends with the request's task, which can be before the completion runs, so the
        // call count is awaited with QTRY.
        QTRY_COMPARE(outcome.calls, 1);
        const QList<QNetworkRequest> finished = m_finished->to(path);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().transferTimeout(), transferTimeout);
        QCOMPARE(Network::resourceTimeoutMs(finished.first()), resourceTimeout);
        QCOMPARE(outcome.status, 200);
        QCOMPARE(outcome.body, std::optional(QJsonObject{{"SelectionChatID", "sel-1"}}));
        QVERIFY(outcome.onMainThread);

        QCOMPARE(backend.requestCount(), 1);
        const RecordedRequest r = backend.requests().first();
        QCOMPARE(r.method, method);
        QCOMPARE(r.path(), path);

        const QByteArray boundary = boundaryOf(r);
        QVERIFY2(BoundaryForm.match(QString::fromLatin1(boundary)).hasMatch(), boundary.constData());
        HeaderList expectedHeaders{{"X-User-Agent", "ios"}, {"Accept-Language", "en"}, {"Accept", "application/json"},
                                   {"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Fm", "yes"}};
        expectedHeaders += extraHeaders;
        // Extra headers are appended to the defaults and the list is sorted before it is compared
        // with ownHeaders(r).
        std::sort(expectedHeaders.begin(), expectedHeaders.end());
        QCOMPARE(ownHeaders(r), expectedHeaders);

        const QList<QByteArray> names = fileNamesOf(r.body);
        for (const QByteArray &n : names)
            QVERIFY(n.chopped(5).toULongLong() <= 0xFFFFFFFFull);
        QByteArray expected;
        // A follow-up body has the two text fields first and then a single file part for the first
        // image only. In the "two images" row that is blue, and red is not sent.
        if (op == Op::FollowUp) {
            expected += textPart(boundary, "selection_response", response);
            expected += textPart(boundary, "follow_up", question);
            QCOMPARE(names.size(), 1);
            expected += filePart(boundary, names.at(0), images.first());
        } else {
            QCOMPARE(names.size(), images.size());
            for (int i = 0; i < images.size(); ++i)
                expected += filePart(boundary, names.at(i), images.at(i));
        }
        // The closing delimiter is the boundary with "--" on both sides.
        expected += "--" + boundary + "--\r\n";
        QCOMPARE(r.body, expected);
        QVERIFY(!r.body.contains("image-key"));

        QVERIFY(backend.awaitSentinel(Network::shared()));
        // The count is checked again after awaitSentinel, so a second, late call of the completion
        // would fail the test.
        QCOMPARE(outcome.calls, 1);
    }

    // Every body gets its own boundary and every file part its own name.
    void freshBoundaryAndFileNames()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        const QImage image = pattern(16, 16, Qt::green);
        RequestOutcome first, second;
        // Two one-image entries give two file parts in each body; the same uploader sends twice so
        // that both boundaries and file names can be compared.
        UploadImages upload(QList<QHash<QString, QImage>>{{{"a", image}}, {{"b", image}}});
        QCoro::waitFor(upload.requestSaveSelectionChat("acc", first.completion()));
        QCoro::waitFor(upload.requestSaveSelectionChat("acc", second.completion()));
        QTRY_COMPARE(backend.requestCount(), 2);
        const RecordedRequest r1 = backend.requests().at(0), r2 = backend.requests().at(1);
        QVERIFY(boundaryOf(r1) != boundaryOf(r2));
        const QList<QByteArray> names = fileNamesOf(r1.body);
        QCOMPARE(names.size(), 2);
        QVERIFY(names.at(0) != names.at(1));
        QTRY_COMPARE(first.calls + second.calls, 2);
    }

    void dictionaryForm()
    {
        const QImage a = pattern(8, 8, Qt::red), b = pattern(8, 8, Qt::blue);
        // A single hash with two keys turns into two one-entry entries in imageUpload.
        UploadImages upload(QHash<QString, QImage>{{"k1", a}, {"k2", b}});
        QCOMPARE(upload.imageUpload.size(), 2);
        for (const auto &entry : upload.imageUpload)
            QCOMPARE(entry.size(), 1);
        QCOMPARE(upload.images().size(), 2);
        // images() leaves out empty entries: {empty, {k, a}} gives just [a].
        QCOMPARE(UploadImages(QList<QHash<QString, QImage>>{{}, {{"k", a}}}).images(), QList<QImage>{a});
    }

    void localFailure_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("base"); // empty: the fake backend
        QTest::addColumn<QList<QImage>>("images");
        QTest::addColumn<QString>("error");

        const QImage good = pattern(16, 16, Qt::red);
        const QString invalidUrl = QStringLiteral("Invalid URL");
        const QString noBody = QStringLiteral("Failed to create HTTP body");
        QTest::newRow("save, invalid URL") << Op::Save << "ftp://127.0.0.1" << QList<QImage>{good} << invalidUrl;
        QTest::newRow("analysis, invalid URL") << Op::Analysis << "no url" << QList<QImage>{good} << invalidUrl;
        QTest::newRow("follow-up, invalid URL") << Op::FollowUp << "http://" << QList<QImage>{good} << invalidUrl;
        // One null QImage after a good one is enough to fail the body. A follow-up with no image
        // at all fails the same way.
        QTest::newRow("save, unencodable image") << Op::Save << QString() << QList<QImage>{good, QImage()} << noBody;
        QTest::newRow("analysis, unencodable image") << Op::Analysis << QString() << QList<QImage>{QImage()} << noBody;
        QTest::newRow("follow-up, unencodable image") << Op::FollowUp << QString() << QList<QImage>{QImage()} << noBody;
        QTest::newRow("follow-up, no image") << Op::FollowUp << QString() << QList<QImage>{} << noBody;
    }

    // Reported once, on the main thread, before the request's task ends; nothing is sent.
    void localFailure()
    {
        QFETCH(Op, op);
        QFETCH(QString, base);
        QFETCH(QList<QImage>, images);
        QFETCH(QString, error);

        FakeBackend backend;
        QVERIFY(backend.listen());
        // An empty `base` column means the fake backend, so the failure comes from the image
        // rather than the URL.
        AppSettings::setBackendBaseUrl(base.isEmpty() ? backend.baseUrl() : base);
        QList<QHash<QString, QImage>> upload;
        for (const QImage &image : images)
            upload.append({{QStringLiteral("key"), image}});
        UploadImages uploader(upload);

        RequestOutcome outcome;
        QCoro::waitFor(start(op, uploader, "acc", "analysis", "question", outcome.completion()));
        // Compared without waiting: a local failure has already been reported by the time waitFor
        // returns, as status 500 with an {"Error": ...} body.
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::optional(QJsonObject{{"Error", error}}));
        QVERIFY(outcome.onMainThread);
        QVERIFY(backend.awaitSentinel(Network::shared()));
        QCOMPARE(backend.requestCount(), 0);
        // Nothing reached the network layer either: no request finished on Network::shared().
        QVERIFY(m_finished->requests.isEmpty());
        QCOMPARE(outcome.calls, 1);
    }

    // The caller may drop its UploadImages while the image is still being encoded.
    void uploaderDroppedWhileEncoding()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        backend.setReply("/api/handle_uploads", ScriptedReply::json(200, QByteArray(R"({"Data":[]})")));
        RequestOutcome outcome;
        {
            // A 1920x1080 image takes a while to encode. The task is not awaited, so the
            // UploadImages is destroyed at the end of this block while the request is still being
            // prepared.
            UploadImages upload(QHash<QString, QImage>{{"k", pattern(1920, 1080, Qt::darkCyan)}});
            upload.requestNativeImageUpload2("acc", outcome.completion());
        }
        // The request still goes out once and completes with the scripted 200.
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 200);
        QCOMPARE(backend.requestCount(), 1);
    }
};

// Runs under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(TestImageRequests)
#include "tst_imagerequests.moc"
