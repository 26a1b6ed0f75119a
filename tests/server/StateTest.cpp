// The service's state across crashes and floods: the CA's files after an
// interrupted creation, the database's durability settings, unlock requests
// repeated, and the session table at its cap.
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "ServerFixture.h"

namespace servertest {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, so a
// before-and-after comparison still works when the file was removed.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with `data` and creates the file if needed; the tests use it to
// plant damaged or leftover CA files.
void WriteAll(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Each instance is a fresh folder made by mkdtemp and removed with all its content when it goes
// out of scope, so damage done in one case never reaches the next.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/valdrin-state-XXXXXX";
        // mkdtemp rewrites the XXXXXX suffix of `tmpl` in place; if it fails, path_ stays empty.
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& operator()() const { return path_; }

private:
    fs::path path_;
};

// Passed as the Ca constructor's second argument, it reports that no certificate was ever issued.
// That is the condition under which these tests expect a damaged CA to be made anew rather than
// refused.
const auto kNothingIssued = [] { return false; };

// The folder holds a complete CA: a strict load (which makes nothing) gives
// `cert`, and what it issues chains to it.
void ExpectCompleteCa(const fs::path& dir, X509* cert) {
    // After a successful start, no temporary file from the creation may be left behind.
    EXPECT_FALSE(fs::exists(dir / "ca.key.tmp"));
    EXPECT_FALSE(fs::exists(dir / "ca.pem.tmp"));
    std::unique_ptr<vs::Ca> again;
    // The one-argument constructor is the strict load, so a throw here means the folder did not
    // hold a complete CA.
    ASSERT_NO_THROW(again = std::make_unique<vs::Ca>(dir));
    EXPECT_EQ(X509_cmp(again->Certificate(), cert), 0);
    vs::PkeyPtr key = NewKey(false);
    // Issuing with a fresh key and then checking Issued on the parsed result shows that the loaded
    // key and certificate belong together. Comparing the certificate alone would not show that.
    vs::IssuedCert issued =
        again->Issue(NameOf("甲").get(), key.get(), vs::CertUsage::Signing, 30, nullptr);
    EXPECT_TRUE(again->Issued(CertOf(issued.der).get()));
}

TEST(CaFiles, DamagedCaThatIssuedNothingIsMadeAnew) {
    TempFolder other;
    // A second, unrelated CA. One case copies its key in to get a key that does not match the
    // certificate.
    vs::Ca otherCa(other());
    const struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool keepsCa;  // the complete CA survives
    } cases[] = {
        {"key only", [](const fs::path& d) { fs::remove(d / "ca.pem"); }, false},
        {"certificate only", [](const fs::path& d) { fs::remove(d / "ca.key"); }, false},
        {"key of another CA",
         [&](const fs::path& d) {
             fs::copy_file(other() / "ca.key", d / "ca.key", fs::copy_options::overwrite_existing);
         },
         false},
        {"truncated key",
         [](const fs::path& d) {
             std::string key = ReadAll(d / "ca.key");
             // Keeping the first half of the key file leaves a key that is present but cannot be
             // parsed.
             WriteAll(d / "ca.key", key.substr(0, key.size() / 2));
         },
         false},
        {"unreadable certificate", [](const fs::path& d) { WriteAll(d / "ca.pem", "junk"); },
         false},
        {"only a temporary file",
         [](const fs::path& d) {
             // Only the key's temporary name remains, as if a creation had died before renaming
             // the key into place.
             fs::rename(d / "ca.key", d / "ca.key.tmp");
             fs::remove(d / "ca.pem");
         },
         false},
        {"leftover temporary files",
         [](const fs::path& d) {
             // Garbage under both temporary names next to an intact pair: the start must keep the
             // existing CA despite them.
             WriteAll(d / "ca.key.tmp", "half a key");
             WriteAll(d / "ca.pem.tmp", "");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // The temporary Ca creates the CA and is destroyed at the end of the statement, so its
        // certificate is copied with X509_dup to outlive it.
        vs::X509Ptr first(X509_dup(vs::Ca(dir()).Certificate()));
        c.damage(dir());
        std::unique_ptr<vs::Ca> ca;
        // Reopened with the nothing-issued predicate, so the damage may be repaired by making a
        // new CA.
        ASSERT_NO_THROW(ca = std::make_unique<vs::Ca>(dir(), kNothingIssued));
        // The certificate equals the first one only in the case that keeps the CA; every other
        // case must come up with a different CA.
        EXPECT_EQ(X509_cmp(ca->Certificate(), first.get()) == 0, c.keepsCa);
        ExpectCompleteCa(dir(), ca->Certificate());
    }
}

// Once certificates are on record, a damaged or missing CA stops the start
// and nothing is written over what is left of it.
TEST(CaFiles, DamagedCaThatIssuedCertificatesRefusesToStart) {
    const struct Case {
        const char* name;
        std::vector<const char*> remove;
    } cases[] = {
        {"key only", {"ca.pem"}},
        {"certificate only", {"ca.key"}},
        {"both missing", {"ca.pem", "ca.key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // The store lives in the same folder. After a holder is provisioned, AnyCertIssued turns
        // true, and that call is the predicate handed to the Ca below.
        vs::Store store(dir() / "valdrin.db");
        {
            // Scoped so that this Ca is gone before its files are removed.
            vs::Ca ca(dir());
            EXPECT_FALSE(store.AnyCertIssued());
            vs::ProvisionSoftHolder(store, ca, "li", "李四", "token-li", "so", false);
            EXPECT_TRUE(store.AnyCertIssued());
        }
        for (const char* f : c.remove) fs::remove(dir() / f);
        // Snapshots of what remains, checked after the refused start to show that nothing was
        // written over it; a removed key reads as an empty string.
        const std::string keyBefore = ReadAll(dir() / "ca.key");
        const bool pemBefore = fs::exists(dir() / "ca.pem");
        try {
            // With certificates on record, the constructor must throw a CryptoError mentioning
            // "orphan" instead of making a new CA.
            vs::Ca ca(dir(), [&] { return store.AnyCertIssued(); });
            ADD_FAILURE() << "a new CA was made";
        } catch (const vs::CryptoError& e) {
            EXPECT_NE(std::string(e.what()).find("orphan"), std::string::npos) << e.what();
        }
        EXPECT_EQ(fs::exists(dir() / "ca.pem"), pemBefore);
        EXPECT_EQ(ReadAll(dir() / "ca.key"), keyBefore);
    }
}

// A first start killed at any point of creating the CA leaves a folder the
// next start makes a complete CA in.
TEST(CaFiles, StartKilledWhileCreatingTheCaLeavesAStartableFolder) {
    TempFolder root;
    // One creation is timed in a side folder so that the kill delays scale to this machine's
    // speed.
    const auto t0 = std::chrono::steady_clock::now();
    { vs::Ca timing(root() / "timing"); }
    const auto creation = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    std::mt19937 random(std::random_device{}());
    // Delays run from 0 to twice the creation time plus 100 µs, so kills fall before, during and
    // after creation. For example, a 2000 µs creation gives delays of up to 4100 µs.
    std::uniform_int_distribution<long> delay(0, 2 * creation.count() + 100);
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        const fs::path dir = root() / std::to_string(attempt);
        fs::create_directories(dir);
        // The child creates the CA and leaves with _exit, so no test-framework teardown or atexit
        // handler runs in it. A throw ends it with status 1, success with status 0.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                vs::Ca ca(dir);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        // SIGKILL allows no cleanup in the child, just as a crash would not.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that exited on its own must have succeeded; a child ended by the signal passes
        // this check.
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
        std::unique_ptr<vs::Ca> ca;
        // Whatever the kill left behind, a start that sees nothing issued must end with a complete
        // CA.
        ASSERT_NO_THROW(ca = std::make_unique<vs::Ca>(dir, kNothingIssued));
        ExpectCompleteCa(dir, ca->Certificate());
    }
}

// WAL mode is stored in the database file, while synchronous is a per-connection setting. The
// store is therefore opened twice to show that both hold on a reopen too. SQLite reports
// synchronous FULL as 2.
TEST(StoreDurability, WalWithFullSyncOnEveryOpen) {
    TempFolder dir;
    for (int open = 0; open < 2; ++open) {
        vs::Store store(dir() / "valdrin.db");
        EXPECT_EQ(store.Pragma("journal_mode"), "wal");
        EXPECT_EQ(store.Pragma("synchronous"), "2");  // FULL
    }
}

// Malformed input records a test failure that shows the text; the parsed value is returned either
// way.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// Builds a one-member object such as {"serial":"0A"} for a request body.
std::string Body(const char* member, const std::string& value) {
    Json::Value v(Json::objectValue);
    v[member] = value;
    return Json::FastWriter().write(v);
}

class ServiceUnlock : public ServerFixture {
protected:
    // One row of the unlocks table: its user PIN and whether completed_at is set.
    struct Row {
        std::string userPin;
        bool completed;
    };
    std::vector<Row> UnlockRows() {
        // A separate read-only connection to the service's database file. Under WAL it sees
        // committed rows while the service keeps its own connection open.
        sqlite3* db = nullptr;
        std::vector<Row> rows;
        EXPECT_EQ(
            sqlite3_open_v2((dir_ / "valdrin.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        // ORDER BY id keeps rows in creation order, so the last element is the most recent unlock.
        EXPECT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT user_pin, completed_at IS NOT NULL FROM unlocks "
                                     "ORDER BY id",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW) {
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                            sqlite3_column_int(s, 1) != 0});
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        return rows;
    }
    // Calls the service directly with no session and returns the errCode of the reply body. When
    // `answer` is given, it also receives the whole parsed body.
    int Result(const char* name, const std::string& serial, Json::Value* answer = nullptr) {
        Json::Value v = Parse(service_->Handle(name, Body("serial", serial), "").body);
        if (answer) *answer = v;
        return v["errCode"].asInt();
    }
};

// Replays of an unlock keep one pending row holding the latest user PIN;
// completion works on it as before, and a later unlock is a new one.
TEST_F(ServiceUnlock, ReplayedRequestsKeepOnePendingRow) {
    Holder h = AddHolder("qian", "钱二");
    Json::Value answer;
    std::set<std::string> pins;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Result("unlock", h.sign.serial, &answer), 0);
        pins.insert(answer["userPin"].asString());
    }
    // More than one distinct PIN over 50 requests shows that each request makes a new PIN instead
    // of replaying a stored one.
    EXPECT_GT(pins.size(), 1u) << "a user PIN per request";
    auto rows = UnlockRows();
    ASSERT_EQ(rows.size(), 1u);
    // The single row holds the PIN of the last answer, not the first.
    EXPECT_EQ(rows[0].userPin, answer["userPin"].asString());
    EXPECT_FALSE(rows[0].completed);

    // Completion is reported with the encryption certificate's serial and then repeated with the
    // signing one; both succeed on the same row.
    EXPECT_EQ(Result("complete-unlock", h.enc.serial), 0);
    EXPECT_EQ(Result("complete-unlock", h.sign.serial), 0) << "a repeated report";
    rows = UnlockRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].completed);

    // After completion, a further unlock opens a second row, and replaying it does not add a
    // third.
    ASSERT_EQ(Result("unlock", h.sign.serial, &answer), 0);
    ASSERT_EQ(Result("unlock", h.sign.serial, &answer), 0);
    rows = UnlockRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[1].completed);
    EXPECT_EQ(Result("complete-unlock", h.sign.serial), 0);
    EXPECT_TRUE(UnlockRows()[1].completed);
}

class ServiceSessions : public ServerFixture {
protected:
    // The fixture constructor runs before SetUp, so the cap of 50 is in place when the service
    // starts.
    ServiceSessions() { maxSessions_ = 50; }

    vs::Reply Call(const char* name, const std::string& body, const std::string& session = {}) {
        return service_->Handle(name, body, session);
    }
    vs::Reply Grant(const std::string& serial) {
        return Call("change-permission", Body("serial", serial));
    }
    // A change granted, issued and confirmed in one session: nothing left open.
    std::string FinishedChange(std::string& serial, const std::string& holderName) {
        vs::Reply granted = Grant(serial);
        EXPECT_EQ(granted.result, 0) << granted.body;
        vs::PkeyPtr key = NewKey(false);
        vs::Reply issued =
            Call("change-cert", Body("request", MakeRequest(key.get(), NameOf(holderName).get())),
                 granted.session);
        EXPECT_EQ(issued.result, 0) << issued.body;
        vs::X509Ptr cert = vs::CertFromBase64(Parse(issued.body)["signCert"].asString());
        EXPECT_TRUE(cert);
        // `serial` is updated to the newly issued signing certificate, so the caller's next grant
        // is asked for with that certificate.
        if (cert) serial = vs::SerialHex(cert.get());
        // Confirming ends the change, which leaves this session finished but still in the table.
        EXPECT_EQ(Call("complete-change", "{}", granted.session).result, 0);
        return granted.session;
    }
};

// A flood of new sessions evicts finished sessions, oldest first, and never
// one that holds a grant: once only those remain, new sessions get 503.
TEST_F(ServiceSessions, FloodNeverEvictsAGrant) {
    Holder victim = AddHolder("sun", "孙三");
    Holder done = AddHolder("zhou", "周四");
    Holder flood = AddHolder("wu", "吴五");
    // The victim holds a grant it has not used yet; the test checks that this grant survives the
    // flood.
    const std::string victimSession = Grant(victim.sign.serial).session;
    ASSERT_FALSE(victimSession.empty());
    std::string doneSerial = done.sign.serial;
    std::vector<std::string> finished;
    for (int i = 0; i < 3; ++i) finished.push_back(FinishedChange(doneSerial, "周四"));
    auto alive = [&](const std::string& session) {
        // A finished session answers a repeated confirmation as the first.
        return Call("complete-change", "{}", session).result == 0;
    };

    // Four sessions are in the table before the flood: the victim's and three finished ones. With
    // a cap of 50, the first 46 flood grants fill the table. The 47th, 48th and 49th each evict
    // one finished session. After that, all 50 sessions hold grants and every further request is
    // refused.
    int accepted = 0, refused = 0;
    for (size_t i = 0; i < 10 * maxSessions_; ++i) {
        vs::Reply r = Grant(flood.sign.serial);
        if (r.result == 0) {
            EXPECT_TRUE(r.newSession);
            EXPECT_EQ(r.httpStatus, 200);
            ++accepted;
        } else {
            ASSERT_EQ(r.result, vs::kSessionsFull) << r.body;
            EXPECT_EQ(r.httpStatus, 503);
            EXPECT_TRUE(r.session.empty());
            ++refused;
        }
        // Checked only on the request that brought the count to 47; by then exactly the oldest
        // finished session is gone.
        if (accepted == 47 && r.result == 0) {
            EXPECT_FALSE(alive(finished[0])) << "the oldest finished session goes first";
            EXPECT_TRUE(alive(finished[2]));
        }
    }
    // Of the 500 requests, 49 are accepted and the other 451 refused.
    EXPECT_EQ(accepted, 49);
    EXPECT_EQ(refused, 10 * 50 - 49);
    for (const auto& s : finished) EXPECT_FALSE(alive(s));

    // Over HTTP the refusal is a 503 with the envelope.
    httplib::Client c("127.0.0.1", port_);
    // The same refusal through the running HTTP server carries no Set-Cookie, since no session was
    // made.
    auto r =
        c.Post("/api/change-permission", Body("serial", flood.sign.serial), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(Parse(r->body)["errCode"].asInt(), vs::kSessionsFull) << r->body;
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());

    // The victim's grant survived: it issues and confirms, which closes its
    // session and so makes room for one more.
    vs::PkeyPtr key = NewKey(false);
    EXPECT_EQ(Call("change-cert", Body("request", MakeRequest(key.get(), NameOf("孙三").get())),
                   victimSession)
                  .result,
              0);
    EXPECT_EQ(Call("complete-change", "{}", victimSession).result, 0);
    // The victim's closed session freed exactly one place, so one more grant fits and the next is
    // refused.
    EXPECT_EQ(Grant(flood.sign.serial).result, 0);
    EXPECT_EQ(Grant(flood.sign.serial).result, vs::kSessionsFull);
}

class ServiceSessionExpiry : public ServerFixture {
protected:
    // A cap of five sessions, each expiring after 300 ms idle.
    ServiceSessionExpiry() {
        maxSessions_ = 5;
        sessionIdle_ = std::chrono::milliseconds(300);
    }
};

// Granted sessions still expire when idle, and then make room.
TEST_F(ServiceSessionExpiry, IdleGrantsExpireAndMakeRoom) {
    Holder h = AddHolder("zhao", "赵六");
    const std::string body = Body("serial", h.sign.serial);
    const std::string first = service_->Handle("change-permission", body, "").session;
    // Five grants fill the table, and the sixth is refused because all five hold grants.
    for (int i = 1; i < 5; ++i)
        ASSERT_EQ(service_->Handle("change-permission", body, "").result, 0);
    ASSERT_EQ(service_->Handle("change-permission", body, "").result, vs::kSessionsFull);
    // 350 ms is longer than the 300 ms idle time, so every session has expired, granted ones
    // included.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(service_->Handle("change-permission", body, "").result, 0);
    vs::PkeyPtr key = NewKey(false);
    // The first session's grant expired with it, so a change request in that session is refused
    // with kNoChangeGrant.
    EXPECT_EQ(service_
                  ->Handle("change-cert",
                           Body("request", MakeRequest(key.get(), NameOf("赵六").get())), first)
                  .result,
              vs::kNoChangeGrant);
}

}  // namespace
}  // namespace servertest
