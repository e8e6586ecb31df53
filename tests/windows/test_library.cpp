// A small library for the library tests: exports a plain function and the
// user-interface creator under the decorated stdcall name the client looks
// for ("_GetUICreator@0", from the .def file).
#include <windows.h>

extern "C" __declspec(dllexport) int TrelvanTestValue() { return 42; }

extern "C" void* __stdcall GetUICreator() {
  static int creator;
  return &creator;
}
