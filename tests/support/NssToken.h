// Test support: NSS's softoken with a database of its own in a temporary
// folder, made with certutil, and what certutil reads back from it.
//
//   testsupport::NssToken nss("739258");    // user PIN; "" for no password
//   ASSERT_TRUE(nss.Ok());
//   CSP_SetModuleEx(testsupport::kNssModule, nss.InitString().c_str());
//
// The softoken reads its store when it is initialised: changes another
// process makes appear in this one only after the module is initialised
// again. The destructor removes the folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kNssModule = "/usr/lib/x86_64-linux-gnu/libsoftokn3.so";
// The two tokens the softoken shows, of the same model and manufacturer.
inline constexpr const char* kNssUserToken = "NSS Certificate DB";
inline constexpr const char* kNssCryptoToken = "NSS Generic Crypto Services";  // write-protected
inline constexpr const char* kNssModel = "NSS 3";

class NssToken {
public:
    explicit NssToken(const std::string& userPin);
    ~NssToken();
    NssToken(const NssToken&) = delete;
    NssToken& operator=(const NssToken&) = delete;

    // Whether certutil made the database.
    bool Ok() const { return ok_; }
    const std::filesystem::path& Dir() const { return dir_; }
    // C_Initialize's pReserved for this database.
    std::string InitString() const;

    // Adds a certificate (no key) to the database with certutil -A; false
    // when certutil fails.
    bool AddCertificate(const std::vector<unsigned char>& der, const std::string& nickname) const;

    // Upper-case hex serials of the certificates `certutil -L` lists, sorted.
    std::vector<std::string> CertSerials() const;
    // CKA_IDs (upper-case hex) of the private keys `certutil -K` lists with
    // the PIN, sorted; empty when it finds none.
    std::vector<std::string> KeyIds() const;

private:
    std::filesystem::path dir_, pinFile_;
    bool ok_ = false;
};

}  // namespace testsupport
