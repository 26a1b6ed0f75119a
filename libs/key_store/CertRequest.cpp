// Certificate requests: a new key pair generated on the token, and the
// request signed with it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "P11Context.h"
#include "foundation/Base64.h"

namespace keystore {

namespace {

thread_local std::wstring t_requestResult;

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

}  // namespace

int CreateCertRequest(const wchar_t* subject, wchar_t** result, const wchar_t* hashName,
                      const wchar_t* provider, const wchar_t* oid) {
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

}  // namespace keystore
