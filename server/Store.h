// Accounts, tokens, issued certificates and unlocks in one SQLite file. One
// connection guarded by a mutex: handlers run on the HTTP pool's threads and
// the command-line tools may open the same file while the service runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/Ca.h"

struct sqlite3;

namespace valdrin::server {

class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& what) : std::runtime_error(what) {}
};

struct Account {
    int64_t id = 0;
    std::string login;
    std::string holder;
    std::string subjectDer;  // DER of the X509 name every certificate of the account carries
    int validityDays = 365;
    int isAlert = 0;
    std::string successMsg;
    int tipShow = 0;
    std::string tipMsg;
};

struct AccountService {
    std::string prjName, goodName, servStartTime, servEndTime;
};

// Local time as service entries and certificate answers write it:
// "2026-01-31 08:00:00".
std::string LocalTimeText(long long secondsSinceEpoch);

enum class CertState { Pending, Active, Replaced, Abandoned };

struct CertRecord {
    std::string serial;
    int64_t accountId = 0;
    int64_t tokenId = 0;
    int64_t issuanceId = 0;
    CertUsage usage = CertUsage::Signing;
    std::string der;
    std::string commonName;
    long long notBefore = 0, notAfter = 0;
    CertState state = CertState::Pending;
};

// One signing + encryption pair issued for one key.
struct Issuance {
    int64_t id = 0;
    int64_t accountId = 0;
    int64_t tokenId = 0;
    std::string kind;           // "provision", "renew", "change"
    int64_t predecessorId = 0;  // issuance whose pair this one replaces, 0 for none
    bool pending = true;
    std::string signSerial, signDer, encSerial, encDer;
};

enum class UnlockCompletion { Completed, AlreadyCompleted, NonePending };

class Store {
public:
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<Account> FindAccount(int64_t id);
    std::optional<Account> FindAccountByLogin(const std::string& login);
    int64_t CreateAccount(const std::string& login, const std::string& holder,
                          const std::string& subjectDer, int validityDays);
    // Changes the given members of the code-1 extras; false when no such account.
    bool UpdateAccountExtras(const std::string& login, std::optional<int> isAlert,
                             std::optional<std::string> successMsg, std::optional<int> tipShow,
                             std::optional<std::string> tipMsg);
    void AddService(int64_t accountId, const AccountService& service);
    void ClearServices(int64_t accountId);
    std::vector<AccountService> Services(int64_t accountId);

    // True once any certificate was recorded (the CA must not be replaced then).
    bool AnyCertIssued();
    // The value of a PRAGMA on this connection ("journal_mode", "synchronous").
    std::string Pragma(const std::string& name);

    int64_t CreateToken(const std::string& label, int64_t accountId, const std::string& soPin);
    std::optional<std::string> TokenSoPin(int64_t tokenId);

    // Serial compared case-insensitively.
    std::optional<CertRecord> FindCert(const std::string& serial);
    std::optional<Issuance> FindIssuance(int64_t id);
    // Records a new pair; `installed` marks it active at once (provisioning).
    int64_t RecordIssuance(int64_t accountId, int64_t tokenId, const std::string& kind,
                           int64_t predecessorId, const IssuedCert& sign, const IssuedCert& enc,
                           bool installed, long long now);
    // Newest pair issued to replace `predecessorId` and not yet confirmed.
    std::optional<Issuance> LatestPendingSuccessor(int64_t predecessorId);
    // The pair becomes active, its predecessor replaced, other pending
    // successors of that predecessor abandoned. False when it is not pending,
    // or when its predecessor was replaced meanwhile (it is abandoned then).
    bool ConfirmIssuance(int64_t id, long long now);

    // One pending unlock per token: a request repeated before completion
    // replaces the pending one's serial, user PIN and time.
    void RecordUnlockRequest(int64_t tokenId, const std::string& serial, const std::string& userPin,
                             long long now);
    // Completes the newest unlock of the token; a completion within
    // `repeatWindow` seconds before `now` counts as already completed.
    UnlockCompletion CompleteUnlock(int64_t tokenId, long long now, long long repeatWindow);

private:
    class Stmt;
    void Exec(const char* sql);
    std::optional<Account> AccountWhere(const char* where, const std::string* text, int64_t id);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace valdrin::server
