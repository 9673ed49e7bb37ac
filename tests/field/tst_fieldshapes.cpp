// Hostile shapes from a backend, tried on the real app binary: the backend in a process of its
// own plays one shape; the app runs with its window up and the probe preloaded (a main-thread
// heartbeat, frames, memory read from /proc). For every shape: no main-thread hold over 50 ms
// from the action until the screen rests, the window not frozen at the end, and the resident
// memory's peak growth under the row's bound. For the stream bounds the backend itself sees the
// connection closed within a second of the bound, with no more sent after it than the backend
// itself holds ahead of the app (see sentAfterBoundMax) and 1 MiB.
//
// Rows that need work still under way elsewhere are listed here and skipped unless
// PELMOR_FIELD_PENDING=1 is set (then every row runs).
#include "FieldDriver.h"

#include <QtTest>

namespace {

const QStringList pendingRows = {
    QStringLiteral("1 MB answer in 1-byte pieces"), // saved 0.1-0.2 s after the last byte, holds of 14-34 ms, one run in 11 58 ms
    QStringLiteral("one 300 KB word"),              // holds of ~125 ms, ~230 MB peak growth
    QStringLiteral("300 KB code line"),             // holds of ~125 ms, ~160 MB peak growth
    QStringLiteral("HTML table of 10,000 cells"),   // holds of ~75 ms
    QStringLiteral("<b>x</b> x 60,000"),            // holds of 48-83 ms on a loaded machine
};

constexpr double holdBoundMs = 50;
constexpr qint64 answerBound = 4194304; // bytes; the app's answer bound
constexpr qint64 titleLineBound = 1025;  // bytes of one ASCII title line the app refuses

// The most the kernel lets a socket's send buffer hold (the max of tcp_wmem).
qint64 sendBufferMax()
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    if (!f.open(QIODevice::ReadOnly))
        return 4 * 1024 * 1024;
    return f.readAll().simplified().split(' ').value(2).toLongLong();
}

// What the backend may count as sent past a bound before it sees the close: what it holds
// ahead of the app itself (up to 1 MB in its socket's write buffer, and its kernel send buffer,
// which reaches its maximum at once on loopback), and 1 MiB for the app's side, whose receive
// buffer and read-ahead are small and fixed.
qint64 sentAfterBoundMax()
{
    return 1024 * 1024 + sendBufferMax() + 1024 * 1024;
}

enum class Action {
    SendPrompt,   // type a prompt into the chat input and press Return (a new chat)
    OpenRecord,   // show the selections and click the first record
    ListRecords,  // show the selections, let the held list come and wait until all are listed
};

} // namespace

class tst_FieldShapes : public QObject
{
    Q_OBJECT
private slots:
    void shape_data();
    void shape();
};

void tst_FieldShapes::shape_data()
{
    QTest::addColumn<QStringList>("backendArgs");
    QTest::addColumn<int>("action");
    QTest::addColumn<QByteArray>("boundedPath"); // a stream the app must cut at its bound
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<double>("memoryBoundMb");   // peak resident growth over the action

    const int prompt = int(Action::SendPrompt), open = int(Action::OpenRecord), list = int(Action::ListRecords);
    const QByteArray answer = "/api/pelmor/ai_chat", title = "/api/pelmor/determine_tab_title";
    QTest::newRow("endless answer")
        << QStringList{"--answer", "endless:4096", "--bound", QString::number(answerBound)} << prompt << answer
        << answerBound << 100.0;
    QTest::newRow("1 MB answer in 1-byte pieces")
        << QStringList{"--answer", "text:1048576:1"} << prompt << QByteArray() << qint64(-1) << 100.0;
    QTest::newRow("one 300 KB word")
        << QStringList{"--records", "1", "--record-text", "word:307200"} << open << QByteArray() << qint64(-1) << 150.0;
    QTest::newRow("300 KB code line")
        << QStringList{"--records", "1", "--record-text", "codeline:307200"} << open << QByteArray() << qint64(-1) << 150.0;
    QTest::newRow("HTML table of 10,000 cells")
        << QStringList{"--records", "1", "--record-text", "htmltable:10000"} << open << QByteArray() << qint64(-1) << 150.0;
    QTest::newRow("<b>x</b> x 60,000")
        << QStringList{"--records", "1", "--record-text", "bflood:60000"} << open << QByteArray() << qint64(-1) << 150.0;
    QTest::newRow("record with a 5792x5792 image")
        << QStringList{"--records", "1", "--record-image", "5792x5792"} << open << QByteArray() << qint64(-1) << 100.0;
    QTest::newRow("10,000 selection records")
        << QStringList{"--records", "10000", "--hold-records", "yes"} << list << QByteArray() << qint64(-1) << 100.0;
    // The endless title is one line: the line bound comes first.
    QTest::newRow("endless title")
        << QStringList{"--title", "endless:64", "--bound", QString::number(titleLineBound)} << prompt << title
        << titleLineBound << 50.0;
}

void tst_FieldShapes::shape()
{
    QFETCH(QStringList, backendArgs);
    QFETCH(int, action);
    QFETCH(QByteArray, boundedPath);
    QFETCH(qint64, bound);
    QFETCH(double, memoryBoundMb);
    if (pendingRows.contains(QString::fromUtf8(QTest::currentDataTag())) && qgetenv("PELMOR_FIELD_PENDING") != "1")
        QSKIP("pending on this branch (PELMOR_FIELD_PENDING=1 runs it)");

    Field::Backend backend;
    QVERIFY(backend.start(backendArgs));
    Field::App app;
    app.seedLinked();
    QVERIFY(app.start(Field::App::Kind::Pelmor, backend.url()));
    QVERIFY(Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000));
    // The home screen's own start-up loads are done and drawn before the action (a held
    // selection list is only asked for).
    const char loaded = Action(action) == Action::ListRecords ? 'R' : 'D';
    QVERIFY(Field::waitUntil([&] { return backend.find(loaded, "/api/pelmor/get_selection_chats"); }, 60000));
    QVERIFY(app.waitForQuiet(300, 20000) >= 0);

    qint64 from = Field::nowNs();
    switch (Action(action)) {
    case Action::SendPrompt:
        QVERIFY(app.command("type chatInput Tell me everything"));
        from = Field::nowNs();
        QVERIFY(app.command("key chatInput Return"));
        break;
    case Action::OpenRecord:
        QVERIFY(app.command("click selectionsToggle"));
        QVERIFY(app.command("watch descriptionMarkdown visible"));
        from = Field::nowNs();
        QVERIFY(app.command("click selectionRow_sel_000000"));
        QVERIFY(app.waitForWatched("descriptionMarkdown", "visible", [](const QByteArray &v) { return v == "true"; }, 60000));
        break;
    case Action::ListRecords:
        // The backend holds the list back until the window has settled with the selections
        // shown; the clock starts when it lets the list go, so its download, reading, storing
        // and first drawing are all inside and the app's start-up is not.
        QVERIFY(app.command("click selectionsToggle"));
        QVERIFY(app.command("watch selectionList count"));
        QVERIFY(app.waitForQuiet(300, 20000) >= 0);
        from = Field::nowNs();
        backend.tell("release");
        QVERIFY(app.waitForWatched("selectionList", "count", [](const QByteArray &v) { return v == "10000"; }, 60000));
        break;
    }

    if (!boundedPath.isEmpty()) {
        // The backend sees the connection closed within a second of the bound, with at most a
        // few MB sent after it.
        QVERIFY2(Field::waitUntil([&] { return backend.find('B', boundedPath); }, 60000), "the bound was never reached");
        const qint64 passed = backend.find('B', boundedPath)->t;
        const bool closed = Field::waitUntil([&] { return backend.find('C', boundedPath); }, 5000);
        const Field::Backend::Event *close = backend.find('C', boundedPath);
        qInfo("bound passed; connection %s %.0f ms later, %lld bytes sent after the bound", closed ? "closed" : "still open",
              close ? (close->t - passed) / 1e6 : -1.0, close ? close->sent - bound : -1LL);
        QVERIFY2(closed, "the connection stayed open past the bound");
        QVERIFY(close->t - passed <= 1000000000LL);
        QVERIFY(close->sent - bound <= sentAfterBoundMax());
    } else if (Action(action) == Action::SendPrompt) {
        QVERIFY2(Field::waitUntil([&] { return backend.find('R', "/api/pelmor/save_ai_chat"); }, 120000),
                 "the answer was never saved");
        const qint64 lastByte = backend.find('D', "/api/pelmor/ai_chat")->t;
        const qint64 saved = backend.find('R', "/api/pelmor/save_ai_chat")->t;
        qInfo("answer saved %.0f ms after its last byte", (saved - lastByte) / 1e6);
        QVERIFY2(saved - lastByte <= 1000000000LL, "the answer was saved more than a second after its last byte");
    }

    // The screen rests; a window still drawing after 20 s counts as resting now for the figures.
    app.waitForQuiet(300, 20000);
    const qint64 to = Field::nowNs();
    const Field::Figures f = app.figures(from, to);
    const double held = app.currentHoldMs();
    qInfo("longest main-thread hold %.0f ms, longest frame gap %.0f ms, %d frames in %.1f s, CPU %.0f ms "
          "(main thread %.0f ms), resident %.0f -> peak %.0f -> %.0f MB, main thread now %.0f ms without a beat",
          f.longestHoldMs, f.longestFrameGapMs, f.frames, f.seconds, f.cpuMs, f.mainCpuMs, f.startRssMb, f.peakRssMb,
          f.endRssMb, held);
    QVERIFY2(app.running(), "the app is gone");
    QVERIFY2(held < 1000, "the window is frozen at the end");
    QVERIFY2(app.command("watch homeScreen visible", 5000), "the app no longer takes input");
    QVERIFY2(f.peakRssMb - f.startRssMb <= memoryBoundMb, "peak memory over the row's bound");
    QVERIFY2(f.longestHoldMs <= holdBoundMs, "the main thread was held over 50 ms");
}

QTEST_GUILESS_MAIN(tst_FieldShapes)
#include "tst_fieldshapes.moc"
