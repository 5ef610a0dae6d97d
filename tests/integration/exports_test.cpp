// The built library, loaded as a host loads it: every export of the .def file
// is there, and nothing else is exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "kestrovan/kv_driver.h"

namespace {

std::set<std::string> def_exports() {
    std::ifstream in(KV_SOURCE_DIR "/src/interface/KestrovanARMEthernet.def");
    std::set<std::string> names;
    std::string word;
    while (in >> word) {
        if (word.rfind("_kv_", 0) == 0) names.insert(word);
    }
    return names;
}

std::set<std::string> dynamic_symbols() {
    std::set<std::string> names;
    std::FILE* p = popen("nm -D --defined-only '" KV_DRIVER_PATH "'", "r");
    if (p == nullptr) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), p) != nullptr) {
        char type = 0;
        char name[400] = {};
        unsigned long long value = 0;
        if (std::sscanf(line.data(), "%llx %c %399s", &value, &type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(Exports, AreExactlyTheDriverInterface) {
    const std::set<std::string> expected = def_exports();
    ASSERT_GE(expected.size(), 44u);

    void* lib = dlopen(KV_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : expected) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;

    auto version = reinterpret_cast<kv_result* (*)()>(dlsym(lib, "_kv_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version()->status, 1);
    EXPECT_STREQ(version()->text, "2.25.5754");
    dlclose(lib);

    EXPECT_EQ(dynamic_symbols(), expected);
}

}  // namespace
