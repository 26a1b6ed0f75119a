/*
 * Sets up a throwaway NSS database for tests by running certutil in child processes through
 * RunProgram, and reads its contents back by parsing certutil's text output. The constructor makes
 * a temporary folder holding the database and a pin file. Every later certutil call points at that
 * same "sql:" database and, where a password is needed, at that pin file. CertSerials and KeyIds
 * return sorted upper-case hex strings, so tests can compare them with expected lists whatever
 * order certutil lists in. The destructor deletes the whole folder.
 */
#include "NssToken.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "SoftHsm.h"

namespace testsupport {

namespace {

// The "sql:" prefix makes NSS open the SQLite-format database in the folder rather than the legacy
// format.
std::string Database(const std::filesystem::path& dir) {
    return "sql:" + dir.string();
}

// Casting through unsigned char keeps std::toupper defined for bytes above 127.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

NssToken::NssToken(const std::string& userPin) {
    // Keeps the softoken mapped after the code under test unloads it, so
    // that sanitizer reports can name it.
    static void* pinned = dlopen(kNssModule, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    (void)pinned;
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/valdrin-nss-XXXXXX";
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable NUL-terminated
    // buffer rather than the string's const data.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::filesystem::create_directories(dir_ / "db");
    pinFile_ = dir_ / "pin";
    // The pin file is written even for an empty PIN, because AddCertificate and KeyIds always pass
    // it with -f.
    std::ofstream(pinFile_) << userPin;
    std::vector<std::string> args = {"certutil", "-N", "-d", Database(dir_ / "db")};
    if (userPin.empty()) {
        args.push_back("--empty-password");
    } else {
        args.push_back("-f");
        args.push_back(pinFile_.string());
    }
    // A failed certutil leaves the object usable but Ok() false, and the destructor still removes
    // the folder.
    ok_ = RunProgram(args) == 0;
}

NssToken::~NssToken() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string NssToken::InitString() const {
    return "configdir='" + Database(dir_ / "db") +
           "' certPrefix='' keyPrefix='' secmod='secmod.db' flags=";
}

bool NssToken::AddCertificate(const std::vector<unsigned char>& der,
                              const std::string& nickname) const {
    std::filesystem::path file = dir_ / (nickname + ".der");
    // certutil -i reads its input from a file, so the DER goes to a file named after the nickname
    // inside the temporary folder.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // The trust string ",," leaves all three trust categories empty; the result is true only on
    // exit status 0.
    return RunProgram({"certutil", "-A", "-d", Database(dir_ / "db"), "-n", nickname, "-t", ",,",
                       "-i", file.string(), "-f", pinFile_.string()}) == 0;
}

std::vector<std::string> NssToken::CertSerials() const {
    // The nicknames first ("-L" prints one per line, the trust flags in the
    // last column), then every certificate of each nickname as PEM.
    std::string list;
    if (RunProgram({"certutil", "-L", "-d", Database(dir_ / "db")}, &list) != 0) return {};
    std::set<std::string> nicknames;
    std::istringstream lines(list);
    std::string line;
    int header = 0;
    while (std::getline(lines, line)) {
        if (header < 3) {  // title, trust legend, blank line
            ++header;
            continue;
        }
        // Example: "ca     CT,C,C" ends at the last 'C', flags is the space before "CT,C,C", and
        // the name becomes "ca"; only the final column is cut, so nicknames containing spaces
        // survive.
        size_t end = line.find_last_not_of(' ');
        if (end == std::string::npos) continue;
        size_t flags = line.find_last_of(' ', end);
        if (flags == std::string::npos) continue;
        std::string name = line.substr(0, flags);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // The set drops duplicate nicknames, and lines that held only a single column are skipped.
        if (!name.empty()) nicknames.insert(name);
    }
    std::vector<std::string> serials;
    for (const std::string& name : nicknames) {
        std::string pem;
        // "-a" prints every certificate stored under the nickname as PEM, which may be several,
        // hence the loop below.
        if (RunProgram({"certutil", "-L", "-d", Database(dir_ / "db"), "-n", name, "-a"}, &pem) !=
            0)
            continue;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // BN_bn2hex prints upper-case hex, two digits per byte, so serial 1 becomes "01".
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
            char* hex = BN_bn2hex(bn);
            serials.push_back(hex);
            OPENSSL_free(hex);
            BN_free(bn);
            X509_free(cert);
        }
        BIO_free(bio);
        // The final PEM_read_bio_X509 fails at the end of the data and leaves an entry on
        // OpenSSL's error queue; clearing it keeps later OpenSSL checks from seeing it.
        ERR_clear_error();
    }
    std::sort(serials.begin(), serials.end());
    return serials;
}

std::vector<std::string> NssToken::KeyIds() const {
    // Lines as "< 0> rsa      <CKA_ID in hex>   <nickname>".
    std::string out;
    // The exit status is ignored: a failing or empty listing simply yields no ids.
    RunProgram({"certutil", "-K", "-d", Database(dir_ / "db"), "-f", pinFile_.string()}, &out);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t index = line.find('>');
        // Only lines starting with "<" and containing ">" are key entries; headings and messages
        // are skipped.
        if (line.rfind("<", 0) != 0 || index == std::string::npos) continue;
        std::istringstream fields(line.substr(index + 1));
        std::string type, id;
        // Example: "< 0> rsa      ab12cd   mykey" gives type "rsa" and id "ab12cd", stored as
        // "AB12CD".
        fields >> type >> id;
        if (!id.empty()) ids.push_back(Upper(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace testsupport
