// The driver library, loaded at run time exactly as a host application loads
// it (dlopen on Linux, LoadLibraryA on Windows) and unloaded when the object
// goes, which lets the driver close its socket and remove its neighbour entry.
#pragma once

#include <string>
#include <vector>

#include "kestrovan/kv_driver.h"

namespace kvflash {

class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // Tries the candidates in order; false with error() saying what was tried.
    bool load(const std::vector<std::string>& candidates);

    // The export `name` as a function of type F (e.g. decltype(_kv_erase)),
    // or nullptr when this library lacks it.
    template <class F>
    F* get(const char* name) const {
        return reinterpret_cast<F*>(symbol(name));
    }
    bool has(const char* name) const { return symbol(name) != nullptr; }

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    using AnyFunction = void (*)();
    AnyFunction symbol(const char* name) const;
    void unload();

    void* handle_ = nullptr;
    std::string path_;
    std::string error_;
};

// Where the library is looked for when --library is not given: beside the
// program, in the build tree, then the system's own search.
std::vector<std::string> default_library_candidates();

}  // namespace kvflash
