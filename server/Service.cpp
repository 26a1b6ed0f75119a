#include "server/Service.h"

#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "foundation/Rc4.h"
#include "foundation/TextConversion.h"

namespace valdrin::server {

namespace {

const char* MessageOf(int result) {
    switch (result) {
        case kMalformed:
            return "请求数据格式错误";
        case kTooLarge:
            return "请求数据过大";
        case kUnknownRequest:
            return "不支持的请求";
        case kBadCert:
            return "证书数据格式错误";
        case kForeignCert:
            return "证书不是本中心签发的";
        case kUnknownCert:
            return "证书未登记,找不到对应的账户";
        case kReplacedCert:
            return "证书已被更新或变更,不能再使用";
        case kBadSignedText:
            return "签名原文错误";
        case kBadSignature:
            return "签名验证失败";
        case kNoRenewGrant:
            return "请先获取证书延期权限";
        case kNoChangeGrant:
            return "请先获取证书变更权限";
        case kBadRequest:
            return "证书请求格式错误";
        case kBadRequestSignature:
            return "证书请求签名无效";
        case kWrongSubject:
            return "证书请求主题与账户不符";
        case kGrantUsed:
            return "本次授权已签发证书,请重新申请权限";
        case kBadKey:
            return "证书请求的密钥不符合要求";
        case kNothingToConfirm:
            return "没有待确认的证书更新";
        case kNotIssuedCert:
            return "上报的证书不是本次签发的证书";
        case kNoSoPin:
            return "该证书所在设备没有登记管理员PIN码";
        case kNoPendingUnlock:
            return "没有该证书的解锁申请";
        case kSessionsFull:
            return "服务繁忙,请稍后再试";
        default:
            return "服务内部错误";
    }
}

// A refusal of the request, turned into the error envelope by Handle.
struct Reject {
    int code;
    std::string detail;
};

std::string WriteJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

Json::Value Envelope(int op, int result, const std::string& message) {
    Json::Value v(Json::objectValue);
    if (op == 0 || op <= 3) {
        v["retcode"] = result;
        v["strResult"] = message;
    }
    if (op == 0 || op > 3) {
        v["errCode"] = result;
        v["msg"] = message;
    }
    return v;
}

std::string FullMessage(int result, const std::string& detail) {
    std::string m = MessageOf(result);
    if (!detail.empty()) m += ":" + detail;
    return m;
}

// jsoncpp takes the bytes of a string as they come; text that survives
// decoding and encoding unchanged is valid UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF).
bool ValidUtf8(const std::string& s) {
    return WideToUtf8(Utf8ToWideString(s)) == s;
}

std::string RequireString(const Json::Value& body, const char* name) {
    const Json::Value& v = body[name];
    if (!v.isString()) throw Reject{kMalformed, std::string("字段") + name + "缺失或不是文本"};
    std::string text = v.asString();
    if (!ValidUtf8(text)) throw Reject{kMalformed, std::string("字段") + name + "不是UTF-8文本"};
    return text;
}

int RequireInt(const Json::Value& body, const char* name) {
    const Json::Value& v = body[name];
    if (!v.isInt()) throw Reject{kMalformed, std::string("字段") + name + "缺失或不是整数"};
    return v.asInt();
}

bool AcceptableKey(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return EVP_PKEY_get_bits(key) >= 2048;
        case EVP_PKEY_EC: {
            char group[64] = {};
            size_t len = 0;
            if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                               &len) != 1) {
                return false;
            }
            std::string g(group, len);
            return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" ||
                   g == "secp521r1" || g == "P-521";
        }
        default:
            return false;
    }
}

// The request's extended key usage (the purpose OID), or null.
struct ExtStackFree {
    void operator()(STACK_OF(X509_EXTENSION) * p) const {
        sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
    }
};
using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree>;

const X509_EXTENSION* FindExt(const ExtStack& exts, int nid) {
    if (!exts) return nullptr;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(exts.get(), i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == nid) return e;
    }
    return nullptr;
}

bool Unusable(CertState s) {
    return s == CertState::Replaced || s == CertState::Abandoned;
}

}  // namespace

struct Service::Context {
    int op = 0;
    Chain chain = Chain::None;  // of a grant, certificate request or confirmation
    std::string sessionId;
    bool newSession = false;
    Json::Value extras;  // code-1 account settings, once the account is known
};

struct Service::Operation {
    std::string_view name;
    int code;
    Json::Value (Service::*handle)(Context&, const Json::Value&);
    Chain chain;
};

const Service::Operation* Service::FindOperation(std::string_view name) {
    // Renewal and change share their steps; the chain tells them apart.
    static constexpr Operation kOperations[] = {
        {"defer-privilege", 1, &Service::DeferPrivilege, Chain::Renew},
        {"new-cert", 2, &Service::NewCert, Chain::Renew},
        {"update-cert", 3, &Service::ConfirmInstall, Chain::Renew},
        {"cert-info", 4, &Service::CertInfo, Chain::None},
        {"change-permission", 5, &Service::ChangePermission, Chain::Change},
        {"change-cert", 6, &Service::NewCert, Chain::Change},
        {"complete-change", 7, &Service::ConfirmInstall, Chain::Change},
        {"unlock", 8, &Service::Unlock, Chain::None},
        {"complete-unlock", 9, &Service::CompleteUnlock, Chain::None},
    };
    for (const Operation& op : kOperations) {
        if (op.name == name) return &op;
    }
    return nullptr;
}

int OperationCodeOf(std::string_view name) {
    const auto* op = Service::FindOperation(name);
    return op ? op->code : 0;
}

std::string ErrorBody(int operationCode, int result, const std::string& detail) {
    return WriteJson(Envelope(operationCode, result, FullMessage(result, detail)));
}

Service::Service(Store& store, const Ca& ca, Clock clock, size_t maxSessions,
                 std::chrono::milliseconds sessionIdle)
    : store_(store),
      ca_(ca),
      clock_(std::move(clock)),
      maxSessions_(std::max<size_t>(maxSessions, 1)),
      sessionIdle_(sessionIdle) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

long long Service::Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Service::Session* Service::SessionOf(Context& cx, bool create) {
    const auto now = std::chrono::steady_clock::now();
    if (!cx.sessionId.empty()) {
        auto it = sessions_.find(cx.sessionId);
        if (it != sessions_.end()) {
            if (now - it->second.lastUse <= sessionIdle_) {
                it->second.lastUse = now;
                return &it->second;
            }
            sessions_.erase(it);
        }
    }
    if (!create) return nullptr;
    if (sessions_.size() >= maxSessions_) {
        std::erase_if(sessions_,
                      [&](const auto& kv) { return now - kv.second.lastUse > sessionIdle_; });
        while (sessions_.size() >= maxSessions_) {
            auto oldest = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (!it->second.Open() &&
                    (oldest == sessions_.end() || it->second.lastUse < oldest->second.lastUse)) {
                    oldest = it;
                }
            }
            if (oldest == sessions_.end()) throw Reject{kSessionsFull, {}};
            sessions_.erase(oldest);
        }
    }
    cx.sessionId = RandomHex(16);
    cx.newSession = true;
    Session& s = sessions_[cx.sessionId];
    s.lastUse = now;
    return &s;
}

Reply Service::Handle(std::string_view name, std::string_view body, std::string_view sessionId) {
    const Operation* op = FindOperation(name);
    Context cx;
    if (op) {
        cx.op = op->code;
        cx.chain = op->chain;
    }
    cx.sessionId = std::string(sessionId);
    Reply reply;
    Json::Value answer;
    try {
        try {
            if (!op) throw Reject{kUnknownRequest, {}};
            if (body.size() > kMaxBody) throw Reject{kTooLarge, {}};
            Json::CharReaderBuilder rb;
            Json::CharReaderBuilder::strictMode(&rb.settings_);
            rb["stackLimit"] = 32;
            std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
            Json::Value root;
            std::string errors;
            bool parsed = false;
            try {
                parsed = reader->parse(body.data(), body.data() + body.size(), &root, &errors);
            } catch (const std::exception&) {
                parsed = false;  // the reader throws when nesting exceeds its stack limit
            }
            if (!parsed || !root.isObject()) throw Reject{kMalformed, "不是JSON对象"};
            answer = (this->*op->handle)(cx, root);
        } catch (const Reject& r) {
            answer = Envelope(cx.op, r.code, FullMessage(r.code, r.detail));
            if (r.code == kSessionsFull) reply.httpStatus = 503;
        }
    } catch (const std::exception& e) {
        reply.note = e.what();
        answer = Envelope(cx.op, kInternal, MessageOf(kInternal));
    }
    if (cx.op == 1 && cx.extras.isObject()) {
        for (const auto& key : cx.extras.getMemberNames()) answer[key] = cx.extras[key];
    }
    reply.result = answer.get(cx.op <= 3 ? "retcode" : "errCode", 0).asInt();
    reply.body = WriteJson(answer);
    reply.newSession = cx.newSession;
    {
        std::lock_guard lock(sessionsMutex_);
        if (!cx.sessionId.empty() && sessions_.count(cx.sessionId)) reply.session = cx.sessionId;
    }
    return reply;
}

Json::Value Service::DeferPrivilege(Context& cx, const Json::Value& body) {
    const std::string certText = RequireString(body, "cert");
    const std::string signedText = RequireString(body, "signedText");
    const std::string signature = RequireString(body, "signature");
    const int reinstallFlag = RequireInt(body, "reinstallFlag");

    X509Ptr cert = CertFromBase64(certText);
    if (!cert) throw Reject{kBadCert, {}};
    if (!ca_.Issued(cert.get())) throw Reject{kForeignCert, {}};
    auto record = store_.FindCert(SerialHex(cert.get()));
    if (!record || record->der != CertDer(cert.get())) throw Reject{kUnknownCert, {}};
    auto account = store_.FindAccount(record->accountId);
    if (!account) throw Reject{kUnknownCert, {}};
    cx.extras["isAlert"] = account->isAlert;
    cx.extras["successMsg"] = account->successMsg;
    cx.extras["tipShow"] = account->tipShow;
    cx.extras["tipMsg"] = account->tipMsg;
    if (Unusable(record->state)) throw Reject{kReplacedCert, {}};
    if (signedText != "0") throw Reject{kBadSignedText, {}};
    auto sig = DecodeBase64Strict(signature);
    if (!sig || !VerifySha256(X509_get0_pubkey(cert.get()), "0", *sig)) {
        throw Reject{kBadSignature, {}};
    }
    if (record->state == CertState::Pending) {
        // A certificate of a pair still waiting for its confirmation signs with
        // its key: the pair is on the token and only the report was lost. It
        // is confirmed now, so that the pair it replaced is retired and this
        // renewal replaces the pair the holder really has.
        if (!store_.ConfirmIssuance(record->issuanceId, Now())) throw Reject{kReplacedCert, {}};
        record = store_.FindCert(record->serial);
        if (!record || Unusable(record->state)) throw Reject{kReplacedCert, {}};
    }

    if (reinstallFlag == 1) {
        if (auto pending = store_.LatestPendingSuccessor(record->issuanceId)) {
            AwaitConfirmation(cx, pending->id);
            return Envelope(cx.op, kAlreadyIssued,
                            EncodeBase64(pending->signDer) + "," + EncodeBase64(pending->encDer));
        }
    }
    Grant(cx, *record);
    return Envelope(cx.op, kOk, "证书延期权限获取成功");
}

void Service::AwaitConfirmation(Context& cx, int64_t issuanceId) {
    std::lock_guard lock(sessionsMutex_);
    Session* s = SessionOf(cx, true);
    s->grant = Chain::None;
    s->awaiting = cx.chain;
    s->issuanceId = issuanceId;
    s->confirmed = Chain::None;
    s->confirmedId = 0;
}

void Service::Grant(Context& cx, const CertRecord& record) {
    std::lock_guard lock(sessionsMutex_);
    Session* s = SessionOf(cx, true);
    s->grant = cx.chain;
    s->grantUsed = false;
    s->grantGeneration = ++generation_;
    s->accountId = record.accountId;
    s->tokenId = record.tokenId;
    s->predecessorId = record.issuanceId;
    s->awaiting = Chain::None;
    s->issuanceId = 0;
    s->confirmed = Chain::None;
    s->confirmedId = 0;
}

Json::Value Service::NewCert(Context& cx, const Json::Value& body) {
    const Chain chain = cx.chain;
    const std::string requestText = RequireString(body, "request");
    uint64_t generation = 0;
    int64_t accountId = 0, tokenId = 0, predecessorId = 0;
    {
        std::lock_guard lock(sessionsMutex_);
        Session* s = SessionOf(cx, false);
        if (!s || s->grant != chain) {
            throw Reject{chain == Chain::Renew ? kNoRenewGrant : kNoChangeGrant, {}};
        }
        if (s->grantUsed) throw Reject{kGrantUsed, {}};
        // Claimed now so that a second request racing this one cannot also issue.
        s->grantUsed = true;
        generation = s->grantGeneration;
        accountId = s->accountId;
        tokenId = s->tokenId;
        predecessorId = s->predecessorId;
    }
    auto release = [&] {
        std::lock_guard lock(sessionsMutex_);
        Session* s = SessionOf(cx, false);
        if (s && s->grantGeneration == generation && s->grant == chain) s->grantUsed = false;
    };
    try {
        // Another session may have renewed or changed the certificate since
        // this grant was given: a grant serves only a certificate still in use.
        auto predecessor = store_.FindIssuance(predecessorId);
        auto granted = predecessor ? store_.FindCert(predecessor->signSerial) : std::nullopt;
        if (!granted || Unusable(granted->state)) throw Reject{kReplacedCert, {}};
        X509ReqPtr req = RequestFromText(requestText);
        if (!req) throw Reject{kBadRequest, {}};
        EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
        if (!key) throw Reject{kBadRequest, {}};
        if (X509_REQ_verify(req.get(), key) != 1) {
            ERR_clear_error();
            throw Reject{kBadRequestSignature, {}};
        }
        auto account = store_.FindAccount(accountId);
        if (!account) throw Reject{kUnknownCert, {}};
        NamePtr subject = NameFromDer(account->subjectDer);
        if (!subject) throw std::runtime_error("stored subject of account unreadable");
        if (X509_NAME_cmp(subject.get(), X509_REQ_get_subject_name(req.get())) != 0) {
            throw Reject{kWrongSubject, NameText(X509_REQ_get_subject_name(req.get()))};
        }
        if (!AcceptableKey(key)) throw Reject{kBadKey, {}};
        ExtStack exts(X509_REQ_get_extensions(req.get()));
        const X509_EXTENSION* eku = FindExt(exts, NID_ext_key_usage);
        IssuedCert sign =
            ca_.Issue(subject.get(), key, CertUsage::Signing, account->validityDays, eku);
        IssuedCert enc =
            ca_.Issue(subject.get(), key, CertUsage::Encryption, account->validityDays, eku);
        int64_t id =
            store_.RecordIssuance(accountId, tokenId, chain == Chain::Renew ? "renew" : "change",
                                  predecessorId, sign, enc, false, Now());
        {
            std::lock_guard lock(sessionsMutex_);
            Session* s = SessionOf(cx, false);
            // The grant stays, marked used, so that a repeated request is told so.
            if (s && s->grantGeneration == generation) {
                s->awaiting = chain;
                s->issuanceId = id;
            }
        }
        if (chain == Chain::Renew) {
            return Envelope(cx.op, kOk, EncodeBase64(sign.der) + "," + EncodeBase64(enc.der));
        }
        Json::Value v = Envelope(cx.op, kOk, "证书变更成功");
        v["signCert"] = EncodeBase64(sign.der);
        v["enCryptCert"] = EncodeBase64(enc.der);
        return v;
    } catch (...) {
        release();
        throw;
    }
}

Json::Value Service::ConfirmInstall(Context& cx, const Json::Value& body) {
    const Chain chain = cx.chain;
    std::string certText;
    if (chain == Chain::Renew) certText = RequireString(body, "cert");
    int64_t issuanceId = 0;
    bool repeated = false;
    {
        std::lock_guard lock(sessionsMutex_);
        Session* s = SessionOf(cx, false);
        if (s && s->awaiting != chain && s->confirmed == chain) {
            issuanceId = s->confirmedId;
            repeated = true;
        } else if (!s || s->awaiting != chain) {
            throw Reject{kNothingToConfirm, {}};
        } else {
            issuanceId = s->issuanceId;
        }
    }
    if (chain == Chain::Renew) {
        X509Ptr cert = CertFromBase64(certText);
        if (!cert) throw Reject{kBadCert, {}};
        auto issuance = store_.FindIssuance(issuanceId);
        if (!issuance || issuance->signDer != CertDer(cert.get())) {
            throw Reject{kNotIssuedCert, {}};
        }
    }
    if (repeated)
        return Envelope(cx.op, kOk, chain == Chain::Renew ? "证书更新成功" : "证书变更完成");
    if (!store_.ConfirmIssuance(issuanceId, Now())) throw Reject{kNothingToConfirm, {}};
    {
        std::lock_guard lock(sessionsMutex_);
        Session* s = SessionOf(cx, false);
        if (s && s->issuanceId == issuanceId) {
            s->awaiting = Chain::None;
            s->issuanceId = 0;
            s->confirmed = chain;
            s->confirmedId = issuanceId;
        }
    }
    return Envelope(cx.op, kOk, chain == Chain::Renew ? "证书更新成功" : "证书变更完成");
}

Json::Value Service::CertInfo(Context& cx, const Json::Value& body) {
    auto record = store_.FindCert(RequireString(body, "serial"));
    if (!record) throw Reject{kUnknownCert, {}};
    auto account = store_.FindAccount(record->accountId);
    if (!account) throw Reject{kUnknownCert, {}};
    Json::Value v = Envelope(cx.op, kOk, "证书信息获取成功");
    v["loginName"] = account->login;
    v["certCN"] = record->commonName;
    v["certStartTime"] = LocalTimeText(record->notBefore);
    v["certEndTime"] = LocalTimeText(record->notAfter);
    Json::Value servs(Json::arrayValue);
    for (const auto& sv : store_.Services(account->id)) {
        Json::Value e(Json::objectValue);
        e["prjName"] = sv.prjName;
        e["goodName"] = sv.goodName;
        e["servStartTime"] = sv.servStartTime;
        e["servEndTime"] = sv.servEndTime;
        servs.append(e);
    }
    v["userServs"] = servs;
    return v;
}

Json::Value Service::ChangePermission(Context& cx, const Json::Value& body) {
    auto record = store_.FindCert(RequireString(body, "serial"));
    if (!record) throw Reject{kUnknownCert, {}};
    if (Unusable(record->state)) throw Reject{kReplacedCert, {}};
    if (auto pending = store_.LatestPendingSuccessor(record->issuanceId)) {
        Json::Value certs(Json::objectValue);
        certs["signCert"] = EncodeBase64(pending->signDer);
        certs["enCryptCert"] = EncodeBase64(pending->encDer);
        AwaitConfirmation(cx, pending->id);
        return Envelope(cx.op, kAlreadyIssued, WriteJson(certs));
    }
    Grant(cx, *record);
    return Envelope(cx.op, kOk, "证书变更权限获取成功");
}

Json::Value Service::Unlock(Context& cx, const Json::Value& body) {
    const std::string serial = RequireString(body, "serial");
    auto record = store_.FindCert(serial);
    if (!record) throw Reject{kUnknownCert, {}};
    auto soPin = store_.TokenSoPin(record->tokenId);
    if (!soPin || soPin->empty()) throw Reject{kNoSoPin, {}};
    const std::string userPin = RandomDigits(6);
    const long long now = Now();
    store_.RecordUnlockRequest(record->tokenId, record->serial, userPin, now);
    time_t t = static_cast<time_t>(now);
    struct tm local {};
    localtime_r(&t, &local);
    const std::string key = UnlockDateKey(local);
    std::string enciphered(soPin->size(), '\0');
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(soPin->data()),
             reinterpret_cast<unsigned char*>(enciphered.data()), soPin->size());
    Json::Value v = Envelope(cx.op, kOk, "获取解锁信息成功");
    v["soPin"] = EncodeBase64(enciphered);
    v["userPin"] = userPin;
    return v;
}

Json::Value Service::CompleteUnlock(Context& cx, const Json::Value& body) {
    auto record = store_.FindCert(RequireString(body, "serial"));
    if (!record) throw Reject{kUnknownCert, {}};
    // A report repeated because its answer was lost still succeeds.
    constexpr long long kRepeatWindow = 600;
    if (store_.CompleteUnlock(record->tokenId, Now(), kRepeatWindow) ==
        UnlockCompletion::NonePending) {
        throw Reject{kNoPendingUnlock, {}};
    }
    return Envelope(cx.op, kOk, "解锁信息更新成功");
}

}  // namespace valdrin::server
