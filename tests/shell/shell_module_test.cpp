// The desktop shell module's loader in a program that does not link the shell in and has no module
// beside it: the desktop start ends with one line that names what is missing and where it belongs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/desktop_shell.hpp"

namespace korvanet::platform {
namespace {

TEST(ShellModuleTest, AMissingModuleIsNamedWithoutSourcePaths) {
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  ASSERT_FALSE(std::filesystem::exists(folder / "korvanet-desktop-shell.so"));
  testing::internal::CaptureStderr();
  auto code = run_desktop_shell({"korvanet"}, ShellConfig{}, ShellHooks{});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 101);
  EXPECT_EQ(err,
            "failed to build Korvanet desktop app: the desktop window needs korvanet-desktop-shell.so in the "
            "program's folder (" +
                folder.string() +
                "), and it is not there. Copy it from the build (build/release/src/) beside the program, or "
                "start with --headless\n");
  EXPECT_EQ(err.find(".cpp"), std::string::npos);
}

}  // namespace
}  // namespace korvanet::platform
