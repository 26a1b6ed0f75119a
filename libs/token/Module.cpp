#include "Module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace token {

namespace {

// The loader's reason for the last failure; never null.
std::string LoaderError() {
    const char* e = dlerror();
    return e ? e : "";
}

}  // namespace

Module::LoadResult Module::Load(const std::string& name,
                                const std::vector<std::string>& searchDirs) {
    Unload();
    LoadResult result;
    library_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        result.reason = LoaderError();
        // Only a bare name is searched further; a path names its file.
        if (name.find('/') == std::string::npos) {
            for (const std::string& dir : searchDirs) {
                std::string path = dir + "/" + name;
                if (access(path.c_str(), F_OK) != 0) continue;
                if ((library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
                result.reason = LoaderError();
            }
        }
        if (!library_) {
            result.status = LoadStatus::CannotLoad;
            return result;
        }
        result.reason.clear();
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
    if (!getList) {
        result.status = LoadStatus::NoFunctionList;
    } else {
        result.rv = getList(&functions_);
        if (result.rv != CKR_OK || !functions_) result.status = LoadStatus::FunctionListFailed;
    }
    if (result.status != LoadStatus::Ok) {
        functions_ = nullptr;
        dlclose(library_);
        library_ = nullptr;
    }
    return result;
}

CK_RV Module::Initialize(const std::string& initString) {
    if (!functions_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // Modules such as NSS's softoken read their configuration from here.
    if (!initString.empty()) args.pReserved = const_cast<char*>(initString.c_str());
    CK_RV rv = functions_->C_Initialize(&args);
    initialised_ = rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (initialised_) ownsInit_ = rv == CKR_OK;
    return rv;
}

CK_RV Module::Finalize() {
    if (!functions_ || !initialised_ || !ownsInit_) return CKR_OK;
    initialised_ = false;
    return functions_->C_Finalize(nullptr);
}

void Module::Unload() {
    Finalize();
    initialised_ = false;
    ownsInit_ = false;
    functions_ = nullptr;
    if (library_) dlclose(library_);
    library_ = nullptr;
}

}  // namespace token
