#include "Slots.h"

namespace token {

CK_RV PresentSlots(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID>& slots) {
    slots.clear();
    CK_ULONG count = 0;
    CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    for (int attempt = 0; rv == CKR_OK && attempt < 4; ++attempt) {
        slots.resize(count);
        rv = count ? functions->C_GetSlotList(CK_TRUE, slots.data(), &count) : CKR_OK;
        if (rv != CKR_BUFFER_TOO_SMALL) break;
        rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    if (rv != CKR_OK) {
        slots.clear();
        return rv;
    }
    slots.resize(count);
    return CKR_OK;
}

std::string Padded(const CK_UTF8CHAR* field, size_t size) {
    std::string s(reinterpret_cast<const char*>(field), size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

Identity IdentityOf(const CK_TOKEN_INFO& info) {
    return {Padded(info.label, sizeof info.label), Padded(info.model, sizeof info.model),
            Padded(info.manufacturerID, sizeof info.manufacturerID),
            Padded(info.serialNumber, sizeof info.serialNumber)};
}

CK_RV FindObjects(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                  std::vector<CK_OBJECT_HANDLE>& out, CK_ULONG max) {
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_RV rv = functions->C_FindObjectsInit(session, query, 1);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[256];
    CK_ULONG n = 0;
    while (out.size() < max && (rv = functions->C_FindObjects(session, batch, 256, &n)) == CKR_OK &&
           n > 0)
        out.insert(out.end(), batch, batch + n);
    functions->C_FindObjectsFinal(session);
    return rv;
}

}  // namespace token
