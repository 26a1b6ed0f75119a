// Test main of the suites that reach tokens through p11-kit's proxy: the
// process's p11-kit configuration is made private, and every test gets one
// of its own that registers SoftHSM alone, the module the suites' tokens
// live in. A test that needs other modules makes a P11KitConfig of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "P11KitConfig.h"
#include "SoftHsm.h"

namespace {

class PrivateP11Kit : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        config_.emplace();
        config_->Register("softhsm", testsupport::kSoftHsmModule);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { config_.reset(); }

    std::optional<testsupport::P11KitConfig> config_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!testsupport::IsolateP11Kit()) {
        std::fprintf(stderr, "cannot make p11-kit's configuration private to the tests\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateP11Kit);
    return RUN_ALL_TESTS();
}
