/*
 * Turns a raw service answer into an Envelope. The UTF-8 text is widened, converted whole to ANSI,
 * and passed to the JSON parser only after a brace pre-test. The members are then read by the
 * family of the operation code. TextOf and IntegerOf normalise a member of any JSON kind,
 * IntegerOf reading text by atoi rules, and FlagOf builds on IntegerOf. Bad input shows up as
 * empty or default values, and only a failed allocation throws.
 */
#include "Envelope.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "foundation/TextConversion.h"

namespace {

// Whole conversions on the ANSI road (the shared buffers would cut a long
// answer at 8,191 units).
std::string WideToAnsi(const std::wstring& wide) {
    // The copy is released with free; a null result is taken as memory running out.
    std::unique_ptr<char, decltype(&std::free)> ansi(WideToAnsiCopy(wide.c_str()), &std::free);
    if (!ansi) throw std::bad_alloc();
    return ansi.get();
}

std::wstring AnsiToWide(const std::string& ansi) {
    // The text is released with SysFreeString; a null result gives the empty text instead of
    // throwing.
    std::unique_ptr<wchar_t, decltype(&SysFreeString)> wide(AnsiToBstr(ansi.c_str()),
                                                            &SysFreeString);
    return wide ? std::wstring(wide.get()) : std::wstring();
}

// The number at the start of a text by the rules of atoi; empty when there are
// no digits after the blanks and the sign.
std::optional<int> AtoiOf(const std::string& text) {
    // "  -42abc" skips the blanks, takes the sign, reads 4 and 2 and stops at 'a', giving -42;
    // "abc" or "-" gives nullopt.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX+1 keeps a long digit run from overflowing long long, and still lets
        // "-2147483648" come out exactly as INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// A flag member (isAlert, tipShow): a boolean as 1 or 0, else as a number,
// 0 when it is none.
int FlagOf(const Json::Value& value) {
    // true gives 1, the text "2" gives 2, and "yes" or null give 0.
    if (value.isBool()) return value.asBool() ? 1 : 0;
    return IntegerOf(value).value_or(0);
}

}  // namespace

bool ParseAnswerJson(const std::string& text, Json::Value& root) {
    const size_t open = text.find('{');
    // The "}" must follow the first "{", so "}{" is refused without parsing.
    if (open == std::string::npos || text.find('}', open + 1) == std::string::npos) return false;
    Json::CharReaderBuilder builder;  // comments allowed, any root, nesting bounded
    std::istringstream in(text);
    std::string errors;
    try {
        return Json::parseFromStream(builder, in, &root, &errors);
    } catch (const std::exception&) {
        return false;  // e.g. nesting deeper than the reader's limit
    }
}

std::string TextOf(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            // Numbers and booleans give their JSON text, e.g. 5 gives "5" and true gives "true".
            return value.asString();
        default:
            return std::string();
    }
}

std::optional<int> IntegerOf(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            // A value outside the int range, e.g. 3000000000, is read from its text and saturates
            // to INT_MAX.
            if (value.isInt()) return value.asInt();
            return AtoiOf(value.asString());
        case Json::realValue:
        case Json::stringValue:
            // A real such as 2.9 reads only its leading digits, giving 2.
            return AtoiOf(value.asString());
        default:
            return std::nullopt;
    }
}

Envelope ReadEnvelope(const std::string& utf8Answer, int operationCode) {
    Envelope e;
    // Both conversions happen before the parse, so the two answer texts are filled even when
    // parsed stays false.
    e.wideAnswer = Utf8ToWide(utf8Answer);
    e.ansiAnswer = WideToAnsi(e.wideAnswer);

    Json::Value root;
    // A root that is valid JSON but not an object, such as an array, leaves parsed false.
    if (!ParseAnswerJson(e.ansiAnswer, root) || !root.isObject()) return e;
    e.parsed = true;

    auto member = [&root](const char* name) -> const Json::Value* {
        // find only looks the member up and adds nothing to root; it returns null for an absent
        // member.
        return root.find(name, name + std::char_traits<char>::length(name));
    };
    auto integer = [&](const char* name) -> std::optional<int> {
        const Json::Value* v = member(name);
        // An absent member reads 1, while a present but unreadable one reads empty.
        return v ? IntegerOf(*v) : std::optional<int>(1);
    };
    auto text = [&](const char* name) -> std::string {
        const Json::Value* v = member(name);
        return v ? TextOf(*v) : std::string();
    };

    // Codes above 3 use errCode/msg; for code 6 the message is the whole wide answer rather than
    // msg.
    if (FamilyOf(operationCode) == EnvelopeFamily::ErrCode) {
        e.result = integer("errCode");
        e.message = operationCode == 6 ? e.wideAnswer : AnsiToWide(text("msg"));
    } else {
        e.result = integer("retcode");
        e.message = AnsiToWide(text("strResult"));
        if (operationCode == 1) {
            const Json::Value* isAlert = member("isAlert");
            const Json::Value* tipShow = member("tipShow");
            e.isAlert = isAlert ? FlagOf(*isAlert) : 0;
            e.successMsg = AnsiToWide(text("successMsg"));
            e.tipShow = tipShow ? FlagOf(*tipShow) : 0;
            e.tipMsg = AnsiToWide(text("tipMsg"));
        }
    }
    // The PINs stay as narrow text; a numeric PIN member comes back as its JSON text.
    if (operationCode == 8) {
        e.soPin = text("soPin");
        e.userPin = text("userPin");
    }
    return e;
}
