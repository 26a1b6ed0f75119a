#include "foundation/Rc4.h"

#include <cstdio>
#include <utility>

void Rc4Crypt(const unsigned char* key, std::size_t keyLen, const unsigned char* in,
              unsigned char* out, std::size_t len) {
    if (keyLen == 0) {
        for (std::size_t i = 0; i < len; ++i) out[i] = in[i];
        return;
    }
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLen]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    unsigned a = 0;
    j = 0;
    for (std::size_t n = 0; n < len; ++n) {
        a = (a + 1) & 0xFF;
        j = (j + s[a]) & 0xFF;
        std::swap(s[a], s[j]);
        out[n] = in[n] ^ s[(s[a] + s[j]) & 0xFF];
    }
}

std::string UnlockDateKey(const std::tm& localDate) {
    char key[32];
    std::snprintf(key, sizeof key, "%d%02d%d", localDate.tm_year + 1900, localDate.tm_mon + 1,
                  localDate.tm_mday);
    return key;
}
