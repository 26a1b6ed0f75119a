// Text helpers for the request bodies: wide and narrow arguments become valid
// UTF-8, and JSON objects are written by hand (the bodies are flat).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace valdrin::service_client {

// UTF-8 of a NUL-terminated wide text (UTF-32; a UTF-16 surrogate pair is
// joined). Code points that cannot be encoded become U+FFFD. Null -> "".
std::string WideToUtf8Lossy(const wchar_t* text);

// Copy of a narrow text with every byte that does not start a valid UTF-8
// sequence replaced by U+FFFD, so that the body is always valid JSON text.
std::string SanitizeUtf8(std::string_view text);

// A flat JSON object: {"name":"text","n":1}.
class JsonObject {
public:
    JsonObject& Text(std::string_view name, std::string_view utf8);
    JsonObject& Integer(std::string_view name, int64_t value);
    std::string Finish();

private:
    void Name(std::string_view name);
    std::string out_ = "{";
};

}  // namespace valdrin::service_client
