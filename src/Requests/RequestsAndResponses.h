#pragma once

#include "AppSettings.h"
#include "Session.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// ---- Parameter records: one per backend call, fields named as the backend names them ----

struct GetPelmorChats {
    QString AccountID;
};

struct GetSelectionChats {
    QString AccountID;
};

struct GetAccountIDByEmail {
    QString Email; // the address the user typed
};

struct ConnectPelmorToQuistAccount {
    QString AccountID; // the id returned by the e-mail lookup
};

struct AddResponseToSelectionChat {
    QString AccountID;
    QString SelectionChatID;
    QString Response;      // the analysis text
    QStringList FollowUps; // the suggested follow-up questions
};

struct AddFollowUpToSelectionChat {
    QString AccountID;
    QString SelectionChatID;
    QString FollowUp;         // the question
    QString FollowUpResponse; // its answer
};

// One backend call: where it goes under the backend base address and the method string it is
// sent with (exactly as stored, letter case kept). The base address is a setting that can
// change while the app runs, so the full address is formed (by url()) when the call is
// performed.
template<class P>
struct WeskRequest {
    using parameterType = P;

    QString path;
    QByteArray method;

    // The full address as it stands now: the backend base address followed by the path; none
    // when the two form no usable address.
    std::optional<QUrl> url() const { return AppSettings::backendUrl(path); }
};

// The six calls without an image. Each is built once, on first use.
inline const WeskRequest<GetPelmorChats> &get_pelmor_chats()
{
    static const WeskRequest<GetPelmorChats> r{QStringLiteral("/api/pelmor/get_all_chats"), "get"};
    return r;
}

inline const WeskRequest<GetSelectionChats> &get_selection_chats()
{
    static const WeskRequest<GetSelectionChats> r{QStringLiteral("/api/pelmor/get_selection_chats"), "get"};
    return r;
}

inline const WeskRequest<GetAccountIDByEmail> &get_account_id_by_email()
{
    static const WeskRequest<GetAccountIDByEmail> r{QStringLiteral("/api/get_account_id_by_email"), "get"};
    return r;
}

inline const WeskRequest<ConnectPelmorToQuistAccount> &connect_pelmor_to_quist_account()
{
    static const WeskRequest<ConnectPelmorToQuistAccount> r{QStringLiteral("/api/connect_pelmor"), "post"};
    return r;
}

inline const WeskRequest<AddResponseToSelectionChat> &add_response_to_selection_chat()
{
    static const WeskRequest<AddResponseToSelectionChat> r{
        QStringLiteral("/api/pelmor/add_response_to_selection_chat"), "post"};
    return r;
}

inline const WeskRequest<AddFollowUpToSelectionChat> &add_follow_up_to_selection_chat()
{
    static const WeskRequest<AddFollowUpToSelectionChat> r{
        QStringLiteral("/api/pelmor/add_follow_up_to_selection_chat"), "POST"};
    return r;
}
