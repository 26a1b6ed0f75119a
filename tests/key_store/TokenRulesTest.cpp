// The token choice and the mapping of token failures, on their own.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <set>

#include "TokenChoice.h"
#include "TokenErrors.h"
#include "token/SerialText.h"

namespace {

using keystore::ChooseToken;
using keystore::TokenFacts;

// A module with a write-protected crypto service and a user's token of the
// same model and manufacturer (NSS's softoken), a second user token, and a
// token of another make.
const std::vector<TokenFacts> kTokens = {
    {"Generic Crypto", "NSS 3", "Mozilla", true},   // 0
    {"Certificate DB", "NSS 3", "Mozilla", false},  // 1
    {"Second DB", "NSS 3", "Mozilla", false},       // 2
    {"card", "PKCS#15", "Mozilla", false},          // 3
};

TEST(TokenChoice, LabelThenModelThenManufacturerPreferringWritableTokensWithObjects) {
    struct Case {
        const char* provider;
        std::set<size_t> holding;  // tokens with keys or certificates
        int chosen;
    } cases[] = {
        {"Generic Crypto", {}, 0},   // the label wins, write-protected or not
        {"Certificate DB", {2}, 1},  // ... and over what the others hold
        {"NSS 3", {}, 1},            // the first writable of the model
        {"NSS 3", {2}, 2},           // a writable one that holds objects
        {"NSS 3", {0, 1, 2}, 1},     // never the write-protected one
        {"PKCS#15", {1}, 3},         // one of the model: taken
        {"Mozilla", {3}, 3},         // the manufacturer, then the same preference
        {"Mozilla", {}, 1},
        {"EnterSafe ePass3003 CSP v1.0", {3}, 3},  // no match: the only writable token holding
        {"EnterSafe ePass3003 CSP v1.0", {}, -1},  // ... several writable, none holding
        {"EnterSafe ePass3003 CSP v1.0", {1, 3}, -1},
        {"", {0, 2}, 2},  // write-protected objects do not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " / " + std::to_string(c.holding.size()));
        EXPECT_EQ(
            ChooseToken(kTokens, c.provider, [&](size_t k) { return c.holding.count(k) > 0; }),
            c.chosen);
    }
}

TEST(TokenChoice, WithoutAMatchTheOnlyTokenOrTheOnlyWritableOne) {
    auto none = [](size_t) { return false; };
    EXPECT_EQ(ChooseToken({kTokens[0]}, "other", none), 0) << "the only token";
    EXPECT_EQ(ChooseToken({kTokens[0], kTokens[1]}, "other", none), 1) << "the only writable";
    EXPECT_EQ(ChooseToken({}, "other", none), -1);
}

// One rule for the key store and the USB token library: what a caller types
// matches the serial as the key store lists it (SerialHex, "-" and the
// magnitude's hex for a negative serial).
TEST(SerialText, NormalisedForComparisonKeepingTheSign) {
    const struct {
        const char* given;
        const char* normalised;
    } cases[] = {
        {"", ""},
        {"0101", "101"},
        {" 01 0a ", "10A"},
        {"5a01", "5A01"},
        {"0000", "0"},
        {"0", "0"},
        {"-01", "-1"},  // the listed form of serial -1
        {" - 0 0 5a", "-5A"},
        {"-5A", "-5A"},
        {"-0", "0"},  // zero has no sign
        {"-000", "0"},
        {"-", "-"},         // no digits: matches no listed serial
        {"01-02", "1-02"},  // only a leading '-' is a sign
    };
    for (const auto& c : cases)
        EXPECT_EQ(token::NormaliseSerial(c.given), c.normalised) << '"' << c.given << '"';
    // A negative serial never matches the positive one of the same digits.
    EXPECT_NE(token::NormaliseSerial("-01"), token::NormaliseSerial("01"));
}

TEST(TokenErrors, PinValuesArePinErrorsOnlyAtLogin) {
    using keystore::TokenStep;
    struct Case {
        TokenStep step;
        unsigned long rv;
        uint32_t code;
        bool named;  // the detail names the function and the CK_RV
    } cases[] = {
        {TokenStep::Login, CKR_PIN_INCORRECT, CSP_E_WRONG_PIN, false},
        {TokenStep::Login, CKR_PIN_LEN_RANGE, CSP_E_WRONG_PIN, false},
        {TokenStep::Login, CKR_PIN_INVALID, CSP_E_WRONG_PIN, false},
        {TokenStep::Login, CKR_PIN_EXPIRED, CSP_E_WRONG_PIN, false},
        {TokenStep::Login, CKR_PIN_LOCKED, CSP_E_PIN_LOCKED, false},
        {TokenStep::Login, CKR_USER_TYPE_INVALID, CSP_E_TOKEN_FAILURE, true},
        {TokenStep::Login, CKR_TOKEN_NOT_PRESENT, CSP_E_NO_TOKEN, false},
        {TokenStep::Write, CKR_PIN_LEN_RANGE, CSP_E_WRITE_NEEDS_OTHER_PIN, true},
        {TokenStep::Write, CKR_PIN_INCORRECT, CSP_E_WRITE_NEEDS_OTHER_PIN, true},
        {TokenStep::Write, CKR_PIN_LOCKED, CSP_E_WRITE_NEEDS_OTHER_PIN, true},
        {TokenStep::Write, CKR_TEMPLATE_INCOMPLETE, CSP_E_TOKEN_FAILURE, true},
        {TokenStep::Write, CKR_DEVICE_REMOVED, CSP_E_NO_TOKEN, false},
        {TokenStep::Other, CKR_PIN_INCORRECT, CSP_E_TOKEN_FAILURE, true},
        {TokenStep::Other, CKR_OK, CSP_E_TOKEN_FAILURE, true},  // failed without a CK_RV
    };
    for (const Case& c : cases) {
        std::string name = keystore::CkrName(c.rv);
        SCOPED_TRACE(name);
        std::string detail;
        EXPECT_EQ(keystore::TokenError(c.step, "C_Fn", c.rv, CSP_E_TOKEN_FAILURE, detail), c.code);
        if (!c.named) {
            EXPECT_EQ(detail, "");
        } else {
            EXPECT_EQ(detail.rfind("C_Fn", 0), 0u) << detail;
            if (c.rv != CKR_OK) {
                EXPECT_NE(detail.find(name), std::string::npos) << detail;
            }
        }
    }
    EXPECT_EQ(keystore::CkrName(CKR_USER_TYPE_INVALID), "CKR_USER_TYPE_INVALID");
    EXPECT_EQ(keystore::CkrName(0x80001234UL), "CKR_0x80001234");
}

}  // namespace
