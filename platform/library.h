// Dynamic libraries: loading one by its path, finding an exported function,
// freeing it, and asking for a library that something else already loaded.
// Paths are UTF-8 and may use "\" or "/" as separators.
// Every function is safe to call from any thread.
// Several names match the Win32 calls they stand for, which the Win32 headers
// define as macros: the Win32 implementation undefines those macros after
// including the headers, and nothing outside platform/ includes them.
#ifndef TRELVAN_PLATFORM_LIBRARY_H_
#define TRELVAN_PLATFORM_LIBRARY_H_

namespace platform {

// The calling convention of functions and interfaces exported by outside
// libraries that were written for Windows: the standard one there (callee
// removes the arguments), nothing where the platform has a single convention.
#if defined(_WIN32) && defined(__i386__)
#define PLATFORM_STDCALL __stdcall
#else
#define PLATFORM_STDCALL
#endif

// A loaded library; null is none.
typedef void* LibraryHandle;

// An exported function's address, to be cast to its real type.
typedef void (*LibraryFunction)();

// Loads the library file at `path` and runs its initialisers. `path` must
// name the file, folder included: a bare name is refused rather than looked
// up along the system's search path, so that no other file of that name can
// be loaded in its place. Each success takes one reference, given back by
// FreeLibrary. Null when the file cannot be loaded.
LibraryHandle LoadLibrary(const char* path);

// The library already loaded under `name` (a bare file name such as
// "ntdll.dll", matched against the names the loaded libraries go by) or a
// path. Never loads anything and takes no reference: the handle stays valid
// only while whoever loaded the library keeps it. Null when none is loaded.
LibraryHandle GetModuleHandle(const char* name);

// The address of the function `name` exported by `library`. Null when the
// library exports no such name or either argument is null.
LibraryFunction GetProcAddress(LibraryHandle library, const char* name);

// Gives back one reference taken by LoadLibrary; the library is unloaded when
// none is left, and its addresses must not be used after that. False when
// `library` is null or not loaded.
bool FreeLibrary(LibraryHandle library);

}  // namespace platform

#endif  // TRELVAN_PLATFORM_LIBRARY_H_
