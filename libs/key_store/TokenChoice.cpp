/*
 * Picks one token's index. A provider name narrows the tokens by label, then by model, then by
 * manufacturer, and several matches go to BestOf. When nothing matches, or there is no provider,
 * the writable-token rule decides and gives -1 when it is ambiguous.
 */
#include "TokenChoice.h"

namespace keystore {

namespace {

// Only called with a non-empty list, so front() exists. Example: candidates {0,1,2}, where 0 is
// write-protected, 1 holds nothing and 2 holds keys, give 2; if 2 held nothing, 1 would win.
int BestOf(const std::vector<TokenFacts>& tokens, const std::vector<size_t>& candidates,
           const std::function<bool(size_t)>& holds) {
    int writable = -1;
    for (size_t k : candidates) {
        if (tokens[k].writeProtected) continue;
        if (holds(k)) return static_cast<int>(k);
        if (writable < 0) writable = static_cast<int>(k);
    }
    if (writable >= 0) return writable;
    return static_cast<int>(candidates.front());
}

}  // namespace

int ChooseToken(const std::vector<TokenFacts>& tokens, const std::string& provider,
                const std::function<bool(size_t)>& holds) {
    if (!provider.empty()) {
        for (auto field : {&TokenFacts::label, &TokenFacts::model, &TokenFacts::manufacturer}) {
            std::vector<size_t> candidates;
            for (size_t k = 0; k < tokens.size(); ++k)
                if (tokens[k].*field == provider) candidates.push_back(k);
            if (candidates.size() == 1) return static_cast<int>(candidates[0]);
            if (!candidates.empty()) return BestOf(tokens, candidates, holds);
        }
    }
    if (tokens.size() == 1) return 0;
    std::vector<size_t> writable;
    for (size_t k = 0; k < tokens.size(); ++k)
        if (!tokens[k].writeProtected) writable.push_back(k);
    if (writable.size() == 1) return static_cast<int>(writable[0]);
    int only = -1;
    for (size_t k : writable) {
        if (!holds(k)) continue;
        // A second writable token that holds something makes the choice ambiguous.
        if (only >= 0) return -1;
        only = static_cast<int>(k);
    }
    return only;
}

}  // namespace keystore
