// Text of the request bodies: arguments become valid UTF-8 (foundation's
// conversions) and the flat JSON objects are written by jsoncpp.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace valdrin::service_client {

// UTF-8 of a NUL-terminated wide text; null gives "". Units that are no
// character (surrogates, values past U+10FFFF) become '?'.
std::string WideArgument(const wchar_t* text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD. jsoncpp copies
// the bytes of a string as they are when it emits UTF-8, and the body (like
// any text handed to a callback) must be valid UTF-8.
std::string ValidUtf8(std::string_view text);

// Compact JSON text of `value`; characters beyond ASCII go out as UTF-8, not
// as \u escapes.
std::string WriteJson(const Json::Value& value);

}  // namespace valdrin::service_client
