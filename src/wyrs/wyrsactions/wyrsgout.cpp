// wyrsgout.cpp: group and resource offline notifications (wyrsgout.h).
#include "wyrsgout.h"

#include <stdlib.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "wyrs_state_manager.h"
#include "wyrsown_machine.h"
#include "wyrsown_os.h"
#include "wyrssm_trace.h"

// Builds state-change records for a cluster group and its resources and hands them to the state
// manager in batches. Both actions finish through group_record, which sends the group's record in
// a batch of its own, so a listener hears about the resources before the group. The resource
// action first checks the stored group state and may stop there. Failures do not reach the engine:
// the actions return 0 and set no event.
#define WYRSSM_EXPORT __attribute__((visibility("default")))
#include "wyrssm_names.h"
#include "wyut.h"

namespace {

// Each wide character is narrowed to one 16-bit unit; a null s gives an empty text.
wygb_state_changed::wide to16(const wchar_t* s) {
  std::basic_string<unsigned short> w;
  for (; s && *s; ++s) w += static_cast<unsigned short>(*s);
  return wygb_state_changed::wide(w.c_str());
}

// Exceptions stop here because the callers are extern "C" actions, whose engine cannot be expected
// to handle a C++ exception.
void notify(const wyrs_state_manager::records& batch) {
  try {
    int rc = wyrs_state_manager::getSelf()->notify_state_change(batch);
    if (rc != 0) wyrssm_trace("notify_state_change FAILED. (0x%x)", rc);
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
  }
}

// The group's own record, sent alone.
void group_record(SmActionContext* ctx) {
  // The text is given back with wyrssm_free_uuid at the end, so any new exit below this check must
  // free it too.
  wchar_t* uuid = wyrssm_get_uuid(ctx);
  if (!uuid) return;
  wchar_t name[512] = {};
  DWORD size = 512;
  DWORD rc = wyrsown_os().uuid_to_name(uuid, WYUT_CLUSTER_GROUP, name, &size);
  if (rc != 0) {
    wyrssm_trace("wyut_uuid_to_name unsuccessful FAILED (0x%x)", rc);
  } else {
    wyrs_state_manager::records batch;
    batch.push_back(wygb_state_changed(wygb_state_changed::Group, to16(uuid), to16(name), 1,
                                       wygb_state_changed::SenderStores));
    notify(batch);
  }
  wyrssm_free_uuid(ctx, uuid);
}

}  // namespace

extern "C" {

WYRSSM_EXPORT int wyrsgout_issue_group_offline_notification(SmActionContext* ctx) {
  group_record(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsgout_issue_group_resource_offline_notifications(SmActionContext* ctx) {
  std::string machine = wyrsown_group_machine(ctx);
  wyrssm_trace("Group is %s.", machine.c_str());
  DWORD state = 0;
  // An unreadable state is handled like a stored 1: nothing is sent, not even the group's record.
  if (wyrssm_get_group_state_from_reg(ctx, &state) != 0 || state == 1) return 0;
  std::wstring path = L"Tallowmere\\Property\\Groups\\" + wyrssm_widen(machine.c_str());
  std::vector<char> contains(2048, 0);
  DWORD type = 0, size = static_cast<DWORD>(contains.size());
  DWORD rc = wyrssm_get_registry_value(path.c_str(), L"Contains", &type, contains.data(), &size);
  // On 234 size holds the bytes needed, so one retry follows with that room, up to 1 MiB. A
  // 3000-byte list fails against the first 2048 bytes and is read whole the second time.
  if (rc == 234 && size > contains.size() && size <= (1u << 20)) {
    contains.assign(size, 0);
    rc = wyrssm_get_registry_value(path.c_str(), L"Contains", &type, contains.data(), &size);
  }
  wyrs_state_manager::records batch;
  if (rc == 0 && size >= sizeof(wchar_t)) {
    contains.resize(size);
    contains.resize(contains.size() + 2 * sizeof(wchar_t), 0);  // terminated whatever it held
    for (const wchar_t* r = reinterpret_cast<const wchar_t*>(contains.data()); *r; r += wcslen(r) + 1) {
      std::wstring rpath = std::wstring(L"Tallowmere\\State\\Resources\\") + r;
      DWORD rstate = 0, rtype = 0, rsize = sizeof rstate;
      // Leaving the loop, not the function, keeps the records gathered so far; they are still sent
      // below.
      if (wyrssm_get_registry_value(rpath.c_str(), L"State", &rtype, &rstate, &rsize) != 0 || rsize != sizeof rstate)
        break;
      if (rstate == 3) continue;
      wchar_t name[510] = {};
      DWORD nsize = 510;
      DWORD nrc = wyrsown_os().uuid_to_name(r, WYUT_CLUSTER_RESOURCE, name, &nsize);
      if (nrc != 0) {
        wyrssm_trace("Notify ResourceOffline FAILED. wyut_uuid_to_name failed (0x%x)", nrc);
        break;
      }
      batch.push_back(wygb_state_changed(wygb_state_changed::Resource, to16(r), to16(name), 3,
                                         wygb_state_changed::SenderStores));
    }
    notify(batch);
  }
  group_record(ctx);
  return 0;
}

}  // extern "C"
