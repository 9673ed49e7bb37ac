// The chat model's streamed exchanges against the loopback fake backend: the title stream,
// registering a chat, the streamed answer and its save.
#include "AccountManager.h"
#include "Slowdown.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Gzip.h"
#include "MessageListModel.h"
#include "Network.h"

#include <QAbstractItemModelTester>
#include <QJsonObject>
#include <QtTest>

// Waits for a started exchange to end.
#define FINISH(task) QTRY_VERIFY_WITH_TIMEOUT((task).isReady(), 10000)

namespace {
// The four backend paths one new chat passes through, in order: title stream, chat creation,
// streamed answer and its save.
const QString titlePath = "/api/pelmor/determine_tab_title";
const QString createPath = "/api/pelmor/create_ai_chat";
const QString answerPath = "/api/pelmor/ai_chat";
const QString savePath = "/api/pelmor/save_ai_chat";
// The account id sent in the "account-id" header of the creation, answer and save requests; the
// title request carries none.
const QString account = "acc-7";

// user() and ai() build one message with its sender, so that expected tab contents can be written
// as short lists.
MessageDetails user(const QString &text) { return {text, From::User}; }
MessageDetails ai(const QString &text) { return {text, From::AI}; }

// Keys are sorted so that a body's key set compares equal whatever order the JSON object keeps
// them in.
QStringList keysOf(const RecordedRequest &r)
{
    QStringList keys = r.json().object().keys();
    keys.sort();
    return keys;
}

// A missing key or a value that is not a string gives an empty string, so a wrong field shows up
// as an empty mismatch.
QString field(const RecordedRequest &r, const QString &key)
{
    return r.json().object().value(key).toString();
}

// Header names are compared without regard to case, and every matching line is counted, so a
// header sent twice shows up as 2 even where header() returns just one.
int headerCount(const RecordedRequest &r, const QByteArray &name)
{
    int n = 0;
    for (const auto &h : r.headers)
        n += h.first.compare(name, Qt::CaseInsensitive) == 0;
    return n;
}

// pauseMs is the wait between pieces; 0 sends them back to back.
ScriptedReply answer(const QList<QByteArray> &pieces, int pauseMs = 0)
{
    return ScriptedReply::stream(pieces, pauseMs);
}

// The compressed body is sent in two halves 10 ms apart, so the client must inflate across a piece
// boundary. For 11 bytes: left(5) and then mid(5), which is 6 bytes.
ScriptedReply gzipReply(const QByteArray &compressed)
{
    ScriptedReply r = ScriptedReply::stream({compressed.left(compressed.size() / 2), compressed.mid(compressed.size() / 2)}, 10);
    r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    return r;
}

// `body` in pieces of `size` bytes.
QList<QByteArray> piecesOf(const QByteArray &body, qsizetype size)
{
    // The last piece may be shorter: a body of 10 bytes in pieces of 3 gives 3, 3, 3 and 1. size
    // must be above 0, or the loop never moves on and the reserve divides by zero.
    QList<QByteArray> pieces;
    pieces.reserve(body.size() / size + 1);
    for (qsizetype at = 0; at < body.size(); at += size)
        pieces << body.mid(at, size);
    return pieces;
}

// The same block `count` times (the pieces share one buffer).
QList<QByteArray> repeated(const QByteArray &block, int count)
{
    // With count 512 and a 64 KiB block this is 32 MiB of body, used by the endless rows.
    return QList<QByteArray>(count, block);
}

// The most one of the kernel's TCP buffer settings (min, default, max) lets a socket hold.
qint64 tcpBufferMax(const char *file)
{
    // Reads the kernel's three numbers (min, default, max) and returns the third. If the file
    // cannot be opened the result is 4 MiB. If it holds fewer than three fields, value(2) is empty
    // and the result is 0.
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return 4 * 1024 * 1024;
    return f.readAll().simplified().split(' ').value(2).toLongLong();
}

// What a backend may send past a bound before it sees the connection closed: its own send
// buffer (up to the kernel's maximum, which it reaches at once on loopback), and 1 MiB for the
// app's side: its receive buffer is small and fixed, and so is what Qt reads ahead of it.
qint64 maxSentPastBound()
{
    // With a tcp_wmem maximum of 4194304 bytes this allows 4194304 + 1048576 = 5242880 bytes past
    // the bound.
    return tcpBufferMax("/proc/sys/net/ipv4/tcp_wmem") + 1024 * 1024;
}

qsizetype printedSize(const QStringList &lines)
{
    // Counts characters only, with no separators, so it can be compared against a byte bound on
    // the title stream.
    qsizetype n = 0;
    for (const QString &line : lines)
        n += line.size();
    return n;
}

// A fake backend on a thread of its own, so that neither its writing nor its records are
// counted against the main thread (which runs the app's model). Everything asked of it runs on
// its thread.
class BackendThread
{
public:
    // Runs f on the backend's thread through m_handle, which lives there. BlockingQueuedConnection
    // makes the caller wait for the result. result is default-constructed first, so f's return
    // type must be default-constructible and assignable. Calling this from the backend thread
    // itself would deadlock.
    template<typename F>
    auto call(F f)
    {
        decltype(f()) result{};
        QMetaObject::invokeMethod(&m_handle, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
    BackendThread()
    {
        // The thread is started before m_handle moves to it, and the FakeBackend is created inside
        // call(), so it belongs to the backend thread and its sockets are served there. It is
        // deleted through deleteLater when the thread finishes.
        m_thread.start();
        m_handle.moveToThread(&m_thread);
        call([this] {
            m_backend = new FakeBackend;
            QObject::connect(&m_thread, &QThread::finished, m_backend, &QObject::deleteLater);
            return m_backend->listen();
        });
    }
    ~BackendThread()
    {
        // quit() and wait() come before the members are destroyed, so the thread has finished, and
        // the backend with it, by the time m_thread goes.
        m_thread.quit();
        m_thread.wait();
    }
    // The pointer is to an object living on the other thread, so it is used only from lambdas
    // passed to call().
    FakeBackend *operator->() const { return m_backend; } // only inside call()

private:
    QThread m_thread;
    // A context object whose thread affinity decides where call() runs; it has no other role.
    QObject m_handle;
    // Stays null until the constructor's call() creates the backend.
    FakeBackend *m_backend = nullptr;
};
} // namespace

class TestChatExchange : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeBackend> backend;
    // Every line Diagnostics prints during one test function, collected by the sink set in init().
    QStringList printed;


    // Any request the exchange has started has arrived once the backend sees this last one
    // (sent on the app's shared session, where the chat creation and the save go too).
    bool sentinelSeen() { return backend->awaitSentinel(Network::shared()); }

    // One value per request, in the order the backend recorded them.
    QStringList contents(const QList<RecordedRequest> &requests, const QString &key)
    {
        QStringList values;
        for (const auto &r : requests)
            values << field(r, key);
        return values;
    }

private slots:
    // Each test function gets a fresh backend. Creation and save answer 200 with "{}" by default,
    // so any exchange that reaches them succeeds unless a test says otherwise.
    void init()
    {
        backend = std::make_unique<FakeBackend>();
        QVERIFY(backend->listen());
        backend->setReply(createPath, ScriptedReply::json(200, "{}"));
        backend->setReply(savePath, ScriptedReply::json(200, "{}"));
        AppSettings::setBackendBaseUrl(backend->baseUrl());
        printed.clear();
        Diagnostics::setSink([this](const QString &line) { printed << line; });
    }

    void cleanup()
    {
        // The sink is cleared before the backend is reset, so nothing printed while the backend is
        // torn down lands in a list the next test reads.
        Diagnostics::setSink({});
        AppSettings::setBackendBaseUrl(QString());
        backend.reset();
    }

    // ---- the title -----------------------------------------------------------------------

    void titleLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("status");
        // A null title means the row expects no chat to be made, and checks that neither the
        // creation nor the answer request was sent.
        QTest::addColumn<QString>("title"); // null: no chat is created
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("three lines") << QList<QByteArray>{"Trip\nPlanning\n[DONE]\n"} << 200
                                     << "TripPlanning" << QStringList{"Trip", "Planning", "[DONE]"};
        // Covers a CRLF split between pieces (one break, not two), a lone CR, NEL, LS, and a PS
        // whose bytes are split across pieces, with the marker last and no break after it. The
        // lines Trip, Plan, ni and ng are joined with nothing between them into "TripPlanning".
        QTest::newRow("every break, split, marker without break")
            << QList<QByteArray>{"Tr", "ip\r", "\nPl", "an\r", "ni\xC2\x85", "ng\xE2\x80\xA8\xE2\x80", "\xA9[DO", "NE]"}
            << 200 << "TripPlanning" << QStringList{"Trip", "Plan", "ni", "ng", "[DONE]"};
        // Empty lines are neither printed nor part of the title; "\r\n" counts as one break, so
        // only Trip and the marker are printed.
        QTest::newRow("empty lines skipped") << QList<QByteArray>{"\n\nTrip\n\r\n\n[DONE]\n"} << 200
                                             << "Trip" << QStringList{"Trip", "[DONE]"};
        // The marker must be the whole line: "[DONE] " with a trailing blank is title text, and
        // joined with "x" it gives "[DONE] x".
        QTest::newRow("marker with a blank is text") << QList<QByteArray>{"[DONE] \nx\n[DONE]\n"} << 200
                                                     << "[DONE] x" << QStringList{"[DONE] ", "x", "[DONE]"};
        QTest::newRow("data prefix is text") << QList<QByteArray>{"data: [DONE]\n[DONE]\n"} << 200
                                             << "data: [DONE]" << QStringList{"data: [DONE]", "[DONE]"};
        // The second piece arrives after the marker and is never printed or added to the title.
        QTest::newRow("nothing after the marker is read") << QList<QByteArray>{"A\n[DONE]\n", "B\n"} << 200
                                                          << "A" << QStringList{"A", "[DONE]"};
        QTest::newRow("multibyte split across pieces") << QList<QByteArray>{"Gr\xC3", "\xBC\xC3", "\x9F" "e \xF0\x9F", "\x91\x8B\n[DONE]\n"}
                                                       << 200 << QStringLiteral("Grüße 👋")
                                                       << QStringList{QStringLiteral("Grüße 👋"), "[DONE]"};
        // The title is read whatever the HTTP status, so a 404 or 407 body still names the chat.
        QTest::newRow("error status is read too") << QList<QByteArray>{"Trip\n[DONE]\n"} << 404 << "Trip"
                                                  << QStringList{"Trip", "[DONE]"};
        QTest::newRow("407 is read too") << QList<QByteArray>{"Trip\n[DONE]\n"} << 407 << "Trip"
                                         << QStringList{"Trip", "[DONE]"};
        // Without the exact marker, even after lines were read, no chat is made.
        QTest::newRow("no marker") << QList<QByteArray>{"Trip\nPlanning\n"} << 200 << QString()
                                   << QStringList{"Trip", "Planning"};
        QTest::newRow("marker in other case") << QList<QByteArray>{"Trip\n[done]"} << 200 << QString()
                                              << QStringList{"Trip", "[done]"};
        QTest::newRow("empty body") << QList<QByteArray>{} << 200 << QString() << QStringList{};
    }

    void titleLines()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, status);
        QFETCH(QString, title);
        QFETCH(QStringList, lines);

        // A 5 ms pause makes each piece arrive in a read of its own, so the split-piece rows
        // really are split on the wire.
        ScriptedReply reply = ScriptedReply::stream(pieces, 5);
        reply.status = status;
        backend->setReply(titlePath, reply);
        backend->setReply(answerPath, answer({"Sure."}));

        ChatViewModel model;
        // A listed chat is set up to show that making a new tab leaves the dormant list untouched.
        const ChatMap dormant{{"Old chat", {user("hi")}}};
        model.setDormantTabs(dormant);
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", account);
        FINISH(task);

        // The absence checks that follow come only after the sentinel has arrived, so a creation
        // or answer request still in flight cannot slip past them.
        if (title.isNull()) {
            QVERIFY(sentinelSeen());
            QCOMPARE(printed, lines);
            QVERIFY(model.tabs().isEmpty());
            QCOMPARE(model.activeTab(), QString());
            QVERIFY(backend->requestsTo(createPath).isEmpty());
            QVERIFY(backend->requestsTo(answerPath).isEmpty());
            return;
        }
        QCOMPARE(printed, lines);
        QCOMPARE(model.activeTab(), title);
        QCOMPARE(model.tabs(), (ChatMap{{title, {user("Plan a trip"), ai("Sure.")}}}));
        QCOMPARE(model.dormantTabs(), dormant);
        // The save may reach the backend after the task is ready, so it is waited for rather than
        // checked at once.
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(createPath).value(0), "Title"), title);
        QCOMPARE(field(backend->requestsTo(answerPath).value(0), "Title"), title);
        QCOMPARE(field(backend->requestsTo(savePath).value(0), "Title"), title);
    }

    void titleFailures_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("linesBeforeError");
        QTest::newRow("refused connection") << true << QList<QByteArray>{} << QStringList{};
        QTest::newRow("closed mid-body") << false << QList<QByteArray>{"Trip\n", "Plan"} << QStringList{"Trip"};
    }

    void titleFailures()
    {
        QFETCH(bool, refused);
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, linesBeforeError);
        if (refused) {
            // No backend listens on this port, so the title request fails at connect time and the
            // error text is fixed.
            AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(FakeBackend::refusedPort()));
        } else {
            ScriptedReply reply = ScriptedReply::stream(pieces, 5);
            reply.ending = ScriptedReply::Ending::CloseMidBody;
            backend->setReply(titlePath, reply);
        }
        ChatViewModel model;
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", account);
        FINISH(task);
        // The lines read before the failure are printed first, then exactly one "Stream error: "
        // line.
        QCOMPARE(printed.mid(0, linesBeforeError.size()), linesBeforeError);
        QCOMPARE(printed.size(), linesBeforeError.size() + 1);
        if (refused)
            QCOMPARE(printed.last(), QString("Stream error: Connection refused"));
        else
            QVERIFY2(printed.last().startsWith("Stream error: "), qPrintable(printed.last()));
        QVERIFY(model.tabs().isEmpty());
        QCOMPARE(model.activeTab(), QString());
        QVERIFY(sentinelSeen());
        QVERIFY(backend->requestsTo(createPath).isEmpty());
        QVERIFY(backend->requestsTo(answerPath).isEmpty());
    }

    // The listener runs when the answer request reaches the backend and takes a snapshot of the
    // model at that moment. The chat must already be open and active by then, and it is not added
    // to the dormant list.
    void tabOpenBeforeAnswerRequest()
    {
        backend->setReply(titlePath, ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        model.setDormantTabs({{"Listed", {}}});
        QString activeAtRequest;
        ChatMap tabsAtRequest;
        connect(backend.get(), &FakeBackend::requestReceived, this, [&](const RecordedRequest &r) {
            if (r.path() == answerPath) {
                activeAtRequest = model.activeTab();
                tabsAtRequest = model.tabs();
            }
        });
        QCoro::Task<> task = model.createTabForMessage("Go", account);
        FINISH(task);
        QCOMPARE(activeAtRequest, QString("Trip"));
        QVERIFY(tabsAtRequest.contains("Trip"));
        QCOMPARE(model.dormantTabTitles(), QStringList{"Listed"});
    }

    // A streamed title that is empty or already open gets a free title, used by every later
    // request of that chat; no open tab loses its messages and the prompt is not lost.
    void streamedTitleIsMadeFree_data()
    {
        QTest::addColumn<QByteArray>("titleReply");
        QTest::addColumn<QStringList>("openTitles");
        QTest::addColumn<QStringList>("dormantTitles");
        QTest::addColumn<QString>("chosen");
        // An empty title becomes "Tab 2" both when "Tab 1" is only listed and when it is open. A
        // streamed "Trip" that is only listed stays "Trip", as the "listed but not open" row
        // shows.
        QTest::newRow("empty title") << QByteArray("[DONE]\n") << QStringList{} << QStringList{"Tab 1"} << "Tab 2";
        QTest::newRow("empty title, open Tab 1") << QByteArray("\n[DONE]") << QStringList{"Tab 1"} << QStringList{} << "Tab 2";
        QTest::newRow("title of an open tab") << QByteArray("Trip\n[DONE]\n") << QStringList{"Trip"} << QStringList{} << "Trip 2";
        // Both "Trip" and "Trip 2" are open, so the next free number, 3, is taken.
        QTest::newRow("numbered one taken too") << QByteArray("Trip\n[DONE]\n") << QStringList{"Trip", "Trip 2"}
                                                << QStringList{"Trip"} << "Trip 3";
        QTest::newRow("listed but not open") << QByteArray("Trip\n[DONE]\n") << QStringList{} << QStringList{"Trip"} << "Trip";
        // Bidi overrides, isolates and control characters never reach a tab.
        QTest::newRow("override and controls removed")
            << QByteArray("\xE2\x80\xAEgnp.exe\xE2\x80\xAC\x07 \xE2\x81\xA6Trip\tplan\xC2\x9B\n[DONE]\n")
            << QStringList{} << QStringList{} << "gnp.exe Tripplan";
        QTest::newRow("nothing left but controls") << QByteArray("\xE2\x80\xAE\x1B\n[DONE]\n") << QStringList{"Tab 1"}
                                                   << QStringList{} << "Tab 2";
        QTest::newRow("cleaned title of an open tab") << QByteArray("Tr\xE2\x80\x8Eip\xE2\x80\xAE\n[DONE]\n")
                                                      << QStringList{QStringLiteral("Tr\u200Eip")} << QStringList{}
                                                      << QStringLiteral("Tr\u200Eip 2");
    }

    void streamedTitleIsMadeFree()
    {
        QFETCH(QByteArray, titleReply);
        QFETCH(QStringList, openTitles);
        QFETCH(QStringList, dormantTitles);
        QFETCH(QString, chosen);
        backend->setReply(titlePath, ScriptedReply::text(200, titleReply));
        backend->setReply(answerPath, answer({"Answer"}));

        // Open tabs hold two messages each, so a tab overwritten by the new chat would show in the
        // comparison with expected.
        ChatMap open, dormant;
        for (const QString &t : openTitles)
            open.insert(t, {user("earlier in " + t), ai("reply")});
        for (const QString &t : dormantTitles)
            dormant.insert(t, {user("listed " + t)});
        ChatViewModel model;
        model.setTabs(open);
        model.setDormantTabs(dormant);

        QCoro::Task<> task = model.createTabForMessage("Prompt", account);
        FINISH(task);
        QCOMPARE(model.activeTab(), chosen);
        ChatMap expected = open;
        expected.insert(chosen, {user("Prompt"), ai("Answer")});
        QCOMPARE(model.tabs(), expected);
        QCOMPARE(model.dormantTabs(), dormant);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(createPath).value(0), "Title"), chosen);
        QCOMPARE(field(backend->requestsTo(answerPath).value(0), "Title"), chosen);
        QCOMPARE(field(backend->requestsTo(savePath).value(0), "Title"), chosen);
        QCOMPARE(field(backend->requestsTo(savePath).value(0), "Content"), QString("Answer"));
    }

    // ---- the four requests ------------------------------------------------------------------

    void headerSetsOfAllFourRequests()
    {
        // The title reply sets a cookie, so the test can see which later requests share the
        // title's session.
        ScriptedReply title = ScriptedReply::text(200, "Trip\n[DONE]\n");
        title.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("pelmor_session=abc; Path=/")));
        backend->setReply(titlePath, title);
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", account);
        FINISH(task);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);

        const RecordedRequest t = backend->requestsTo(titlePath).value(0);
        const RecordedRequest c = backend->requestsTo(createPath).value(0);
        const RecordedRequest a = backend->requestsTo(answerPath).value(0);
        const RecordedRequest s = backend->requestsTo(savePath).value(0);
        // All four requests are POSTs with exactly one JSON Content-Type header.
        for (const RecordedRequest &r : {t, c, a, s}) {
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(headerCount(r, "Content-Type"), 1);
        }
        // The title request has no account-id and no Accept; only the answer asks for an event
        // stream.
        QCOMPARE(headerCount(t, "account-id"), 0);
        for (const RecordedRequest &r : {c, a, s}) {
            QCOMPARE(r.header("account-id"), account.toUtf8()); // lower case, as written
            QCOMPARE(headerCount(r, "account-id"), 1);
        }
        QCOMPARE(a.header("Accept"), QByteArray("text/event-stream"));
        QCOMPARE(headerCount(a, "Accept"), 1);
        QCOMPARE(headerCount(t, "Accept"), 0);

        // Sorted key sets pin each body to exactly these fields and no others.
        QCOMPARE(keysOf(t), QStringList{"Message"});
        QCOMPARE(field(t, "Message"), QString("Plan a trip"));
        QCOMPARE(keysOf(c), QStringList{"Title"});
        QCOMPARE(keysOf(a), (QStringList{"Message", "Title"}));
        QCOMPARE(field(a, "Message"), QString("Plan a trip"));
        QCOMPARE(keysOf(s), (QStringList{"Content", "Role", "Title"}));
        QCOMPARE(field(s, "Role"), QString("assistant"));
        // The save carries "ok", "Trip" and "assistant", none with a blank or newline, so any
        // blank or newline in the body would come from indented JSON.
        QVERIFY(!s.body.contains(' ')); // compact JSON
        QVERIFY(!s.body.contains('\n'));

        // The shared session keeps the cookie it was given; the answer's own session does not.
        QVERIFY(c.headerIgnoringCase("Cookie").contains("pelmor_session=abc"));
        QCOMPARE(headerCount(a, "Cookie"), 0);
    }

    // Whatever the prompt holds, the bodies are valid JSON carrying it.
    void bodiesCarryAnyText()
    {
        backend->setReply(answerPath, answer({"ok"}));
        // The prompt mixes JSON escapes, controls, non-ASCII and a lone high surrogate. Only the
        // surrogate changes on the wire, to U+FFFD, and everything else must come back intact.
        const QString prompt = QStringLiteral("say \"hi\" \\ \t\r\n\u0001 é 👋 ") + QChar(0xD800) + "end";
        ChatViewModel model;
        model.setTabs({{"Tab \"1\"", {}}});
        model.switchActiveTab("Tab \"1\"");
        QCoro::Task<> task = model.sendPrompt(prompt, account);
        FINISH(task);
        const RecordedRequest a = backend->requestsTo(answerPath).value(0);
        QVERIFY(a.json().isObject());
        QCOMPARE(field(a, "Message"), QString(prompt).replace(QChar(0xD800), QChar(0xFFFD)));
        QCOMPARE(field(a, "Title"), QString("Tab \"1\""));
    }

    // Both exchanges end at once: the tasks are ready without the event loop running, nothing is
    // printed and the tabs stay as they were.
    void invalidBaseAddressChangesNothing()
    {
        AppSettings::setBackendBaseUrl("not a url");
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> first = model.createTabForMessage("a", account);
        QCoro::Task<> second = model.sendPrompt("b", account);
        QVERIFY(first.isReady());
        QVERIFY(second.isReady());
        QCOMPARE(printed, QStringList{});
        QCOMPARE(model.tabs(), (ChatMap{{"Chat", {}}}));
    }

    // An account id the header rule refuses (one that would break out of its header line, or
    // carries any other control character) is never written to the wire, on either road.
    void refusedAccountIdNeverReachesTheWire_data()
    {
        QTest::addColumn<QString>("hostile");
        // Each id holds a character the header rule refuses: CR LF, ESC, DEL or NUL.
        QTest::newRow("CR LF") << "acc\r\nX-Injected: 1";
        QTest::newRow("ESC") << "acc\x1b[2J";
        QTest::newRow("DEL") << "acc\x7f";
        QTest::newRow("NUL") << QString("acc") + QChar(0);
    }

    void refusedAccountIdNeverReachesTheWire()
    {
        QFETCH(QString, hostile);
        backend->setReply(titlePath, ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        // On the prompt road the user message and an empty AI message are still added, and one
        // stream error is printed.
        QCoro::Task<> prompt = model.sendPrompt("hello", hostile);
        FINISH(prompt);
        QCOMPARE(printed.size(), 1);
        QVERIFY(printed.value(0).startsWith("Stream error: "));
        QCOMPARE(model.tabs().value("Chat"), (QList<MessageDetails>{user("hello"), ai("")}));

        printed.clear();
        QCoro::Task<> newChat = model.createTabForMessage("hello", hostile);
        FINISH(newChat);
        QCOMPARE(printed.size(), 1);
        QVERIFY(printed.value(0).startsWith("Stream error: "));
        QVERIFY(sentinelSeen());
        // After both roads the backend has seen no request at all, not even the title request,
        // which carries no account-id.
        QCOMPARE(backend->requestCount(), 0);
    }

    // An empty account id (the account model's first value, or a null string) is still sent,
    // as an empty "account-id" field, on every request that carries one.
    void emptyAccountIdIsSent_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("null") << QString();
        // The account model's first id is empty but not null (checked below), while the other row
        // is a null string; both must go out as one empty header.
        QTest::newRow("the account model's first id") << AccountManager().linkedAccountID();
    }

    void emptyAccountIdIsSent()
    {
        QFETCH(QString, id);
        QVERIFY(!AccountManager().linkedAccountID().isNull());
        backend->setReply(titlePath, ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", id);
        FINISH(task);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        // Each of the three requests that carry an account id has exactly one "account-id" header,
        // and its value is empty.
        for (const QString &path : {createPath, answerPath, savePath}) {
            const RecordedRequest r = backend->requestsTo(path).value(0);
            QVERIFY2(r.hasHeader("account-id"), qPrintable(path));
            QCOMPARE(r.header("account-id"), QByteArray());
            QCOMPARE(headerCount(r, "account-id"), 1);
        }
        QCOMPARE(headerCount(backend->requestsTo(titlePath).value(0), "account-id"), 0);
    }

    // ---- the answer ---------------------------------------------------------------------

    void answerArrivesInWholeCharacters()
    {
        // "Grüße 👋" split inside its multi-byte characters, with pauses between the pieces.
        backend->setReply(answerPath, answer({"G", "r\xC3", "\xBC\xC3", "\x9F" "e ", "\xF0\x9F", "\x91", "\x8B"}, 30));
        ChatViewModel model;
        model.setTabs({{"Chat", {user("earlier")}}});
        model.switchActiveTab("Chat");
        QAbstractItemModel *rows = model.activeMessages();
        // The tester checks every signal of the message model against the item-model rules while
        // the answer grows.
        QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);

        QStringList seen;
        QList<int> changedRows;
        connect(rows, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                    QVERIFY(roles.contains(MessageListModel::ContentRole));
                    changedRows << from.row() << to.row();
                    seen << rows->data(from, MessageListModel::ContentRole).toString();
                });
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
        QSignalSpy titles(&model, &ChatViewModel::openTabTitlesChanged);

        QCoro::Task<> task = model.sendPrompt("Say hi", account);
        // The insert happens inside sendPrompt, before any reply: one insert of rows 1 to 2 (the
        // user and AI messages) after the existing row 0.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 1);
        QCOMPARE(inserted.at(0).at(2).toInt(), 2);
        FINISH(task);

        // The text only ever grows by whole characters: every state shown is one of these.
        const QStringList wholePrefixes{"G", "Gr", "Grü", "Grüß", "Grüße", "Grüße ", QStringLiteral("Grüße 👋")};
        QVERIFY2(seen.size() >= 2, "the answer should have grown while it arrived");
        // Each state seen must be a later whole prefix than the one before. A state ending in half
        // a character is not in the list, gets -1 and fails.
        qsizetype previous = -1;
        for (const QString &state : std::as_const(seen)) {
            const qsizetype at = wholePrefixes.indexOf(state);
            QVERIFY2(at > previous, qPrintable(state));
            previous = at;
        }
        QCOMPARE(seen.last(), QStringLiteral("Grüße 👋"));
        // Every change covers row 2 alone, both as first and last row, so the list is 2 repeated
        // twice per change.
        QCOMPARE(changedRows, QList<int>(seen.size() * 2, 2)); // only the AI message's row
        QCOMPARE(reset.count(), 0);
        // No tab is added or renamed while an answer streams into an open tab.
        QCOMPARE(titles.count(), 0);
        QCOMPARE(model.tabs().value("Chat"),
                 (QList<MessageDetails>{user("earlier"), user("Say hi"), ai(QStringLiteral("Grüße 👋"))}));
        QCOMPARE(printed, QStringList{});
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        const RecordedRequest save = backend->requestsTo(savePath).first();
        QCOMPARE(field(save, "Content"), QStringLiteral("Grüße 👋"));
        QCOMPARE(field(save, "Title"), QString("Chat"));
    }

    void anyBodyIsTheAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("framing");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        const int length = int(ScriptedReply::Framing::ContentLength);
        const int chunked = int(ScriptedReply::Framing::Chunked);
        const int close = int(ScriptedReply::Framing::CloseDelimited);
        // Status and framing do not matter: every body is shown and saved as it came, error pages
        // included.
        QTest::newRow("200 chunked") << 200 << chunked << QByteArray("Hello") << "Hello";
        QTest::newRow("200 length") << 200 << length << QByteArray("Hello") << "Hello";
        QTest::newRow("200 until close") << 200 << close << QByteArray("Hello") << "Hello";
        QTest::newRow("404 is read") << 404 << length << QByteArray("not found") << "not found";
        QTest::newRow("500 is read") << 500 << chunked << QByteArray("oops") << "oops";
        QTest::newRow("400 is read") << 400 << length << QByteArray("bad") << "bad";
        QTest::newRow("401 is read") << 401 << chunked << QByteArray("who?") << "who?";
        QTest::newRow("503 is read") << 503 << close << QByteArray("busy") << "busy";
        QTest::newRow("407 is read") << 407 << chunked << QByteArray("proxy?") << "proxy?";
        QTest::newRow("407 is read, length") << 407 << length << QByteArray("proxy?") << "proxy?";
        QTest::newRow("418 is read") << 418 << length << QByteArray("teapot") << "teapot";
        QTest::newRow("422 is read") << 422 << chunked << QByteArray("unprocessable") << "unprocessable";
        QTest::newRow("429 is read") << 429 << length << QByteArray("slow down") << "slow down";
        QTest::newRow("502 is read") << 502 << chunked << QByteArray("gateway") << "gateway";
        QTest::newRow("no framing removed") << 200 << chunked << QByteArray("data: x\n\n[DONE]") << "data: x\n\n[DONE]";
        // An invalid byte becomes one U+FFFD. A sequence cut off by the end of the body also
        // becomes one U+FFFD.
        QTest::newRow("malformed byte") << 200 << length << QByteArray("a\xFF" "b") << QStringLiteral("a\uFFFDb");
        QTest::newRow("cut character at end") << 200 << length << QByteArray("a\xF0\x9F") << QStringLiteral("a\uFFFD");
        QTest::newRow("empty") << 200 << length << QByteArray() << "";
        QTest::newRow("characters JSON escapes")
            << 200 << chunked << QByteArray("say \"hi\" \\ back\\slash\ttab\r\nline \x01\x1f\x7f end \xC3\xA9 \xF0\x9F\x91\x8B")
            << QStringLiteral("say \"hi\" \\ back\\slash\ttab\r\nline \u0001\u001f\u007f end é 👋");
        // The length 3 keeps the NUL inside the expected string instead of ending it at "a".
        QTest::newRow("NUL inside") << 200 << length << QByteArray("a\0b", 3) << QStringView(u"a\0b", 3).toString();
    }

    void anyBodyIsTheAnswer()
    {
        QFETCH(int, status);
        QFETCH(int, framing);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // An empty body is sent as no pieces at all, not as one empty piece.
        ScriptedReply reply = ScriptedReply::stream(body.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{body},
                                                    0, ScriptedReply::Framing(framing));
        reply.status = status;
        backend->setReply(answerPath, reply);
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> task = model.sendPrompt("q", account);
        FINISH(task);
        QCOMPARE(printed, QStringList{});
        QCOMPARE(model.tabs().value("Chat"), (QList<MessageDetails>{user("q"), ai(expected)}));
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Content"), expected);
    }

    // A body that cannot be decoded is a failed read on both streams: none of its bytes becomes
    // text or is saved. A body that inflates far (a decompression bomb) is inflated no further
    // than the stream's bound: it ends there, as any body over the bound.
    void undecodableBody_data()
    {
        QTest::addColumn<bool>("title");
        QTest::addColumn<QByteArray>("compressed");
        QTest::addColumn<QByteArray>("plain"); // what the body would inflate to
        QTest::addColumn<QString>("error");
        // 16 MiB of 'a' gzips to a small body but inflates far past both bounds: the answer's 4
        // MiB and a title line's 1024 characters.
        const QByteArray bombText(16 * 1024 * 1024, 'a');
        const QByteArray bomb = gzipped(bombText);
        const QString decodeError = QStringLiteral("Stream error: Decompression failed");
        QTest::newRow("answer, broken gzip") << false << brokenGzip() << QByteArray() << decodeError;
        QTest::newRow("answer, bomb") << false << bomb << bombText
                                      << QStringLiteral("Stream error: the answer is longer than 4194304 bytes");
        QTest::newRow("title, broken gzip") << true << brokenGzip() << QByteArray() << decodeError;
        QTest::newRow("title, bomb") << true << bomb << bombText
                                     << QStringLiteral("Stream error: a title line is longer than 1024 characters");
    }

    void undecodableBody()
    {
        QFETCH(bool, title);
        QFETCH(QByteArray, compressed);
        QFETCH(QByteArray, plain);
        QFETCH(QString, error);
        // Only one stream is compressed per row; the other gets a plain good reply, so the failure
        // can come from only one place.
        backend->setReply(titlePath, title ? gzipReply(compressed) : ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, title ? answer({"ok"}) : gzipReply(compressed));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> task = title ? model.createTabForMessage("q", account) : model.sendPrompt("q", account);
        FINISH(task);
        // The row's error is the last line printed, and in both branches it is the only line.
        QCOMPARE(printed.value(printed.size() - 1), error);
        QVERIFY(sentinelSeen());
        QVERIFY(backend->requestsTo(savePath).isEmpty());
        if (title) {
            QCOMPARE(printed.size(), 1);
            QCOMPARE(model.tabs(), (ChatMap{{"Chat", {}}}));
            QVERIFY(backend->requestsTo(createPath).isEmpty());
            QVERIFY(backend->requestsTo(answerPath).isEmpty());
        } else {
            QCOMPARE(printed.size(), 1);
            const QList<MessageDetails> messages = model.tabs().value("Chat");
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages.at(0), user("q"));
            // Only text Qt did inflate may have been shown, never the compressed bytes.
            QVERIFY(QString::fromLatin1(plain).startsWith(messages.at(1).MessageContent));
        }
    }

    // The hostile shapes an answer can take, at about 100 KB, and the bound of 4 MiB: no
    // crash, the text shown is the decoded body and never more than the bound, and each row
    // ends well within its time. The time bounds (30 s for 1-byte pieces, 10 s otherwise) hold
    // a linear reader with a wide margin on a slow 2-core machine: on an 8-core machine under a
    // load average of 20 the 1-byte rows took 1-5 s and every other row under 1.2 s (most of
    // it the fake backend playing 100,000 pieces in the same thread).
    void hostileAnswer_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("saved"); // else: "Stream error: ..." and nothing saved
        QTest::addColumn<int>("boundMs");
        const int n = 100'000;
        const QString R = QStringLiteral("\uFFFD");
        QTest::newRow("no newline at all") << QList<QByteArray>{QByteArray(n, 'a')} << QString(n, u'a') << true << 10'000;
        QTest::newRow("only line breaks") << QList<QByteArray>{QByteArray(n, '\n')} << QString(n, u'\n') << true << 10'000;
        QTest::newRow("NULs") << QList<QByteArray>{QByteArray(n, '\0')} << QString(n, QChar(0)) << true << 10'000;
        // Every 0xFF byte is one U+FFFD, so 100,000 bytes give 100,000 replacement characters.
        QTest::newRow("invalid UTF-8") << QList<QByteArray>{QByteArray(n, '\xFF')} << R.repeated(n) << true << 10'000;
        // Each two-byte cut sequence counts as one replacement, so 50,000 pairs give 50,000
        // U+FFFD.
        QTest::newRow("cut sequences") << QList<QByteArray>{QByteArray("\xE2\x82").repeated(n / 2)}
                                       << R.repeated(n / 2) << true << 10'000;
        // The greeting is 13 bytes, so 100,000 / 13 = 7,692 repeats make 99,996 one-byte pieces,
        // most of them inside a multi-byte character.
        const QByteArray greeting("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x91\x8B ");
        const int greetings = n / int(greeting.size());
        QTest::newRow("1-byte pieces, multibyte") << piecesOf(greeting.repeated(greetings), 1)
                                                  << QStringLiteral("Grüße 👋 ").repeated(greetings) << true << 30'000;
        const qsizetype bound = ChatViewModel::maxAnswerBytes;
        // With a 4194304-byte bound, the answer is 64 blocks of 64 KiB; one more byte is enough to
        // fail the read and skip the save.
        QTest::newRow("exactly the bound") << repeated(QByteArray(64 * 1024, 'b'), int(bound / (64 * 1024)))
                                           << QString(bound, u'b') << true << 10'000;
        QTest::newRow("one byte over the bound")
            << repeated(QByteArray(64 * 1024, 'b'), int(bound / (64 * 1024))) + QList<QByteArray>{"c"}
            << QString(bound, u'b') << false << 10'000;
        // The endless row sends 512 blocks of 64 KiB, 32 MiB in all. The shown text stops at the
        // bound.
        QTest::newRow("endless, capped by the test at 32 MiB") << repeated(QByteArray(64 * 1024, 'e'), 512)
                                                               << QString(bound, u'e') << false << 10'000;
    }

    void hostileAnswer()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, shown);
        QFETCH(bool, saved);
        QFETCH(int, boundMs);
        backend->setReply(answerPath, answer(pieces));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<> task = model.sendPrompt("q", account);
        // boundMs is both the wait limit and the time the row must beat, measured from just before
        // the prompt is sent.
        QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), boundMs);
        const qint64 took = clock.elapsed();
        QVERIFY2(took < boundMs, qPrintable(QString::number(took)));

        const QList<MessageDetails> messages = model.tabs().value("Chat");
        QCOMPARE(messages.size(), 2);
        const QString &text = messages.at(1).MessageContent;
        QVERIFY(text.size() <= ChatViewModel::maxAnswerBytes);
        // QVERIFY rather than QCOMPARE, so that a failure does not print megabytes of text.
        QVERIFY(text == shown); // (QCOMPARE would print megabytes)
        if (saved) {
            QCOMPARE(printed, QStringList{});
            QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
            QVERIFY(field(backend->requestsTo(savePath).first(), "Content") == shown);
        } else {
            QCOMPARE(printed, (QStringList{"Stream error: the answer is longer than 4194304 bytes"}));
            QVERIFY(sentinelSeen());
            QVERIFY(backend->requestsTo(savePath).isEmpty());
        }
    }

    // The same for the title: a title reply is bounded far lower (16 KiB in all, 1024
    // characters a line), so every hostile shape ends as a failed read with no chat made, and
    // what is printed stays within the bound. Time bounds as for the answer.
    void hostileTitle_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("title"); // null: no chat
        QTest::addColumn<QString>("error"); // the last line printed when there is no chat
        QTest::addColumn<int>("boundMs");
        const int n = 100'000;
        const QString lineError = QStringLiteral("Stream error: a title line is longer than 1024 characters");
        const QString streamError = QStringLiteral("Stream error: the title reply is longer than 16384 bytes");
        QTest::newRow("no newline at all") << QList<QByteArray>{QByteArray(n, 'a')} << QString() << lineError << 10'000;
        QTest::newRow("one giant line") << QList<QByteArray>{QByteArray(n, 'a') + "\n[DONE]\n"} << QString() << lineError << 10'000;
        QTest::newRow("NULs") << QList<QByteArray>{QByteArray(n, '\0')} << QString() << lineError << 10'000;
        QTest::newRow("invalid UTF-8") << QList<QByteArray>{QByteArray(n, '\xFF')} << QString() << lineError << 10'000;
        // Empty lines are never printed but still count toward the 16384-byte reply bound, so this
        // row fails on the reply bound and not on the line bound.
        QTest::newRow("only line breaks") << QList<QByteArray>{QByteArray(n, '\n')} << QString() << streamError << 10'000;
        QTest::newRow("endless short lines, 1-byte pieces") << piecesOf(QByteArray("Trip\n").repeated(n / 5), 1)
                                                            << QString() << streamError << 30'000;
        QTest::newRow("endless, capped by the test at 32 MiB") << repeated(QByteArray("Trip\n").repeated(64 * 1024 / 5), 512 * 5)
                                                               << QString() << streamError << 10'000;
        QTest::newRow("[DONE] past the bound") << QList<QByteArray>{QByteArray("Trip\n").repeated(n / 5) + "[DONE]\n"}
                                               << QString() << streamError << 10'000;
        // Bytes after the marker are not read, so 100,000 invalid bytes there neither fail the
        // read nor pass a bound.
        QTest::newRow("anything after [DONE]") << QList<QByteArray>{"Trip\n[DONE]\n" + QByteArray(n, '\xFF')}
                                               << "Trip" << QString() << 10'000;
        // The edges of the bounds.
        QTest::newRow("line of exactly the bound") << QList<QByteArray>{QByteArray(1024, 'L') + "\n[DONE]"}
                                                   << QString(1024, u'L') << QString() << 10'000;
        QTest::newRow("line one over the bound") << QList<QByteArray>{QByteArray(1025, 'L') + "\n[DONE]"}
                                                 << QString() << lineError << 10'000;
        // 15 lines of 1023 + 1 bytes make 15360, then 1017 + 1 + 6 for the last line, its break
        // and the marker: 16384 bytes, exactly the bound.
        const QByteArray full = (QByteArray(1023, 'b') + "\n").repeated(15) + QByteArray(1017, 'c') + "\n[DONE]";
        QTest::newRow("reply of exactly the bound") << piecesOf(full, 1000)
                                                    << QString(1023 * 15, u'b') + QString(1017, u'c') << QString() << 10'000;
        // One more 'c' makes the reply 16385 bytes, one over the bound.
        const QByteArray over = (QByteArray(1023, 'b') + "\n").repeated(15) + QByteArray(1018, 'c') + "\n[DONE]";
        QTest::newRow("reply one byte over the bound") << piecesOf(over, 1000) << QString() << streamError << 10'000;
    }

    void hostileTitle()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, title);
        QFETCH(QString, error);
        QFETCH(int, boundMs);
        backend->setReply(titlePath, ScriptedReply::stream(pieces));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<> task = model.createTabForMessage("q", account);
        QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), boundMs);
        const qint64 took = clock.elapsed();
        QVERIFY2(took < boundMs, qPrintable(QString::number(took)));
        // The 100 characters of slack cover the error line printed after the bound.
        QVERIFY(printedSize(printed) <= ChatViewModel::maxTitleStreamBytes + 100);

        if (!title.isNull()) {
            QCOMPARE(model.activeTab(), title);
            QCOMPARE(printed.value(printed.size() - 1), QString("[DONE]"));
            return;
        }
        QCOMPARE(printed.value(printed.size() - 1), error);
        for (const QString &line : std::as_const(printed))
            QVERIFY(line.size() <= ChatViewModel::maxTitleLineLength || line == error);
        QVERIFY(model.tabs().isEmpty());
        QCOMPARE(model.activeTab(), QString());
        QVERIFY(sentinelSeen());
        QVERIFY(backend->requestsTo(createPath).isEmpty());
        QVERIFY(backend->requestsTo(answerPath).isEmpty());
    }

    void failedAnswer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("shown");
        QTest::newRow("refused connection") << "refused" << "";
        QTest::newRow("closed before any reply") << "closed" << "";
        QTest::newRow("closed mid-body, length") << "length" << "partial";
        QTest::newRow("closed mid-body, chunked") << "chunked" << "partial";
        QTest::newRow("error status, closed mid-body") << "status" << "partial";
    }

    void failedAnswer()
    {
        QFETCH(QString, how);
        QFETCH(QString, shown);
        if (how == "refused") {
            AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(FakeBackend::refusedPort()));
        } else if (how == "closed") {
            backend->setReply(answerPath, ScriptedReply::never());
            // The answer request gets no reply, and 20 ms after it arrives every connection is
            // closed. The backend is the timer's context, so the timer cannot fire once the
            // backend is gone.
            connect(backend.get(), &FakeBackend::requestReceived, this, [this](const RecordedRequest &r) {
                if (r.path() == answerPath)
                    QTimer::singleShot(20, backend.get(), [this] { backend->closeAllConnections(); });
            });
        } else {
            ScriptedReply reply = answer({"par", "tial"}, 10);
            reply.framing = how == "length" ? ScriptedReply::Framing::ContentLength : ScriptedReply::Framing::Chunked;
            reply.ending = ScriptedReply::Ending::CloseMidBody;
            if (how == "status")
                reply.status = 404;
            backend->setReply(answerPath, reply);
        }
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> task = model.sendPrompt("question", account);
        FINISH(task);
        // Text that arrived before the failure stays in the AI message; none of it is saved.
        QCOMPARE(model.tabs().value("Chat"), (QList<MessageDetails>{user("question"), ai(shown)}));
        QCOMPARE(printed.size(), 1);
        if (how == "refused")
            QCOMPARE(printed.at(0), QString("Stream error: Connection refused"));
        else
            QVERIFY2(printed.at(0).startsWith("Stream error: "), qPrintable(printed.at(0)));
        QVERIFY(sentinelSeen());
        QVERIFY(backend->requestsTo(savePath).isEmpty());
    }

    // The answer stays where it started, whatever happens to the active tab, and is saved
    // only once its body has ended.
    void switchingTabsMidAnswer()
    {
        backend->setReply(answerPath, answer({"one ", "two ", "three"}, 80));
        ChatViewModel model;
        model.setTabs({{"A", {}}, {"B", {user("b")}}});
        model.switchActiveTab("A");
        QCoro::Task<> task = model.sendPrompt("count", account);
        // The test waits until the first piece is shown and checks that nothing has been saved
        // yet, so the switch happens while the answer is still open.
        QTRY_COMPARE(model.tabs().value("A").value(1).MessageContent, QString("one "));
        QVERIFY(backend->requestsTo(savePath).isEmpty());
        model.switchActiveTab("B");
        // Only B's single message is shown after the switch; the later pieces still go into A.
        QCOMPARE(model.activeMessages()->rowCount(), 1);
        FINISH(task);
        QCOMPARE(model.tabs().value("A"), (QList<MessageDetails>{user("count"), ai("one two three")}));
        QCOMPARE(model.tabs().value("B"), QList<MessageDetails>{user("b")});
        QCOMPARE(model.activeTab(), QString("B"));
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Title"), QString("A"));
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Content"), QString("one two three"));
    }

    // Two answers streaming into one tab at once each write their own AI message and save
    // their own text.
    void twoAnswersInOneTab()
    {
        // Queued replies go to the answer requests in arrival order. The second prompt is sent
        // only once the first request has arrived, so "first-" goes with p1.
        backend->enqueue(answerPath, answer({"first-", "a", "b", "c"}, 40));
        backend->enqueue(answerPath, answer({"second-", "x", "y", "z"}, 40));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QAbstractItemModelTester tester(model.activeMessages(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCoro::Task<> one = model.sendPrompt("p1", account);
        QTRY_COMPARE(backend->requestsTo(answerPath).size(), 1);
        QCoro::Task<> two = model.sendPrompt("p2", account);
        FINISH(one);
        FINISH(two);
        QCOMPARE(model.tabs().value("Chat"),
                 (QList<MessageDetails>{user("p1"), ai("first-abc"), user("p2"), ai("second-xyz")}));
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 2);
        QStringList saved = contents(backend->requestsTo(savePath), "Content");
        // The two saves may arrive in either order, so they are compared sorted.
        saved.sort();
        QCOMPARE(saved, (QStringList{"first-abc", "second-xyz"}));
    }

    // A tab closed (or replaced by the listed copy) while its answer streams is not brought
    // back or written into; the whole answer is still saved.
    void tabGoneMidAnswer_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("closed") << "close";
        QTest::newRow("closed and reopened from the list") << "reopen";
        QTest::newRow("reopened from the list while open") << "open";
    }

    void tabGoneMidAnswer()
    {
        QFETCH(QString, action);
        // Pieces far enough apart that the state after the first one is seen before the next.
        backend->setReply(answerPath, answer({"abc", "def", "ghi"}, 300));
        ChatViewModel model;
        const QList<MessageDetails> listed{user("from the backend")};
        model.setDormantTabs({{"Chat", listed}, {"Other", {}}});
        // "Other" is opened before "Chat", so closing "Chat" leaves "Other" open with no active
        // tab.
        QVERIFY(model.openChat("Other"));
        QVERIFY(model.openChat("Chat"));
        QCoro::Task<> task = model.sendPrompt("go", account);
        // Index 2 is the AI message: the listed message is at 0 and the prompt at 1.
        QTRY_COMPARE(model.tabs().value("Chat").value(2).MessageContent, QString("abc"));
        if (action != "open")
            model.closeTab("Chat");
        if (action != "close")
            QVERIFY(model.openChat("Chat"));
        FINISH(task);

        if (action == "close") {
            QVERIFY(!model.tabs().contains("Chat"));
            QCOMPARE(model.openTabTitles(), QStringList{"Other"});
            QCOMPARE(model.activeTab(), QString());
        } else {
            // A reopened tab holds only the listed copy; the pieces still streaming are not
            // written into it.
            QCOMPARE(model.tabs().value("Chat"), listed);
            QCOMPARE(model.activeTab(), QString("Chat"));
        }
        QCOMPARE(model.dormantTabs().value("Chat"), listed);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Title"), QString("Chat"));
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Content"), QString("abcdefghi"));
    }

    // ---- bounds end the transfer ------------------------------------------------------------

    // A stream past its bound is closed at once: the backend (on a thread of its own), which
    // would send for ever, sees the connection closed within a second of the bound having been
    // sent, with no more sent after it than its own send buffer and 1 MiB (see
    // maxSentPastBound()), and the app prints its error line as for any bound.
    void boundEndsTheTransfer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("block"); // sent over and over
        QTest::addColumn<qint64>("bound");     // body bytes after which the bound is passed
        QTest::addColumn<QString>("error");
        QTest::newRow("answer") << answerPath << QByteArray(64 * 1024, 'e') << qint64(ChatViewModel::maxAnswerBytes)
                                << "Stream error: the answer is longer than 4194304 bytes";
        QTest::newRow("title, short lines") << titlePath << QByteArray("Trip\n").repeated(64 * 1024 / 5)
                                            << qint64(ChatViewModel::maxTitleStreamBytes)
                                            << "Stream error: the title reply is longer than 16384 bytes";
        // A 1025-byte run of ASCII is one character over the 1024-character line bound, and the
        // line bound is reached before the reply bound.
        QTest::newRow("title, one line") << titlePath << QByteArray(64 * 1024, 'a')
                                         << qint64(ChatViewModel::maxTitleLineLength + 1)
                                         << "Stream error: a title line is longer than 1024 characters";
    }

    void boundEndsTheTransfer()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, block);
        QFETCH(qint64, bound);
        QFETCH(QString, error);
        // The backend runs on its own thread, so it keeps writing while the main thread decides to
        // close.
        BackendThread server;
        server.call([&] {
            server->setReply(path, ScriptedReply::endless(block));
            return true;
        });
        // The base URL is read through call(), since the backend lives on the other thread.
        AppSettings::setBackendBaseUrl(server.call([&] { return server->baseUrl(); }));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> task = path == answerPath ? model.sendPrompt("q", account) : model.createTabForMessage("q", account);
        const auto transfer = [&] {
            // Until the first transfer is recorded, an empty TransferRecord is returned, and it
            // does not read as closed.
            return server.call([&] { return server->transfersTo(path).value(0, TransferRecord{}); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(transfer().closedByClient(), 10000);
        QString seen;
        // closedSoonAfter checks the close came within 1000 ms of the bound, with no more than
        // maxSentPastBound() bytes sent after it, and writes what it saw into seen.
        const bool soon = transfer().closedSoonAfter(bound, 1000, maxSentPastBound(), &seen);
        qInfo("%s", qPrintable(seen));
        QVERIFY2(soon, qPrintable(seen));
        FINISH(task);
        QCOMPARE(printed.value(printed.size() - 1), error);
        QVERIFY(server.call([&] { return server->requestsTo(savePath).isEmpty(); }));
    }

    // ---- reads coalesced per frame ------------------------------------------------------------

    // An answer sent one byte per TCP segment (300 KB, the backend on a thread of its own so
    // that its writing is not counted against the main thread) is taken in at most about once a
    // frame: the main thread's heartbeat timer is never held long (the bound, 500 ms, is
    // generous for a loaded machine; the figure seen is printed), the answer's row changes no
    // more often than the frames that passed, the whole answer arrives and its save reaches the
    // backend soon after the last byte (about a second at rest; 5 s allowed, for a loaded
    // machine, against the tens of seconds a reader that lags behind the segments takes).
    void tinyPiecesAreTakenOncePerFrame()
    {
        // Some 330 KB of 13-byte greetings, sent below one byte per piece, so most pieces split a
        // character.
        const QByteArray body = QByteArray("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x91\x8B ").repeated(300 * 1024 / 12);
        const QString expected = QString::fromUtf8(body);
        BackendThread server;
        server.call([&] {
            server->setReply(answerPath, answer(piecesOf(body, 1)));
            return true;
        });
        AppSettings::setBackendBaseUrl(server.call([&] { return server->baseUrl(); }));

        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        int rowChanges = 0;
        connect(model.activeMessages(), &QAbstractItemModel::dataChanged, this, [&rowChanges] { ++rowChanges; });
        QElapsedTimer clock;
        qint64 lastBeat = 0;
        qint64 longestHold = 0;
        QTimer heartbeat;
        // A 4 ms timer on the main thread; the longest gap between its beats is the longest time
        // the main thread was held.
        heartbeat.setInterval(4);
        connect(&heartbeat, &QTimer::timeout, this, [&] {
            longestHold = std::max(longestHold, clock.elapsed() - lastBeat);
            lastBeat = clock.elapsed();
        });
        clock.start();
        heartbeat.start();
        QCoro::Task<> task = model.sendPrompt("q", account);
        QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 60000);
        const qint64 elapsed = clock.elapsed();
        heartbeat.stop();
        QTRY_VERIFY_WITH_TIMEOUT(server.call([&] { return server->requestsTo(savePath).size(); }) == 1, 5000);

        QVERIFY(model.tabs().value("Chat").value(1).MessageContent == expected);
        // 16 ms frames approximate a 60 Hz display; the row-change bound below allows 3 changes
        // beyond that count.
        const qint64 frames = elapsed / 16; // frames of a 60 Hz display
        qInfo("%lld ms, longest main-thread hold %lld ms, %d row changes in %lld frames", qlonglong(elapsed),
              qlonglong(longestHold), rowChanges, qlonglong(frames));
        // kSlowdown widens the time bounds on slow machines.
        QVERIFY2(longestHold < 500 * kSlowdown, qPrintable(QString::number(longestHold)));
        QVERIFY2(rowChanges <= frames + 3, qPrintable(QString::number(rowChanges)));
        // Both times come from the backend's own records, so the delay between last byte and save
        // is measured on one clock.
        const qint64 lastByteAt = server.call([&] { return server->transfersTo(answerPath).first().lastWriteAtMs; });
        const qint64 savedAt = server.call([&] { return server->requestsTo(savePath).first().receivedAtMs; });
        QVERIFY2(savedAt - lastByteAt <= 5000 * kSlowdown, qPrintable(QString::number(savedAt - lastByteAt)));
        QVERIFY(field(server.call([&] { return server->requestsTo(savePath).first(); }), "Content") == expected);
    }
};

QTEST_GUILESS_MAIN(TestChatExchange)
#include "tst_chatexchange.moc"
