// Plugin libraries loaded at run time register through their exported entry point.
#include <gtest/gtest.h>

#include <string>

#include "core/os/folders.h"
#include "tests/flutter_host/host/flutter_test_host.h"

namespace {

using corvane::testing::FlutterTestHost;
using corvane::testing::MethodReply;

// Set by the test's registration; an empty path would make dlopen return the program itself.
std::string LibraryPath(const char* variable) {
  std::string path = corvane::os::GetEnv(variable).value_or("");
  EXPECT_FALSE(path.empty()) << variable << " names no library";
  // An unset variable still yields a non-empty made-up name, so the load fails on that name
  // instead of receiving an empty path.
  return path.empty() ? "unset-" + std::string(variable) : path;
}

TEST(PluginLibrary, ExamplePluginLoadedByPathAnswersCalls) {
  FlutterTestHost host;
  ASSERT_TRUE(host.ok());
  std::string error;
  // The entry point is found by name after loading and then called to register the plugin, which
  // the echo below confirms.
  ASSERT_TRUE(host.LoadPlugin(LibraryPath("CORVANE_EXAMPLE_PLUGIN"),
                              "ExamplePluginRegisterWithRegistrar", error))
      << error;
  MethodReply reply = host.InvokeMethod("corvane.example", "echo", flutter::EncodableValue("x"));
  EXPECT_EQ(reply.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(reply.value, flutter::EncodableValue("x"));
}

TEST(PluginLibrary, ProductPluginExportsItsRegistrationEntryPoint) {
  FlutterTestHost host;
  ASSERT_TRUE(host.ok());
  std::string error;
  // Only loading and finding the entry point are checked here, and no calls are made to this
  // plugin.
  EXPECT_TRUE(host.LoadPlugin(LibraryPath("CORVANE_PRODUCT_PLUGIN"),
                              "TessarinePluginRegisterWithRegistrar", error))
      << error;
}

TEST(PluginLibrary, MissingLibraryOrEntryPointIsReported) {
  FlutterTestHost host;
  ASSERT_TRUE(host.ok());
  std::string error;
  // Appending .missing makes the library load itself fail.
  EXPECT_FALSE(host.LoadPlugin(LibraryPath("CORVANE_EXAMPLE_PLUGIN") + ".missing",
                               "ExamplePluginRegisterWithRegistrar", error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(host.LoadPlugin(LibraryPath("CORVANE_EXAMPLE_PLUGIN"), "NoSuchEntryPoint", error));
  // When the library loads but the symbol is absent, the error names the entry point.
  EXPECT_NE(error.find("NoSuchEntryPoint"), std::string::npos);
}

}  // namespace
