// The real app binary, its window up, a long answer streamed into a chat by a backend in a
// process of its own: once the answer has ended and the screen has caught up, the window draws
// nothing for a second (a window that keeps drawing while nothing changes burns a core with
// software rendering).
#include "FieldDriver.h"

#include <QtTest>

class tst_FieldIdle : public QObject
{
    Q_OBJECT
private slots:
    void quietAfterLongAnswer_data();
    void quietAfterLongAnswer();
};

void tst_FieldIdle::quietAfterLongAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("100 KB in 4 KB pieces") << QStringLiteral("text:102400:4096");
    QTest::newRow("1 MB in 4 KB pieces") << QStringLiteral("text:1048576:4096");
}

void tst_FieldIdle::quietAfterLongAnswer()
{
    QFETCH(QString, answer);
    Field::Backend backend;
    QVERIFY(backend.start({QStringLiteral("--answer"), answer}));
    Field::App app;
    app.seedLinked();
    QVERIFY(app.start(Field::App::Kind::Pelmor, backend.url()));
    QVERIFY(Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000));
    QVERIFY(app.command("type chatInput Tell me everything"));
    QVERIFY(app.command("key chatInput Return"));

    // The answer is over when the app saves it.
    QVERIFY(Field::waitUntil([&] { return backend.find('R', "/api/pelmor/save_ai_chat"); }, 60000));
    const qint64 saved = backend.find('R', "/api/pelmor/save_ai_chat")->t;
    // The screen catches up with the last rows, then rests: a second without a frame, and that
    // rest comes within a few seconds (generous for a loaded machine; before, a 1 MB answer kept
    // the window drawing at 60 frames a second for about 15 s).
    const qint64 lastFrame = app.waitForQuiet(1000, 5000);
    const int framesAfter = app.framesBetween(saved, Field::nowNs());
    qInfo("answer %s: last frame %.0f ms after the save request; %d frames drawn after it",
          qPrintable(answer), lastFrame < 0 ? -1.0 : (lastFrame - saved) / 1e6, framesAfter);
    QVERIFY2(lastFrame >= 0, "the window kept drawing after the answer had ended");
    // Catching up with the last rows and the scroll to the end (300 ms) come after the save;
    // 1.5 s is generous for a loaded machine.
    QVERIFY2(lastFrame - saved <= 1500000000LL, "the window drew on for more than 1.5 s after the answer had ended");
    QVERIFY(app.running());
}

QTEST_GUILESS_MAIN(tst_FieldIdle)
#include "tst_fieldidle.moc"
