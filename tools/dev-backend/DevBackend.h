#pragma once

#include "FakeBackend.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

// A local stand-in for the maker's backend: answers every endpoint the app calls, keeps what it
// is sent in memory (per account) and makes up friendly canned answers. It holds no socket of
// its own; plug `handle()` into a FakeBackend (see install()).
class DevBackend
{
public:
    // How fast the made-up answers arrive. The defaults are meant to be watched by a person.
    struct Pace {
        int titlePauseMs = 150;    // between the lines of a streamed title
        int answerPauseMs = 20;    // between the small pieces of a streamed answer
        int analysisDelayMs = 900; // before an image analysis reply
        int followUpDelayMs = 400; // before a follow-up answer
        static Pace instant() { return {0, 0, 0, 0}; }
    };

    DevBackend();
    explicit DevBackend(Pace pace);

    // Routes `handle()` of this object into `server`; the object must outlive the server's use.
    void install(FakeBackend &server);

    ScriptedReply handle(const RecordedRequest &request);

    // What the made-up replies are built from; public so that callers can check what they get.
    static QString accountIdFor(const QString &email);
    static QString usernameFor(const QString &email);
    static QString titleFor(const QString &message);
    static QList<QByteArray> titleLines(const QString &title);
    static QString answerFor(const QString &prompt);

private:
    struct Account {
        QMap<QString, QJsonArray> chats;           // title → [{"role","content"}, ...]
        QMap<QString, QJsonObject> selectionChats; // id → record
    };
    using Handler = ScriptedReply (DevBackend::*)(const RecordedRequest &, const QString &account);
    struct Route {
        const char *path;
        const char *method;        // compared ignoring letter case
        const char *accountHeader; // where the account id travels; nullptr: none
        Handler handler;
    };
    static const QList<Route> &routes();

    ScriptedReply accountIdByEmail(const RecordedRequest &, const QString &);
    ScriptedReply connectAccount(const RecordedRequest &, const QString &account);
    ScriptedReply allChats(const RecordedRequest &, const QString &account);
    ScriptedReply tabTitle(const RecordedRequest &, const QString &);
    ScriptedReply createChat(const RecordedRequest &, const QString &account);
    ScriptedReply chatAnswer(const RecordedRequest &, const QString &account);
    ScriptedReply saveChat(const RecordedRequest &, const QString &account);
    ScriptedReply selectionChats(const RecordedRequest &, const QString &account);
    ScriptedReply createSelectionChat(const RecordedRequest &, const QString &account);
    ScriptedReply analyseUpload(const RecordedRequest &, const QString &account);
    ScriptedReply followUpOnSelectionChat(const RecordedRequest &, const QString &account);
    ScriptedReply addResponseToSelectionChat(const RecordedRequest &, const QString &account);
    ScriptedReply addFollowUpToSelectionChat(const RecordedRequest &, const QString &account);
    ScriptedReply termsPage(const RecordedRequest &, const QString &);
    ScriptedReply privacyPage(const RecordedRequest &, const QString &);

    QJsonObject *selectionChat(const RecordedRequest &request, const QString &account);

    Pace m_pace;
    QHash<QString, Account> m_accounts;
    int m_nextSelectionChat = 1;
};
