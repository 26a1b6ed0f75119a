// The user PIN of each token for the rest of the run. The key store forgets a
// PIN after every call; without this, one renewal would ask for it three
// times. A token is named by its identity (label, model, manufacturer and
// serial number), never by its slot. PINs live in memory only: nothing here
// is written to a file or a log, and they are wiped when forgotten.
#pragma once

#include <KeyStore.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Why the user is asked.
enum class PinPrompt {
    First,    // nothing to offer the token yet
    Refused,  // the token refused the PIN offered last
};

class PinKeeper {
public:
    // Asks the user for the PIN of `token`; nullopt when they cancel.
    using Asker = std::function<std::optional<std::wstring>(const CSP_TokenInfo& token, PinPrompt)>;

    PinKeeper() = default;
    ~PinKeeper();
    PinKeeper(const PinKeeper&) = delete;
    PinKeeper& operator=(const PinKeeper&) = delete;

    static std::wstring IdentityOf(const CSP_TokenInfo& token);

    // Starts one attempt of a key store call: what is offered in it is
    // settled by Settle.
    void BeginCall();
    // The PIN to offer `token`: the one it accepted in this run; else the
    // configured PIN, unless the token refused it; else the user's (the asker
    // runs without the keeper's lock). Nullopt when the user cancelled, also
    // for the rest of the call.
    std::optional<std::wstring> Supply(const CSP_TokenInfo& token, const std::wstring& configured,
                                       const Asker& ask);
    // The call has ended with the key store's error value (0: success). A PIN
    // the token refused is never offered again unless the user types it; one
    // it took is kept. True when trying the call again can help: the token
    // refused a PIN and the user has not cancelled.
    bool Settle(uint32_t error);

    // The token's user PIN is now `pin` (an unlock set it).
    void Remember(const std::wstring& identity, const std::wstring& pin);
    // Whether the user cancelled a prompt since BeginCall.
    bool Cancelled() const;

private:
    enum class Source { Kept, Configured, Typed };
    struct Offer {
        std::wstring pin;
        Source source;
    };

    mutable std::mutex mutex_;
    std::map<std::wstring, std::wstring> accepted_;
    // Tokens that refused the configured PIN in this run.
    std::set<std::wstring> configuredRefused_;
    // Tokens whose last offer was refused: the next prompt says so.
    std::set<std::wstring> lastRefused_;
    std::map<std::wstring, Offer> offered_;
    bool cancelled_ = false;
};
