// Fake key store: CSP_ functions answered from a script. Every call is
// recorded in Log(). A hook, when set, replaces the scripted answer of its
// function entirely.
#pragma once

#include <KeyStore.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CallLog.h"

namespace fakes {

struct FakeCert {
    std::wstring subject;
    std::vector<unsigned char> der;
};

struct KeyStoreScript {
    // CSP_GetMyCertList: list text per CA name; a CA without entry returns 0.
    // As the real library: a text that does not fit the capacity with its
    // terminator writes nothing, returns 0 and leaves CSP_E_BUFFER_TOO_SMALL
    // as the calling thread's last error.
    std::map<std::wstring, std::wstring> certLists;
    // Certificates by serial (CSP_GetUserCertSubject, CSP_GetUserCertBySerialNum,
    // CSP_BareSignData).
    std::map<std::wstring, FakeCert> certs;
    // CSP_GetCertSerialBySubject: serial per subject.
    std::map<std::wstring, std::wstring> serialBySubject;
    std::vector<unsigned char> signature = {0x30, 0x01, 0x00};
    // Result text of CSP_CreateCertRequest.
    std::wstring certRequestResult = L"{\"errCode\":0,\"resMsg\":\"TUlJQg==\"}";
    int acceptPkcs7Result = 0;
    std::wstring acceptPkcs7Error;
    int importResult = 1;
    int dellResult = 1;
    // CSP_GetCertTokenInfo: the token of each serial; a serial without entry
    // returns 0 with CSP_E_NOT_FOUND.
    std::map<std::wstring, CSP_TokenInfo> tokenInfo;
    // When not 0, what CSP_GetLastError answers whatever the calls did;
    // otherwise the last list call's own error on the calling thread.
    uint32_t lastError = 0;

    std::function<int(const wchar_t*, wchar_t*, int)> getMyCertList;
    std::function<int(const wchar_t*, wchar_t*, int)> getUserCertSubject;
    std::function<int(const wchar_t*, const wchar_t*, wchar_t*, int)> getCertSerialBySubject;
    std::function<int(const wchar_t*, unsigned char*, int)> getUserCertBySerialNum;
    std::function<int(const wchar_t*, const unsigned char*, int, unsigned char*, int)> bareSignData;
    std::function<int(const wchar_t*, wchar_t**, const wchar_t*, const wchar_t*, const wchar_t*)>
        createCertRequest;
    std::function<int(const wchar_t*, wchar_t**)> acceptPkcs7;
    std::function<int(const unsigned char*, int, const wchar_t*, const wchar_t*)>
        importEncryptionCert;
    std::function<int(const wchar_t*, const wchar_t*)> dellSignCert;
    std::function<int(const wchar_t*, CSP_TokenInfo*)> getCertTokenInfo;
};

// A token identity for the script (texts cut to the fields' sizes).
CSP_TokenInfo TokenInfo(const std::wstring& label, const std::wstring& model,
                        const std::wstring& serialNumber, uint32_t pinFlags = 0,
                        const std::wstring& manufacturer = L"Fake Tokens");

// The script the fake answers from; change it only while no call runs.
KeyStoreScript& KeyStore();
CallLog& KeyStoreLog();
// Back to an empty script and log; the PIN callback is removed.
void ResetKeyStore();
// The registered PIN callback, asked the way the real key store asks it,
// for that token. Empty optional when none is registered or it refused.
std::optional<std::wstring> AskPin(const CSP_TokenInfo& token);
// For hooks: the calling thread's last error, as a failing call of the real
// key store leaves it (e.g. CSP_E_WRONG_PIN after a refused login).
void SetLastError(uint32_t error);

}  // namespace fakes
