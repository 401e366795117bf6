// GDI+ runs for the whole test program, as the launcher keeps it running for
// its whole life; pngToDds decodes through it on Windows.

#include <gtest/gtest.h>

#include <memory>

#include "platform/image.h"

namespace {

class GraphicsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        graphics = std::make_unique<platform::GraphicsStartup>();
        ASSERT_TRUE(graphics->started);
    }
    void TearDown() override { graphics.reset(); }

private:
    std::unique_ptr<platform::GraphicsStartup> graphics;
};

[[maybe_unused]] const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GraphicsEnvironment);

}  // namespace
