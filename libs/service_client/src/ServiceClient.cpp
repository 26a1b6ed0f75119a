// The exported functions: each builds its JSON body and hands it to the engine.
#include "ServiceClient.h"

#include <new>

#include "Engine.h"
#include "WireText.h"

namespace sc = valdrin::service_client;

namespace {

template <typename MakeBody>
int Send(CHttpCurlHost* host, int32_t code, std::string_view name, MakeBody makeBody) {
    try {
        return sc::SubmitRequest(host, code, name, makeBody());
    } catch (...) {
        return sc::kInternalError;  // nothing may unwind into a C caller
    }
}

std::string Narrow(const char* text) {
    return text ? sc::ValidUtf8(text) : std::string();
}

int SendWide(CHttpCurlHost* host, int32_t code, std::string_view name, const char* member,
             const wchar_t* text) {
    return Send(host, code, name, [&] {
        Json::Value body(Json::objectValue);
        body[member] = sc::WideArgument(text);
        return sc::WriteJson(body);
    });
}

}  // namespace

CHttpCurlHost::CHttpCurlHost() {
    sc::RegisterHost(this);
}

CHttpCurlHost::~CHttpCurlHost() {
    DetachFromClient();
}

void CHttpCurlHost::DetachFromClient() {
    sc::UnregisterHost(this);
}

VALDRIN_API void MXN_SetServerHost(const wchar_t* baseAddress) {
    try {
        sc::SetBaseAddress(sc::WideArgument(baseAddress));
    } catch (...) {
    }
}

VALDRIN_API void MXN_SetCaFile(const char* utf8Path) {
    try {
        sc::SetCaFile(utf8Path ? utf8Path : "");
    } catch (...) {
    }
}

VALDRIN_API void MXN_SetRequestTimeout(int32_t milliseconds) {
    sc::SetRequestTimeout(milliseconds);
}

VALDRIN_API void MXN_ResetSession(void) {
    try {
        sc::ResetSession();
    } catch (...) {
    }
}

VALDRIN_API int MXN_GetDeferPrivilege(const char* certBase64, const char* signedText,
                                      const char* signatureBase64, int32_t reinstallFlag,
                                      CHttpCurlHost* host) {
    return Send(host, 1, "defer-privilege", [&] {
        Json::Value body(Json::objectValue);
        body["cert"] = Narrow(certBase64);
        body["signedText"] = Narrow(signedText);
        body["signature"] = Narrow(signatureBase64);
        body["reinstallFlag"] = reinstallFlag;
        return sc::WriteJson(body);
    });
}

VALDRIN_API int MXN_CreatNewCert(const wchar_t* certRequest, CHttpCurlHost* host) {
    return SendWide(host, 2, "new-cert", "request", certRequest);
}

VALDRIN_API int MXN_UpdateCert(const wchar_t* signCert, CHttpCurlHost* host) {
    return SendWide(host, 3, "update-cert", "cert", signCert);
}

VALDRIN_API int MXN_GetCertInfo(const wchar_t* serial, CHttpCurlHost* host) {
    return SendWide(host, 4, "cert-info", "serial", serial);
}

VALDRIN_API int MXN_GetChangePermition(const wchar_t* serial, CHttpCurlHost* host) {
    return SendWide(host, 5, "change-permission", "serial", serial);
}

VALDRIN_API int MXN_ChangeCert(const wchar_t* certRequest, CHttpCurlHost* host) {
    return SendWide(host, 6, "change-cert", "request", certRequest);
}

VALDRIN_API int MXN_CompleteChange(CHttpCurlHost* host) {
    return Send(host, 7, "complete-change", [] { return std::string("{}"); });
}

VALDRIN_API int MXN_UnlockCert(const wchar_t* serial, CHttpCurlHost* host) {
    return SendWide(host, 8, "unlock", "serial", serial);
}

VALDRIN_API int MXN_CompleteUnlock(const wchar_t* serial, CHttpCurlHost* host) {
    return SendWide(host, 9, "complete-unlock", "serial", serial);
}
