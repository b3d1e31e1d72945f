// wyqd_query_client.cpp: the client side of the query family: the
// connection of a cluster record, object opens, enumerations and closes.
#include <stdlib.h>
#include <string.h>

#include <cwchar>
#include <vector>

#include "qdgl_timer.h"
#include "qdgl_value.h"
#include "qdwin/errors.h"
#include "wyqd_api_request.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_query_api.h"
#include "wyqd_query_family.h"

// Carries object opens, enumerations, closes and information queries to the cluster service over a
// record's ha_rpc_client. The routine below comes first: it creates that connection and stores the
// cluster's name, and the other request routines refuse a record without a connection. Each hands
// wyqd_api_request one lambda that writes the arguments and one that reads the reply, so the order
// of the writes and reads must match what the service expects. Most keep the library's status
// (returned) apart from the service's code (*reply_code); this routine and the last two merge
// them, the library's status first.
uint32_t wyqd_query_open_cluster(wyqd_record* record) {
  if (!record) return WYQD_API_INVALID_PARAMETER;
  char service[261];
  uint32_t length = sizeof(service);
  uint32_t rc = wyqd_client_service_name(service, &length);
  if (rc != 0) {
    wyqd_api_trace_rc("Returned", __FILE__, __LINE__, rc);
    return rc;
  }
  std::string host;
  for (const wchar_t* p = record->name; p && *p; ++p) host.push_back(static_cast<char>(*p));
  // The client is constructed inside the guard so that a throwing constructor ends as a status in
  // rc. A record without a name passes a null host, not an empty string.
  rc = wyqd_api_guard([&] {
    record->ha_rpc_client =
        new wyqd_ha_rpc_client(service, record->name ? host.c_str() : nullptr, true);
    return 0u;
  });
  if (rc != 0) return rc;
  uint32_t reply = 0;
  std::wstring name;
  rc = wyqd_api_request(record, WYQD_CMD_OPEN_CLUSTER, &reply, [](qdgl_output&) {},
                        [&](qdgl_input& in) {
                          name = wyqd_api_read_uni(in);
                          return 0u;
                        });
  // The reader can leave name empty when the service refuses, so the copy is made only when both
  // codes are 0. The record keeps the duplicated string.
  if (rc == 0 && reply == 0) {
    record->cluster_name = wyqd_api_dup(name.c_str());
    if (!record->cluster_name) return WYQD_API_NO_MEMORY;
  }
  return rc != 0 ? rc : reply;
}

// *buffer must come from malloc or a relative, since it may be passed to realloc; the caller has
// to go on with the pointer and length found there afterwards.
uint32_t wyqd_query_open_object(int command, wyqd_record* record, const wchar_t* name,
                                wchar_t** buffer, uint32_t* length, uint32_t* reply_code) {
  if (!record || !record->ha_rpc_client || !name || !buffer || !*buffer || !length ||
      !reply_code)
    return WYQD_API_INVALID_PARAMETER;
  if (command < WYQD_CMD_OPEN_CLUSTER_GROUP || command > WYQD_CMD_OPEN_CLUSTER_RESOURCE)
    return WYQD_API_UNKNOWN_COMMAND;
  std::wstring id;
  uint32_t rc = wyqd_api_request(record, command, reply_code,
                                 [&](qdgl_output& out) { out << wyqd_api_uni(name); },
                                 [&](qdgl_input& in) {
                                   id = wyqd_api_read_uni(in);
                                   return 0u;
                                 });
  // A refusal by the service can come with rc 0 and its code in *reply_code, so both are tested;
  // in either case the caller's buffer and length stay as they were.
  if (rc != 0 || *reply_code != 0) return rc;
  // *length is a capacity here, not the id's length: an id of 36 characters with *length 16 grows
  // the block to 37 and sets *length to 37, while with *length 64 both stay.
  if (id.size() + 1 > *length) {
    wchar_t* grown = static_cast<wchar_t*>(realloc(*buffer, (id.size() + 1) * sizeof(wchar_t)));
    // When realloc fails the old block is still valid and still the caller's, so *buffer is left
    // alone.
    if (!grown) return WYQD_API_NO_MEMORY;
    *buffer = grown;
    *length = static_cast<uint32_t>(id.size() + 1);
  }
  // The fill supplies the terminator, because the copy after it moves just the id's characters;
  // the capacity is at least one more than those.
  wmemset(*buffer, 0, *length);
  wmemcpy(*buffer, id.c_str(), id.size());
  return 0;
}

// A null id is accepted and sent as an empty string. On success the caller owns the array and each
// name in it; on failure *items is null and *count is 0.
uint32_t wyqd_query_open_enum(int command, wyqd_record* record, const wchar_t* id, uint32_t mask,
                              wyqd_enum_item** items, uint32_t* count, uint32_t* reply_code) {
  if (!record || !record->ha_rpc_client || !items || !count || !reply_code)
    return WYQD_API_INVALID_PARAMETER;
  if (command < WYQD_CMD_CLUSTER_GROUP_OPEN_ENUM || command > WYQD_CMD_CLUSTER_RESOURCE_OPEN_ENUM)
    return WYQD_API_UNKNOWN_COMMAND;
  *items = nullptr;
  *count = 0;
  wyqd_enum_item* got = nullptr;
  uint32_t n = 0;
  // Releases a partly built array. n counts the entries whose name is already stored, so exactly
  // those names are freed.
  auto drop = [&] {
    for (uint32_t i = 0; got && i < n; ++i) free(got[i].name);
    free(got);
    got = nullptr;
  };
  uint32_t rc = wyqd_api_request(
      record, command, reply_code,
      [&](qdgl_output& out) { out << static_cast<int>(mask) << wyqd_api_uni(id ? id : L""); },
      [&](qdgl_input& in) -> uint32_t {
        int total = wyqd_api_read_int(in);
        // A count past what a reply can carry is a broken reply.
        if (total < 0 || total > 1000000)
          throw exc_t(__FILE__, __LINE__, "enumeration count", WYQD_API_COMM);
        // At least one element is allocated, so an enumeration with no items still gives a
        // non-null array with a count of 0.
        got = static_cast<wyqd_enum_item*>(calloc(total ? total : 1, sizeof(wyqd_enum_item)));
        if (!got) return WYQD_API_NO_MEMORY;
        // n moves on only at the end of the body, after the name is copied; a failed read or copy
        // therefore leaves n at the number of complete entries, which drop relies on.
        for (n = 0; n < static_cast<uint32_t>(total);) {
          std::wstring name = wyqd_api_read_uni(in);
          uint32_t type = static_cast<uint32_t>(wyqd_api_read_int(in));
          got[n].name = wyqd_api_dup(name.c_str());
          if (!got[n].name) {
            wyqd_trace("_wcsdup failure\n");
            return WYQD_API_NO_MEMORY;
          }
          got[n++].type = type;
        }
        return 0;
      });
  // Also reached after the reader stopped halfway, when got holds the first n items; the caller's
  // outputs still have the null and 0 set at the top.
  if (rc != 0 || *reply_code != 0) {
    drop();
    return rc;
  }
  *items = got;
  *count = n;
  return 0;
}

// Tells the service to close the object named by id and the handle's number. The handle is only
// read here; releasing its memory is left to the caller.
uint32_t wyqd_query_close(int command, wyqd_record* record, const wchar_t* id,
                          const wyqd_handle* handle, uint32_t* reply_code) {
  if (!record || !record->ha_rpc_client || !id || !handle || !reply_code)
    return WYQD_API_INVALID_PARAMETER;
  if (command < WYQD_CMD_CLOSE_CLUSTER || command > WYQD_CMD_CLUSTER_RESOURCE_CLOSE_ENUM)
    return WYQD_API_INVALID_PARAMETER;
  return wyqd_api_request(
      record, command, reply_code,
      [&](qdgl_output& out) { out << wyqd_api_uni(id) << static_cast<int>(handle->number); },
      wyqd_api_no_reply);
}

// ---- information ------------------------------------------------------------

namespace {

// A version text of at most 63 characters and its terminator into a
// field of 64 UTF-16 units.
void put_version_text(const std::wstring& text, char16_t* field) {
  size_t n = 0;
  // Stops at 63 characters to keep room for the terminator: a text of 80 is cut to its first 63,
  // with the 0 in field[63]. A character above 0xFFFF becomes the single unit 0xFFFD instead of a
  // surrogate pair, so one character takes one unit.
  for (; n < text.size() && n < qdwin::CLUSTER_VERSION_TEXT - 1; ++n)
    field[n] = static_cast<char16_t>(text[n] > 0xFFFF ? 0xFFFD : text[n]);
  field[n] = 0;
}

}  // namespace

uint32_t wyqd_query_get_cluster_information(wyqd_record* record, wchar_t* name,
                                            uint32_t* length, qdwin::CLUSTERVERSIONINFO* info,
                                            uint32_t* reply_code) {
  if (!record || !record->ha_rpc_client || !name || !length || !reply_code)
    return WYQD_API_INVALID_PARAMETER;
  return wyqd_api_request(
      record, WYQD_CMD_GET_CLUSTER_INFORMATION, reply_code, [](qdgl_output&) {},
      [&](qdgl_input& in) -> uint32_t {
        std::wstring got = wyqd_api_read_uni(in);
        // A name of 9 characters with *length 9 copies nothing and gives 234 with *length 10; with
        // *length 10 it is copied and *length becomes 9. The function itself returns 0 in both
        // cases.
        if (*length < got.size() + 1) {
          *length = static_cast<uint32_t>(got.size() + 1);
          *reply_code = 234;
          return 0;
        }
        wmemcpy(name, got.c_str(), got.size() + 1);
        *length = static_cast<uint32_t>(got.size());
        if (!info) return 0;
        // This check follows the copy of the name, so a caller that gets 31 already has a valid
        // name and length.
        if (info->dwVersionInfoSize < sizeof(qdwin::CLUSTERVERSIONINFO)) {
          *reply_code = 31;
          return 0;
        }
        info->MajorVersion = static_cast<uint16_t>(wyqd_api_read_int(in));
        info->MinorVersion = static_cast<uint16_t>(wyqd_api_read_int(in));
        info->BuildNumber = static_cast<uint16_t>(wyqd_api_read_int(in));
        put_version_text(wyqd_api_read_uni(in), info->szVendorId);
        put_version_text(wyqd_api_read_uni(in), info->szCSDVersion);
        return 0;
      });
}

uint32_t wyqd_query_get_net_interface(wyqd_record* record, const wchar_t* node,
                                      const wchar_t* network, wchar_t* buffer, uint32_t* length,
                                      uint32_t* reply_code) {
  if (!record || !record->ha_rpc_client || !node || !network || !buffer || !length || !reply_code)
    return WYQD_API_INVALID_PARAMETER;
  return wyqd_api_request(
      record, WYQD_CMD_GET_CLUSTER_NET_INTERFACE, reply_code,
      [&](qdgl_output& o) { o << wyqd_api_uni(node) << wyqd_api_uni(network); },
      [&](qdgl_input& in) -> uint32_t {
        // For a name of 5 characters *length must be at least 6; with 5 the code is 234 and
        // nothing is copied. *length ends as 5 either way, so a caller that retries has to add one
        // itself.
        std::wstring got = wyqd_api_read_uni(in);
        // The length back counts no terminator, as the Microsoft call's.
        if (*length > got.size()) wmemcpy(buffer, got.c_str(), got.size() + 1);
        else *reply_code = 234;
        *length = static_cast<uint32_t>(got.size());
        return 0;
      });
}

uint32_t wyqd_query_resource_network_name(wyqd_record* record, const wchar_t* id,
                                          wchar_t* buffer, uint32_t* length, int* found) {
  if (!record || !record->ha_rpc_client || !id || !length || !found)
    return WYQD_API_INVALID_PARAMETER;
  uint32_t reply = 0, local = 0;
  // A null buffer or a zero length both send size 0, which asks for the length alone. The reply
  // then carries a number in place of the string, so the reader below has to branch on this same
  // value.
  const int size = buffer ? static_cast<int>(*length) : 0;
  uint32_t rc = wyqd_api_request(
      record, WYQD_CMD_GET_CLUSTER_RESOURCE_NETWORK_NAME, &reply,
      [&](qdgl_output& o) { o << wyqd_api_uni(id) << size; },
      [&](qdgl_input& in) -> uint32_t {
        *found = wyqd_api_read_int(in);
        if (size == 0) {
          *length = static_cast<uint32_t>(wyqd_api_read_int(in));
          return 0;
        }
        std::wstring got = wyqd_api_read_uni(in);
        // A short buffer gets the length with the terminator, a good copy the length without it: a
        // name of 8 gives 9 with 234, or 8 with success.
        if (*length > got.size()) {
          wmemcpy(buffer, got.c_str(), got.size() + 1);
          *length = static_cast<uint32_t>(got.size());
        } else {
          *length = static_cast<uint32_t>(got.size() + 1);
          local = 234;
        }
        return 0;
      });
  // The library's status comes first, then the service's code, and last the 234 found here while
  // copying.
  if (rc != 0) return rc;
  return reply != 0 ? reply : local;
}

// *answer is written by the reader alone, so it has a meaning only when the function returns 0.
uint32_t wyqd_query_can_resource_be_dependent(wyqd_record* record, const wchar_t* id,
                                              const wchar_t* dependent, int* answer) {
  if (!record || !record->ha_rpc_client || !id || !dependent || !answer)
    return WYQD_API_INVALID_PARAMETER;
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(
      record, WYQD_CMD_CAN_RESOURCE_BE_DEPENDENT, &reply,
      [&](qdgl_output& o) { o << wyqd_api_uni(id) << wyqd_api_uni(dependent); },
      [&](qdgl_input& in) -> uint32_t {
        *answer = wyqd_api_read_int(in);
        return 0;
      });
  return rc != 0 ? rc : reply;
}
