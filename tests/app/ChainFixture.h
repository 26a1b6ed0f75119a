// Common set-up of the renewal, install, change and PIN tests: the real
// install thread, a certificate on the key with its subject and the serial
// the key store reports for that subject, a real certificate for the
// enrollment fallback, and helpers that press a button and wait until the
// chain has ended or waits for the answer to its report.
#pragma once

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QThread>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Enrollment.h"
#include "OperationFixture.h"
#include "PinDialog.h"
#include "foundation/Base64.h"

inline const QString kAuthorising = QStringLiteral("获取证书延期权限中,请稍候...");
inline const QString kAskingChange = QStringLiteral("正在获取证书变更权限,请稍候...");
inline const QString kSignFailed = QStringLiteral("使用KEY签名时发生错误");
inline const QString kSignInstalled = QStringLiteral("签名证书导入成功!");
inline const QString kEncInstalled = QStringLiteral("加密证书导入成功!");
inline const QString kReporting = QStringLiteral("用户证书信息更新到服务中心...");
// The success text the deferral answers carry.
inline const QString kRenewed = QStringLiteral("证书延期成功");

// A deferral answer: a grant (0) or the already issued pair (1010), with the
// renewal's lines shown in boxes and kRenewed as its success text.
inline std::string DeferralAnswer(int retcode, const std::string& result = "准予延期") {
    return R"({"retcode":)" + std::to_string(retcode) + R"(,"strResult":")" + result +
           R"(","isAlert":1,"successMsg":"证书延期成功"})";
}
inline const std::string kUpdateConfirmed = R"({"retcode":0,"strResult":"ok"})";

// DER of a self-signed end-entity certificate, made once per run: the
// enrollment fallback decodes what it is handed before it goes to the key.
inline const std::string& CertificateDer() {
    static const std::string der = [] {
        std::string out;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
        if (key && cert && constraints) {
            X509_set_version(cert, X509_VERSION_3);
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x0A1C);
            X509_gmtime_adj(X509_getm_notBefore(cert), 0);
            X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
            X509_set_pubkey(cert, key);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("张三"), -1, -1, 0);
            X509_set_issuer_name(cert, name);
            constraints->ca = 0;  // an end-entity certificate: the one that is installed
            X509_add1_ext_i2d(cert, NID_basic_constraints, constraints, 1, X509V3_ADD_DEFAULT);
            if (X509_sign(cert, key, EVP_sha256()) > 0) {
                const int n = i2d_X509(cert, nullptr);
                if (n > 0) {
                    out.resize(static_cast<size_t>(n));
                    auto* p = reinterpret_cast<unsigned char*>(out.data());
                    i2d_X509(cert, &p);
                }
            }
        }
        BASIC_CONSTRAINTS_free(constraints);
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }();
    return der;
}
// The certificate as the service sends it: one line of Base64.
inline std::string CertificateText() {
    return Base64EncodeString(CertificateDer());
}
// The certificate as PEM with 64-character lines.
inline std::string CertificatePem() {
    const std::string text = CertificateText();
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

class ChainFixture : public OperationFixture {
protected:
    // The encryption certificate of the issued pairs: Base64 of 5 bytes.
    static constexpr const char* kEncryption = "MAMCAQU=";

    void SetUp() override {
        OperationFixture::SetUp();
        ASSERT_FALSE(CertificateDer().empty());
        dlg().SetInstallWorker({});
        Script();
    }
    void TearDown() override {
        // The window waits for its workers before the seams are reset.
        OperationFixture::TearDown();
        valdrin::Enrollment::ClearFaults();
        valdrin::PinDialog::SetAnswerer({});
    }

    static void Script() {
        auto& keys = fakes::KeyStore();
        keys.certs[L"0A1B"] = {L"CN=张三", {0x30, 0x03, 0x02, 0x01, 0x05}};
        keys.serialBySubject[L"CN=张三"] = L"0E0F";
    }

    // A new shown window over "张三||0A1B" of the CA `ca`, with the real
    // install thread.
    CValdrinDlg& OpenCa(const std::wstring& ca) {
        fakes::KeyStore().certLists.clear();
        fakes::KeyStore().certLists[ca] = std::wstring(L"张三||") + kSerial;
        CValdrinDlg& window = MakeDialog(Settings({ca}));
        window.SetClock(&clock);
        window.SetInstallWorker({});
        MarkLog();
        return window;
    }

    // Clicks `button` on fresh records (`script` queues outcomes and changes
    // the key store first) and waits until the operation has ended or waits
    // for the answer to its report.
    void Press(QPushButton* button, const std::function<void()>& script = {}) {
        fakes::FakeServiceClient::Reset();
        fakes::KeyStoreLog().Clear();
        {
            std::lock_guard guard(boxMutex);
            boxes.clear();
        }
        if (script) script();
        MarkLog();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([this] { return ControlStates() == kIdle || ReportPending(); }));
        ASSERT_TRUE(Settle());
    }
    // The report (code 3 or 7) waits for its answer and the install thread
    // has written its last line, the success text that follows the report.
    bool ReportPending() const {
        const auto requests = fakes::FakeServiceClient::Requests();
        if (requests.empty() || fakes::FakeServiceClient::PendingCount() == 0) return false;
        if (requests.back().code != 3 && requests.back().code != 7) return false;
        const QString text = NewText();
        const qsizetype at = text.lastIndexOf(kReporting + '\n');
        return at >= 0 && text.mid(at + kReporting.size() + 1).count('\n') == 1;
    }
    // Answers the pending report and waits for the end of the operation.
    void AnswerReport(int code, const std::string& answer) {
        ASSERT_TRUE(fakes::FakeServiceClient::Deliver(code, fakes::Outcome::Answer(answer)));
        ASSERT_TRUE(WaitUntil([this] { return ControlStates() == kIdle; }));
        ASSERT_TRUE(Settle());
    }

    static std::vector<int> RequestCodes() {
        std::vector<int> codes;
        for (const fakes::Request& r : fakes::FakeServiceClient::Requests())
            codes.push_back(r.code);
        return codes;
    }
    // What was written to the key, in order: "accept TEXT", "import PIN
    // PROVIDER", "delete SERIAL PROVIDER".
    static std::vector<std::string> Writes() {
        std::vector<std::string> out;
        for (const fakes::Call& c : fakes::KeyStoreLog().Calls()) {
            if (c.function == "CSP_acceptPKCS7")
                out.push_back("accept " + c.args[0]);
            else if (c.function == "CSP_ImportEncryptionCert")
                out.push_back("import " + c.args[1] + " " + c.args[2]);
            else if (c.function == "CSP_DellSignCert")
                out.push_back("delete " + c.args[0] + " " + c.args[1]);
        }
        return out;
    }
    QStringList BoxedTexts() {
        QStringList texts;
        for (const ShownBox& box : Boxes()) {
            EXPECT_EQ(box.request.kind, valdrin::MessageBox::InformationBox);
            texts << box.request.text;
        }
        return texts;
    }
};
