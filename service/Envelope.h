// What an answer of the certificate service says: the envelope's result and
// message and the members that some operations read, taken from the answer
// by one pure function. The text road is UTF-8 -> wide -> ANSI -> JSON; the
// whole answer is parsed, however long.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>

// Codes 1 to 3 answer with retcode/strResult, every other code with errCode/msg.
enum class EnvelopeFamily { Retcode, ErrCode };
inline EnvelopeFamily FamilyOf(int operationCode) {
    return operationCode <= 3 ? EnvelopeFamily::Retcode : EnvelopeFamily::ErrCode;
}

struct Envelope {
    // False when the answer is no JSON object (the pre-test, the parser, or
    // another root kind refused it): a failure with an empty message.
    bool parsed = false;
    // retcode or errCode; an absent member reads 1. Empty when the member
    // cannot be read as a number (a text without leading digits, a boolean,
    // null, an array, an object): such an answer fails.
    std::optional<int> result;
    // strResult or msg (for code 6 the whole answer), whole: a line made of
    // it is cut by MessageLine, data handed to the install worker is not.
    std::wstring message;

    // Read for code 1 only.
    int isAlert = 0;
    std::wstring successMsg;
    int tipShow = 0;
    std::wstring tipMsg;

    // Read for code 8 only (narrow texts, unchanged).
    std::string soPin;
    std::string userPin;

    // The whole answer as wide text and as ANSI text.
    std::wstring wideAnswer;
    std::string ansiAnswer;
};

// Never throws for any answer (only when memory runs out).
Envelope ReadEnvelope(const std::string& utf8Answer, int operationCode);

// The one rule around every JSON parse of the program: the text goes to the
// parser only when it holds a "{" and, after the first one, a "}". True when
// it parsed; `root` may then be of any kind. Never throws.
bool ParseAnswerJson(const std::string& text, Json::Value& root);

// A member's text: strings unchanged, numbers and booleans as their JSON
// text, null, arrays and objects as the empty text. Never throws.
std::string TextOf(const Json::Value& value);

// An integer member: a JSON integer as it is, anything with a text read by
// the rules of atoi (blanks, a sign, digits; saturated at the int range).
// Empty for a text without leading digits, a boolean, null, an array or an
// object.
std::optional<int> IntegerOf(const Json::Value& value);
