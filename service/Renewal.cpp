// Renewal: proof of the key to the service (the selected certificate and a
// signature over "0" made with its key), then, once the service grants it,
// the certificate request generated on the key. The request step serves the
// change too.
#include <KeyStore.h>
#include <ServiceClient.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "Envelope.h"
#include "HttpCallback.h"
#include "OperationHost.h"
#include "foundation/Base64.h"
#include "foundation/TextConversion.h"

namespace {

constexpr int kCertBufferBytes = 16384;
constexpr int kCertCapacity = 8192;
constexpr int kSignatureBytes = 8192;
constexpr std::size_t kSerialUnits = 1024;
constexpr int kSubjectUnits = 1024;

// Base64 of `bytes` in a zero-filled buffer with room for the terminator.
std::string Base64Text(const unsigned char* bytes, std::size_t n) {
    std::vector<char> text((n + 2) / 3 * 4 + 1, '\0');
    Base64Encode(text.data(), bytes, n);
    return std::string(text.data());
}

// Whatever escaped a step, as the number of its line.
class StepFailure : public std::exception {
public:
    explicit StepFailure(int code) : code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace

void OperationHost::StartRenewal() {
    ChangeMode = 0;
    SetControlsEnabled(false);
    if (SelectedSerial.empty()) {
        EndWithLine(L"请选择签名证书!", Append);
        return;
    }
    StartOperationWorker([this] { RenewalThread(); }, L"启动证书延期线程失败!", Append);
}

int OperationHost::RenewalThread() {
    std::wstring serial;
    try {
        serial = SelectedSerial;
    } catch (const std::bad_alloc&) {
        EndWithLine(L"获取证书数据异常:0", Append);
        return 1;
    }
    return RequestDeferPrivilege(serial);
}

std::vector<unsigned char> OperationHost::ReadCertBySerial(const std::wstring& serial) {
    std::vector<unsigned char> buffer(kCertBufferBytes, 0);
    const int n = CSP_GetUserCertBySerialNum(serial.c_str(), buffer.data(), kCertCapacity);
    // A length the buffer cannot hold is the key store's fault, not a certificate.
    if (n < 0 || n > kCertBufferBytes) throw StepFailure(0);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

int OperationHost::RequestDeferPrivilege(const std::wstring& serial) {
    std::wstring failure;
    int result = 0;
    try {
        AppendStatusLine(L"获取证书延期权限中,请稍候...", Append);
        const std::vector<unsigned char> cert = ReadCertBySerial(serial);
        if (cert.empty()) {
            const std::wstring line =
                L"证书存储区中不存在该证书(" + serial + L"),请点击'刷新'重新获取证书列表";
            // The refresh writes its own lines: the failure comes last.
            RefreshCertificateList();
            failure = line;
            result = 1000;
        } else {
            const std::string certText = Base64Text(cert.data(), cert.size());
            // The serial travels in a buffer of 1024 units.
            std::vector<wchar_t> serialCopy(kSerialUnits, L'\0');
            serial.copy(serialCopy.data(), std::min(serial.size(), kSerialUnits - 1));
            static const unsigned char kSigned[2] = {'0', 0};
            std::vector<unsigned char> signature(kSignatureBytes, 0);
            int length = 0;
            WithPin([&] {
                length = CSP_BareSignData(serialCopy.data(), kSigned, 1, signature.data(),
                                          kSignatureBytes);
                return length > 0 ? 0u : CSP_GetLastError();
            });
            if (length <= 0) {
                failure = L"使用KEY签名时发生错误";
                result = 1001;
            } else {
                if (length > kSignatureBytes) throw StepFailure(0);
                const std::string signatureText =
                    Base64Text(signature.data(), static_cast<std::size_t>(length));
                // A request the client refused would leave the window busy for good.
                return RequestSent(MXN_GetDeferPrivilege(
                           certText.c_str(), "0", signatureText.c_str(), ReinstallFlag, Callback))
                           ? 0
                           : 1;
            }
        }
    } catch (const StepFailure& e) {
        failure = L"获取证书数据异常:" + std::to_wstring(e.code());
        result = 1;
    } catch (const std::exception&) {
        failure = L"获取证书数据异常:0";
        result = 1;
    }
    EndWithLine(failure, Append);
    return result;
}

int OperationHost::RequestNewCertificate() {
    std::wstring failure;
    try {
        const std::wstring hash = CurrentCaSettings.Hash;
        const std::wstring keyname = CurrentCaSettings.Keyname;
        const std::wstring oid = CurrentCaSettings.OID;
        AppendStatusLine(L"新证书获取中,请稍候...", Append);
        std::vector<wchar_t> subject(kSubjectUnits, L'\0');
        const int subjectLength =
            CSP_GetUserCertSubject(SelectedSerial.c_str(), subject.data(), kSubjectUnits);
        if (subjectLength <= 0) {
            // The placeholder is a number: the key store's result shows there.
            failure = L"获取证书主题失败:" + std::to_wstring(subjectLength);
        } else {
            subject.back() = L'\0';
            std::wstring resultText;
            Json::Value root;
            bool parsed = false;
            WithPin([&] {
                wchar_t* text = nullptr;
                CSP_CreateCertRequest(subject.data(), &text, hash.c_str(), keyname.c_str(),
                                      oid.c_str());
                resultText = text ? text : L"";
                std::unique_ptr<char[]> ansi(BstrToAnsi(resultText.c_str()));
                root = Json::Value();
                parsed = ParseAnswerJson(ansi ? ansi.get() : "", root) && root.isObject();
                const std::optional<int> code =
                    parsed ? IntegerOf(root.get("errCode", 0)) : std::nullopt;
                // The key store's error value travels in errCode.
                return code ? static_cast<uint32_t>(*code) : CSP_GetLastError();
            });
            const Json::Value code = parsed ? root.get("errCode", 0) : Json::Value();
            const Json::Value request = parsed ? root.get("resMsg", "") : Json::Value();
            // A code that is no integer, or a request that is no text, is a
            // failure that shows the whole result.
            if (!parsed || !code.isInt() || code.asInt() != 0 || !request.isString()) {
                failure = resultText;
            } else {
                BSTR wideRequest = AnsiToBstr(request.asString().c_str());
                const int sent = ChangeMode == 1 ? MXN_ChangeCert(wideRequest, Callback)
                                                 : MXN_CreatNewCert(wideRequest, Callback);
                SysFreeString(wideRequest);
                RequestSent(sent);
                return 0;
            }
        }
    } catch (const std::exception&) {
        failure = L"生成证书请求时发生异常!";
    }
    EndWithLine(failure, AlertMode);
    return 0;
}
