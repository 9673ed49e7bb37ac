/*
 * The welcome screen's controller holds the e-mail text and the shared objects set from QML, each
 * setter emitting only on a real change. linkAccount starts a LinkingChain. The chain is copied
 * into each reply callback, carrying guarded pointers through the lookup reply and then the
 * connect reply. Each step checks its pointers before use, since any target may be gone by then.
 */
#include "WelcomeScreen.h"

#include "ContentView.h"
#include "ExternalLinks.h"
#include "PerformRequest.h"
#include "ReplyShapes.h"
#include "RequestsAndResponses.h"

WelcomeScreen::WelcomeScreen(QObject *parent)
    : QObject(parent)
{
}

void WelcomeScreen::setEmail(const QString &email)
{
    if (m_email == email)
        return;
    m_email = email;
    emit emailChanged();
}

void WelcomeScreen::setUserDefaults(UserDefaults *defaults)
{
    if (m_userDefaults == defaults)
        return;
    m_userDefaults = defaults;
    emit userDefaultsChanged();
}

void WelcomeScreen::setAccountManager(AccountManager *manager)
{
    if (m_accountManager == manager)
        return;
    m_accountManager = manager;
    emit accountManagerChanged();
}

void WelcomeScreen::setChatViewModel(ChatViewModel *model)
{
    if (m_chatViewModel == model)
        return;
    m_chatViewModel = model;
    emit chatViewModelChanged();
}

// isLinking reads m_loading, hence the signal name.
void WelcomeScreen::setLoading(bool loading)
{
    if (m_loading == loading)
        return;
    m_loading = loading;
    emit isLinkingChanged();
}

void WelcomeScreen::showNoAccountFound()
{
    // The failure flags are only ever set here, so a repeated failure emits once.
    if (m_noAccountFound)
        return;
    m_noAccountFound = true;
    emit noAccountFoundChanged();
}

void WelcomeScreen::showLinkFailed()
{
    if (m_failedToLinkAccount)
        return;
    m_failedToLinkAccount = true;
    emit linkFailedChanged();
}

// The steps of one link attempt. The completions hold what they act on themselves: the screen
// may be gone by the time a reply comes (storing the flag removes it), while the stored entries
// and the models belong to the application and must still be written.
struct LinkingChain {
    QPointer<WelcomeScreen> screen;
    QPointer<UserDefaults> defaults;
    QPointer<AccountManager> accountManager;
    QPointer<ChatViewModel> chatViewModel;

    void lookUp(const QString &email) const
    {
        RequestAction<GetAccountIDByEmail>(GetAccountIDByEmail{email})
            .perform(get_account_id_by_email(), [chain = *this](int status, std::optional<QJsonObject> body) {
                chain.lookupFinished(status, body);
            });
    }

    void lookupFinished(int status, const std::optional<QJsonObject> &body) const
    {
        const std::optional<AccountLookup> account = parseAccountLookup(status, body);
        // A failed parse gives no account and ends the chain before any connect request.
        if (!account) {
            if (screen) {
                screen->setLoading(false);
                screen->showNoAccountFound();
            }
            return;
        }
        // Only the connect reply's status is used; the looked-up account is captured so it can be
        // stored afterwards.
        RequestAction<ConnectPelmorToQuistAccount>(ConnectPelmorToQuistAccount{account->accountID})
            .perform(connect_pelmor_to_quist_account(),
                     [chain = *this, found = *account](int status, std::optional<QJsonObject>) {
                         chain.connectFinished(status, found);
                     });
    }

    void connectFinished(int status, const AccountLookup &account) const
    {
        // Loading ends on both outcomes, before the status is checked.
        if (screen)
            screen->setLoading(false);
        // Only status 200 counts as success.
        if (status != 200) {
            if (screen)
                screen->showLinkFailed();
            return;
        }
        // Without the defaults, nothing is stored, AccountManager is not updated and no chat list
        // is loaded.
        if (!defaults)
            return;
        defaults->setLinkedAccountID(account.accountID);
        defaults->setLinkedAccountUsername(account.username);
        // From here the root view shows the home screen; this screen may be destroyed.
        defaults->setAccountLinked(true);

        // The id is read back from the defaults, so AccountManager and the chat list get the
        // stored value.
        const QString storedID = defaults->linkedAccountID();
        if (accountManager) {
            accountManager->setLinkedAccountID(storedID);
            accountManager->setLinkedAccountUsername(defaults->linkedAccountUsername());
        }
        loadChatList(storedID, chatViewModel);
    }
};

void WelcomeScreen::linkAccount()
{
    // Prevents a second chain while one runs.
    if (m_loading || m_email.isEmpty())
        return;
    setLoading(true);
    // The address is sent exactly as typed: no trimming, no change of case.
    const LinkingChain chain{this, m_userDefaults, m_accountManager, m_chatViewModel};
    // The chain holds the pointers as they are now; setters called later do not affect a running
    // chain.
    chain.lookUp(m_email);
}

void WelcomeScreen::openTerms()
{
    ExternalLinks::openWebsitePage(QStringLiteral("/terms_and_conditions"));
}

void WelcomeScreen::openPrivacy()
{
    ExternalLinks::openWebsitePage(QStringLiteral("/privacy_policy"));
}
