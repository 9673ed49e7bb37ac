// Diagnostic lines: one ordered queue (plain lines, lines made later on the writer thread,
// places reserved before their text is known), captured by a sink or written to standard
// output by a writer thread that the main thread never waits for.
#include "Diagnostics.h"
#include "Slowdown.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace Diagnostics;

class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void linesKeepTheOrderOfTheirPlaces_data();
    void linesKeepTheOrderOfTheirPlaces();
    void stalledReaderDoesNotHoldTheMainThread();
};

void TestDiagnostics::linesKeepTheOrderOfTheirPlaces_data()
{
    QTest::addColumn<bool>("fillSlot");
    QTest::newRow("slot filled after the lines behind it were queued") << true;
    QTest::newRow("slot dropped unfilled holds no line") << false;
}

void TestDiagnostics::linesKeepTheOrderOfTheirPlaces()
{
    QFETCH(bool, fillSlot);
    QStringList lines;
    setSink([&lines](const QString &line) { lines << line; });

    print(QStringLiteral("first"));
    {
        Slot slot = reserve();
        print(QStringLiteral("after the slot"));
        printLater([](const Writer &write) {
            write("made ");
            write("later ");
            write("\xc3\xa9"); // é, whole
        });
        QCOMPARE(lines, QStringList{QStringLiteral("first")}); // held behind the empty place
        if (fillSlot)
            slot.fill({text(QStringLiteral("slot one")), bytes("slot two")});
    }
    print(QStringLiteral("last"));

    QStringList expected{QStringLiteral("first")};
    if (fillSlot)
        expected << QStringLiteral("slot one") << QStringLiteral("slot two");
    expected << QStringLiteral("after the slot") << QStringLiteral("made later \u00e9") << QStringLiteral("last");
    QCOMPARE(lines, expected);
    setSink({});
}

void TestDiagnostics::stalledReaderDoesNotHoldTheMainThread()
{
    int pipeFds[2];
    QCOMPARE(::pipe(pipeFds), 0);
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    QVERIFY(savedStdout >= 0);
    QCOMPARE(::dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(pipeFds[1]);

    // The reader stalls for a second before it reads anything, then reads to the end.
    QByteArray received;
    received.reserve(16 * 1024 * 1024); // the test's own buffers never move while it measures
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, n);
        }
    });

    // Far more than a pipe holds (64 KB): the writer has to wait for the reader. Each line is
    // told apart by its number and carries text that is not ASCII.
    QByteArray expected;
    expected.reserve(16 * 1024 * 1024);
    const QString filler = QString(2000, QChar(u'\u00e9')) + QStringLiteral(" \U0001F600 end");
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 worstLateness = 0;
    int line = 0;
    Slot pendingSlot;
    QString pendingText;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [&] {
        const qint64 now = clock.elapsed();
        if (lastTick > 0)
            worstLateness = std::max(worstLateness, now - lastTick - timer.interval());
        lastTick = now;
        if (pendingSlot.isValid()) {
            pendingSlot.fill({text(pendingText)});
            pendingSlot = Slot();
        }
        for (int i = 0; i < 10; ++i, ++line) {
            const QString lineText = QStringLiteral("line %1 ").arg(line) + filler;
            expected += lineText.toUtf8() + '\n';
            if (line % 37 == 3 && !pendingSlot.isValid()) {
                // A place reserved now and filled on the next tick, with lines queued between.
                pendingSlot = reserve();
                pendingText = lineText;
            } else if (line % 2) {
                print(lineText);
            } else {
                printLater([bytes = lineText.toUtf8()](const Writer &write) { write(bytes); });
            }
        }
    });
    timer.start(10);
    // A plain event loop: nothing but the timer and the queue runs on this thread.
    QEventLoop loop;
    QTimer::singleShot(1500, &loop, &QEventLoop::quit);
    loop.exec();
    timer.stop();
    if (pendingSlot.isValid())
        pendingSlot.fill({text(pendingText)});
    const qint64 heldFor = clock.elapsed();
    flush();

    QCOMPARE(::dup2(savedStdout, STDOUT_FILENO), STDOUT_FILENO);
    ::close(savedStdout);
    reader.join();
    ::close(pipeFds[0]);

    QVERIFY2(worstLateness <= 50 * kSlowdown, qPrintable(QStringLiteral("timer late by %1 ms").arg(worstLateness)));
    QVERIFY(heldFor < 2500);
    QVERIFY(expected.size() > 1024 * 1024);
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
}

QTEST_GUILESS_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"
