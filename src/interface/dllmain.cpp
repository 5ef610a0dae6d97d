// The library's entry point on Windows: the loader reports process and thread
// attach and detach here. Only the process detach does anything.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "interface/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) kv::library_detach();
    return TRUE;
}
