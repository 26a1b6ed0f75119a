// The enrollment the program falls back to when the key store refuses to
// install a signing certificate: the four steps of the system's enrollment
// object, each answering an HRESULT-style code (0 = success). The first three
// are bookkeeping; InstallResponse decodes the response itself and installs
// its end-entity certificates beside their keys through the key store.
//
//   valdrin::Enrollment enrollment;
//   uint32_t hr = enrollment.Initialise();
//   if (hr == 0) hr = enrollment.Create();
//   if (hr == 0) hr = enrollment.InitialiseForUser();
//   if (hr == 0) hr = enrollment.InstallResponse(certificateText);
//   // the destructor uninitialises
//
// Tests make any step fail with a code of their choice (Fail).
#pragma once

#include <cstdint>
#include <string>

namespace valdrin {

class Enrollment {
public:
    enum class Step { Initialise, Create, InitialiseForUser, InstallResponse };

    static constexpr uint32_t kUnexpected = 0x8000FFFF;  // E_UNEXPECTED: a step out of order
    // CRYPT_E_NOT_FOUND: no token holds a private key matching the response.
    static constexpr uint32_t kNotFound = 0x80092004;
    static constexpr uint32_t kBadKeyset = 0x80090016;  // NTE_BAD_KEYSET
    // CRYPT_E_BAD_ENCODE: the response is empty, cannot be decoded, or holds
    // no end-entity certificate.
    static constexpr uint32_t kBadEncoding = 0x80092002;

    Enrollment() = default;
    // Uninitialises when Initialise succeeded.
    ~Enrollment();
    Enrollment(const Enrollment&) = delete;
    Enrollment& operator=(const Enrollment&) = delete;

    // Stands for CoInitializeEx. First step.
    uint32_t Initialise();
    // Stands for CoCreateInstance of the enrollment object. After Initialise.
    uint32_t Create();
    // Stands for IX509Enrollment::Initialize(ContextUser). After Create.
    uint32_t InitialiseForUser();
    // Stands for InstallResponse(AllowUntrustedRoot, response,
    // XCN_CRYPT_STRING_ANY, empty password); after InitialiseForUser, any
    // number of times. The response is a certificate or PKCS#7 SignedData in
    // PEM, Base64 (whitespace allowed) or DER (one byte per character, each
    // below 0x100). Every end-entity certificate in it goes to the token that
    // holds its private key, whichever token that is; CA certificates are
    // not installed. 0 when all were installed; otherwise the first failure:
    // kNotFound when no token holds the key, kBadEncoding (the key store not
    // asked) for a response without an end-entity certificate, or the key
    // store's code.
    uint32_t InstallResponse(const std::wstring& response);

    // Why the last InstallResponse failed: the key store's text, or ours when
    // the key store was not asked; empty after a success or a test's fault.
    const std::wstring& LastErrorText() const { return lastErrorText_; }

    // Enrollments of this process between a successful Initialise and their
    // destructor.
    static int InitialisedCount();

    // Test seam, process-wide: the next `times` runs of `step` (calls made in
    // order, on any enrollment and thread) fail with `code` and do nothing
    // else; times < 0: every run until cleared. times 0 or code 0 removes
    // the step's fault. A later Fail for the same step replaces it.
    static void Fail(Step step, uint32_t code, int times = 1);
    static void ClearFaults();

private:
    enum class State { Fresh, Initialised, Created, Ready };

    State state_ = State::Fresh;
    std::wstring lastErrorText_;
};

}  // namespace valdrin
