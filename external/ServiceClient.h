// Service client library: carries every request to the certificate service
// and delivers exactly one outcome per request through a CHttpCurlHost.
#pragma once

#include <cstdint>

#ifndef VALDRIN_API
#define VALDRIN_API extern "C" __attribute__((visibility("default")))
#endif

// Callback interface handed to every request. The slot order is part of the
// contract: 0 and 1 are notifications the application ignores (the library
// never calls them), 2 is a time-out (value: the request's time-out in ms),
// 3 a transport error (HTTP status, or libcurl's error number, and an ASCII
// text), 4 an answer (the body, UTF-8 JSON text). Every call comes on the
// library's one background thread; a callback may send new requests, and
// while it runs no other outcome is delivered.
class __attribute__((visibility("default"))) CHttpCurlHost {
public:
    virtual void OnNotify(int32_t value) = 0;
    virtual void OnProgress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) = 0;
    virtual void OnTimeout(int32_t value, int32_t operationCode) = 0;
    virtual void OnNetworkError(int32_t error, const char* text, int32_t operationCode) = 0;
    virtual void OnResponse(const char* text, int32_t operationCode) = 0;

protected:
    CHttpCurlHost();
    // Not virtual: the owner deletes its own derived type. Detaches as below.
    ~CHttpCurlHost();

    // After this returns, no outcome is delivered to this host any more: the
    // outcomes of requests still in flight are dropped, and a callback that is
    // running on another thread has returned. Called from inside one of this
    // host's own callbacks it does not wait for that callback. Derived classes
    // call it first thing in their destructor, before their members go away.
    void DetachFromClient();

    CHttpCurlHost(const CHttpCurlHost&) = delete;
    CHttpCurlHost& operator=(const CHttpCurlHost&) = delete;
};

// Base address "http://host:port" or "https://host:port" for every later
// request. With https the service's certificate must verify (chain and host
// name) and no request goes out as plain http.
VALDRIN_API void MXN_SetServerHost(const wchar_t* baseAddress);

// CA certificate file (PEM, UTF-8 path) that later https requests verify the
// service's certificate against, and nothing else; null or empty: the
// system's trust store.
VALDRIN_API void MXN_SetCaFile(const char* utf8Path);

// Operation codes 1 to 9, in the order of the functions below. Each returns
// at once: 0 when the request is queued (exactly one outcome follows),
// negative when it was refused and no outcome follows (-1 null host, -2 host
// detached, -3 process exiting, -4 library could not start, -5 no memory).
VALDRIN_API int MXN_GetDeferPrivilege(const char* certBase64, const char* signedText,
                                      const char* signatureBase64, int32_t reinstallFlag,
                                      CHttpCurlHost* host);
VALDRIN_API int MXN_CreatNewCert(const wchar_t* certRequest, CHttpCurlHost* host);
VALDRIN_API int MXN_UpdateCert(const wchar_t* signCert, CHttpCurlHost* host);
VALDRIN_API int MXN_GetCertInfo(const wchar_t* serial, CHttpCurlHost* host);
VALDRIN_API int MXN_GetChangePermition(const wchar_t* serial, CHttpCurlHost* host);
VALDRIN_API int MXN_ChangeCert(const wchar_t* certRequest, CHttpCurlHost* host);
VALDRIN_API int MXN_CompleteChange(CHttpCurlHost* host);
VALDRIN_API int MXN_UnlockCert(const wchar_t* serial, CHttpCurlHost* host);
VALDRIN_API int MXN_CompleteUnlock(const wchar_t* serial, CHttpCurlHost* host);

// Time-out of each later request in milliseconds (default 30000). Tests
// shorten it; the application keeps the default.
VALDRIN_API void MXN_SetRequestTimeout(int32_t milliseconds);

// Forgets every cookie (the service's session) before the next request
// starts; requests already under way keep what they sent. The application
// never needs it; tests use it to begin a new session in the same process.
VALDRIN_API void MXN_ResetSession(void);
