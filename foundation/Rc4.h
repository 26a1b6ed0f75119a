// RC4 stream cipher, used only to decipher the SO PIN the certificate service
// sends (it is not a protection against anyone who can read the traffic).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// Standard key schedule, keystream from its first byte (nothing discarded),
// XORed with `in` into `out` (which may equal `in`). Enciphering and
// deciphering are the same operation. An empty key leaves the data as is.
void Rc4Crypt(const unsigned char* key, std::size_t keyLen, const unsigned char* in,
              unsigned char* out, std::size_t len);

// Key of the unlock answer: the year's digits, the month with two digits and
// the day without a leading zero, e.g. 5 December 2026 -> "2026125".
std::string UnlockDateKey(const std::tm& localDate);
