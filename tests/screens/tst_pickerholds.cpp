// The region picker on a 3840 x 2160 screen, opened from Make Selection and closed again several
// times in the real app (its QML, its window hidden and brought back), under X11 (Xvfb) and
// in a Wayland session (headless sway with the desktop portal): the main thread is never held
// long at an opening or a closing. A whole-screen picker buffer is 33 MB; touched, painted or
// released on the main thread it held it for 110-720 ms at each opening and closing.
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "LinkedAppFixture.h"
#include "MainThreadHoldMeter.h"
#include "PelmorHomeScreen.h"
#include "ScreenSelectionManager.h"
#include "Slowdown.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// The goal is no hold over 50 ms; the bound is 120 ms. Qt makes a few round trips of its own
// to the X server or the compositor when a window shows or hides, and on a machine busy with
// parallel builds a server drawing 33 MB answers one of them late now and then (up to about
// 100 ms seen, once in 15 runs; 10-30 ms usual). The holds this guards against were 145-720 ms
// at the first opening and 230-520 ms at the first closing.
constexpr qint64 holdBoundMs = 120 * kSlowdown;
// How long the main thread is watched after a closing, once the app's window has drawn again:
// what a closing leaves for later (a window deleted, a buffer released) runs within it.
constexpr qint64 afterClosingMs = 300;
constexpr int openings = 4;

} // namespace

class TestPickerHolds : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QStringList printed;
    FakeBackend server;
    LinkedAppFixture linked;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        LinkedAppFixture::keepSettingsIn(dir.path());
        Diagnostics::setSink([this](const QString &line) { printed << line; });

        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        QCOMPARE(screen->geometry().size() * screen->devicePixelRatio(), QSize(3840, 2160));

        QVERIFY(server.listen());
        QVERIFY(linked.start(server, dir.filePath("holds.conf"), "acct-holds"));
    }

    void cleanupTestCase()
    {
        linked.stop();
        Diagnostics::setSink({});
    }

    void openAndCloseWithoutHolds()
    {
        MainThreadHoldMeter meter;
        QList<qint64> atOpening, atClosing;
        for (int round = 0; round < openings; ++round) {
            // The screen at rest first: the measure starts at the user's click.
            QQuickWindow *window = linked.window();
            QSignalSpy settled(window, &QQuickWindow::frameSwapped);
            window->update();
            QVERIFY(settled.wait(10000));

            meter.restart();
            QVERIFY(linked.pressOption("makeSelectionOption"));
            PelmorHomeScreen *home = linked.home();
            QWindow *picker = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((picker = home->selector()->window()) && picker->isExposed(), 30000);
            QCOMPARE(picker->size(), picker->screen()->geometry().size());
            atOpening << meter.longestHold();

            meter.restart();
            QTest::keyClick(picker, Qt::Key_Escape);
            QTRY_VERIFY(!home->selector()->isOpen());
            QTRY_VERIFY_WITH_TIMEOUT(window->isExposed(), 10000);
            QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
            window->update();
            QVERIFY(drawn.wait(10000));
            QElapsedTimer watched;
            watched.start();
            QTRY_VERIFY(watched.elapsed() >= afterClosingMs);
            atClosing << meter.longestHold();
        }
        qInfo("%s: longest main-thread hold at each opening %s ms, at each closing %s ms",
              qPrintable(QGuiApplication::platformName()),
              qPrintable(joined(atOpening)), qPrintable(joined(atClosing)));
        QCOMPARE(printed.filter("Screen selection cancelled").size(), openings);
        for (qint64 hold : std::as_const(atOpening))
            QVERIFY2(hold <= holdBoundMs, qPrintable(QStringLiteral("an opening held the main thread %1 ms").arg(hold)));
        for (qint64 hold : std::as_const(atClosing))
            QVERIFY2(hold <= holdBoundMs, qPrintable(QStringLiteral("a closing held the main thread %1 ms").arg(hold)));
    }

private:
    static QString joined(const QList<qint64> &values)
    {
        QStringList out;
        for (qint64 v : values)
            out << QString::number(v);
        return out.join(QLatin1Char('/'));
    }
};

QTEST_MAIN(TestPickerHolds)
#include "tst_pickerholds.moc"
