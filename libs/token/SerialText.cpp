#include "SerialText.h"

#include <cctype>

namespace token {

std::string NormaliseSerial(std::string_view serial) {
    std::string digits;
    digits.reserve(serial.size());
    for (char c : serial) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool negative = !digits.empty() && digits[0] == '-';
    const size_t start = negative ? 1 : 0;
    if (digits.size() == start) return digits;  // "" or a lone "-": no digits to compare
    size_t first = digits.find_first_not_of('0', start);
    if (first == std::string::npos) return "0";  // zero has no sign
    digits.erase(start, first - start);
    return digits;
}

}  // namespace token
