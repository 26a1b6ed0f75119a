// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes 4 characters for every started group of 3 source bytes and returns
// their count; no terminator. Throws std::runtime_error("Invalid parameter")
// for a null buffer.
std::size_t Base64Encode(char* dest, const unsigned char* src, std::size_t len);

// Strict decoder on caller buffers: len must be a multiple of 4. Writes 3
// bytes per group and returns the decoded count (pads lower it). Characters
// outside the alphabet are not rejected; their table value (255) spills into
// the bytes. Throws std::runtime_error("Invalid parameter") for a null buffer,
// then ("Invalid source, size is not a multiple of 4").
std::size_t Base64Decode(unsigned char* dest, const char* src, std::size_t len);

// Lenient decoder: stops at the first "=" or foreign character.
std::string Base64DecodeString(const std::string& text);

// Convenience: the whole input as one Base64 text.
std::string Base64EncodeString(std::string_view bytes);
