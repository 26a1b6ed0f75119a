// Which token a provider name (the settings' `Keyname`) designates. One rule
// for both views of the tokens (the certificate cache and libp11's slots).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace keystore {

struct TokenFacts {
    std::string label, model, manufacturer;
    bool writeProtected = false;
};

// Index of the chosen token, -1 for none. The tokens whose label equals the
// provider, else those whose model does, else those whose manufacturer does,
// are the candidates; among them a writable token that holds keys or
// certificates wins, then a writable one, then the first (a module may show
// several tokens of one model, one of them a write-protected crypto service).
// When the provider names none: the only token, else the only writable
// token, else the only writable token holding keys or certificates. `holds`
// is asked only where it decides (it may cost an object search).
int ChooseToken(const std::vector<TokenFacts>& tokens, const std::string& provider,
                const std::function<bool(size_t)>& holds);

}  // namespace keystore
