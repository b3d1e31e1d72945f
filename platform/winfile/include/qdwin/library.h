// Libraries by name, as LoadLibrary and GetProcAddress give them.
//
// One name table maps the product's library names to files:
//
//     "clusapi.dll"                 <installation>/lib/libMervoxClusApi.so
//                                   (the product's cluster API library)
//     "MervoxClusApi.dll"           the same file, by the library's own name
//     "msclusapi.dll"               <installation>/lib/libmsclusapi.so
//                                   (the Microsoft cluster, a stand-in)
//     "NAME.dll", "NAME"            <installation>/lib/libname.so
//     "NAME.ext"                    <installation>/lib/name.ext
//     a name with a directory       the file it names (map_path)
//
// Names compare without case ("MSClusapi.dll" is "msclusapi.dll").  One
// file is one module however it is named: a second load counts the module
// once more, and free_library unloads it at its last reference.  While a
// module is loaded its file is held open for reading without write or
// delete sharing (qdwin/file.h): opening it for writing, deleting or
// replacing it fails with ERROR_SHARING_VIOLATION (32), as for a loaded
// image on Windows.
//
// Failures return null/false and set the last error (errors.h).
// Thread-safe.
#pragma once

#include <string>

namespace qdwin {

struct module_object;
using hmodule = module_object*;

// The file a library name stands for (the table above); empty for an empty
// name or a path that maps to none.
std::string library_path(const char* name);

// LoadLibrary.  ERROR_MOD_NOT_FOUND (126) when the file is missing,
// ERROR_BAD_EXE_FORMAT (193) when it is no library that loads.
hmodule load_library(const char* name);
// GetModuleHandle: the loaded module of a name, without counting it;
// ERROR_MOD_NOT_FOUND when it is not loaded.  Null: the program (its
// entries are those of the program and the libraries it started with).
hmodule get_module_handle(const char* name);
// GetProcAddress: ERROR_PROC_NOT_FOUND (127) for a missing entry,
// ERROR_INVALID_HANDLE for no module.
void* get_proc_address(hmodule module, const char* name);
// FreeLibrary: ERROR_INVALID_HANDLE for no loaded module.
bool free_library(hmodule module);

// A library's entry point "DllMain"(module, reason, reserved), when it has
// one, runs at its first load with reason 1 (DLL_PROCESS_ATTACH): FALSE
// unloads it and the load fails with ERROR_DLL_INIT_FAILED (1114).  True
// on the loading thread while load_library opens a file, so that a
// library's ELF constructor leaves the attach to its loader.
bool library_load_in_progress();

}  // namespace qdwin
