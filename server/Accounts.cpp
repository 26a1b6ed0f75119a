#include "server/Accounts.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "server/Crypto.h"

namespace valdrin::server {

std::string SubjectDerFor(const std::string& holder) {
    NamePtr name(X509_NAME_new());
    auto add = [&](const char* field, const std::string& value) {
        if (X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            throw std::runtime_error("invalid holder name: " + OpenSslErrors());
        }
    };
    add("C", "CN");
    add("O", "Valdrin");
    add("CN", holder);
    return NameDer(name.get());
}

int64_t EnsureAccount(Store& store, const std::string& login, const std::string& holder, int days) {
    if (auto existing = store.FindAccountByLogin(login)) {
        if (existing->holder != holder) {
            throw std::runtime_error("account " + login + " belongs to " + existing->holder);
        }
        return existing->id;
    }
    int64_t id = store.CreateAccount(login, holder, SubjectDerFor(holder), days);
    const long long now = static_cast<long long>(std::time(nullptr));
    store.AddService(id, {"RUVA数字证书", "证书年度服务", LocalTimeText(now),
                          LocalTimeText(now + static_cast<long long>(days) * 86400)});
    return id;
}

}  // namespace valdrin::server
