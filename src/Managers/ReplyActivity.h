#pragma once

#include <QMetaObject>
#include <QNetworkReply>
#include <QObject>
#include <coroutine>

// co_await ReplyActivity(reply, context): suspends the calling coroutine until `reply` has
// bytes to read or has finished, and resumes it on the thread of `context` (the main thread
// for the models). It does not suspend when either already holds. If `context` is destroyed
// while waiting, the coroutine is never resumed, so it cannot touch a dead object.
class ReplyActivity
{
public:
    ReplyActivity(QNetworkReply *reply, QObject *context)
        : m_reply(reply)
        , m_context(context)
    {
    }
    // Movable only before it is awaited (the coroutine machinery may move it in).
    ReplyActivity(ReplyActivity &&other) noexcept
        : m_reply(other.m_reply)
        , m_context(other.m_context)
    {
    }
    ReplyActivity &operator=(ReplyActivity &&) = delete;
    ~ReplyActivity()
    {
        QObject::disconnect(m_readyRead);
        QObject::disconnect(m_finished);
    }

    bool await_ready() const noexcept { return m_reply->bytesAvailable() > 0 || m_reply->isFinished(); }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto wake = [this, waiting] {
            QObject::disconnect(m_readyRead);
            QObject::disconnect(m_finished);
            waiting.resume();
        };
        m_readyRead = QObject::connect(m_reply, &QIODevice::readyRead, m_context, wake);
        m_finished = QObject::connect(m_reply, &QNetworkReply::finished, m_context, wake);
    }

    void await_resume() const noexcept {}

private:
    QNetworkReply *m_reply;
    QObject *m_context;
    QMetaObject::Connection m_readyRead;
    QMetaObject::Connection m_finished;
};
