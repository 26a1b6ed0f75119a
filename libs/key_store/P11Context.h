// What the key store's files share: the module as libp11 and the
// certificate cache see it, one public call's frame, and the helpers every
// operation uses. Internal to the library.
//
// Every call takes the one library lock, enumerates the slots afresh (libp11
// keeps removed certificates cached until the slots are released, and a
// second enumeration on a live slot list crashes with several slots), works,
// and releases the slots again before returning, which also logs out. So no
// state but the loaded module and the certificate cache (revalidated by each
// call) outlives a call, and a certificate added or deleted by anyone is seen
// by the next call. CSP_Refresh initialises the module afresh, for modules
// that read their store only then.
#pragma once

#include <libp11.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CertText.h"
#include "KeyStore.h"
#include "TokenCache.h"
#include "TokenErrors.h"

namespace keystore {

extern std::mutex g_mutex;
extern CSP_PinCallback g_pinCallback;  // guarded by g_mutex
extern void* g_pinContext;

extern thread_local bool t_inCallback;
extern thread_local uint32_t t_lastError;
// Which token function failed and how, for the texts of the failing call.
extern thread_local std::string t_detail;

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
unsigned long TakeCkr();

uint32_t Failure(TokenStep step, const char* function, unsigned long rv,
                 uint32_t fallback = CSP_E_TOKEN_FAILURE);

CSP_TokenInfo MakeTokenInfo(const std::string& label, const std::string& model,
                            const std::string& manufacturer, const std::string& serialNumber,
                            bool countLow, bool finalTry, bool locked, bool toBeChanged);

class Module {
public:
    void SetPath(const std::string& path, const std::string& initString);

    const std::string& Path() const;

    // Certificates only (no keys, no login): the cache, brought up to date;
    // without `objects` only the slots and the tokens' identities and flags.
    uint32_t RefreshCache(bool objects = true) { return cache_.Refresh(Path(), init_, objects); }
    std::vector<CachedToken>& CachedTokens() { return cache_.Tokens(); }

    // The token of the certificate with that serial, for its identity and
    // PIN state, which the light refresh has just read. The certificate's
    // handle is checked on its own; a serial not cached, or a handle gone,
    // costs the full object search before the answer.
    CachedToken* TokenOfCert(const std::string& serial);

    // The user's refresh: everything cached goes, and the module is
    // finalised where this library initialised it, so that the next call
    // initialises it again. Whoever of the cache and libp11 loaded the module
    // first initialised it unless another user in the process had; only the
    // cache can tell (CKR_CRYPTOKI_ALREADY_INITIALIZED). libp11's unload
    // finalises without asking, so its context stays when another user
    // initialised the module.
    void Reload();

    std::pair<CachedToken*, CachedCert*> FindCached(const std::string& serial);

    // The provider's token among the cached ones (ChooseToken's rule).
    CachedToken* SelectCached(const std::string& provider);

    // Loads the module when needed and enumerates the present tokens.
    uint32_t Refresh();

    uint32_t RefreshOnce();

    // Drops the slots (closing the sessions logs out) and the PINs of the call.
    void Release();

    void EndCall();

    std::vector<TokenRef>& Tokens() { return tokens_; }

    // A read-write session of our own on a token libp11 has open (and logged
    // in), for what libp11 cannot express; false when none could be opened.
    bool WithKeySession(const TokenRef& t,
                        const std::function<void(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)>& work);

    static std::string Trimmed(const char* s);

    std::vector<CertRef>& Certs(TokenRef& t);

    // Logs in as user with the given PIN, or with the PIN of the callback.
    uint32_t Login(TokenRef& t, const std::string* givenPin);

    // A read-write session lets the same login create and destroy objects.
    // Opening it ends the token's earlier session, which invalidates the
    // object handles found in it: open it before looking for objects.
    void OpenReadWrite(TokenRef& t);

    TokenRef* FindByKey(const std::string& key);

    static std::string TokenKey(const TokenRef& t);

    // The provider's token (ChooseToken's rule).
    TokenRef* Select(const std::string& provider);

    std::pair<TokenRef*, CertRef*> FindBySerial(const std::string& serial);

private:
    void Unload();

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
Module& TheModule();

// One public call: the library lock, a fresh view of the tokens, and the
// clean-up at the end.
// Reading certificates needs only the cache; keys go through libp11; a
// token's state needs only the slots and token infos.
enum class Need { TokenState, Certificates, Keys };

class Call {
public:
    explicit Call(Need need = Need::Keys);
    ~Call();
    bool ok() const { return ok_; }
    Module& module() { return TheModule(); }

private:
    std::unique_lock<std::mutex> lock_;
    bool ok_ = false;
};

// Sets the call's last error; 0, the failing result of most calls.
int Fail(uint32_t err);

// Copies a text with its terminator when it fits; the capacity counts wide
// characters including the terminator.
bool CopyText(const std::wstring& text, wchar_t* out, int capacity);

bool KeyMatchesCert(EVP_PKEY* key, X509* cert);

// The private key of the certificate on a logged-in token: same CKA_ID, else
// same public key.
PKCS11_KEY* FindPrivateKey(TokenRef& t, X509* cert, const unsigned char* id, size_t idLen);

std::string ErrorName(uint32_t err);
// The error's name and, when a token function failed, which and how.
std::string Reason(uint32_t err);

// The public calls, one file per concept; KeyStore.cpp exports them.
// CertQueries.cpp
int GetCertTokenInfo(const wchar_t* serial, CSP_TokenInfo* info);
int GetMyCertList(const wchar_t* caName, wchar_t* list, int capacity);
int GetUserCertSubject(const wchar_t* serial, wchar_t* subject, int capacity);
int GetCertSerialBySubject(const wchar_t* provider, const wchar_t* subject, wchar_t* serial,
                           int capacity);
int GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der, int capacity);
// Signing.cpp
int BareSignData(const wchar_t* serial, const unsigned char* data, int length,
                 unsigned char* signature, int capacity);
// CertRequest.cpp
int CreateCertRequest(const wchar_t* subject, wchar_t** result, const wchar_t* hashName,
                      const wchar_t* provider, const wchar_t* oid);
// CertInstall.cpp
int AcceptPKCS7(const wchar_t* certificate, wchar_t** error);
int ImportEncryptionCert(const unsigned char* der, int length, const wchar_t* userPin,
                         const wchar_t* provider);
int DellSignCert(const wchar_t* serial, const wchar_t* provider);

}  // namespace keystore
