#include "system/driver_library.h"

#include "system/os.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kvflash {

#if defined(_WIN32)
static constexpr const char* kLibraryName = "KestrovanARMEthernet.dll";
#else
// The SONAME, from the build (see CMakeLists.txt): the name a runtime package
// installs, where the bare .so is only the development link.
static constexpr const char* kLibraryName = KVFLASH_LIBRARY_NAME;
#endif

DriverLibrary::~DriverLibrary() { unload(); }

void DriverLibrary::unload() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
}

bool DriverLibrary::load(const std::vector<std::string>& candidates) {
    unload();
    error_.clear();
    for (const std::string& candidate : candidates) {
#if defined(_WIN32)
        handle_ = reinterpret_cast<void*>(LoadLibraryA(candidate.c_str()));
        const std::string why = "error " + std::to_string(GetLastError());
#else
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* e = handle_ == nullptr ? dlerror() : nullptr;
        const std::string why = e != nullptr ? e : "not found";
#endif
        if (handle_ != nullptr) {
            path_ = candidate;
            return true;
        }
        if (!error_.empty()) error_ += "; ";
        error_ += candidate + ": " + why;
    }
    return false;
}

DriverLibrary::AnyFunction DriverLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
    // void (*)(void) stands for any function type, so the cast does not warn.
    return reinterpret_cast<AnyFunction>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return reinterpret_cast<AnyFunction>(dlsym(handle_, name));
#endif
}

std::vector<std::string> default_library_candidates() {
    std::vector<std::string> candidates;
    const std::string here = program_directory();
    if (!here.empty()) {
        candidates.push_back(here + kLibraryName);
#if defined(KVFLASH_BUILD_TREE_LIBRARY)
        candidates.push_back(KVFLASH_BUILD_TREE_LIBRARY);
#endif
    }
    candidates.push_back(kLibraryName);
    return candidates;
}

}  // namespace kvflash
