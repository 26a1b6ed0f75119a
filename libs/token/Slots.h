// Slots, tokens and objects of a loaded module, as both libraries read them:
// the slots with a token present, a token's identity from its info, and the
// objects of one class in a session.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace token {

// The slots with a token present. A token plugged in between the count and
// the list makes the list longer than the count: asked again (bounded)
// rather than failed.
CK_RV PresentSlots(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID>& slots);

// A blank-padded field of CK_TOKEN_INFO without its padding.
std::string Padded(const CK_UTF8CHAR* field, size_t size);

// What names a token whatever slot it sits in: labels alone repeat (two cards
// of one kind), and slot ids differ between views of one module.
struct Identity {
    std::string label, model, manufacturer, serialNumber;
    bool operator==(const Identity&) const = default;
};
Identity IdentityOf(const CK_TOKEN_INFO& info);

// Handles of the objects of class `cls` visible in the session, at most
// `max`; the search's CK_RV.
CK_RV FindObjects(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                  std::vector<CK_OBJECT_HANDLE>& out, CK_ULONG max);

}  // namespace token
