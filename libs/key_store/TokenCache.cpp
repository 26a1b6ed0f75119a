#include "TokenCache.h"

#include <set>

#include "KeyStore.h"
#include "token/Slots.h"

namespace keystore {

namespace {

bool SessionGone(CK_RV rv) {
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_OPERATION_ACTIVE ||
           rv == CKR_CRYPTOKI_NOT_INITIALIZED;
}

}  // namespace

CK_RV TokenCache::Initialize(const std::string& initString) {
    return module_.Initialize(initString);
}

bool TokenCache::Load(const std::string& path, const std::string& initString) {
    if (fl_) return true;
    if (module_.Load(path).status != token::Module::LoadStatus::Ok) return false;
    CK_RV rv = Initialize(initString);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        module_.Unload();
        return false;
    }
    fl_ = module_.Functions();
    return true;
}

void TokenCache::Unload() {
    if (fl_)
        for (auto& t : tokens_)
            if (t.session != CK_INVALID_HANDLE) fl_->C_CloseSession(t.session);
    tokens_.clear();
    fl_ = nullptr;
    // Finalises only what this cache initialised.
    module_.Unload();
}

uint32_t TokenCache::Refresh(const std::string& path, const std::string& initString, bool objects) {
    if (!Load(path, initString)) return CSP_E_TOKEN_FAILURE;
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = token::PresentSlots(fl_, slots);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
        // Finalised by another user of the module in this process.
        rv = Initialize(initString);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return CSP_E_TOKEN_FAILURE;
        for (auto& t : tokens_) t.session = CK_INVALID_HANDLE;
        tokens_.clear();
        rv = token::PresentSlots(fl_, slots);
    }
    if (rv != CKR_OK) return CSP_E_TOKEN_FAILURE;

    std::vector<CachedToken> fresh;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        if (fl_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
        CachedToken t;
        t.slot = slot;
        const token::Identity id = token::IdentityOf(info);
        t.label = id.label;
        t.model = id.model;
        t.manufacturer = id.manufacturer;
        t.serialNumber = id.serialNumber;
        t.writeProtected = (info.flags & CKF_WRITE_PROTECTED) != 0;
        t.flags = info.flags;
        // The same token in the same slot keeps its session and certificates;
        // a token replaced in its slot (another serial or label) starts empty.
        for (auto& old : tokens_)
            if (old.slot == slot && old.label == t.label && old.serialNumber == t.serialNumber &&
                old.model == t.model) {
                t.session = old.session;
                t.certs = std::move(old.certs);
                old.session = CK_INVALID_HANDLE;
            }
        fresh.push_back(std::move(t));
    }
    for (auto& old : tokens_)
        if (old.session != CK_INVALID_HANDLE) fl_->C_CloseSession(old.session);
    tokens_ = std::move(fresh);
    for (auto& t : tokens_)
        // Without the object search a token still needs its session: a new
        // one (or one closed underneath) is searched now.
        if (objects || t.session == CK_INVALID_HANDLE) Sync(t);
    return 0;
}

bool TokenCache::StillThere(const CachedToken& t, CK_OBJECT_HANDLE handle) {
    if (!fl_ || t.session == CK_INVALID_HANDLE) return false;
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
    return fl_->C_GetAttributeValue(t.session, handle, &a, 1) == CKR_OK && cls == CKO_CERTIFICATE;
}

CK_RV TokenCache::FindHandles(CachedToken& t, CK_OBJECT_CLASS cls,
                              std::vector<CK_OBJECT_HANDLE>& out, CK_ULONG max) {
    return token::FindObjects(fl_, t.session, cls, out, max);
}

bool TokenCache::Sync(CachedToken& t) {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (t.session == CK_INVALID_HANDLE) {
            t.certs.clear();
            // Read-write where the token allows it: an open read-only session
            // would keep the security officer from logging in (PIN unblocking
            // in this same process).
            if (fl_->C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &t.session) != CKR_OK &&
                fl_->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &t.session) !=
                    CKR_OK) {
                t.session = CK_INVALID_HANDLE;
                return false;
            }
        }
        handles.clear();
        CK_RV rv = FindHandles(t, CKO_CERTIFICATE, handles, 1u << 20);
        if (rv == CKR_OK) break;
        // Sessions closed under us (another user closed them all, or the token
        // went away): start over with a new session and no cached handles.
        t.session = CK_INVALID_HANDLE;
        if (!SessionGone(rv) || attempt == 1) {
            t.certs.clear();
            return false;
        }
    }
    std::set<CK_OBJECT_HANDLE> present(handles.begin(), handles.end());
    for (auto it = t.certs.begin(); it != t.certs.end();)
        it = present.count(it->first) ? std::next(it) : t.certs.erase(it);
    for (CK_OBJECT_HANDLE h : handles)
        if (!t.certs.count(h)) Fetch(t, h);
    return true;
}

void TokenCache::Fetch(CachedToken& t, CK_OBJECT_HANDLE h) {
    // One call per object: SoftHSM's file store re-reads the object's file
    // for every C_GetAttributeValue, so the length query runs only for values
    // larger than the buffer.
    if (buffer_.size() < 8192) buffer_.resize(8192);
    CK_ATTRIBUTE value = {CKA_VALUE, buffer_.data(), buffer_.size()};
    CK_RV rv = fl_->C_GetAttributeValue(t.session, h, &value, 1);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        value = {CKA_VALUE, nullptr, 0};
        rv = fl_->C_GetAttributeValue(t.session, h, &value, 1);
        if (rv == CKR_OK && value.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
            value.ulValueLen <= (1u << 20)) {
            buffer_.resize(value.ulValueLen);
            value.pValue = buffer_.data();
            rv = fl_->C_GetAttributeValue(t.session, h, &value, 1);
        }
    }
    // A failed read is tried again by the next refresh; an unreadable value
    // is kept as an object that is no certificate.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) return;
    CachedCert cert;
    if (rv == CKR_OK && value.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
        value.ulValueLen <= buffer_.size()) {
        cert.der.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(value.ulValueLen));
        cert.info = ReadCertInfo(cert.der.data(), cert.der.size(), &issuers_);
    }
    t.certs.emplace(h, std::move(cert));
}

bool TokenCache::HoldsPublicKey(CachedToken& t) {
    if (!fl_ || t.session == CK_INVALID_HANDLE) return false;
    std::vector<CK_OBJECT_HANDLE> handles;
    return FindHandles(t, CKO_PUBLIC_KEY, handles, 1) == CKR_OK && !handles.empty();
}

bool TokenCache::WithKeySession(
    const std::string& path, const std::string& initString, const std::string& label,
    const std::string& serialNumber,
    const std::function<void(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)>& work) {
    const bool wasLoaded = fl_ != nullptr;
    if (!Load(path, initString)) return false;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Slot ids need not agree with libp11's view of the module (p11-kit's
    // proxy numbers slots per instance): find the token by what it says.
    std::vector<CK_SLOT_ID> slots;
    token::PresentSlots(fl_, slots);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        if (fl_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        const token::Identity id = token::IdentityOf(info);
        if (id.label != label || id.serialNumber != serialNumber) continue;
        if (fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &session) == CKR_OK)
            break;
        session = CK_INVALID_HANDLE;
    }
    if (session != CK_INVALID_HANDLE) {
        work(fl_, session);
        fl_->C_CloseSession(session);
    }
    if (!wasLoaded) Unload();
    return session != CK_INVALID_HANDLE;
}

}  // namespace keystore
