#include "P11KitConfig.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "SoftHsm.h"

namespace testsupport {

namespace {

constexpr const char* kSystemModules = "/usr/share/p11-kit/modules";
constexpr const char* kSystemConfig = "/etc/pkcs11";
// Set when the system's configuration folders are private to this process.
bool g_privateSystemConfig = false;

std::filesystem::path TempFolder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// Empty folders over the system's module registrations and configuration,
// in a mount namespace of this process's own.
bool PrivateSystemConfig() {
    std::error_code ec;
    if (!std::filesystem::is_directory(kSystemModules, ec)) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made from here on stay in this namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A small file system in memory: nothing is left behind on disk.
    auto fresh = [](const char* where) {
        return mount("valdrin-p11kit", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") ==
               0;
    };
    if (!fresh(kSystemModules)) return false;
    return !std::filesystem::is_directory(kSystemConfig, ec) || fresh(kSystemConfig);
}

bool LeaveRoot() {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return false;
    // Changing the ids makes the process undumpable: /proc/self turns root's
    // and LeakSanitizer can no longer stop this process's threads to scan.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return getuid() != 0;
}

}  // namespace

bool IsolateP11Kit() {
    if (geteuid() != 0 && getuid() != 0) return true;
    g_privateSystemConfig = PrivateSystemConfig();
    return g_privateSystemConfig || LeaveRoot();
}

P11KitConfig::P11KitConfig() {
    if (g_privateSystemConfig) {
        modules_ = kSystemModules;
        for (const auto& entry : std::filesystem::directory_iterator(modules_))
            std::filesystem::remove_all(entry.path());
        return;
    }
    home_ = TempFolder("valdrin-p11kit");
    modules_ = home_ / ".config/pkcs11/modules";
    std::filesystem::create_directories(modules_);
    // The user's own choice to leave out every module of the system.
    std::ofstream(home_ / ".config/pkcs11/pkcs11.conf") << "user-config: only\n";
    if (const char* old = std::getenv("HOME")) {
        hadHome_ = true;
        oldHome_ = old;
    }
    setenv("HOME", home_.c_str(), 1);
    // Would make p11-kit skip the user's configuration.
    unsetenv("P11_KIT_NO_USER_CONFIG");
}

P11KitConfig::~P11KitConfig() {
    std::error_code ec;
    if (g_privateSystemConfig) {
        for (const auto& entry : std::filesystem::directory_iterator(modules_, ec))
            std::filesystem::remove_all(entry.path(), ec);
        return;
    }
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
    std::filesystem::remove_all(home_, ec);
}

void P11KitConfig::Register(const std::string& name, const std::string& modulePath,
                            const std::string& initString) {
    std::ofstream file(modules_ / (name + ".module"));
    file << "module: " << modulePath << "\n";
    if (!initString.empty()) file << "x-init-reserved: " << initString << "\n";
}

std::vector<std::string> P11KitConfig::ListedModules() {
    // "name: path" at the line start, the module's details indented below.
    std::string out;
    if (RunProgram({"p11-kit", "list-modules"}, &out) != 0) return {};
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) ||
            colon == std::string::npos)
            continue;
        names.push_back(line.substr(0, colon));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
