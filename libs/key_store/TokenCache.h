// Certificates of every present token, read straight through PKCS#11 and
// kept between calls: each refresh asks the token only for the handles of its
// certificate objects and reads the values of new handles, so a listing costs
// one object search instead of several attribute reads per certificate, and a
// certificate added or deleted by anyone is still seen by the next refresh.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CertText.h"
#include "token/Module.h"

namespace keystore {

struct CachedCert {
    std::vector<unsigned char> der;
    std::unique_ptr<CertInfo> info;  // null when the value is not a certificate
};

struct CachedToken {
    CK_SLOT_ID slot = 0;
    std::string label, model, manufacturer, serialNumber;
    bool writeProtected = false;  // CKF_WRITE_PROTECTED
    CK_FLAGS flags = 0;           // CK_TOKEN_INFO.flags as last read
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    std::map<CK_OBJECT_HANDLE, CachedCert> certs;
};

class TokenCache {
public:
    // Loads the module when needed, initialising it with the init string
    // (pReserved; none when empty), and revalidates the cache: the slot list
    // and each token's identity afresh, and with `objects` each token's
    // certificate handles (values read only for new handles); 0 or a CSP_E_
    // value.
    uint32_t Refresh(const std::string& modulePath, const std::string& initString,
                     bool objects = true);
    // Whether the object behind a cached handle is still there (one
    // attribute read, no search).
    bool StillThere(const CachedToken& token, CK_OBJECT_HANDLE handle);
    // Loads and initialises the module unless it is loaded; false on failure.
    bool Load(const std::string& path, const std::string& initString);
    bool Loaded() const { return fl_ != nullptr; }
    // Whether C_Initialize of this cache initialised the module (another user
    // in the process had not already).
    bool OwnsInit() const { return module_.OwnsInit(); }
    // Closes the sessions and finalises the module if this cache initialised it.
    void Unload();
    std::vector<CachedToken>& Tokens() { return tokens_; }
    // Whether the token holds a public key object (searched on demand).
    bool HoldsPublicKey(CachedToken& token);
    // Runs `work` in a new read-write session on the token with that label
    // and serial number, for key operations libp11 cannot express. Login
    // state belongs to the whole process, so the session shares the login
    // libp11 made. A module loaded only for this is unloaded again, so that
    // key operations leave the cache as they found it. False when no session
    // could be opened.
    bool WithKeySession(const std::string& modulePath, const std::string& initString,
                        const std::string& label, const std::string& serialNumber,
                        const std::function<void(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)>& work);

private:
    CK_RV Initialize(const std::string& initString);
    bool Sync(CachedToken& token);
    CK_RV FindHandles(CachedToken& token, CK_OBJECT_CLASS cls, std::vector<CK_OBJECT_HANDLE>& out,
                      CK_ULONG max);
    void Fetch(CachedToken& token, CK_OBJECT_HANDLE handle);

    token::Module module_;
    CK_FUNCTION_LIST_PTR fl_ = nullptr;  // module_'s while it is loaded
    std::vector<CachedToken> tokens_;
    std::vector<unsigned char> buffer_;  // attribute reads
    IssuerNames issuers_;
};

}  // namespace keystore
