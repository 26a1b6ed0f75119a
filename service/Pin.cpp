// The user PIN for the key store's logins: the one the token took in this
// run, else the CA's configured PIN, else the user's; a refused PIN makes the
// call run again with the next one.
#include <string.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "OperationHost.h"

namespace {

// Attempts of one key store call; each refusal spends one of the token's
// tries, and the prompt shows the token's count-low and final-try state.
constexpr int kPinAttempts = 4;

}  // namespace

std::optional<CSP_TokenInfo> OperationHost::TokenOfCert(const std::wstring& serial) {
    CSP_TokenInfo info{};
    if (serial.empty() || CSP_GetCertTokenInfo(serial.c_str(), &info) != 1) return std::nullopt;
    // Whatever the library wrote, the texts end inside their arrays.
    info.label[std::size(info.label) - 1] = L'\0';
    info.model[std::size(info.model) - 1] = L'\0';
    info.manufacturer[std::size(info.manufacturer) - 1] = L'\0';
    info.serialNumber[std::size(info.serialNumber) - 1] = L'\0';
    return info;
}

int OperationHost::PinCallback(const CSP_TokenInfo* token, wchar_t* pin, int capacity,
                               void* context) {
    if (!context) return 0;
    return static_cast<OperationHost*>(context)->SupplyPin(token, pin, capacity);
}

int OperationHost::SupplyPin(const CSP_TokenInfo* token, wchar_t* pin, int capacity) {
    if (!token || !pin || capacity <= 0) return 0;
    try {
        std::optional<std::wstring> supplied =
            Pins.Supply(*token, CurrentCaSettings.KeyPsw,
                        [this](const CSP_TokenInfo& t, PinPrompt p) { return AskPin(t, p); });
        if (!supplied) return 0;
        const bool fits = supplied->size() < static_cast<std::size_t>(capacity);
        if (fits) std::copy(supplied->begin(), supplied->end(), pin);
        pin[fits ? supplied->size() : 0] = L'\0';
        explicit_bzero(supplied->data(), supplied->size() * sizeof(wchar_t));
        return fits ? 1 : 0;
    } catch (const std::exception&) {
        // Nothing may escape into the key store: the login is refused.
        return 0;
    }
}

void OperationHost::WithPin(const std::function<uint32_t()>& attempt) {
    uint32_t error = 0;
    for (int k = 0; k < kPinAttempts; ++k) {
        Pins.BeginCall();
        error = attempt();
        if (!Pins.Settle(error)) break;
    }
    if (error != CSP_E_PIN_LOCKED) return;
    // A locked PIN is refused before anyone is asked: the user learns it
    // here, with the way out.
    std::optional<CSP_TokenInfo> token = TokenOfCert(SelectedSerial);
    if (!token) return;
    token->pinFlags |= CSP_PIN_LOCKED;
    AskPin(*token, PinPrompt::First);
}
