// The libp11 context and the certificate cache behind one module, and the
// frame of one public call (see P11Context.h).
#include "P11Context.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "TokenChoice.h"

#ifndef VALDRIN_P11KIT_PROXY
// Used by Path whenever no module path has been set.
#define VALDRIN_P11KIT_PROXY "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"
#endif

namespace keystore {

// Held for the whole of each public call and by the setters, so the module, the cache, the PIN
// maps and the callback are touched by one thread at a time.
std::mutex g_mutex;
CSP_PinCallback g_pinCallback = nullptr;
void* g_pinContext = nullptr;

// True only while Login runs the PIN callback. Being thread_local, it turns away re-entry from the
// callback's own thread, while other threads simply wait on g_mutex.
thread_local bool t_inCallback = false;
thread_local uint32_t t_lastError = 0;
thread_local std::string t_detail;

namespace {

// The resize keeps at most N - 1 characters, and wmemcpy copies them with the terminator from
// c_str. For example, with N = 32 a 40-character label keeps its first 31 characters plus the
// terminator.
template <size_t N>
void CopyField(const std::string& utf8, wchar_t (&out)[N]) {
    std::wstring text = ToWide(utf8);
    // Trimmed fields of at most N - 1 characters; cut rather than overrun.
    text.resize(std::min(text.size(), N - 1));
    std::wmemcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

// Drains the whole OpenSSL queue and keeps the reason of the last PKCS#11-library entry. If two
// such entries are queued, the later one wins; if there are none, the result is 0.
unsigned long TakeCkr() {
    unsigned long rv = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        if (ERR_GET_LIB(e) == ERR_LIB_PKCS11) rv = ERR_GET_REASON(e);
    }
    return rv;
}

// t_detail receives the function and CK_RV, which Reason later appends to the error's name.
uint32_t Failure(TokenStep step, const char* function, unsigned long rv, uint32_t fallback) {
    return TokenError(step, function, rv, fallback, t_detail);
}

CSP_TokenInfo MakeTokenInfo(const std::string& label, const std::string& model,
                            const std::string& manufacturer, const std::string& serialNumber,
                            bool countLow, bool finalTry, bool locked, bool toBeChanged) {
    CSP_TokenInfo info{};
    CopyField(label, info.label);
    CopyField(model, info.model);
    CopyField(manufacturer, info.manufacturer);
    CopyField(serialNumber, info.serialNumber);
    // One bit per flag. For example, countLow and finalTry both set give CSP_PIN_COUNT_LOW |
    // CSP_PIN_FINAL_TRY.
    info.pinFlags = (countLow ? CSP_PIN_COUNT_LOW : 0u) | (finalTry ? CSP_PIN_FINAL_TRY : 0u) |
                    (locked ? CSP_PIN_LOCKED : 0u) | (toBeChanged ? CSP_PIN_TO_BE_CHANGED : 0u);
    return info;
}

// Both the libp11 context and the cache are unloaded before the path changes, so neither keeps a
// module from the old path.
void Module::SetPath(const std::string& path, const std::string& initString) {
    Unload();
    cache_.Unload();
    path_ = path;
    init_ = initString;
}

const std::string& Module::Path() const {
    // Static, so the returned reference stays valid after the call.
    static const std::string proxy = VALDRIN_P11KIT_PROXY;
    return path_.empty() ? proxy : path_;
}

// An empty normalised serial never matches. A cached hit is trusted only while StillThere confirms
// its handle; otherwise a full object refresh runs and the search repeats. A failing refresh sets
// t_lastError and returns null.
CachedToken* Module::TokenOfCert(const std::string& serial) {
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

void Module::Reload() {
    Release();
    // Computed before cache_.Unload, which would reset Loaded and OwnsInit. When another user
    // initialised the module and libp11 came second, ctx_ stays, because libp11's unload would
    // finalise the module under that user.
    const bool ours = !cache_.Loaded() || cache_.OwnsInit() || (ctx_ && libp11First_);
    cache_.Unload();
    if (ours) Unload();
}

// Returns the first match in token order; certificates without parsed info are skipped.
std::pair<CachedToken*, CachedCert*> Module::FindCached(const std::string& serial) {
    std::string want = NormaliseSerial(serial);
    if (want.empty()) return {nullptr, nullptr};
    for (auto& t : cache_.Tokens())
        for (auto& [handle, c] : t.certs)
            if (c.info && NormaliseSerial(c.info->serial) == want) return {&t, &c};
    return {nullptr, nullptr};
}

// facts is built in the same order as tokens, so ChooseToken's index maps straight back. A token
// counts as holding something if it has cached certificates or a public key. A negative index
// means no token.
CachedToken* Module::SelectCached(const std::string& provider) {
    auto& tokens = cache_.Tokens();
    std::vector<TokenFacts> facts;
    for (auto& t : tokens) facts.push_back({t.label, t.model, t.manufacturer, t.writeProtected});
    int k = ChooseToken(facts, provider, [&](size_t i) {
        return !tokens[i].certs.empty() || cache_.HoldsPublicKey(tokens[i]);
    });
    return k < 0 ? nullptr : &tokens[static_cast<size_t>(k)];
}

// The retry starts from a fresh context, since Unload frees ctx_ and RefreshOnce creates it again.
uint32_t Module::Refresh() {
    uint32_t err = RefreshOnce();
    if (err == 0) return 0;
    // The module may have been finalised behind our back (another
    // library in the process): load it afresh once.
    Unload();
    return RefreshOnce();
}

uint32_t Module::RefreshOnce() {
    // Releasing first means each enumeration starts from a fresh slot list and an empty tokens_.
    Release();
    if (!ctx_) {
        // libp11's C_Initialize came before the cache's (see Reload).
        libp11First_ = !cache_.Loaded();
        ctx_ = PKCS11_CTX_new();
        if (!ctx_) return CSP_E_TOKEN_FAILURE;
        // Handed to every C_Initialize libp11 makes; init_ outlives ctx_.
        if (!init_.empty()) PKCS11_CTX_init_args(ctx_, init_.c_str());
        // On a load failure the context is freed, so the next call tries the load from scratch. No
        // CK_RV detail is recorded for it.
        if (PKCS11_CTX_load(ctx_, Path().c_str()) != 0) {
            ERR_clear_error();
            PKCS11_CTX_free(ctx_);
            ctx_ = nullptr;
            return CSP_E_TOKEN_FAILURE;
        }
        ERR_clear_error();
    }
    if (PKCS11_enumerate_slots(ctx_, &slots_, &nslots_) < 0) {
        // Reset so that Release does not hand a failed enumeration's output to
        // PKCS11_release_all_slots.
        slots_ = nullptr;
        nslots_ = 0;
        return Failure(TokenStep::Other, "C_GetSlotList", TakeCkr());
    }
    for (unsigned k = 0; k < nslots_; ++k) {
        PKCS11_SLOT* s = &slots_[k];
        // Only slots with an initialised token enter tokens_, so an index into tokens_ is not a
        // slot index.
        if (s->token && s->token->initialized) {
            TokenRef t;
            t.slot = s;
            t.token = s->token;
            tokens_.push_back(std::move(t));
        }
    }
    return 0;
}

void Module::Release() {
    // Login state belongs to the whole process and outlives these
    // sessions while the cache keeps one open: log out explicitly.
    for (auto& t : tokens_)
        if (t.loggedIn) PKCS11_logout(t.slot);
    // The TokenRefs, with their slot, token and certificate pointers, are dropped before libp11
    // frees the slots they point into.
    tokens_.clear();
    if (ctx_ && slots_) PKCS11_release_all_slots(ctx_, slots_, nslots_);
    slots_ = nullptr;
    nslots_ = 0;
    // Only libp11 leaves errors behind here; a call that read
    // certificates alone never starts OpenSSL.
    if (ctx_) ERR_clear_error();
}

// Every PIN is wiped and every refusal forgotten, so neither outlives the call.
void Module::EndCall() {
    Release();
    for (auto& [serial, pin] : pins_) OPENSSL_cleanse(pin.data(), pin.size());
    pins_.clear();
    refused_.clear();
}

bool Module::WithKeySession(
    const TokenRef& t, const std::function<void(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)>& work) {
    return cache_.WithKeySession(Path(), init_, Trimmed(t.token->label), Trimmed(t.token->serialnr),
                                 work);
}

// Strips trailing blanks only, since PKCS#11 token fields are space-padded: "Key   " becomes
// "Key". Null gives "".
std::string Module::Trimmed(const char* s) {
    std::string v = s ? s : "";
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// Enumerated at most once per TokenRef. certsLoaded is set first, so a failed enumeration is not
// retried within the call and yields an empty list. Certificates libp11 could not parse (no x509)
// are left out.
std::vector<CertRef>& Module::Certs(TokenRef& t) {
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

// The order of checks matters. An existing login wins, then a locked PIN, which is reported
// without asking anyone. A refusal remembered from this call comes next. The PIN is then taken
// from the argument, the PIN remembered for the call, or the callback, in that order.
uint32_t Module::Login(TokenRef& t, const std::string* givenPin) {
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
        // The refusal is remembered, so later Logins to this token in the call fail at once.
        if (!g_pinCallback) return refused_[key] = CSP_E_NO_PIN;
        wchar_t buf[256] = {};
        const PKCS11_TOKEN& tk = *t.token;
        const CSP_TokenInfo who = MakeTokenInfo(
            Trimmed(tk.label), Trimmed(tk.model), Trimmed(tk.manufacturer), Trimmed(tk.serialnr),
            tk.userPinCountLow, tk.userPinFinalTry, tk.userPinLocked, tk.userPinToBeChanged);
        t_inCallback = true;
        int r = g_pinCallback(&who, buf, 256, g_pinContext);
        t_inCallback = false;
        // Forces termination even if the callback filled all 256 characters.
        buf[255] = 0;
        pin = ToUtf8(buf);
        OPENSSL_cleanse(buf, sizeof buf);
        // Any result other than 1, or an empty answer, counts as no PIN and is remembered.
        if (r != 1 || pin.empty()) return refused_[key] = CSP_E_NO_PIN;
    }
    // Only an empty given PIN reaches here; it is reported as wrong without touching the token and
    // is not remembered.
    if (pin.empty()) return CSP_E_WRONG_PIN;
    // The session opens before C_Login, so the login belongs to a read-write session when the
    // token allows one.
    OpenReadWrite(t);
    int rc = PKCS11_login(t.slot, 0, pin.c_str());
    // Only the PIN values of C_Login are PIN errors: a token that refuses
    // the login for another reason (a user type it does not have, a
    // token without login) must not send the user after a right PIN.
    uint32_t err = rc == 0 ? 0 : Failure(TokenStep::Login, "C_Login", TakeCkr());
    if (err == 0) {
        t.loggedIn = true;
        // Kept until EndCall, so a TokenRef rebuilt for the same token during this call logs in
        // without asking again.
        pins_[key] = pin;
    } else {
        refused_[key] = err;
    }
    OPENSSL_cleanse(pin.data(), pin.size());
    return err;
}

void Module::OpenReadWrite(TokenRef& t) {
    if (t.rwSession) return;
    // Falls back to a read-only session; rwSession then stays false, so a later OpenReadWrite
    // tries read-write again.
    if (PKCS11_open_session(t.slot, 1) == 0)
        t.rwSession = true;
    else
        PKCS11_open_session(t.slot, 0);
    ERR_clear_error();
}

TokenRef* Module::FindByKey(const std::string& key) {
    for (auto& t : tokens_)
        if (TokenKey(t) == key) return &t;
    return nullptr;
}

// Untrimmed serial and label joined by a newline. Two tokens with equal serial and label share one
// key, and with it their remembered PINs and refusals.
std::string Module::TokenKey(const TokenRef& t) {
    return std::string(t.token->serialnr ? t.token->serialnr : "") + "\n" +
           (t.token->label ? t.token->label : "");
}

TokenRef* Module::Select(const std::string& provider) {
    std::vector<TokenFacts> facts;
    for (auto& t : tokens_)
        facts.push_back({Trimmed(t.token->label), Trimmed(t.token->model),
                         Trimmed(t.token->manufacturer), t.token->readOnly != 0});
    // The predicate loads the token's certificates lazily, and looks for public keys only when
    // there are none.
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

std::pair<TokenRef*, CertRef*> Module::FindBySerial(const std::string& serial) {
    // Comparison is on normalised serials; the first match in token order wins.
    std::string want = NormaliseSerial(serial);
    if (want.empty()) return {nullptr, nullptr};
    for (auto& t : tokens_)
        for (auto& c : Certs(t))
            if (NormaliseSerial(c.serial) == want) return {&t, &c};
    return {nullptr, nullptr};
}

void Module::Unload() {
    // The slots belong to ctx_, so they are released before the context is unloaded and freed.
    Release();
    if (ctx_) {
        PKCS11_CTX_unload(ctx_);
        PKCS11_CTX_free(ctx_);
        ctx_ = nullptr;
        ERR_clear_error();
    }
}

Module& TheModule() {
    static Module* module = new Module;
    return *module;
}

Call::Call(Need need) {
    // Cleared before the re-entry check, so a re-entered call reports CSP_E_REENTERED, not an
    // older error.
    t_lastError = 0;
    t_detail.clear();
    if (t_inCallback) {
        t_lastError = CSP_E_REENTERED;
        // No lock is taken, so the destructor skips EndCall.
        return;
    }
    lock_ = std::unique_lock<std::mutex>(g_mutex);
    // Keys go through libp11's full Refresh, Certificates through a full cache refresh, and
    // TokenState through a cache refresh without objects.
    uint32_t err = need == Need::Keys           ? TheModule().Refresh()
                   : need == Need::Certificates ? TheModule().RefreshCache()
                                                : TheModule().RefreshCache(false);
    if (err) {
        t_lastError = err;
        return;
    }
    ok_ = true;
}

Call::~Call() {
    // EndCall runs whenever the lock was taken, including after a failed refresh, so slots and
    // PINs never outlive the call.
    if (lock_.owns_lock()) TheModule().EndCall();
}

int Fail(uint32_t err) {
    t_lastError = err;
    return 0;
}

bool CopyText(const std::wstring& text, wchar_t* out, int capacity) {
    // A 5-character text needs a capacity of 6; with a capacity of 5 nothing is written and the
    // result is false.
    if (!out || capacity <= 0 || text.size() + 1 > static_cast<size_t>(capacity)) return false;
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool KeyMatchesCert(EVP_PKEY* key, X509* cert) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    // The certificate's key is borrowed, not freed. Any EVP_PKEY_eq result other than 1, errors
    // included, counts as no match.
    bool same = key && pub && EVP_PKEY_eq(key, pub) == 1;
    ERR_clear_error();
    return same;
}

// The private key of the certificate on a logged-in token: same CKA_ID, else
// same public key.
PKCS11_KEY* FindPrivateKey(TokenRef& t, X509* cert, const unsigned char* id, size_t idLen) {
    // CKA_ID equality is tried only for a non-empty id, and the first equal id wins. The fallback
    // compares each key's public half with the certificate's, and PkeyPtr frees each of those per
    // iteration.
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

// Any code not listed, token failures included, gets the general failure text.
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
    // t_detail is filled only by Failure during this call, so the suffix appears only when a token
    // function failed.
    return t_detail.empty() ? ErrorName(err) : ErrorName(err) + ": " + t_detail;
}

}  // namespace keystore
