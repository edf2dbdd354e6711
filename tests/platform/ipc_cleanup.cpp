// Linked into every test program that makes named objects: removes the objects of the
// test's own namespace when the program ends, so that /dev/shm does not fill up.
#include <gtest/gtest.h>

#include "platform/shm.h"

namespace {

class IpcCleanup : public ::testing::Environment {
public:
    void TearDown() override { platform::removeNamespaceObjects(true); }
};

[[maybe_unused]] ::testing::Environment* const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new IpcCleanup);

}  // namespace
