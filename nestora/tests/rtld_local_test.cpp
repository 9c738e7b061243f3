// libnestora inside a library loaded with RTLD_LOCAL (as a Node.js addon is): libpython's symbols
// are then not global, and extension modules of the standard library must still import.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

TEST(RtldLocalTest, ExtensionModulesImportThroughALocallyLoadedLibrary) {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  ASSERT_EQ(dlopen("libpython3.11.so.1.0", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "this test must not link libpython itself";
  void* handle = dlopen((dir / "libnestora_rtld_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Run = char const* (*)();
  auto run = reinterpret_cast<Run>(dlsym(handle, "nestora_rtld_probe_run"));
  ASSERT_NE(run, nullptr) << dlerror();
  EXPECT_EQ(std::string(run()), "ok {\"ok\": [1, 2]}");
}
