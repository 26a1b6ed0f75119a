// Installing issued certificates: the new signing certificate on the key (the
// key store, else the platform's enrollment), the new encryption certificate,
// the old certificates removed, and the report to the service.
#include <KeyStore.h>
#include <ServiceClient.h>
#include <string.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "Enrollment.h"
#include "Envelope.h"
#include "HttpCallback.h"
#include "OperationHost.h"
#include "foundation/Base64.h"
#include "foundation/TextConversion.h"

namespace {

constexpr int kTextUnits = 1024;

// A line with hexadecimal codes (%08X) filled in.
template <typename... Codes>
std::wstring Hex8(const wchar_t* format, Codes... codes) {
    wchar_t line[256];
    std::swprintf(line, std::size(line), format, static_cast<unsigned>(codes)...);
    return line;
}

// The two certificate texts of an install answer.
struct IssuedTexts {
    std::wstring sign;
    std::wstring encryption;
};

IssuedTexts SplitIssued(const std::wstring& data, int changeMode) {
    IssuedTexts texts;
    if (changeMode != 1) {
        // Signing certificate, comma, encryption certificate; without a comma
        // the whole text counts as the encryption certificate.
        const std::size_t comma = data.find(L',');
        if (comma == std::wstring::npos) {
            texts.encryption = data;
        } else {
            texts.sign = data.substr(0, comma);
            texts.encryption = data.substr(comma + 1);
        }
        return texts;
    }
    std::unique_ptr<char, decltype(&free)> ansi(WideToAnsiCopy(data.c_str()), &free);
    if (!ansi) throw std::bad_alloc();
    Json::Value root;
    if (!ParseAnswerJson(ansi.get(), root) || !root.isObject()) return texts;
    // A member that is no string counts as empty.
    auto member = [&](const char* name) {
        const Json::Value value = root.get(name, Json::Value());
        return value.isString() ? Utf8ToWideString(value.asString()) : std::wstring();
    };
    texts.sign = member("signCert");
    texts.encryption = member("enCryptCert");
    return texts;
}

}  // namespace

void OperationHost::SetInstallWorker(InstallWorker worker) {
    std::lock_guard guard(installWorkerMutex_);
    installWorker_ = std::move(worker);
}

void OperationHost::StartInstallThread(std::wstring text) {
    InstallData = text;
    InstallWorker worker;
    {
        std::lock_guard guard(installWorkerMutex_);
        worker = installWorker_;
    }
    auto run = [this, worker = std::move(worker), data = std::move(text)] {
        // No exception may end the thread: it is reported and the BusyState ends.
        try {
            if (worker)
                worker(*this, data);
            else
                InstallThread(data);
        } catch (const std::exception& error) {
            EndWithLine(L"证书安装失败:" + Utf8ToWideString(error.what()), AlertMode);
        } catch (...) {
            EndWithLine(L"证书安装失败!", AlertMode);
        }
    };
    StartOperationWorker(std::move(run), L"启动证书安装线程失败!", AlertMode);
}

int OperationHost::InstallThread(const std::wstring& data) {
    const IssuedTexts texts = SplitIssued(data, ChangeMode);
    const std::wstring selected = SelectedSerial;
    const std::wstring keyname = CurrentCaSettings.Keyname;
    const std::wstring oldKeySerial = LookupKeySerial(selected);
    // The token of the certificate being replaced, read before anything on it
    // changes: the encryption import logs in there with the PIN it took.
    const std::optional<CSP_TokenInfo> token = TokenOfCert(selected);

    int code = AcceptSignCert(texts.sign);
    if (code != 0) code = EnrollSignCert(texts.sign);
    if (code != 0) {
        // Both steps have written their lines.
        EndWithLine(L"", AlertMode);
        return code;
    }
    AppendStatusLine(L"签名证书导入成功!", Append);

    const bool import =
        CurrentCaName.find(L"Marivex") == std::wstring::npos || !texts.encryption.empty();
    if (import) {
        // The ANSI code page is UTF-8; the text is taken whole, however long.
        code = ImportEncryptionCert(oldKeySerial, WideToUtf8(texts.encryption),
                                    token ? &*token : nullptr);
        if (code != 0) {
            // The old signing certificate stays: the holder keeps a working
            // certificate. When the key refused the import, the service sends
            // this pair again on the next renewal, which completes the
            // install; a text the service sent empty or broken would only
            // fail again, so the next renewal asks for a new pair.
            if (code == 1) ReinstallFlag = 1;
            EndWithLine(L"加密证书导入失败:" + std::to_wstring(code), AlertMode);
            return code;
        }
        AppendStatusLine(L"加密证书导入成功!", Append);
    }
    // Only now, with the new pair on the key, does the old signing certificate go.
    DeleteCert(selected, keyname);

    return ReportInstalledCert(WideToUtf8(texts.sign));
}

std::wstring OperationHost::LookupKeySerial(const std::wstring& serial) {
    std::vector<wchar_t> subject(kTextUnits, L'\0');
    if (CSP_GetUserCertSubject(serial.c_str(), subject.data(), kTextUnits) <= 0)
        subject.assign(kTextUnits, L'\0');
    subject.back() = L'\0';
    std::vector<wchar_t> keySerial(kTextUnits, L'\0');
    CSP_GetCertSerialBySubject(CurrentCaSettings.Keyname.c_str(), subject.data(), keySerial.data(),
                               kTextUnits);
    keySerial.back() = L'\0';
    return keySerial.data();
}

int OperationHost::AcceptSignCert(const std::wstring& text) {
    int code = 0;
    std::wstring error;
    WithPin([&] {
        wchar_t* slot = nullptr;
        code = CSP_acceptPKCS7(text.c_str(), &slot);
        error = slot ? slot : L"";
        return static_cast<uint32_t>(code);
    });
    if (code != 0) AppendStatusLine(error, AlertMode);
    return code;
}

int OperationHost::EnrollSignCert(const std::wstring& text) {
    valdrin::Enrollment enrollment;
    uint32_t hr = enrollment.Initialise();
    if (hr != 0) {
        AppendStatusLine(Hex8(L"初始化COM组件CoInitializeEx调用失败:%08X, %08X", hr, hr),
                         AlertMode);
        return 6;
    }
    int code = 0;
    std::wstring line;
    if ((hr = enrollment.Create()) != 0) {
        line = Hex8(L"调用CoCreateInstance失败:%08X, %08X", hr, hr);
        code = 7;
    } else if ((hr = enrollment.InitialiseForUser()) != 0) {
        line = Hex8(L"Enroll Initialize 调用失败:%08X, %08X", hr, hr);
        code = 8;
    } else {
        WithPin([&] { return hr = enrollment.InstallResponse(text); });
        if (hr != 0) {
            code = 9;
            if (hr == valdrin::Enrollment::kBadKeyset || hr == valdrin::Enrollment::kNotFound) {
                line = Hex8(L"安装证书失败:%08X，你可以再次点击‘延期证书’尝试。", hr);
                ReinstallFlag = 1;
            } else {
                line = Hex8(L"签名证书安装失败失败（6）: %08X", hr);
            }
        }
    }
    if (!line.empty()) AppendStatusLine(line, AlertMode);
    return code;
}

int OperationHost::ImportEncryptionCert(const std::wstring& oldKeySerial, const std::string& text,
                                        const CSP_TokenInfo* token) {
    if (text.empty()) return -1;
    const std::size_t length = text.size();
    if (length % 4 != 0) return 9;
    try {
        // The whole buffer goes to the key store, terminator byte included.
        const std::size_t size = (length + 3) / 4 * 3 + 1;
        std::vector<unsigned char> der(size, 0);
        Base64Decode(der.data(), text.c_str(), length);
        const std::wstring configured = CurrentCaSettings.KeyPsw;
        const std::wstring keyname = CurrentCaSettings.Keyname;
        int result = 0;
        uint32_t lastError = 0;
        WithPin([&] {
            // The PIN the token took in this run; never one it refused.
            std::optional<std::wstring> pin = configured;
            if (token)
                pin = Pins.Supply(*token, configured, [this](const CSP_TokenInfo& t, PinPrompt p) {
                    return AskPin(t, p);
                });
            if (!pin) {
                result = 0;
                return lastError = CSP_E_NO_PIN;
            }
            result = CSP_ImportEncryptionCert(der.data(), static_cast<int>(size), pin->c_str(),
                                              keyname.c_str());
            explicit_bzero(pin->data(), pin->size() * sizeof(wchar_t));
            return lastError = result == 1 ? 0u : CSP_GetLastError();
        });
        if (result == 1) {
            DeleteCert(oldKeySerial, keyname);
            return 0;
        }
        AppendStatusLine(Hex8(L"加密证书导入失败:%08X", lastError), AlertMode);
        return 1;
    } catch (const std::exception&) {
        return 9;
    }
}

void OperationHost::DeleteCert(const std::wstring& serial, const std::wstring& keyname) {
    // A token that deletes only after a login asks for the PIN like any other
    // write; the result is not examined.
    WithPin([&] {
        CSP_DellSignCert(serial.c_str(), keyname.c_str());
        return CSP_GetLastError();
    });
}

int OperationHost::ReportInstalledCert(const std::string& signText) {
    AppendStatusLine(L"用户证书信息更新到服务中心...", Append);
    // The success text is written before the report leaves: shown in a box,
    // it would otherwise let the service's confirmation end the operation
    // (and write its line) while the box is still open.
    AppendStatusLine(SuccessMessage, AlertMode);
    int sent = 0;
    if (ChangeMode == 0) {
        const std::wstring wide = Utf8ToWideString(signText);
        sent = MXN_UpdateCert(wide.c_str(), Callback);
    } else {
        sent = MXN_CompleteChange(Callback);
    }
    // A report that could not leave would leave the window busy for good.
    RequestSent(sent);
    return 0;
}

void OperationHost::FinishUpdate() {
    EndWithLine(L"用户证书信息更新到服务器中心成功!", Append);
}
