// A stand-in for the SNMP agent, placed beside the test programs as a planted
// file would be. Its init refuses, so a driver that loads it instead of the
// system's agent fails to connect, and the platform test sees from the
// module's path which one it got.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" {
__declspec(dllexport) BOOL WINAPI SnmpExtensionInit(DWORD, HANDLE* trap_event, void*) {
    if (trap_event != nullptr) *trap_event = nullptr;
    return FALSE;
}
__declspec(dllexport) BOOL WINAPI SnmpExtensionQuery(BYTE, void*, int*, int*) { return FALSE; }
}
