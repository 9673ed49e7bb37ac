// Home screen benchmark, on the real views in a window (run it under a display, e.g.
// xvfb-run -a -s "-screen 0 1600x900x24", QT_QUICK_BACKEND=software as the tests use).
//
//  1. Chat list: a chat-list reply of 2,000 chats of 50 messages each, loaded from the loopback
//     fake backend. Measured from the moment the reply reaches its completion (the body already
//     parsed by the request layer) to the first frame drawn after it, with the sidebar listing
//     the chats; the reply handler alone is reported too.
//  2. Streaming: a 200 KB answer streamed into the open tab in 256-byte pieces. A small
//     animation keeps the window drawing all the time, so every gap between two frames is time
//     the window could not draw. Reported: frame intervals (median, 95th percentile, longest)
//     over the whole answer and once the answer is longer than 100 KB; and the longest stall
//     of the main thread (lateness of a 4 ms timer). Two texts: prose in paragraphs, and one
//     paragraph without any line break (the worst case for text layout).
//  3. For comparison: the cost of one update of a single text item holding the whole answer
//     (what drawing a long answer as one piece of text would cost at every update).
//
// Usage: bench_homescreen [--quick]   (--quick: a 50 KB answer and 500 chats)
#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "PelmorApp.h"
#include "MessageRows.h"
#include "PelmorHomeScreen.h"
#include "PerformRequest.h"
#include "ReplyShapes.h"
#include "RequestsAndResponses.h"
#include "SidebarModels.h"
#include "SelectionChatManager.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

QTextStream out(stdout);

void spinUntil(const std::function<bool()> &done, int timeoutMs = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype i = std::min<qsizetype>(values.size() - 1, qsizetype(p * (values.size() - 1) + 0.5));
    return values.at(i);
}

QString stats(const QList<double> &v)
{
    return QStringLiteral("n=%1 median %2 ms, p95 %3 ms, max %4 ms")
        .arg(v.size())
        .arg(percentile(v, 0.5), 0, 'f', 1)
        .arg(percentile(v, 0.95), 0, 'f', 1)
        .arg(v.isEmpty() ? 0.0 : *std::max_element(v.begin(), v.end()), 0, 'f', 1);
}

QByteArray prose(qsizetype bytes, bool paragraphs)
{
    const QByteArray sentence = "The quick brown fox jumps over the lazy dog while the answer keeps streaming in. ";
    QByteArray text;
    text.reserve(bytes + 200);
    int n = 0;
    while (text.size() < bytes) {
        text += sentence;
        if (paragraphs && ++n % 4 == 0)
            text += "\n\n";
    }
    text.truncate(bytes);
    return text;
}

struct Window {
    QQuickView view;
    QQuickItem *root = nullptr;
    PelmorHomeScreen *home = nullptr;
    QList<qint64> frames; // ns since `clock` started
    QElapsedTimer clock;

    bool load()
    {
        QQmlComponent component(view.engine(), QUrl(QStringLiteral("qrc:/Pelmor/PelmorHomeScreen.qml")));
        root = qobject_cast<QQuickItem *>(component.create());
        if (!root) {
            out << component.errorString() << Qt::endl;
            return false;
        }
        view.setContent(QUrl(), nullptr, root);
        view.resize(800, 800);
        view.setColor(Qt::black);
        // Keeps the window drawing continuously: each gap between frames is time it could not.
        QQmlComponent spinner(view.engine());
        spinner.setData(R"(
            import QtQuick
            Rectangle {
                width: 6; height: 6; x: 2; y: 2; color: "white"
                RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
            })", QUrl());
        if (auto *item = qobject_cast<QQuickItem *>(spinner.create()))
            item->setParentItem(root);
        home = root->property("controller").value<PelmorHomeScreen *>();
        clock.start();
        QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [this] { frames << clock.nsecsElapsed(); });
        view.show();
        spinUntil([this] { return view.isExposed() && frames.size() > 3; }, 5000);
        return home != nullptr;
    }
};

void benchChatList(Window &w, FakeBackend &backend, ChatViewModel *chat, int chats, int messages)
{
    QJsonObject all;
    for (int c = 0; c < chats; ++c) {
        QJsonArray list;
        for (int m = 0; m < messages; ++m)
            list.append(QJsonObject{{"role", m % 2 ? "assistant" : "user"},
                                    {"content", QStringLiteral("Message %1 of chat %2, a line of ordinary length.").arg(m).arg(c)}});
        all.insert(QStringLiteral("Chat %1").arg(c), list);
    }
    const QByteArray body = QJsonDocument(QJsonObject{{"Chats", all}}).toJson(QJsonDocument::Compact);
    backend.setReply(QStringLiteral("/api/pelmor/get_all_chats"), ScriptedReply::json(200, body));
    out << "Chat list: " << chats << " chats x " << messages << " messages, reply body "
        << body.size() / 1024 << " KB" << Qt::endl;

    for (int run = 0; run < 3; ++run) {
        QElapsedTimer sinceRequest;
        qint64 replyAt = -1, handledAt = -1, drawnAt = -1, requestMs = -1;
        sinceRequest.start();
        RequestAction<GetPelmorChats>(GetPelmorChats{QStringLiteral("acct")})
            .perform(get_pelmor_chats(), [&](int status, std::optional<QJsonObject> reply) {
                requestMs = sinceRequest.elapsed();
                replyAt = w.clock.nsecsElapsed();
                handleChatListReply(status, std::move(reply), chat);
                handledAt = w.clock.nsecsElapsed();
            });
        spinUntil([&] { return handledAt >= 0; });
        spinUntil([&] {
            for (qint64 f : std::as_const(w.frames)) {
                if (f > handledAt) {
                    drawnAt = f;
                    return true;
                }
            }
            return false;
        });
        const int rows = w.home->chatList()->rowCount();
        if (run == 0) {
            // Where the handler's time goes (the parts of it, one after the other).
            const std::optional<QJsonObject> reply = QJsonDocument::fromJson(body).object();
            QElapsedTimer p;
            p.start();
            const std::optional<ChatMap> parsed = parseChatList(200, reply);
            const double parseMs = p.nsecsElapsed() / 1e6;
            p.restart();
            const QString printed = describeJson(reply->value(QStringLiteral("Chats")).toObject());
            const double describeReplyMs = p.nsecsElapsed() / 1e6;
            p.restart();
            const QString printedMap = describeChatMap(chat->dormantTabs());
            const double describeMapMs = p.nsecsElapsed() / 1e6;
            p.restart();
            SortedTitleList fresh;
            fresh.setKeys(chat->dormantTabTitles());
            const double listMs = p.nsecsElapsed() / 1e6;
            out << QStringLiteral("  handler parts: reading the chats %1 ms, printing the reply %2 ms, printing the map %3 ms; "
                                  "sidebar list model from empty to %4 rows %5 ms")
                       .arg(parseMs, 0, 'f', 1).arg(describeReplyMs, 0, 'f', 1).arg(describeMapMs, 0, 'f', 1)
                       .arg(fresh.rowCount()).arg(listMs, 0, 'f', 2)
                << Qt::endl;
            Q_UNUSED(parsed);
            Q_UNUSED(printed);
            Q_UNUSED(printedMap);
        }
        out << QStringLiteral("  run %1 (%2): request+parse %3 ms; reply -> handled %4 ms; reply -> sidebar drawn %5 ms; rows %6")
                   .arg(run + 1)
                   .arg(run == 0 ? "first load" : "same list again")
                   .arg(requestMs)
                   .arg((handledAt - replyAt) / 1e6, 0, 'f', 1)
                   .arg((drawnAt - replyAt) / 1e6, 0, 'f', 1)
                   .arg(rows)
            << Qt::endl;
    }
}

void benchStreaming(Window &w, FakeBackend &backend, ChatViewModel *chat, const QByteArray &answer,
                    const char *label)
{
    const QString title = QStringLiteral("Bench %1").arg(QString::fromLatin1(label));
    chat->setDormantChat(title, {MessageDetails{QStringLiteral("Earlier question"), From::User},
                                 MessageDetails{QStringLiteral("Earlier answer"), From::AI}});
    w.home->openChatFromSidebar(title);
    spinUntil([] { return false; }, 300);

    QList<QByteArray> pieces;
    for (qsizetype i = 0; i < answer.size(); i += 256)
        pieces << answer.mid(i, 256);
    backend.setReply(QStringLiteral("/api/pelmor/ai_chat"), ScriptedReply::stream(pieces, 2));
    backend.setReply(QStringLiteral("/api/pelmor/save_ai_chat"), ScriptedReply::json(200, QByteArray("{}")));
    backend.clearRequests();

    // Lateness of a fine timer = how long the main thread was busy at a stretch.
    QList<double> stalls;
    QElapsedTimer tick;
    tick.start();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        stalls << tick.nsecsElapsed() / 1e6;
        tick.restart();
    });
    probe.start(4);

    // When the shown answer passes 100 KB.
    qint64 longFrom = -1;
    const qint64 firstFrame = w.clock.nsecsElapsed();
    QMetaObject::Connection watch = QObject::connect(w.home->messageRows(), &QAbstractItemModel::dataChanged, [&] {
        if (longFrom < 0 && chat->tabs().value(title).constLast().MessageContent.size() > 100 * 1024)
            longFrom = w.clock.nsecsElapsed();
    });
    QElapsedTimer total;
    total.start();
    w.home->setChatInput(QStringLiteral("Write a long answer"));
    w.home->submitChat();
    spinUntil([&] { return !backend.requestsTo(QStringLiteral("/api/pelmor/save_ai_chat")).isEmpty(); });
    spinUntil([&] { return !qobject_cast<MessageRows *>(w.home->messageRows())->hasPendingChanges(); }, 1000);
    const qint64 streamMs = total.elapsed();
    const qint64 lastFrame = w.clock.nsecsElapsed();
    probe.stop();
    QObject::disconnect(watch);

    QList<double> intervals, longIntervals;
    qint64 previous = -1;
    for (qint64 f : std::as_const(w.frames)) {
        if (f < firstFrame || f > lastFrame)
            continue;
        if (previous >= 0) {
            intervals << (f - previous) / 1e6;
            if (longFrom >= 0 && previous >= longFrom)
                longIntervals << (f - previous) / 1e6;
        }
        previous = f;
    }
    const QString shown = chat->tabs().value(title).constLast().MessageContent;
    out << "Streaming " << answer.size() / 1024 << " KB (" << label << ") in " << pieces.size()
        << " pieces: " << streamMs << " ms, answer complete: " << (shown.toUtf8() == answer ? "yes" : "NO")
        << ", rows in the list: " << w.home->messageRows()->rowCount() << Qt::endl;
    out << "  frame interval, whole answer:   " << stats(intervals) << Qt::endl;
    out << "  frame interval, beyond 100 KB:  " << stats(longIntervals) << Qt::endl;
    out << "  main-thread stall (4 ms timer): " << stats(stalls) << Qt::endl;
}

// A click on a past selection decodes its capture at full size for the result view.
void benchSelectionClick(Window &w, SelectionChatManager *store)
{
    QImage capture(QSize(2560, 1600), QImage::Format_RGB32);
    for (int y = 0; y < capture.height(); ++y)
        for (int x = 0; x < capture.width(); ++x)
            capture.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    capture.save(&buffer, "PNG");
    store->putRecord(QStringLiteral("big"), QJsonObject{{"image", QString::fromLatin1(png.toBase64())},
                                                        {"response", "Analysis"},
                                                        {"follow_ups", QJsonArray{"Why?"}}});
    QList<double> times;
    for (int i = 0; i < 5; ++i) {
        w.home->goBack();
        QElapsedTimer t;
        t.start();
        w.home->openSelectionFromSidebar(QStringLiteral("big"));
        times << t.nsecsElapsed() / 1e6;
    }
    w.home->goBack();
    out << "Selection click, 2560 x 1600 capture (" << png.size() / 1024 << " KB PNG): " << stats(times) << Qt::endl;
}

void benchSingleText(Window &w, const QByteArray &answer)
{
    QQmlComponent component(w.view.engine());
    component.setData(R"(
        import QtQuick
        import Pelmor
        Text { width: 468; wrapMode: Text.Wrap; textFormat: Text.PlainText; font: PelmorTheme.fontSans(13) })",
        QUrl(QStringLiteral("qrc:/Pelmor/BenchInline.qml")));
    auto *text = qobject_cast<QQuickItem *>(component.create());
    if (!text)
        return;
    text->setParentItem(w.root);
    text->setVisible(false);
    const QString whole = QString::fromUtf8(answer);
    for (qsizetype size : {qsizetype(1500), whole.size() / 2, whole.size()}) {
        QElapsedTimer t;
        t.start();
        const int updates = 10;
        for (int i = 0; i < updates; ++i) {
            text->setProperty("text", whole.left(size - i));
            (void)text->implicitHeight();
        }
        out << QStringLiteral("  one update of a single text item of %1 KB: %2 ms")
                   .arg(size / 1024.0, 0, 'f', 1)
                   .arg(t.nsecsElapsed() / 1e6 / updates, 0, 'f', 2)
            << Qt::endl;
    }
    delete text;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    QStandardPaths::setTestModeEnabled(true);
    PelmorApp::registerFonts();
    Diagnostics::setSink([](const QString &) {});

    FakeBackend backend;
    if (!backend.listen())
        return 1;
    AppSettings::setBackendBaseUrl(backend.baseUrl());
    AccountManager account;
    account.setLinkedAccountID(QStringLiteral("acct"));
    account.setLinkedAccountUsername(QStringLiteral("bench"));
    ChatViewModel chat;
    SelectionChatManager store;
    AccountManager::setSharedInstance(&account);
    ChatViewModel::setSharedInstance(&chat);
    SelectionChatManager::setSharedInstance(&store);

    Window w;
    if (!w.load())
        return 1;
    out << "Scene graph backend: " << QQuickWindow::sceneGraphBackend() << ", platform: "
        << QGuiApplication::platformName() << Qt::endl;

    benchChatList(w, backend, &chat, quick ? 500 : 2000, 50);
    const qsizetype size = quick ? 50 * 1024 : 200 * 1024;
    benchStreaming(w, backend, &chat, prose(size, true), "paragraphs");
    benchStreaming(w, backend, &chat, prose(size, false), "no line breaks");
    benchSelectionClick(w, &store);
    out << "For comparison:" << Qt::endl;
    benchSingleText(w, prose(size, false));
    return 0;
}
