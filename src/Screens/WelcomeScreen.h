#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "AccountManager.h"
#include "ChatViewModel.h"
#include "UserDefaults.h"

// The welcome screen's logic: the e-mail field's text, the linking chain and its two
// failure messages, and the two legal pages.
//
// Linking: look the account up by the address exactly as typed; on success connect the app to
// that account; when the connect call succeeds store "linked_account_id",
// "linked_account_username" and then "account_linked" (from which point the root view shows
// the home screen), copy the stored id and name into AccountManager and load the chat list.
// A failed lookup shows "No account found. Try again.", a failed connect "Failed to link
// account. Try again."; neither message is ever cleared on this screen, and nothing is stored
// after a failure.
class WelcomeScreen : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(WelcomeScreenController)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY emailChanged)
    Q_PROPERTY(bool isLinking READ isLinking NOTIFY isLinkingChanged)
    Q_PROPERTY(bool noAccountFound READ noAccountFound NOTIFY noAccountFoundChanged)
    Q_PROPERTY(bool linkFailed READ linkFailed NOTIFY linkFailedChanged)
    Q_PROPERTY(UserDefaults *userDefaults READ userDefaults WRITE setUserDefaults NOTIFY userDefaultsChanged)
    Q_PROPERTY(AccountManager *accountManager READ accountManager WRITE setAccountManager NOTIFY accountManagerChanged)
    Q_PROPERTY(ChatViewModel *chatViewModel READ chatViewModel WRITE setChatViewModel NOTIFY chatViewModelChanged)

public:
    explicit WelcomeScreen(QObject *parent = nullptr);

    QString email() const { return m_email; }
    void setEmail(const QString &email);
    // The continue button is on screen only while the field is not empty (blanks count).
    bool canContinue() const { return !m_email.isEmpty(); }
    // A link attempt is running: the spinner replaces the form.
    bool isLinking() const { return m_loading; }
    bool noAccountFound() const { return m_noAccountFound; }
    bool linkFailed() const { return m_failedToLinkAccount; }

    UserDefaults *userDefaults() const { return m_userDefaults; }
    void setUserDefaults(UserDefaults *defaults);
    AccountManager *accountManager() const { return m_accountManager; }
    void setAccountManager(AccountManager *manager);
    ChatViewModel *chatViewModel() const { return m_chatViewModel; }
    void setChatViewModel(ChatViewModel *model);

    // The continue button: starts one linking chain with the address now in the field. Does
    // nothing while the field is empty or a chain is running.
    Q_INVOKABLE void linkAccount();
    // "Terms & Conditions" and "Privacy Policy": the maker's web-site address followed by
    // "/terms_and_conditions" or "/privacy_policy", opened in the browser.
    Q_INVOKABLE void openTerms();
    Q_INVOKABLE void openPrivacy();

signals:
    void emailChanged();
    void isLinkingChanged();
    void noAccountFoundChanged();
    void linkFailedChanged();
    void userDefaultsChanged();
    void accountManagerChanged();
    void chatViewModelChanged();

private:
    friend struct LinkingChain;
    void setLoading(bool loading);
    void showNoAccountFound();
    void showLinkFailed();

    QString m_email;
    bool m_loading = false;
    bool m_noAccountFound = false;
    bool m_failedToLinkAccount = false;
    QPointer<UserDefaults> m_userDefaults;
    QPointer<AccountManager> m_accountManager;
    QPointer<ChatViewModel> m_chatViewModel;
};
