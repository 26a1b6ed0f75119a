// Certificate serial numbers as text, one rule for every library that
// compares them.
#pragma once

#include <string>
#include <string_view>

namespace token {

// A serial as a caller gives it, for comparison: blanks dropped, upper case,
// leading zeros removed (zero stays "0", "" stays ""). A leading '-' is the
// sign of a negative serial (the key store lists one as "-" and the hex of
// its magnitude, e.g. "-01"): it stays in front of the digits, so "-0001"
// and "-1" are the serial "-01" and never the positive "01"; "-0" is zero.
std::string NormaliseSerial(std::string_view serial);

}  // namespace token
