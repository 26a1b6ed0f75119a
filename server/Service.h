// The certificate service's protocol logic, independent of HTTP: one call per
// request, given the request's name, body and session cookie.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/Ca.h"
#include "server/Store.h"

namespace valdrin::server {

// Result codes of the envelope; docs/protocol.md lists their messages.
enum ResultCode : int {
    kOk = 0,
    kAlreadyIssued = 1010,
    kMalformed = 1001,
    kTooLarge = 1002,
    kUnknownRequest = 1003,
    kBadCert = 2001,
    kForeignCert = 2002,
    kUnknownCert = 2003,
    kReplacedCert = 2004,
    kBadSignedText = 2005,
    kBadSignature = 2006,
    kNoRenewGrant = 3001,
    kNoChangeGrant = 3002,
    kBadRequest = 3003,
    kBadRequestSignature = 3004,
    kWrongSubject = 3005,
    kGrantUsed = 3006,
    kBadKey = 3007,
    kNothingToConfirm = 3008,
    kNotIssuedCert = 3009,
    kNoSoPin = 4001,
    kNoPendingUnlock = 4002,
    kInternal = 5000,
    kSessionsFull = 5001,
};

// Operation code of a request name ("defer-privilege" -> 1 ...), 0 when unknown.
int OperationCodeOf(std::string_view name);
// The error envelope of a code for a request of that operation code (0:
// both families).
std::string ErrorBody(int operationCode, int result, const std::string& detail = {});

struct Reply {
    std::string body;     // the JSON envelope
    int result = 0;       // retcode / errCode
    std::string session;  // session id to send back, empty for none
    bool newSession = false;
    std::string note;      // internal failure detail for the log, never sent
    int httpStatus = 200;  // 503 when no session could be made for the request
};

class Service {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr size_t kMaxBody = 64 * 1024;
    static constexpr size_t kMaxSessions = 10000;
    static constexpr std::chrono::minutes kSessionIdle{30};

    // `maxSessions` and `sessionIdle` bound the session table (smaller in tests).
    Service(Store& store, const Ca& ca, Clock clock = {}, size_t maxSessions = kMaxSessions,
            std::chrono::milliseconds sessionIdle = kSessionIdle);

    // Never throws: internal failures become code 5000.
    Reply Handle(std::string_view name, std::string_view body, std::string_view sessionId);

private:
    enum class Chain { None, Renew, Change };
    struct Session {
        std::chrono::steady_clock::time_point lastUse;
        Chain grant = Chain::None;  // a grant waiting for its certificate request
        bool grantUsed = false;     // set while (and after) its request is being issued
        uint64_t grantGeneration = 0;
        int64_t accountId = 0;
        int64_t tokenId = 0;
        int64_t predecessorId = 0;     // issuance whose pair the grant replaces
        Chain awaiting = Chain::None;  // an issuance waiting for its confirmation
        int64_t issuanceId = 0;
        // The issuance this session confirmed last: a confirmation sent again
        // (its answer was lost, the client resent it) is answered as the first.
        Chain confirmed = Chain::None;
        int64_t confirmedId = 0;
        // A grant not yet used up by a confirmed issuance, or an issuance
        // awaiting its confirmation: dropping the session strands its holder.
        bool Open() const {
            return awaiting != Chain::None || (grant != Chain::None && confirmed == Chain::None);
        }
    };
    struct Context;
    struct Operation;  // a request's name, code, handler and chain

    friend int OperationCodeOf(std::string_view name);
    static const Operation* FindOperation(std::string_view name);

    Json::Value DeferPrivilege(Context& cx, const Json::Value& body);
    // Renewal or change, as cx.chain says.
    Json::Value NewCert(Context& cx, const Json::Value& body);
    Json::Value ConfirmInstall(Context& cx, const Json::Value& body);
    Json::Value CertInfo(Context& cx, const Json::Value& body);
    Json::Value ChangePermission(Context& cx, const Json::Value& body);
    Json::Value Unlock(Context& cx, const Json::Value& body);
    Json::Value CompleteUnlock(Context& cx, const Json::Value& body);

    // The session may request one certificate of cx.chain to replace the
    // record's pair.
    void Grant(Context& cx, const CertRecord& record);
    // The session waits for the holder to confirm an issuance of cx.chain
    // made earlier.
    void AwaitConfirmation(Context& cx, int64_t issuanceId);
    // Session of the request, created when `create` and it has none (or an
    // expired one). At the cap, expired sessions go first, then the oldest
    // without open business; when every session is open, the request is
    // refused (kSessionsFull) rather than strand another holder.
    Session* SessionOf(Context& cx, bool create);
    long long Now() const;

    Store& store_;
    const Ca& ca_;
    Clock clock_;
    const size_t maxSessions_;
    const std::chrono::milliseconds sessionIdle_;
    std::mutex sessionsMutex_;
    std::map<std::string, Session> sessions_;
    uint64_t generation_ = 0;
};

}  // namespace valdrin::server
