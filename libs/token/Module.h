// A PKCS#11 module as a library loads it: the shared object, its function
// list, and C_Initialize with the process's own locking and an optional init
// string. The module is initialised once per process, so whoever initialises
// it owns that: a module another part of the process had initialised first
// (CKR_CRYPTOKI_ALREADY_INITIALIZED) is never finalised here.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace token {

class Module {
public:
    enum class LoadStatus {
        Ok,
        CannotLoad,          // dlopen failed; the loader's reason in `reason`
        NoFunctionList,      // no C_GetFunctionList symbol
        FunctionListFailed,  // C_GetFunctionList failed or gave none; its CK_RV in `rv`
    };
    struct LoadResult {
        LoadStatus status = LoadStatus::Ok;
        CK_RV rv = CKR_OK;
        std::string reason;
    };

    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Leaves the module loaded: unloading during process exit races other
    // libraries' destructors, so only an explicit Unload unloads.
    ~Module() = default;

    // Loads the shared object and takes its function list. A bare file name
    // (no '/') the loader cannot find is looked for in `searchDirs`, in
    // order; a file found there but not loadable gives its own reason. On
    // failure nothing stays loaded.
    LoadResult Load(const std::string& name, const std::vector<std::string>& searchDirs = {});
    // C_Initialize with CKF_OS_LOCKING_OK and the init string as pReserved
    // (none when empty; the module reads it only during the call). Success and
    // CKR_CRYPTOKI_ALREADY_INITIALIZED both leave the module initialised;
    // only the first makes it ours to finalise. Returns the module's CK_RV.
    CK_RV Initialize(const std::string& initString);
    // C_Finalize when this object initialised the module and it is still
    // initialised; CKR_OK otherwise.
    CK_RV Finalize();
    // Finalize, then unloads the shared object.
    void Unload();

    bool Loaded() const { return functions_ != nullptr; }
    bool Initialised() const { return initialised_; }
    bool OwnsInit() const { return ownsInit_; }
    CK_FUNCTION_LIST_PTR Functions() const { return functions_; }

private:
    void* library_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    bool initialised_ = false;
    bool ownsInit_ = false;
};

}  // namespace token
