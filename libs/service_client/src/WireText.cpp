#include "WireText.h"

#include <json/writer.h>

#include "foundation/TextConversion.h"

namespace valdrin::service_client {

std::string WideArgument(const wchar_t* text) {
    return text ? WideToUtf8(text) : std::string();
}

std::string ValidUtf8(std::string_view text) {
    // Decoding substitutes U+FFFD for what is not UTF-8; encoding back gives
    // the valid bytes unchanged.
    return WideToUtf8(Utf8ToWideString(text));
}

std::string WriteJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace valdrin::service_client
