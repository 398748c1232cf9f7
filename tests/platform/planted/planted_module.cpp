// A DLL that ends the process that loads it with status 77: planted under a
// system DLL's name, it shows whether the loader took it instead.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    ExitProcess(77);
  }
  return TRUE;
}
