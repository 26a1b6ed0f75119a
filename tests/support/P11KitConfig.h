// Test support: a private p11-kit configuration, so that p11-kit's proxy
// reaches only the modules a test names, whatever the machine registers.
//
//   int main(...) { testsupport::IsolateP11Kit(); ... }   // before any thread
//   testsupport::P11KitConfig p11kit;
//   p11kit.Register("nss", testsupport::kNssModule, nss.InitString());
//   ... load p11-kit's proxy only now ...
//
// As root, p11-kit reads only the system's configuration: the process gets a
// mount namespace of its own in which a private folder stands over
// /usr/share/p11-kit/modules (and an empty one over /etc/pkcs11), so the
// modules registered there are the test's alone; programs it starts see the
// same. For another user, p11-kit reads the user's configuration
// (~/.config/pkcs11/), and a "user-config: only" there in a HOME of the
// test's own leaves out the system's modules. The proxy reads the
// configuration the first time it is loaded in a process and keeps that
// module list for the process's life: register the modules before anything
// loads the proxy, one configuration per process (the suites run one
// process per test).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Makes the system's p11-kit configuration private to this process when it
// runs as root (a mount namespace; failing that, the process leaves root for
// the user "nobody" for good); false when neither worked. Does nothing for
// another user. Call it first in main, before any thread.
bool IsolateP11Kit();

class P11KitConfig {
public:
    // A configuration without modules.
    P11KitConfig();
    // Removes the registrations (and restores HOME).
    ~P11KitConfig();
    P11KitConfig(const P11KitConfig&) = delete;
    P11KitConfig& operator=(const P11KitConfig&) = delete;

    // Registers a module under `name`; initString goes to its C_Initialize
    // (p11-kit's x-init-reserved). Any process started from now on sees it too.
    void Register(const std::string& name, const std::string& modulePath,
                  const std::string& initString = "");

    // Names of the modules `p11-kit list-modules` shows under this
    // configuration, sorted; what the proxy loads.
    static std::vector<std::string> ListedModules();

private:
    std::filesystem::path home_;     // the user's HOME of its own, when not root
    std::filesystem::path modules_;  // where the registrations go
    std::string oldHome_;
    bool hadHome_ = false;
};

}  // namespace testsupport
