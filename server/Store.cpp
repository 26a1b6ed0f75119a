#include "server/Store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace valdrin::server {

namespace {

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  holder TEXT NOT NULL,
  subject BLOB NOT NULL,
  validity_days INTEGER NOT NULL,
  is_alert INTEGER NOT NULL DEFAULT 0,
  success_msg TEXT NOT NULL DEFAULT '',
  tip_show INTEGER NOT NULL DEFAULT 0,
  tip_msg TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS services (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  prj_name TEXT NOT NULL, good_name TEXT NOT NULL,
  start_time TEXT NOT NULL, end_time TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  so_pin TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS issuances (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  token_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  predecessor_id INTEGER NOT NULL,
  pending INTEGER NOT NULL,
  issued_at INTEGER NOT NULL,
  completed_at INTEGER);
CREATE INDEX IF NOT EXISTS issuances_by_predecessor ON issuances(predecessor_id, pending);
CREATE TABLE IF NOT EXISTS certs (
  serial TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  token_id INTEGER NOT NULL,
  issuance_id INTEGER NOT NULL REFERENCES issuances(id),
  usage INTEGER NOT NULL,
  der BLOB NOT NULL,
  cn TEXT NOT NULL,
  not_before INTEGER NOT NULL,
  not_after INTEGER NOT NULL,
  state INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS certs_by_issuance ON certs(issuance_id);
CREATE TABLE IF NOT EXISTS unlocks (
  id INTEGER PRIMARY KEY,
  token_id INTEGER NOT NULL,
  serial TEXT NOT NULL,
  requested_at INTEGER NOT NULL,
  completed_at INTEGER);
CREATE INDEX IF NOT EXISTS unlocks_by_token ON unlocks(token_id);
)sql";

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// Prepared statement with positional binding; finalised on scope exit.
class Store::Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
        }
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt& Bind(int64_t v) {
        Check(sqlite3_bind_int64(stmt_, ++index_, v));
        return *this;
    }
    Stmt& Bind(const std::string& v) {
        Check(sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& BindBlob(const std::string& v) {
        Check(sqlite3_bind_blob(stmt_, ++index_, v.data(), static_cast<int>(v.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool Step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
    }
    int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : "";
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("bind: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int index_ = 0;
};

namespace {

// BEGIN IMMEDIATE .. COMMIT, rolled back when left by an exception.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { Run("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
        Run("COMMIT");
        done_ = true;
    }

private:
    void Run(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw StoreError(std::string(sql) + ": " + msg);
        }
    }
    sqlite3* db_;
    bool done_ = false;
};

}  // namespace

std::string LocalTimeText(long long secondsSinceEpoch) {
    time_t tt = static_cast<time_t>(secondsSinceEpoch);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

Store::Store(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError("cannot open " + file.string() + ": " + msg);
    }
    try {
        // The command-line tools may write while the service runs.
        sqlite3_busy_timeout(db_, 5000);
        // WAL lets the tools write while the service reads. FULL syncs the log at
        // every commit: a certificate handed to a holder, or an unlock answered,
        // must still be on record after a power loss, or the holder can neither
        // renew it nor complete the unlock. Commits are rare enough to pay for it.
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA foreign_keys=ON");
        Exec(kSchema);
        // Files made before unlocks kept the user PIN, or one pending unlock per token.
        bool hasUserPin = false;
        {
            Stmt s(db_, "SELECT 1 FROM pragma_table_info('unlocks') WHERE name = 'user_pin'");
            hasUserPin = s.Step();
        }
        if (!hasUserPin) Exec("ALTER TABLE unlocks ADD COLUMN user_pin TEXT NOT NULL DEFAULT ''");
        Exec(R"sql(
    DELETE FROM unlocks WHERE completed_at IS NULL AND id NOT IN
      (SELECT MAX(id) FROM unlocks WHERE completed_at IS NULL GROUP BY token_id);
    CREATE UNIQUE INDEX IF NOT EXISTS unlocks_pending_by_token ON unlocks(token_id)
      WHERE completed_at IS NULL;
    )sql");
    } catch (const std::exception& e) {
        // A read-only folder or a full disk: say which file, and leave nothing open.
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot use " + file.string() + ": " + e.what());
    }
}

std::string Store::Pragma(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            throw StoreError("not a pragma name: " + name);
        }
    }
    Stmt s(db_, ("PRAGMA " + name).c_str());
    return s.Step() ? s.Text(0) : "";
}

bool Store::AnyCertIssued() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT 1 FROM certs LIMIT 1");
    return s.Step();
}

Store::~Store() {
    sqlite3_close(db_);
}

void Store::Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw StoreError(msg);
    }
}

std::optional<Account> Store::AccountWhere(const char* where, const std::string* text, int64_t id) {
    std::string sql =
        "SELECT id, login, holder, subject, validity_days, is_alert, success_msg, tip_show, "
        "tip_msg FROM accounts WHERE ";
    sql += where;
    Stmt s(db_, sql.c_str());
    if (text) {
        s.Bind(*text);
    } else {
        s.Bind(id);
    }
    if (!s.Step()) return std::nullopt;
    Account a;
    a.id = s.Int(0);
    a.login = s.Text(1);
    a.holder = s.Text(2);
    a.subjectDer = s.Text(3);
    a.validityDays = static_cast<int>(s.Int(4));
    a.isAlert = static_cast<int>(s.Int(5));
    a.successMsg = s.Text(6);
    a.tipShow = static_cast<int>(s.Int(7));
    a.tipMsg = s.Text(8);
    return a;
}

std::optional<Account> Store::FindAccount(int64_t id) {
    std::lock_guard lock(mutex_);
    return AccountWhere("id = ?", nullptr, id);
}

std::optional<Account> Store::FindAccountByLogin(const std::string& login) {
    std::lock_guard lock(mutex_);
    return AccountWhere("login = ?", &login, 0);
}

int64_t Store::CreateAccount(const std::string& login, const std::string& holder,
                             const std::string& subjectDer, int validityDays) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO accounts (login, holder, subject, validity_days) VALUES (?, ?, ?, ?)");
    s.Bind(login).Bind(holder).BindBlob(subjectDer).Bind(validityDays);
    s.Step();
    return sqlite3_last_insert_rowid(db_);
}

bool Store::UpdateAccountExtras(const std::string& login, std::optional<int> isAlert,
                                std::optional<std::string> successMsg, std::optional<int> tipShow,
                                std::optional<std::string> tipMsg) {
    std::lock_guard lock(mutex_);
    if (!AccountWhere("login = ?", &login, 0)) return false;
    Transaction tx(db_);
    auto set = [&](const char* sql, auto value) {
        Stmt s(db_, sql);
        s.Bind(value).Bind(login);
        s.Step();
    };
    if (isAlert) set("UPDATE accounts SET is_alert = ? WHERE login = ?", int64_t{*isAlert});
    if (successMsg) set("UPDATE accounts SET success_msg = ? WHERE login = ?", *successMsg);
    if (tipShow) set("UPDATE accounts SET tip_show = ? WHERE login = ?", int64_t{*tipShow});
    if (tipMsg) set("UPDATE accounts SET tip_msg = ? WHERE login = ?", *tipMsg);
    tx.Commit();
    return true;
}

void Store::AddService(int64_t accountId, const AccountService& sv) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "INSERT INTO services (account_id, prj_name, good_name, start_time, end_time) "
           "VALUES (?, ?, ?, ?, ?)");
    s.Bind(accountId)
        .Bind(sv.prjName)
        .Bind(sv.goodName)
        .Bind(sv.servStartTime)
        .Bind(sv.servEndTime);
    s.Step();
}

void Store::ClearServices(int64_t accountId) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM services WHERE account_id = ?");
    s.Bind(accountId);
    s.Step();
}

std::vector<AccountService> Store::Services(int64_t accountId) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "SELECT prj_name, good_name, start_time, end_time FROM services WHERE account_id = ? "
           "ORDER BY id");
    s.Bind(accountId);
    std::vector<AccountService> out;
    while (s.Step()) out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3)});
    return out;
}

int64_t Store::CreateToken(const std::string& label, int64_t accountId, const std::string& soPin) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO tokens (label, account_id, so_pin) VALUES (?, ?, ?)");
    s.Bind(label).Bind(accountId).Bind(soPin);
    s.Step();
    return sqlite3_last_insert_rowid(db_);
}

std::optional<std::string> Store::TokenSoPin(int64_t tokenId) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT so_pin FROM tokens WHERE id = ?");
    s.Bind(tokenId);
    if (!s.Step()) return std::nullopt;
    return s.Text(0);
}

std::optional<CertRecord> Store::FindCert(const std::string& serial) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "SELECT serial, account_id, token_id, issuance_id, usage, der, cn, not_before, "
           "not_after, state FROM certs WHERE serial = ?");
    s.Bind(Upper(serial));
    if (!s.Step()) return std::nullopt;
    CertRecord c;
    c.serial = s.Text(0);
    c.accountId = s.Int(1);
    c.tokenId = s.Int(2);
    c.issuanceId = s.Int(3);
    c.usage = s.Int(4) == 0 ? CertUsage::Signing : CertUsage::Encryption;
    c.der = s.Text(5);
    c.commonName = s.Text(6);
    c.notBefore = s.Int(7);
    c.notAfter = s.Int(8);
    c.state = static_cast<CertState>(s.Int(9));
    return c;
}

std::optional<Issuance> Store::FindIssuance(int64_t id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "SELECT i.id, i.account_id, i.token_id, i.kind, i.predecessor_id, i.pending, "
           "c.usage, c.serial, c.der FROM issuances i JOIN certs c ON c.issuance_id = i.id "
           "WHERE i.id = ?");
    s.Bind(id);
    std::optional<Issuance> out;
    while (s.Step()) {
        if (!out) {
            out.emplace();
            out->id = s.Int(0);
            out->accountId = s.Int(1);
            out->tokenId = s.Int(2);
            out->kind = s.Text(3);
            out->predecessorId = s.Int(4);
            out->pending = s.Int(5) != 0;
        }
        if (s.Int(6) == 0) {
            out->signSerial = s.Text(7);
            out->signDer = s.Text(8);
        } else {
            out->encSerial = s.Text(7);
            out->encDer = s.Text(8);
        }
    }
    return out;
}

int64_t Store::RecordIssuance(int64_t accountId, int64_t tokenId, const std::string& kind,
                              int64_t predecessorId, const IssuedCert& sign, const IssuedCert& enc,
                              bool installed, long long now) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Stmt i(db_,
           "INSERT INTO issuances (account_id, token_id, kind, predecessor_id, pending, "
           "issued_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    i.Bind(accountId).Bind(tokenId).Bind(kind).Bind(predecessorId).Bind(int64_t{!installed});
    i.Bind(int64_t{now}).Bind(installed ? int64_t{now} : int64_t{0});
    i.Step();
    int64_t id = sqlite3_last_insert_rowid(db_);
    const CertState state = installed ? CertState::Active : CertState::Pending;
    for (const IssuedCert* c : {&sign, &enc}) {
        Stmt s(db_,
               "INSERT INTO certs (serial, account_id, token_id, issuance_id, usage, der, cn, "
               "not_before, not_after, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.Bind(Upper(c->serial)).Bind(accountId).Bind(tokenId).Bind(id);
        s.Bind(int64_t{c == &sign ? 0 : 1}).BindBlob(c->der).Bind(c->commonName);
        s.Bind(int64_t{c->notBefore}).Bind(int64_t{c->notAfter});
        s.Bind(static_cast<int64_t>(state));
        s.Step();
    }
    tx.Commit();
    return id;
}

std::optional<Issuance> Store::LatestPendingSuccessor(int64_t predecessorId) {
    int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_,
               "SELECT id FROM issuances WHERE predecessor_id = ? AND pending = 1 "
               "ORDER BY id DESC LIMIT 1");
        s.Bind(predecessorId);
        if (!s.Step()) return std::nullopt;
        id = s.Int(0);
    }
    return FindIssuance(id);
}

bool Store::ConfirmIssuance(int64_t id, long long now) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    int64_t predecessor = 0;
    {
        Stmt s(db_, "SELECT predecessor_id FROM issuances WHERE id = ? AND pending = 1");
        s.Bind(id);
        if (!s.Step()) return false;
        predecessor = s.Int(0);
    }
    auto run = [&](const char* sql, int64_t a, int64_t b) {
        Stmt s(db_, sql);
        s.Bind(a).Bind(b);
        s.Step();
    };
    if (predecessor != 0) {
        // Issued on a grant whose certificate was replaced before this pair
        // was recorded: confirming it would give one certificate two successors.
        bool stale = false;
        {
            Stmt s(db_, "SELECT 1 FROM certs WHERE issuance_id = ? AND state IN (?, ?) LIMIT 1");
            s.Bind(predecessor)
                .Bind(static_cast<int64_t>(CertState::Replaced))
                .Bind(static_cast<int64_t>(CertState::Abandoned));
            stale = s.Step();
        }
        if (stale) {
            run("UPDATE issuances SET pending = 0, completed_at = ? WHERE id = ?", now, id);
            run("UPDATE certs SET state = ? WHERE issuance_id = ?",
                static_cast<int64_t>(CertState::Abandoned), id);
            tx.Commit();
            return false;
        }
    }
    run("UPDATE issuances SET pending = 0, completed_at = ? WHERE id = ?", now, id);
    run("UPDATE certs SET state = ? WHERE issuance_id = ?", static_cast<int64_t>(CertState::Active),
        id);
    if (predecessor != 0) {
        run("UPDATE certs SET state = ? WHERE issuance_id = ?",
            static_cast<int64_t>(CertState::Replaced), predecessor);
        Stmt others(
            db_, "SELECT id FROM issuances WHERE predecessor_id = ? AND pending = 1 AND id != ?");
        others.Bind(predecessor).Bind(id);
        std::vector<int64_t> abandoned;
        while (others.Step()) abandoned.push_back(others.Int(0));
        for (int64_t other : abandoned) {
            run("UPDATE issuances SET pending = 0, completed_at = ? WHERE id = ?", now, other);
            run("UPDATE certs SET state = ? WHERE issuance_id = ?",
                static_cast<int64_t>(CertState::Abandoned), other);
        }
    }
    tx.Commit();
    return true;
}

void Store::RecordUnlockRequest(int64_t tokenId, const std::string& serial,
                                const std::string& userPin, long long now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "INSERT INTO unlocks (token_id, serial, user_pin, requested_at) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (token_id) WHERE completed_at IS NULL DO UPDATE SET "
           "serial = excluded.serial, user_pin = excluded.user_pin, "
           "requested_at = excluded.requested_at");
    s.Bind(tokenId).Bind(Upper(serial)).Bind(userPin).Bind(int64_t{now});
    s.Step();
}

UnlockCompletion Store::CompleteUnlock(int64_t tokenId, long long now, long long repeatWindow) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, completed_at FROM unlocks WHERE token_id = ? ORDER BY id DESC LIMIT 1");
    s.Bind(tokenId);
    if (!s.Step()) return UnlockCompletion::NonePending;
    const int64_t id = s.Int(0);
    const int64_t completedAt = s.Int(1);
    if (completedAt != 0) {
        return now - completedAt <= repeatWindow ? UnlockCompletion::AlreadyCompleted
                                                 : UnlockCompletion::NonePending;
    }
    Stmt u(db_, "UPDATE unlocks SET completed_at = ? WHERE id = ?");
    u.Bind(int64_t{now}).Bind(id);
    u.Step();
    return UnlockCompletion::Completed;
}

}  // namespace valdrin::server
