// Where the program's delay-loaded DLLs (bcrypt, crypt32, mswsock: see
// cmake/windows.cmake) come from. Linked into the program itself, not into a
// library: the C runtime's delay-load helper names the hook below, and a
// library searched before the runtime would not be searched again for it.
#ifdef _WIN32

#include <windows.h>

#include <delayimp.h>

#include "platform/platform.hpp"

namespace {

// Every delay-loaded DLL from System32 alone, whenever it is first needed,
// even before main() has restricted the process's search (prepare_process).
// A DLL that System32 lacks is not looked for anywhere else: the helper's
// own attempt then runs under that restriction too, and fails.
FARPROC WINAPI load_from_system32(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
    return nullptr;
  }
  const HMODULE library = LoadLibraryExW(platform::to_wide(info->szDll).c_str(), nullptr,
                                         LOAD_LIBRARY_SEARCH_SYSTEM32);
  return reinterpret_cast<FARPROC>(library);
}

}  // namespace

// Replaces the C runtime's empty hook (declared by delayimp.h).
PfnDliHook __pfnDliNotifyHook2 = load_from_system32;

#endif
