// The DLL's entry point. The library starts no threads and keeps no per-thread state, so the
// loader need not call it for every thread the host starts and ends; its static values are
// constant-initialised, so loading it runs nothing of the library's own.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(module);
    return TRUE;
}
