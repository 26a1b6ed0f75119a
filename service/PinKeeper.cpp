/*
 * Keeps, per token identity, the PIN each token accepted in this run and the PINs offered during
 * the current attempt of a key store call. A caller runs BeginCall, the key store's login then
 * calls Supply one or more times, and Settle with the call's error value moves each offer into
 * accepted_ or the refused sets and says whether another attempt can help. One mutex guards all
 * state, but the asker runs with it released. PINs are zeroed before their strings are cleared.
 */
#include "PinKeeper.h"

#include <string.h>

#include <iterator>

namespace {

// Stops at the first NUL or at the array's end, so a text left without a terminator is cut at the
// array size instead of being read past it.
std::wstring Field(const wchar_t* text, std::size_t size) {
    std::size_t n = 0;
    while (n < size && text[n]) ++n;
    return std::wstring(text, n);
}

// explicit_bzero zeroes the characters in place first, because clear only sets the length to zero
// and leaves the old characters in the buffer.
void Wipe(std::wstring& pin) {
    if (!pin.empty()) explicit_bzero(pin.data(), pin.size() * sizeof(wchar_t));
    pin.clear();
}

}  // namespace

PinKeeper::~PinKeeper() {
    for (auto& [token, pin] : accepted_) Wipe(pin);
    for (auto& [token, offer] : offered_) Wipe(offer.pin);
}

std::wstring PinKeeper::IdentityOf(const CSP_TokenInfo& token) {
    // A unit separator keeps "a" + "bc" apart from "ab" + "c".
    const wchar_t sep = L'\x1f';
    return Field(token.label, std::size(token.label)) + sep +
           Field(token.model, std::size(token.model)) + sep +
           Field(token.manufacturer, std::size(token.manufacturer)) + sep +
           Field(token.serialNumber, std::size(token.serialNumber));
}

void PinKeeper::BeginCall() {
    std::lock_guard guard(mutex_);
    for (auto& [token, offer] : offered_) Wipe(offer.pin);
    offered_.clear();
    cancelled_ = false;
}

std::optional<std::wstring> PinKeeper::Supply(const CSP_TokenInfo& token,
                                              const std::wstring& configured, const Asker& ask) {
    const std::wstring id = IdentityOf(token);
    PinPrompt prompt = PinPrompt::First;
    {
        std::lock_guard guard(mutex_);
        if (cancelled_) return std::nullopt;
        // A PIN the token took earlier wins over the configured one, so a token that refused the
        // configured PIN and then took a typed one is never prompted again.
        if (auto kept = accepted_.find(id); kept != accepted_.end()) {
            offered_[id] = {kept->second, Source::Kept};
            return kept->second;
        }
        if (!configured.empty() && !configuredRefused_.count(id)) {
            offered_[id] = {configured, Source::Configured};
            return configured;
        }
        if (lastRefused_.count(id)) prompt = PinPrompt::Refused;
    }
    // The lock is released so a prompt can block without holding up Settle or Cancelled on other
    // threads; an empty asker counts as a cancel.
    std::optional<std::wstring> typed = ask ? ask(token, prompt) : std::nullopt;
    std::lock_guard guard(mutex_);
    // A cancel sticks until BeginCall, so later Supply calls in this attempt return nullopt
    // without asking, and Settle then reports no retry.
    if (!typed) {
        cancelled_ = true;
        return std::nullopt;
    }
    offered_[id] = {*typed, Source::Typed};
    return typed;
}

bool PinKeeper::Settle(uint32_t error) {
    std::lock_guard guard(mutex_);
    bool retry = false;
    for (auto& [id, offer] : offered_) {
        switch (error) {
            case CSP_E_WRONG_PIN:
                lastRefused_.insert(id);
                // For example, a refused configured PIN marks the id in both sets, so the next
                // attempt skips it and prompts with PinPrompt::Refused.
                if (offer.source == Source::Configured) configuredRefused_.insert(id);
                // A kept PIN is dropped only if it is the one just refused; a different typed PIN
                // leaves it alone.
                if (auto kept = accepted_.find(id);
                    kept != accepted_.end() && kept->second == offer.pin) {
                    Wipe(kept->second);
                    accepted_.erase(kept);
                }
                retry = !cancelled_;
                break;
            case CSP_E_PIN_LOCKED:
                // Nothing typed can help until the PIN is unlocked.
                if (auto kept = accepted_.find(id); kept != accepted_.end()) {
                    Wipe(kept->second);
                    accepted_.erase(kept);
                }
                break;
            case CSP_E_NO_PIN:
            case CSP_E_TOKEN_FAILURE:
            case CSP_E_REENTERED:
                // The login did not happen or said nothing about the PIN.
                break;
            default:
                // Success, or a failure after the login: the token took it.
                lastRefused_.erase(id);
                accepted_[id] = offer.pin;
                break;
        }
        // Every offer is wiped whatever the outcome; a PIN worth keeping was already copied into
        // accepted_.
        Wipe(offer.pin);
    }
    offered_.clear();
    return retry;
}

// Overwrites any kept PIN and clears the refused mark, so the next Supply offers this PIN without
// a prompt; configuredRefused_ is left as it is.
void PinKeeper::Remember(const std::wstring& identity, const std::wstring& pin) {
    std::lock_guard guard(mutex_);
    accepted_[identity] = pin;
    lastRefused_.erase(identity);
}

bool PinKeeper::Cancelled() const {
    std::lock_guard guard(mutex_);
    return cancelled_;
}
