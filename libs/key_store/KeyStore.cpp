// Key store on PKCS#11 tokens through libp11 and OpenSSL 3.
//
// Every call takes the one library lock, enumerates the slots afresh (libp11
// keeps removed certificates cached until the slots are released, and a
// second enumeration on a live slot list crashes with several slots), works,
// and releases the slots again before returning, which also logs out. So no
// state but the loaded module and the certificate cache (revalidated by each
// call) outlives a call, and a certificate added or deleted by anyone is seen
// by the next call. CSP_Refresh initialises the module afresh, for modules
// that read their store only then.
#include "KeyStore.h"

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "CertText.h"
#include "TokenCache.h"
#include "TokenChoice.h"
#include "TokenErrors.h"
#include "foundation/Base64.h"

#ifndef VALDRIN_P11KIT_PROXY
#define VALDRIN_P11KIT_PROXY "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"
#endif

using namespace keystore;

namespace {

std::mutex g_mutex;
CSP_PinCallback g_pinCallback = nullptr;  // guarded by g_mutex
void* g_pinContext = nullptr;

thread_local bool t_inCallback = false;
thread_local uint32_t t_lastError = 0;
thread_local std::wstring t_requestResult;
thread_local std::wstring t_acceptError;
// Which token function failed and how, for the texts of the failing call.
thread_local std::string t_detail;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CertRef {
    PKCS11_CERT* p11;
    X509* x509;  // owned by libp11, valid until the slots are released
    std::string serial;
};

struct TokenRef {
    PKCS11_SLOT* slot = nullptr;
    PKCS11_TOKEN* token = nullptr;
    bool certsLoaded = false;
    std::vector<CertRef> certs;
    bool loggedIn = false;
    bool rwSession = false;
    // Certificates this call wrote: libp11's list of the token was read
    // before and does not show them.
    std::vector<const X509*> written;
};

// The CK_RV behind the last libp11 failure, 0 when there is none; clears
// the OpenSSL error queue.
unsigned long TakeCkr() {
    unsigned long rv = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        if (ERR_GET_LIB(e) == ERR_LIB_PKCS11) rv = ERR_GET_REASON(e);
    }
    return rv;
}

uint32_t Failure(TokenStep step, const char* function, unsigned long rv,
                 uint32_t fallback = CSP_E_TOKEN_FAILURE) {
    return TokenError(step, function, rv, fallback, t_detail);
}

template <size_t N>
void CopyField(const std::string& utf8, wchar_t (&out)[N]) {
    std::wstring text = ToWide(utf8);
    // Trimmed fields of at most N - 1 characters; cut rather than overrun.
    text.resize(std::min(text.size(), N - 1));
    std::wmemcpy(out, text.c_str(), text.size() + 1);
}

CSP_TokenInfo MakeTokenInfo(const std::string& label, const std::string& model,
                            const std::string& manufacturer, const std::string& serialNumber,
                            bool countLow, bool finalTry, bool locked, bool toBeChanged) {
    CSP_TokenInfo info{};
    CopyField(label, info.label);
    CopyField(model, info.model);
    CopyField(manufacturer, info.manufacturer);
    CopyField(serialNumber, info.serialNumber);
    info.pinFlags = (countLow ? CSP_PIN_COUNT_LOW : 0u) | (finalTry ? CSP_PIN_FINAL_TRY : 0u) |
                    (locked ? CSP_PIN_LOCKED : 0u) | (toBeChanged ? CSP_PIN_TO_BE_CHANGED : 0u);
    return info;
}

class Module {
public:
    void SetPath(const std::string& path, const std::string& initString) {
        Unload();
        cache_.Unload();
        path_ = path;
        init_ = initString;
    }

    const std::string& Path() const {
        static const std::string proxy = VALDRIN_P11KIT_PROXY;
        return path_.empty() ? proxy : path_;
    }

    // Certificates only (no keys, no login): the cache, brought up to date;
    // without `objects` only the slots and the tokens' identities and flags.
    uint32_t RefreshCache(bool objects = true) { return cache_.Refresh(Path(), init_, objects); }
    std::vector<CachedToken>& CachedTokens() { return cache_.Tokens(); }

    // The token of the certificate with that serial, for its identity and
    // PIN state, which the light refresh has just read. The certificate's
    // handle is checked on its own; a serial not cached, or a handle gone,
    // costs the full object search before the answer.
    CachedToken* TokenOfCert(const std::string& serial) {
        std::string want = NormaliseSerial(serial);
        if (want.empty()) return nullptr;
        auto find = [&]() -> std::pair<CachedToken*, CK_OBJECT_HANDLE> {
            for (auto& t : cache_.Tokens())
                for (auto& [handle, c] : t.certs)
                    if (c.info && NormaliseSerial(c.info->serial) == want) return {&t, handle};
            return {nullptr, CK_INVALID_HANDLE};
        };
        auto [token, handle] = find();
        if (token && cache_.StillThere(*token, handle)) return token;
        if (uint32_t err = RefreshCache(true)) {
            t_lastError = err;
            return nullptr;
        }
        return find().first;
    }

    // The user's refresh: everything cached goes, and the module is
    // finalised where this library initialised it, so that the next call
    // initialises it again. Whoever of the cache and libp11 loaded the module
    // first initialised it unless another user in the process had; only the
    // cache can tell (CKR_CRYPTOKI_ALREADY_INITIALIZED). libp11's unload
    // finalises without asking, so its context stays when another user
    // initialised the module.
    void Reload() {
        Release();
        const bool ours = !cache_.Loaded() || cache_.OwnsInit() || (ctx_ && libp11First_);
        cache_.Unload();
        if (ours) Unload();
    }

    std::pair<CachedToken*, CachedCert*> FindCached(const std::string& serial) {
        std::string want = NormaliseSerial(serial);
        if (want.empty()) return {nullptr, nullptr};
        for (auto& t : cache_.Tokens())
            for (auto& [handle, c] : t.certs)
                if (c.info && NormaliseSerial(c.info->serial) == want) return {&t, &c};
        return {nullptr, nullptr};
    }

    // The provider's token among the cached ones (ChooseToken's rule).
    CachedToken* SelectCached(const std::string& provider) {
        auto& tokens = cache_.Tokens();
        std::vector<TokenFacts> facts;
        for (auto& t : tokens)
            facts.push_back({t.label, t.model, t.manufacturer, t.writeProtected});
        int k = ChooseToken(facts, provider, [&](size_t i) {
            return !tokens[i].certs.empty() || cache_.HoldsPublicKey(tokens[i]);
        });
        return k < 0 ? nullptr : &tokens[static_cast<size_t>(k)];
    }

    // Loads the module when needed and enumerates the present tokens.
    uint32_t Refresh() {
        uint32_t err = RefreshOnce();
        if (err == 0) return 0;
        // The module may have been finalised behind our back (another
        // library in the process): load it afresh once.
        Unload();
        return RefreshOnce();
    }

    uint32_t RefreshOnce() {
        Release();
        if (!ctx_) {
            // libp11's C_Initialize came before the cache's (see Reload).
            libp11First_ = !cache_.Loaded();
            ctx_ = PKCS11_CTX_new();
            if (!ctx_) return CSP_E_TOKEN_FAILURE;
            // Handed to every C_Initialize libp11 makes; init_ outlives ctx_.
            if (!init_.empty()) PKCS11_CTX_init_args(ctx_, init_.c_str());
            if (PKCS11_CTX_load(ctx_, Path().c_str()) != 0) {
                ERR_clear_error();
                PKCS11_CTX_free(ctx_);
                ctx_ = nullptr;
                return CSP_E_TOKEN_FAILURE;
            }
            ERR_clear_error();
        }
        if (PKCS11_enumerate_slots(ctx_, &slots_, &nslots_) < 0) {
            slots_ = nullptr;
            nslots_ = 0;
            return Failure(TokenStep::Other, "C_GetSlotList", TakeCkr());
        }
        for (unsigned k = 0; k < nslots_; ++k) {
            PKCS11_SLOT* s = &slots_[k];
            if (s->token && s->token->initialized) {
                TokenRef t;
                t.slot = s;
                t.token = s->token;
                tokens_.push_back(std::move(t));
            }
        }
        return 0;
    }

    // Drops the slots (closing the sessions logs out) and the PINs of the call.
    void Release() {
        // Login state belongs to the whole process and outlives these
        // sessions while the cache keeps one open: log out explicitly.
        for (auto& t : tokens_)
            if (t.loggedIn) PKCS11_logout(t.slot);
        tokens_.clear();
        if (ctx_ && slots_) PKCS11_release_all_slots(ctx_, slots_, nslots_);
        slots_ = nullptr;
        nslots_ = 0;
        // Only libp11 leaves errors behind here; a call that read
        // certificates alone never starts OpenSSL.
        if (ctx_) ERR_clear_error();
    }

    void EndCall() {
        Release();
        for (auto& [serial, pin] : pins_) OPENSSL_cleanse(pin.data(), pin.size());
        pins_.clear();
        refused_.clear();
    }

    std::vector<TokenRef>& Tokens() { return tokens_; }

    // A read-write session of our own on a token libp11 has open (and logged
    // in), for what libp11 cannot express; false when none could be opened.
    bool WithKeySession(const TokenRef& t,
                        const std::function<void(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)>& work) {
        return cache_.WithKeySession(Path(), init_, Trimmed(t.token->label),
                                     Trimmed(t.token->serialnr), work);
    }

    static std::string Trimmed(const char* s) {
        std::string v = s ? s : "";
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
    }

    std::vector<CertRef>& Certs(TokenRef& t) {
        if (!t.certsLoaded) {
            t.certsLoaded = true;
            PKCS11_CERT* certs = nullptr;
            unsigned n = 0;
            if (PKCS11_enumerate_certs(t.token, &certs, &n) == 0) {
                for (unsigned k = 0; k < n; ++k) {
                    if (!certs[k].x509) continue;
                    t.certs.push_back(CertRef{&certs[k], certs[k].x509, SerialHex(certs[k].x509)});
                }
            }
            ERR_clear_error();
        }
        return t.certs;
    }

    // Logs in as user with the given PIN, or with the PIN of the callback.
    uint32_t Login(TokenRef& t, const std::string* givenPin) {
        if (t.loggedIn) return 0;
        if (t.token->userPinLocked) return CSP_E_PIN_LOCKED;
        std::string key = TokenKey(t);
        // Refused once in this call: another try with the same PIN would only
        // count down the token's retries.
        if (auto it = refused_.find(key); it != refused_.end()) return it->second;
        std::string pin;
        if (givenPin) {
            pin = *givenPin;
        } else if (auto it = pins_.find(key); it != pins_.end()) {
            pin = it->second;
        } else {
            if (!g_pinCallback) return refused_[key] = CSP_E_NO_PIN;
            wchar_t buf[256] = {};
            const PKCS11_TOKEN& tk = *t.token;
            const CSP_TokenInfo who =
                MakeTokenInfo(Trimmed(tk.label), Trimmed(tk.model), Trimmed(tk.manufacturer),
                              Trimmed(tk.serialnr), tk.userPinCountLow, tk.userPinFinalTry,
                              tk.userPinLocked, tk.userPinToBeChanged);
            t_inCallback = true;
            int r = g_pinCallback(&who, buf, 256, g_pinContext);
            t_inCallback = false;
            buf[255] = 0;
            pin = ToUtf8(buf);
            OPENSSL_cleanse(buf, sizeof buf);
            if (r != 1 || pin.empty()) return refused_[key] = CSP_E_NO_PIN;
        }
        if (pin.empty()) return CSP_E_WRONG_PIN;
        OpenReadWrite(t);
        int rc = PKCS11_login(t.slot, 0, pin.c_str());
        // Only the PIN values of C_Login are PIN errors: a token that refuses
        // the login for another reason (a user type it does not have, a
        // token without login) must not send the user after a right PIN.
        uint32_t err = rc == 0 ? 0 : Failure(TokenStep::Login, "C_Login", TakeCkr());
        if (err == 0) {
            t.loggedIn = true;
            pins_[key] = pin;
        } else {
            refused_[key] = err;
        }
        OPENSSL_cleanse(pin.data(), pin.size());
        return err;
    }

    // A read-write session lets the same login create and destroy objects.
    // Opening it ends the token's earlier session, which invalidates the
    // object handles found in it: open it before looking for objects.
    void OpenReadWrite(TokenRef& t) {
        if (t.rwSession) return;
        if (PKCS11_open_session(t.slot, 1) == 0)
            t.rwSession = true;
        else
            PKCS11_open_session(t.slot, 0);
        ERR_clear_error();
    }

    TokenRef* FindByKey(const std::string& key) {
        for (auto& t : tokens_)
            if (TokenKey(t) == key) return &t;
        return nullptr;
    }

    static std::string TokenKey(const TokenRef& t) {
        return std::string(t.token->serialnr ? t.token->serialnr : "") + "\n" +
               (t.token->label ? t.token->label : "");
    }

    // The provider's token (ChooseToken's rule).
    TokenRef* Select(const std::string& provider) {
        std::vector<TokenFacts> facts;
        for (auto& t : tokens_)
            facts.push_back({Trimmed(t.token->label), Trimmed(t.token->model),
                             Trimmed(t.token->manufacturer), t.token->readOnly != 0});
        int k = ChooseToken(facts, provider, [&](size_t i) {
            TokenRef& t = tokens_[i];
            PKCS11_KEY* keys = nullptr;
            unsigned n = 0;
            bool holds = !Certs(t).empty();
            if (!holds && PKCS11_enumerate_public_keys(t.token, &keys, &n) == 0) holds = n > 0;
            ERR_clear_error();
            return holds;
        });
        return k < 0 ? nullptr : &tokens_[static_cast<size_t>(k)];
    }

    std::pair<TokenRef*, CertRef*> FindBySerial(const std::string& serial) {
        std::string want = NormaliseSerial(serial);
        if (want.empty()) return {nullptr, nullptr};
        for (auto& t : tokens_)
            for (auto& c : Certs(t))
                if (NormaliseSerial(c.serial) == want) return {&t, &c};
        return {nullptr, nullptr};
    }

private:
    void Unload() {
        Release();
        if (ctx_) {
            PKCS11_CTX_unload(ctx_);
            PKCS11_CTX_free(ctx_);
            ctx_ = nullptr;
            ERR_clear_error();
        }
    }

    std::string path_, init_;
    TokenCache cache_;
    PKCS11_CTX* ctx_ = nullptr;
    bool libp11First_ = false;  // ctx_ loaded while the cache was not
    PKCS11_SLOT* slots_ = nullptr;
    unsigned nslots_ = 0;
    std::vector<TokenRef> tokens_;
    std::map<std::string, std::string> pins_;
    std::map<std::string, uint32_t> refused_;  // login errors of this call
};

// Never destroyed: unloading modules during process exit races other
// libraries' destructors.
Module& TheModule() {
    static Module* module = new Module;
    return *module;
}

// One public call: the library lock, a fresh view of the tokens, and the
// clean-up at the end.
// Reading certificates needs only the cache; keys go through libp11; a
// token's state needs only the slots and token infos.
enum class Need { TokenState, Certificates, Keys };

class Call {
public:
    explicit Call(Need need = Need::Keys) {
        t_lastError = 0;
        t_detail.clear();
        if (t_inCallback) {
            t_lastError = CSP_E_REENTERED;
            return;
        }
        lock_ = std::unique_lock<std::mutex>(g_mutex);
        uint32_t err = need == Need::Keys           ? TheModule().Refresh()
                       : need == Need::Certificates ? TheModule().RefreshCache()
                                                    : TheModule().RefreshCache(false);
        if (err) {
            t_lastError = err;
            return;
        }
        ok_ = true;
    }
    ~Call() {
        if (lock_.owns_lock()) TheModule().EndCall();
    }
    bool ok() const { return ok_; }
    Module& module() { return TheModule(); }

private:
    std::unique_lock<std::mutex> lock_;
    bool ok_ = false;
};

int Fail(uint32_t err) {
    t_lastError = err;
    return 0;
}

// Copies a text with its terminator when it fits; the capacity counts wide
// characters including the terminator.
bool CopyText(const std::wstring& text, wchar_t* out, int capacity) {
    if (!out || capacity <= 0 || text.size() + 1 > static_cast<size_t>(capacity)) return false;
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool KeyMatchesCert(EVP_PKEY* key, X509* cert) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    bool same = key && pub && EVP_PKEY_eq(key, pub) == 1;
    ERR_clear_error();
    return same;
}

// The private key of the certificate on a logged-in token: same CKA_ID, else
// same public key.
PKCS11_KEY* FindPrivateKey(TokenRef& t, X509* cert, const unsigned char* id, size_t idLen) {
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    if (PKCS11_enumerate_keys(t.token, &keys, &n) != 0) {
        ERR_clear_error();
        return nullptr;
    }
    if (idLen > 0)
        for (unsigned k = 0; k < n; ++k)
            if (keys[k].id_len == idLen && std::memcmp(keys[k].id, id, idLen) == 0) return &keys[k];
    for (unsigned k = 0; k < n; ++k) {
        PkeyPtr pub(PKCS11_get_public_key(&keys[k]));
        if (KeyMatchesCert(pub.get(), cert)) return &keys[k];
    }
    ERR_clear_error();
    return nullptr;
}

// A public key object on the token for the certificate's key (no login
// needed); its CKA_ID links the certificate to the key pair.
bool FindPublicKeyId(TokenRef& t, X509* cert, std::vector<unsigned char>& id) {
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    if (PKCS11_enumerate_public_keys(t.token, &keys, &n) != 0) {
        ERR_clear_error();
        return false;
    }
    for (unsigned k = 0; k < n; ++k) {
        PkeyPtr pub(PKCS11_get_public_key(&keys[k]));
        if (KeyMatchesCert(pub.get(), cert)) {
            id.assign(keys[k].id, keys[k].id + keys[k].id_len);
            return true;
        }
    }
    return false;
}

// Signs with the token key (RSA: SHA-256 with PKCS#1 v1.5; EC: ECDSA with
// SHA-256, DER signature) and checks the signature against the
// certificate's public key, so that a key of another pair never yields a
// success: 0, CSP_E_NO_KEY when it does not verify, or the token's error.
uint32_t SignChecked(PKCS11_KEY* key, X509* cert, const unsigned char* in, size_t length,
                     std::vector<unsigned char>& sig) {
    PkeyPtr pkey(PKCS11_get_private_key(key));
    if (!pkey) return Failure(TokenStep::Other, "PKCS11_get_private_key", TakeCkr());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t sigLen = 0;
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
              EVP_DigestSign(md, nullptr, &sigLen, in, length) == 1;
    if (ok) {
        sig.resize(sigLen);
        ok = EVP_DigestSign(md, sig.data(), &sigLen, in, length) == 1;
        sig.resize(ok ? sigLen : 0);
    }
    EVP_MD_CTX_free(md);
    if (!ok) return Failure(TokenStep::Other, "C_Sign", TakeCkr());
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    md = EVP_MD_CTX_new();
    bool verified = md && pub &&
                    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), in, length) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return verified ? 0 : CSP_E_NO_KEY;
}

bool IssuedByCa(const CertInfo& cert, const std::string& ca) {
    return cert.issuer->commonName.find(ca) != std::string::npos ||
           cert.issuer->organization.find(ca) != std::string::npos;
}

bool SubjectMatches(const CachedCert& cert, const std::string& text, const X509_NAME* parsed) {
    X509NamePtr subject = SubjectName(cert.der, *cert.info);
    if (!subject) return false;
    if (NameText(subject.get()) == text) return true;
    return parsed && X509_NAME_cmp(subject.get(), parsed) == 0;
}

const EVP_MD* RequestDigest(const std::string& name) {
    std::string n;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ') n += static_cast<char>(std::toupper(c));
    // Broken digests (the historical default is MD5) are signed with SHA-256.
    if (n.empty() || n == "MD5" || n == "MD4" || n == "MD2" || n == "SHA" || n == "SHA1" ||
        n == "SHA256")
        return EVP_sha256();
    if (n == "SHA384") return EVP_sha384();
    if (n == "SHA512") return EVP_sha512();
    if (n == "SHA224") return EVP_sha224();
    return nullptr;
}

void SetRequestResult(int code, const std::string& message) {
    t_requestResult = ToWide("{\"errCode\":" + std::to_string(code) + ",\"resMsg\":\"" +
                             JsonEscape(message) + "\"}");
}

std::string ErrorName(uint32_t err) {
    switch (err) {
        case CSP_E_INVALID_ARG:
            return "参数无效";
        case CSP_E_BUFFER_TOO_SMALL:
            return "缓冲区太小";
        case CSP_E_BAD_DATA:
            return "证书数据无法解析";
        case CSP_E_NO_KEY:
            return "KEY中没有与证书对应的私钥";
        case CSP_E_NOT_FOUND:
            return "没有找到证书";
        case CSP_E_NO_TOKEN:
            return "没有找到KEY";
        case CSP_E_WRONG_PIN:
            return "KEY密码错误";
        case CSP_E_WRITE_NEEDS_OTHER_PIN:
            return "KEY写入需要另一个密码(管理员密码)";
        case CSP_E_PIN_LOCKED:
            return "KEY密码已锁定";
        case CSP_E_NO_PIN:
            return "没有提供KEY密码";
        case CSP_E_REENTERED:
            return "密码回调中不能调用证书库";
        default:
            return "KEY操作失败";
    }
}

// The error's name and, when a token function failed, which and how.
std::string Reason(uint32_t err) {
    return t_detail.empty() ? ErrorName(err) : ErrorName(err) + ": " + t_detail;
}

std::string CodeText(uint32_t err) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", err);
    return buf;
}

}  // namespace

VALDRIN_API void CSP_SetPinCallback(CSP_PinCallback callback, void* context) {
    if (t_inCallback) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pinCallback = callback;
    g_pinContext = context;
}

VALDRIN_API int CSP_SetModuleEx(const char* modulePath, const char* initString) {
    if (t_inCallback) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    TheModule().SetPath(modulePath ? modulePath : "", initString ? initString : "");
    return 1;
}

VALDRIN_API int CSP_SetModule(const char* modulePath) {
    return CSP_SetModuleEx(modulePath, nullptr);
}

VALDRIN_API void CSP_Refresh(void) {
    if (t_inCallback) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    TheModule().Reload();
}

VALDRIN_API int CSP_GetCertTokenInfo(const wchar_t* serial, CSP_TokenInfo* info) {
    if (info) *info = CSP_TokenInfo{};
    if (!serial || !*serial || !info) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::TokenState);
    if (!call.ok()) return 0;
    CachedToken* token = call.module().TokenOfCert(ToUtf8(serial));
    if (!token) return Fail(t_lastError ? t_lastError : CSP_E_NOT_FOUND);
    const CK_FLAGS f = token->flags;
    *info = MakeTokenInfo(token->label, token->model, token->manufacturer, token->serialNumber,
                          f & CKF_USER_PIN_COUNT_LOW, f & CKF_USER_PIN_FINAL_TRY,
                          f & CKF_USER_PIN_LOCKED, f & CKF_USER_PIN_TO_BE_CHANGED);
    return 1;
}

VALDRIN_API uint32_t CSP_GetLastError(void) {
    return t_lastError;
}

VALDRIN_API int CSP_GetMyCertList(const wchar_t* caName, wchar_t* list, int capacity) {
    if (!caName || !*caName || !list || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    std::string ca = ToUtf8(caName);
    std::string text;
    std::unordered_set<std::string_view> seen;  // views of the cached serials
    int count = 0;
    for (auto& t : call.module().CachedTokens()) {
        for (auto& [handle, c] : t.certs) {
            if (!c.info || !IssuedByCa(*c.info, ca) || !IsSigningCert(*c.info)) continue;
            if (!seen.insert(c.info->serial).second) continue;
            if (count++) text += "&&&";
            text += c.info->description;
            text += "||";
            text += c.info->serial;
        }
    }
    if (count == 0) return Fail(CSP_E_NOT_FOUND);
    if (!CopyText(ToWide(text), list, capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    return count;
}

VALDRIN_API int CSP_GetUserCertSubject(const wchar_t* serial, wchar_t* subject, int capacity) {
    if (!serial || !subject || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    auto [token, cert] = call.module().FindCached(ToUtf8(serial));
    if (!cert) return Fail(CSP_E_NOT_FOUND);
    X509NamePtr name = SubjectName(cert->der, *cert->info);
    std::wstring text = name ? ToWide(NameText(name.get())) : std::wstring();
    if (text.empty()) return Fail(CSP_E_BAD_DATA);
    if (!CopyText(text, subject, capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    return static_cast<int>(text.size());
}

VALDRIN_API int CSP_GetCertSerialBySubject(const wchar_t* provider, const wchar_t* subject,
                                           wchar_t* serial, int capacity) {
    if (!subject || !*subject || !serial || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    CachedToken* token = call.module().SelectCached(ToUtf8(provider));
    if (!token) return Fail(CSP_E_NO_TOKEN);
    std::string text = ToUtf8(subject);
    X509_NAME* parsed = ParseNameText(text);
    ERR_clear_error();
    // The encryption certificate is the one an installation replaces; among
    // several of a kind the one valid longest wins.
    const CertInfo* best = nullptr;
    int signing = 0;
    for (auto& [handle, c] : token->certs) {
        const CertInfo* x = c.info.get();
        if (!x || !SubjectMatches(c, text, parsed)) continue;
        if (IsSigningCert(*x)) ++signing;
        bool better = !best;
        if (best) {
            bool enc = IsEncryptionCert(*x), bestEnc = IsEncryptionCert(*best);
            better = enc != bestEnc ? enc : CompareNotAfter(*x, *best) > 0;
        }
        if (better) best = x;
    }
    X509_NAME_free(parsed);
    // Without an encryption certificate the caller deletes what it gets here
    // after the import: only the one signing certificate of that subject (the
    // renewed one itself) is a safe answer, never one of several.
    if (!best || (IsSigningCert(*best) && signing > 1)) return Fail(CSP_E_NOT_FOUND);
    std::wstring out = ToWide(best->serial);
    if (!CopyText(out, serial, capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    return static_cast<int>(out.size());
}

VALDRIN_API int CSP_GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der,
                                           int capacity) {
    if (!serial || !der || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    auto [token, cert] = call.module().FindCached(ToUtf8(serial));
    if (!cert) return Fail(CSP_E_NOT_FOUND);
    // The token's own encoding, byte for byte.
    if (cert->der.size() > static_cast<size_t>(capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    std::memcpy(der, cert->der.data(), cert->der.size());
    return static_cast<int>(cert->der.size());
}

VALDRIN_API int CSP_BareSignData(const wchar_t* serial, const unsigned char* data, int length,
                                 unsigned char* signature, int capacity) {
    if (!serial || length < 0 || (!data && length > 0) || !signature || capacity <= 0)
        return Fail(CSP_E_INVALID_ARG);
    Call call;
    if (!call.ok()) return 0;
    Module& m = call.module();
    auto [token, cert] = m.FindBySerial(ToUtf8(serial));
    if (!cert) return Fail(CSP_E_NOT_FOUND);
    if (uint32_t err = m.Login(*token, nullptr)) return Fail(err);
    PKCS11_KEY* key = FindPrivateKey(*token, cert->x509, cert->p11->id, cert->p11->id_len);
    if (!key) return Fail(CSP_E_NO_KEY);
    static const unsigned char kEmpty = 0;
    const unsigned char* in = data ? data : &kEmpty;
    std::vector<unsigned char> sig;
    uint32_t err = SignChecked(key, cert->x509, in, static_cast<size_t>(length), sig);
    if (err == CSP_E_NO_KEY) {
        // The certificate's CKA_ID names another key pair (ids are not
        // unique across tools): take the key by its public half instead.
        PKCS11_KEY* own = FindPrivateKey(*token, cert->x509, nullptr, 0);
        if (own && own != key)
            err = SignChecked(own, cert->x509, in, static_cast<size_t>(length), sig);
    }
    if (err) return Fail(err);
    if (sig.size() > static_cast<size_t>(capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    std::memcpy(signature, sig.data(), sig.size());
    return static_cast<int>(sig.size());
}

namespace {

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// The value of a byte attribute; empty when the object has none (or an
// empty one).
std::vector<unsigned char> ReadBytes(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE session,
                                     CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (fl->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen == 0 || a.ulValueLen > 4096)
        return {};
    std::vector<unsigned char> v(a.ulValueLen);
    a.pValue = v.data();
    if (fl->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {};
    v.resize(a.ulValueLen);
    return v;
}

bool SetBytes(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
              CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& value) {
    CK_ATTRIBUTE a = {type, value.data(), value.size()};
    return fl->C_SetAttributeValue(session, object, &a, 1) == CKR_OK;
}

// What a token answers when it will not take a template's CKA_ID (a card
// with fixed key slots takes only the ids of its slots).
bool RefusesTemplate(CK_RV rv) {
    return rv == CKR_ARGUMENTS_BAD || rv == CKR_ATTRIBUTE_VALUE_INVALID ||
           rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_ATTRIBUTE_READ_ONLY;
}

// Generates the request's RSA 2048 key pair on a logged-in token with a
// template of our own: libp11 leaves CKA_EXTRACTABLE to the token's default,
// and a token defaulting to true would let the private key be wrapped off
// it. The new key is read back as well, for tokens that ignore the template:
// one still extractable or not sensitive is destroyed (only the two objects
// just made) and the request refused. `id` is the CKA_ID wanted; a token
// that refuses it chooses the id itself, and `id` becomes the one both
// halves then carry. 0, or an error code and a message.
uint32_t GenerateRsaKeyPair(Module& m, const TokenRef& token, const std::string& label,
                            std::vector<unsigned char>& id, std::string& out) {
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    auto* labelBytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(label.data()));
    std::vector<CK_ATTRIBUTE> pubTemplate = {
        {CKA_ID, id.data(), id.size()},         {CKA_LABEL, labelBytes, label.size()},
        {CKA_TOKEN, &yes, sizeof yes},          {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},         {CKA_WRAP, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
    };
    std::vector<CK_ATTRIBUTE> privTemplate = {
        {CKA_ID, id.data(), id.size()},    {CKA_LABEL, labelBytes, label.size()},
        {CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_DECRYPT, &yes, sizeof yes},   {CKA_SIGN, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},
    };
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};

    out = "KEY生成密钥失败";
    uint32_t err = CSP_E_TOKEN_FAILURE;
    m.WithKeySession(token, [&](CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE session) {
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
        auto generate = [&] {
            return fl->C_GenerateKeyPair(session, &mechanism, pubTemplate.data(),
                                         pubTemplate.size(), privTemplate.data(),
                                         privTemplate.size(), &pub, &priv);
        };
        CK_RV rv = generate();
        bool tokenChoseId = false;
        if (RefusesTemplate(rv)) {
            // Fixed key slots: let the token choose the id.
            for (auto* t : {&pubTemplate, &privTemplate})
                t->erase(std::remove_if(t->begin(), t->end(),
                                        [](const CK_ATTRIBUTE& a) { return a.type == CKA_ID; }),
                         t->end());
            rv = generate();
            tokenChoseId = true;
        }
        if (rv != CKR_OK) {
            err = Failure(TokenStep::Write, "C_GenerateKeyPair", rv);
            out = RefusesTemplate(rv) ? "KEY无法为当前用户生成不可导出的RSA 2048密钥: " + t_detail
                                      : Reason(err);
            return;
        }
        CK_BBOOL extractable = CK_TRUE, sensitive = CK_FALSE;
        CK_ATTRIBUTE check[] = {{CKA_EXTRACTABLE, &extractable, sizeof extractable},
                                {CKA_SENSITIVE, &sensitive, sizeof sensitive}};
        rv = fl->C_GetAttributeValue(session, priv, check, std::size(check));
        bool kept = rv == CKR_OK && extractable == CK_FALSE && sensitive == CK_TRUE;
        std::string why = rv == CKR_OK ? "KEY生成的私钥可以导出" : "KEY无法确认私钥不可导出";
        if (kept && tokenChoseId) {
            // The id the token gave links the halves and, later, the
            // certificate: both halves must carry it.
            std::vector<unsigned char> privId = ReadBytes(fl, session, priv, CKA_ID),
                                       pubId = ReadBytes(fl, session, pub, CKA_ID);
            if (privId.empty() && !pubId.empty() && SetBytes(fl, session, priv, CKA_ID, pubId))
                privId = pubId;
            if (privId.empty() && SetBytes(fl, session, priv, CKA_ID, id)) privId = id;
            if (!privId.empty() && pubId != privId) SetBytes(fl, session, pub, CKA_ID, privId);
            kept = !privId.empty();
            why = "KEY生成的密钥没有标识(CKA_ID)";
            if (kept) id = privId;
        }
        if (kept) {
            err = 0;
            return;
        }
        bool destroyed = fl->C_DestroyObject(session, priv) == CKR_OK;
        fl->C_DestroyObject(session, pub);
        out = why + (destroyed ? ", 已删除新生成的密钥" : ", 新生成的密钥未能删除");
    });
    if (err == 0) out.clear();
    return err;
}

// Builds and signs the request on the selected token; 0 or an error code,
// with the Base64 DER in `out` or a message.
uint32_t MakeRequest(Module& m, const std::string& subjectText, const std::string& hashName,
                     const std::string& provider, const std::string& oid, std::string& out) {
    const EVP_MD* digest = RequestDigest(hashName);
    if (!digest) {
        out = "不支持的摘要算法: " + hashName;
        return CSP_E_INVALID_ARG;
    }
    ASN1_OBJECT* usage = nullptr;
    if (!oid.empty()) {
        usage = OBJ_txt2obj(oid.c_str(), 1);
        if (!usage) {
            ERR_clear_error();
            out = "用途OID无效: " + oid;
            return CSP_E_INVALID_ARG;
        }
    }
    std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> usageGuard(usage, ASN1_OBJECT_free);

    // The subject of a certificate already present keeps its exact encoding.
    X509_NAME* subject = nullptr;
    for (auto& t : m.Tokens())
        for (auto& c : m.Certs(t))
            if (!subject && NameText(X509_get_subject_name(c.x509)) == subjectText)
                subject = X509_NAME_dup(X509_get_subject_name(c.x509));
    if (!subject) subject = ParseNameText(subjectText);
    ERR_clear_error();
    if (!subject) {
        out = "证书主题无效";
        return CSP_E_INVALID_ARG;
    }
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> subjectGuard(subject, X509_NAME_free);

    TokenRef* token = m.Select(provider);
    if (!token) {
        out = ErrorName(CSP_E_NO_TOKEN) + ": " + provider;
        return CSP_E_NO_TOKEN;
    }
    if (uint32_t err = m.Login(*token, nullptr)) {
        out = Reason(err);
        return err;
    }

    std::vector<unsigned char> id(16);
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return CSP_E_TOKEN_FAILURE;
    std::string label = "valdrin-" + Hex(id.data(), 8);
    if (uint32_t err = GenerateRsaKeyPair(m, *token, label, id, out)) return err;
    PKCS11_KEY* key = FindPrivateKey(*token, nullptr, id.data(), id.size());
    if (!key) {
        out = "KEY生成密钥失败";
        return CSP_E_NO_KEY;
    }
    PkeyPtr priv(PKCS11_get_private_key(key));
    PkeyPtr pub(PKCS11_get_public_key(key));
    if (!priv || !pub) {
        ERR_clear_error();
        out = "KEY生成密钥失败";
        return CSP_E_TOKEN_FAILURE;
    }

    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    bool ok = req && X509_REQ_set_version(req.get(), 0) == 1 &&
              X509_REQ_set_subject_name(req.get(), subject) == 1 &&
              X509_REQ_set_pubkey(req.get(), pub.get()) == 1;
    if (ok && usage) {
        EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
        STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
        ASN1_OBJECT* copy = OBJ_dup(usage);
        ok = eku && exts && copy && sk_ASN1_OBJECT_push(eku, copy) > 0;
        if (!ok) ASN1_OBJECT_free(copy);
        X509_EXTENSION* ext = ok ? X509V3_EXT_i2d(NID_ext_key_usage, 0, eku) : nullptr;
        ok = ok && ext && sk_X509_EXTENSION_push(exts, ext) > 0 &&
             X509_REQ_add_extensions(req.get(), exts) == 1;
        if (!ok) X509_EXTENSION_free(ext);
        sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
        if (ok)
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        else
            sk_X509_EXTENSION_free(exts);
    }
    ok = ok && X509_REQ_sign(req.get(), priv.get(), digest) > 0 &&
         X509_REQ_verify(req.get(), pub.get()) == 1;
    if (!ok) {
        uint32_t err = Failure(TokenStep::Other, "C_Sign", TakeCkr());
        out = "KEY签名证书请求失败: " + t_detail;
        return err;
    }
    int len = i2d_X509_REQ(req.get(), nullptr);
    std::vector<unsigned char> der(len > 0 ? static_cast<size_t>(len) : 0);
    unsigned char* p = der.data();
    if (len <= 0 || i2d_X509_REQ(req.get(), &p) != len) return CSP_E_TOKEN_FAILURE;
    out =
        Base64EncodeString(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    return 0;
}

template <class T>
std::vector<unsigned char> DerOf(const T* object, int (*encode)(const T*, unsigned char**)) {
    int len = encode(object, nullptr);
    std::vector<unsigned char> der(len > 0 ? static_cast<size_t>(len) : 0);
    unsigned char* p = der.data();
    if (len <= 0 || encode(object, &p) != len) der.clear();
    return der;
}

// Writes the certificate object with the attributes of PKCS#11 v2.20 that
// every token knows, by a plain C_CreateObject in a session of our own that
// shares the call's login (libp11 0.4.12 shows neither its session nor the
// function list). libp11's own writer leaves out CKA_SERIAL_NUMBER, which
// some tokens require, and adds CKA_NAME_HASH_ALGORITHM, which older ones
// refuse.
uint32_t WriteCertificate(Module& m, const TokenRef& t, X509* cert, const std::string& label,
                          const std::vector<unsigned char>& id) {
    std::vector<unsigned char> value = DerOf<X509>(cert, i2d_X509),
                               subject =
                                   DerOf<X509_NAME>(X509_get_subject_name(cert), i2d_X509_NAME),
                               issuer = DerOf<X509_NAME>(X509_get_issuer_name(cert), i2d_X509_NAME),
                               serial = DerOf<ASN1_INTEGER>(X509_get0_serialNumber(cert),
                                                            i2d_ASN1_INTEGER);
    if (value.empty() || subject.empty() || issuer.empty() || serial.empty()) {
        ERR_clear_error();
        return CSP_E_BAD_DATA;
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> attrs = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_ISSUER, issuer.data(), issuer.size()},
        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
        {CKA_VALUE, value.data(), value.size()},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    // An empty id would link the certificate to no key at all.
    if (!id.empty()) attrs.push_back({CKA_ID, const_cast<unsigned char*>(id.data()), id.size()});
    CK_RV rv = CKR_GENERAL_ERROR;
    bool opened = m.WithKeySession(t, [&](CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE session) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        rv = fl->C_CreateObject(session, attrs.data(), attrs.size(), &handle);
    });
    if (!opened) return Failure(TokenStep::Write, "C_OpenSession", CKR_OK);
    if (rv != CKR_OK) return Failure(TokenStep::Write, "C_CreateObject", rv);
    return 0;
}

// Installs one certificate beside its private key on whichever token holds
// it, with the key's CKA_ID. givenPin: log in with it on that token only.
uint32_t Install(Module& m, X509* cert, const std::string* givenPin, TokenRef* only) {
    std::string serial = SerialHex(cert);
    std::vector<TokenRef*> order;
    if (only)
        order.push_back(only);
    else
        for (auto& t : m.Tokens()) order.push_back(&t);

    TokenRef* target = nullptr;
    std::vector<unsigned char> id;
    for (TokenRef* t : order)
        if (FindPublicKeyId(*t, cert, id)) {
            target = t;
            break;
        }
    uint32_t loginErr = 0;
    PKCS11_KEY* key = nullptr;
    if (target) {
        if (uint32_t err = m.Login(*target, givenPin)) return err;
        key = FindPrivateKey(*target, cert, id.data(), id.size());
    } else {
        // No public key object: look at the private keys, which needs a login.
        for (TokenRef* t : order) {
            if (uint32_t err = m.Login(*t, givenPin)) {
                loginErr = err;
                continue;
            }
            if ((key = FindPrivateKey(*t, cert, nullptr, 0))) {
                target = t;
                break;
            }
        }
    }
    if (!target || !key) return loginErr ? loginErr : CSP_E_NO_KEY;
    id.assign(key->id, key->id + key->id_len);

    auto same = [&](const X509* other) {
        return SerialHex(other) == serial &&
               X509_NAME_cmp(X509_get_issuer_name(other), X509_get_issuer_name(cert)) == 0;
    };
    for (auto& c : m.Certs(*target))
        if (same(c.x509)) return 0;  // already there
    for (const X509* w : target->written)
        if (same(w)) return 0;

    std::string label = key->label && *key->label
                            ? std::string(key->label)
                            : NameEntry(X509_get_subject_name(cert), NID_commonName);
    if (uint32_t err = WriteCertificate(m, *target, cert, label, id)) return err;
    target->written.push_back(cert);
    return 0;
}

}  // namespace

VALDRIN_API int CSP_CreateCertRequest(const wchar_t* subject, wchar_t** result,
                                      const wchar_t* hashName, const wchar_t* provider,
                                      const wchar_t* oid) {
    t_detail.clear();
    if (!result) return Fail(CSP_E_INVALID_ARG);
    if (!subject || !*subject) {
        t_lastError = CSP_E_INVALID_ARG;
        SetRequestResult(static_cast<int>(CSP_E_INVALID_ARG), "证书主题为空");
        *result = t_requestResult.data();
        return 0;
    }
    Call call;
    std::string message;
    uint32_t err = t_lastError;
    if (call.ok())
        err = MakeRequest(call.module(), ToUtf8(subject), ToUtf8(hashName), ToUtf8(provider),
                          ToUtf8(oid), message);
    if (err && message.empty()) message = Reason(err);
    t_lastError = err;
    SetRequestResult(err ? static_cast<int>(err) : 0, message);
    *result = t_requestResult.data();
    return err ? 0 : 1;
}

VALDRIN_API int CSP_acceptPKCS7(const wchar_t* certificate, wchar_t** error) {
    auto fail = [&](uint32_t err, const std::string& detail) {
        t_lastError = err;
        t_acceptError = ToWide("安装签名证书失败: " + detail + " (" + CodeText(err) + ")");
        if (error) *error = t_acceptError.data();
        return static_cast<int>(err);
    };
    if (!certificate || !*certificate) return fail(CSP_E_INVALID_ARG, "证书为空");
    std::vector<X509Ptr> certs = DecodeCertificates(certificate);
    if (certs.empty()) return fail(CSP_E_BAD_DATA, ErrorName(CSP_E_BAD_DATA));
    // End-entity certificates only; a chain's CA certificates stay off the token.
    std::vector<X509*> leaves;
    for (auto& c : certs)
        if (X509_check_ca(c.get()) == 0) leaves.push_back(c.get());
    if (leaves.empty())
        for (auto& c : certs) leaves.push_back(c.get());

    Call call;
    if (!call.ok()) return fail(t_lastError, Reason(t_lastError));
    uint32_t err = CSP_E_NO_KEY;
    for (X509* leaf : leaves) {
        err = Install(call.module(), leaf, nullptr, nullptr);
        if (err == 0) break;
    }
    if (err) return fail(err, Reason(err));
    return 0;
}

VALDRIN_API int CSP_ImportEncryptionCert(const unsigned char* der, int length,
                                         const wchar_t* userPin, const wchar_t* provider) {
    if (!der || length <= 0 || !userPin || !*userPin) return Fail(CSP_E_INVALID_ARG);
    X509Ptr cert = DecodeDerWithPadding(der, static_cast<size_t>(length), 3);
    if (!cert) return Fail(CSP_E_BAD_DATA);
    Call call;
    if (!call.ok()) return 0;
    TokenRef* token = call.module().Select(ToUtf8(provider));
    if (!token) return Fail(CSP_E_NO_TOKEN);
    std::string pin = ToUtf8(userPin);
    uint32_t err = Install(call.module(), cert.get(), &pin, token);
    OPENSSL_cleanse(pin.data(), pin.size());
    if (err) return Fail(err);
    return 1;
}

VALDRIN_API int CSP_DellSignCert(const wchar_t* serial, const wchar_t* provider) {
    std::string want = NormaliseSerial(ToUtf8(serial));
    if (want.empty()) return Fail(CSP_E_INVALID_ARG);
    Call call;
    if (!call.ok()) return 0;
    Module& m = call.module();
    TokenRef* token = m.Select(ToUtf8(provider));
    if (!token) return Fail(CSP_E_NO_TOKEN);
    const std::string key = Module::TokenKey(*token);
    // Certificate objects only: the private key stays, so data encrypted to
    // the old certificate remains readable.
    int removed = 0;
    bool needLogin = false;
    for (int round = 0; round < 64; ++round) {
        // Fresh handles each round: libp11 keeps a removed object listed.
        if (round > 0 && m.Refresh()) break;
        token = m.FindByKey(key);
        if (!token) break;
        m.OpenReadWrite(*token);
        if (needLogin) {
            if (uint32_t err = m.Login(*token, nullptr)) {
                if (!removed) t_lastError = err;
                break;
            }
        }
        CertRef* victim = nullptr;
        for (auto& c : m.Certs(*token))
            if (NormaliseSerial(c.serial) == want) victim = &c;
        if (!victim) break;
        if (PKCS11_remove_certificate(victim->p11) == 0) {
            ++removed;
            continue;
        }
        unsigned long rv = TakeCkr();
        if (needLogin) {  // some tokens want a login to destroy objects
            if (!removed) t_lastError = Failure(TokenStep::Write, "C_DestroyObject", rv);
            break;
        }
        needLogin = true;
    }
    if (!removed && !t_lastError) t_lastError = CSP_E_NOT_FOUND;
    return removed;
}
