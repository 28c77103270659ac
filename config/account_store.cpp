/*
 * Keeps every account's client records under the store's one mutex, so a session can hold its
 * account and client pointers while the window thread edits or deletes accounts. A login adds a
 * record with BeginSession and its end removes it with EndSession or ReleaseClient. DeleteAccount
 * unlinks an account and, while records remain in it, parks it in `retired_`, where ReleaseClient
 * frees it as the last record leaves. Methods that take Lock themselves must be called without it
 * held; the others expect the caller to hold it.
 */
#include "config/account_store.h"

#include <cassert>

#include "net/text.h"

AccountStore::AccountStore() {
    // No other thread can see the store yet; the lock only satisfies the
    // annotations.
    Lock lock(*this);
    ApplyOptionDefaults(options);
    ApplyAccountDefaults(anonymous);
    CopyText(anonymous.name, ANONYMOUS_ACCOUNT_NAME);
}

AccountStore::~AccountStore() {
    Lock lock(*this);
    // Sessions have ended by now. Those ended by a shutdown leave their
    // client records, and deleted accounts that only they kept alive are
    // still retired: all of it is freed with the lists.
    accounts.Clear();
    retired_.Clear();
    anonymous.clients.Clear();
    anonymous.paths.Clear();
}

account_s* AccountStore::AddAccount() {
    account_s* account = accounts.Append();
    ApplyAccountDefaults(*account);
    return account;
}

int AccountStore::DeleteAccount(account_s* account) {
    // Detach only unlinks, so the account is either freed at once or kept alive in `retired_`
    // while sessions still point at it.
    if (accounts.Detach(account) == nullptr) return 1;
    if (account->clients.count == 0) {
        delete account;
    } else {
        retired_.Attach(account);
    }
    return 0;
}

// Each pass removes the current head, so the loop ends once the list is empty; accounts with
// sessions move to `retired_` instead of being freed.
void AccountStore::DeleteAllAccounts() {
    while (accounts.head != nullptr) DeleteAccount(accounts.head);
}

client_s* AccountStore::BeginSession(account_s* account, std::string_view address) {
    assert(account == &anonymous || accounts.Contains(account));
    client_s* client = account->clients.Append();
    CopyText(client->address, address);
    client->state = CLIENT_IDLE;
    return client;
}

int AccountStore::ReleaseClient(account_s* account, client_s* client) {
    // A null account or a record missing from the list returns 1 before anything changes.
    if (account == nullptr || account->clients.Remove(client) != 0) return 1;
    if (account->clients.count == 0 && account != &anonymous) {
        // Frees the account when it was deleted while this session used it.
        retired_.Remove(account);
    }
    return 0;
}

int AccountStore::EndSession(account_s* account, client_s* client) {
    Lock lock(*this);
    return ReleaseClient(account, client);
}

bool AccountStore::HasLoginPlace(const account_s* account, const client_s* own) {
    if (!confValues.applyLimits || account->maxlogins == 0) return true;
    // A session that logs in again gives up its old login first.
    uint32_t others = static_cast<uint32_t>(account->clients.count);
    // With a null `own` the walk is skipped and every record counts. Example: maxlogins 2 with two
    // records, one of them `own`, gives others 1, below 2, so the login is allowed.
    for (const client_s* c = account->clients.head; c != nullptr && own != nullptr; c = c->next) {
        if (c == own) {
            --others;
            break;
        }
    }
    return others < account->maxlogins;
}

uint32_t AccountStore::AccountIdleTimeout(const account_s* account) {
    Lock lock(*this);
    return confValues.applyLimits ? account->timeout : 0;
}

std::pair<bool, uint32_t> AccountStore::AppliedUserLimit() {
    Lock lock(*this);
    if (!confValues.applyLimits) return {false, 0};
    return {true, options.maxusers};
}

bool AccountStore::AllowsFxp() {
    Lock lock(*this);
    return confValues.allowFxp;
}

void AccountStore::SetClientState(client_s* client, uint32_t state,
                                  std::string_view transferName) {
    Lock lock(*this);
    client->state = state;
    CopyText(client->transferName, transferName);
    // The counters are reset for the new state; a size of -1 marks it as unknown until the
    // transfer sets it.
    client->transferred.store(0, std::memory_order_relaxed);
    client->transferSize.store(-1, std::memory_order_relaxed);
}

int AccountStore::RequestDisconnect(const client_s* client) {
    Lock lock(*this);
    auto flag = [client](account_s& account) {
        for (client_s* c = account.clients.head; c != nullptr; c = c->next) {
            if (c != client) continue;
            c->disconnectRequested.store(true);
            return true;
        }
        return false;
    };
    // Retired accounts are searched too, because their sessions still run until they release their
    // records.
    if (flag(anonymous)) return 0;
    for (account_s* a = accounts.head; a != nullptr; a = a->next) {
        if (flag(*a)) return 0;
    }
    for (account_s* a = retired_.head; a != nullptr; a = a->next) {
        if (flag(*a)) return 0;
    }
    return 1;
}

int32_t AccountStore::GetPermissions(const account_s* account, std::string_view path) {
    Lock lock(*this);
    return account->paths.GetPermissions(path);
}

ConfValues AccountStore::ConfSnapshot() {
    Lock lock(*this);
    return confValues;
}

int32_t AccountStore::RetiredCount() {
    Lock lock(*this);
    return retired_.count;
}
