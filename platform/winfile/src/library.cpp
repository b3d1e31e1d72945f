// Libraries by name over dlopen, one module per file, the file held open
// while the module is loaded.
#include "qdwin/library.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"

namespace qdwin {

struct module_object {
  void* dl;
  fhandle held;  // the file, open without write or delete sharing
  std::pair<dev_t, ino_t> key;
  int refs;
};

namespace {

thread_local bool t_loading = false;  // dlopen runs on this thread
constexpr uint32_t kDllInitFailed = 1114;  // ERROR_DLL_INIT_FAILED

// Whether a symbol found through a handle is the library's own, not one of
// the libraries it needs.
bool own_symbol(void* dl, void* symbol) {
  struct link_map* map = nullptr;
  Dl_info info;
  if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
  if (!::dladdr(symbol, &info) || !info.dli_fname || !map->l_name) return false;
  return strcmp(info.dli_fname, map->l_name) == 0;
}

struct named {
  const char* name;
  const char* file;
};
// Names whose file is not lib<name>.so.
constexpr named kNames[] = {
    {"clusapi.dll", "libMervoxClusApi.so"},
    {"mervoxclusapi.dll", "libMervoxClusApi.so"},
};

std::mutex g_mutex;
// Never destroyed: a library's own exit code may still free a module after
// this file's statics would be gone, and modules kept to the end stay
// reachable.
std::map<std::pair<dev_t, ino_t>, module_object*>& g_modules =
    *new std::map<std::pair<dev_t, ino_t>, module_object*>;
module_object g_program = {nullptr, nullptr, {0, 0}, 1};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool valid(hmodule m) {
  if (m == &g_program) return true;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& entry : g_modules)
    if (entry.second == m) return true;
  return false;
}

// The loaded module of a file; null when it is not loaded.  Holds g_mutex.
module_object* loaded(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  auto it = g_modules.find({st.st_dev, st.st_ino});
  return it == g_modules.end() ? nullptr : it->second;
}

}  // namespace

std::string library_path(const char* name) {
  if (!name || !*name) return std::string();
  const std::string given(name);
  if (given.find_first_of("/\\") != std::string::npos) {
    std::string path;
    return map_path(given, &path) == 0 ? path : std::string();
  }
  const std::string lib = install_dir() + "/lib/";
  const std::string folded = lower(given);
  for (const named& n : kNames)
    if (folded == n.name) return lib + n.file;
  if (ends_with(folded, ".dll")) return lib + "lib" + folded.substr(0, folded.size() - 4) + ".so";
  if (folded.find('.') == std::string::npos) return lib + "lib" + folded + ".so";
  return lib + given;
}

hmodule load_library(const char* name) {
  const std::string path = library_path(name);
  if (path.empty()) {
    set_last_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  if (module_object* m = loaded(path)) {
    ++m->refs;
    set_last_error(0);
    return m;
  }
  fhandle held = create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false);
  if (!held) {
    const uint32_t e = get_last_error();
    set_last_error(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND : e);
    return nullptr;
  }
  struct stat st;
  t_loading = true;
  void* dl = ::stat(path.c_str(), &st) == 0 ? ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  t_loading = false;
  module_object* m = dl ? new (std::nothrow) module_object{dl, held, {st.st_dev, st.st_ino}, 1}
                        : nullptr;
  if (!m) {
    if (dl) ::dlclose(dl);
    close_handle(held);
    set_last_error(dl ? ERROR_NOT_ENOUGH_MEMORY : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  g_modules[m->key] = m;
  // The entry point runs unlocked: it may load libraries itself.
  using entry_point = int (*)(void*, uint32_t, void*);
  auto entry = reinterpret_cast<entry_point>(::dlsym(dl, "DllMain"));
  if (entry && !own_symbol(dl, reinterpret_cast<void*>(entry))) entry = nullptr;
  if (entry) {
    lock.unlock();
    if (!entry(m, 1, nullptr)) {
      free_library(m);
      set_last_error(kDllInitFailed);
      return nullptr;
    }
  }
  set_last_error(0);
  return m;
}

bool library_load_in_progress() { return t_loading; }

hmodule get_module_handle(const char* name) {
  if (!name) return &g_program;
  const std::string path = library_path(name);
  std::lock_guard<std::mutex> lock(g_mutex);
  module_object* m = path.empty() ? nullptr : loaded(path);
  if (!m) set_last_error(ERROR_MOD_NOT_FOUND);
  return m;
}

void* get_proc_address(hmodule module, const char* name) {
  if (!valid(module)) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* dl = module == &g_program ? RTLD_DEFAULT : module->dl;
  void* entry = name ? ::dlsym(dl, name) : nullptr;
  if (!entry) set_last_error(ERROR_PROC_NOT_FOUND);
  return entry;
}

bool free_library(hmodule module) {
  if (module == &g_program) return true;
  std::unique_lock<std::mutex> lock(g_mutex);
  // By the handle's value: a freed module is never read.
  auto it = g_modules.begin();
  while (it != g_modules.end() && it->second != module) ++it;
  if (it == g_modules.end()) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  if (--module->refs > 0) return true;
  g_modules.erase(it);
  lock.unlock();
  ::dlclose(module->dl);
  close_handle(module->held);
  delete module;
  return true;
}

}  // namespace qdwin
