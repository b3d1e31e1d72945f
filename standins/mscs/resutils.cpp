// libresutils ("resutils.dll"): the resource utility library's worker
// threads and property-list search (qdwin/resapi.h).
#include <strings.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "clus_proplist.h"
#include "qdwin/resapi.h"

using namespace qdwin;

namespace {

// What a started worker's hThread points to.
struct worker_thread {
  std::thread thread;
};

}  // namespace

extern "C" {

DWORD ClusWorkerCreate(CLUS_WORKER* worker, PWORKER_START_ROUTINE routine, void* parameter) {
  if (worker == nullptr || routine == nullptr) return ERROR_INVALID_PARAMETER;
  // A worker started again without its terminate: the old thread runs on
  // by itself.
  if (auto* old = static_cast<worker_thread*>(worker->hThread)) {
    old->thread.detach();
    delete old;
  }
  worker->hThread = nullptr;
  __atomic_store_n(&worker->Terminate, 0, __ATOMIC_SEQ_CST);
  auto* t = new worker_thread;
  try {
    t->thread = std::thread([worker, routine, parameter] { routine(worker, parameter); });
  } catch (const std::system_error&) {
    delete t;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  worker->hThread = t;
  return 0;
}

BOOL ClusWorkerCheckTerminate(CLUS_WORKER* worker) {
  return worker != nullptr && __atomic_load_n(&worker->Terminate, __ATOMIC_SEQ_CST) != 0;
}

void ClusWorkerTerminate(CLUS_WORKER* worker) {
  if (worker == nullptr) return;
  __atomic_store_n(&worker->Terminate, 1, __ATOMIC_SEQ_CST);
  auto* t = static_cast<worker_thread*>(worker->hThread);
  if (t == nullptr) return;
  if (t->thread.get_id() == std::this_thread::get_id()) {
    // The worker ending itself: it cannot wait for its own end.
    t->thread.detach();
  } else if (t->thread.joinable()) {
    t->thread.join();
  }
  delete t;
  worker->hThread = nullptr;
}

DWORD ResUtilFindDwordProperty(const void* list, DWORD size, LPCWSTR name, DWORD* value) {
  if (list == nullptr || name == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<mscs::property> props;
  std::string bytes(static_cast<const char*>(list), size);
  if (mscs::proplist_parse(bytes, &props) != 0) return ERROR_INVALID_DATA;
  size_t chars = 0;
  while (name[chars] != 0 && chars < 4096) ++chars;
  const std::string wanted = mscs::utf8_of_wide(name, chars);
  for (const mscs::property& p : props)
    if (strcasecmp(p.name.c_str(), wanted.c_str()) == 0 && p.type == REG_DWORD && p.data.size() == 4) {
      std::memcpy(value, p.data.data(), 4);
      return 0;
    }
  return ERROR_FILE_NOT_FOUND;
}

}  // extern "C"
