// Node lists and owner choice (wyrs_nodelist.h).
#include "wyrs_nodelist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "wyrs_failover.h"
#include "wyrssm_trace.h"

// Keeps a function visible to other modules even when the build hides symbols by default.
#define WYRSSM_EXPORT __attribute__((visibility("default")))

namespace {

constexpr DWORD kOk = 0;
constexpr DWORD kNotFound = 2;

// A whole decimal number of a string, false when it is none (or too long).
bool parse_number(const std::wstring& s, int* out) {
  // Nine digits at most keep v within int: 999999999 fits, while ten digits could overflow. On any
  // refusal *out stays untouched, so callers must test the result before they use the number.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return false;
    // For "12" v goes 0, 1, 12.
    v = v * 10 + (c - L'0');
  }
  *out = v;
  return true;
}

std::wstring node_path(int node) { return L"Tallowmere\\State\\Nodes\\" + std::to_wstring(node); }

// A multi-string value into one buffer: 0, or the read error (234 read again
// once with the size the first read reported).
DWORD read_multi(wyrsown_group_data& g, const std::wstring& path, const wchar_t* name, DWORD room,
                 std::vector<char>* out) {
  // room and size count bytes, not characters. The zero fill also means that a short value is
  // followed by zeros until the final resize.
  out->assign(room, 0);
  DWORD type = 0, size = room;
  DWORD rc = g.read_value(path, name, &type, out->data(), &size);
  // Grows only when the reported size exceeds the room already given, and never past 65536 bytes.
  // With room 512 and a value of 600 bytes, the first read reports 600 and the second gets a
  // buffer of exactly that size. If the value has grown again in between, the second error goes to
  // the caller.
  if (rc == 234 && size > room && size <= 65536) {
    out->assign(size, 0);
    rc = g.read_value(path, name, &type, out->data(), &size);
  }
  // Cuts the buffer to the bytes really read, so that callers can take out->size() as the value's
  // length. On failure it is empty.
  if (rc == kOk) out->resize(size);
  else out->clear();
  return rc;
}

}  // namespace

// Comes from malloc because the list functions give an element's number straight to free; a change
// of allocator here has to be made there as well.
WYRSSM_EXPORT int* wyrssm_allocate_node() { return static_cast<int*>(malloc(sizeof(int))); }

WYRSSM_EXPORT int wyrssm_free_node(int* node) {
  free(node);
  return 0;
}

WYRSSM_EXPORT int wyrssm_are_nodes_equal(const int* a, const int* b) { return a && b && *a == *b ? 1 : 0; }

int* wyrssm_node_from_text(const char* text) {
  int* n = wyrssm_allocate_node();
  if (n) *n = text ? atoi(text) : 0;
  return n;
}

int* wyrssm_node_from_wide_text(const wchar_t* text) {
  int* n = wyrssm_allocate_node();
  if (n) *n = text ? static_cast<int>(wcstol(text, nullptr, 10)) : 0;
  return n;
}

char* wyrssm_node_to_ascii(const int* node) {
  // The zeroed block makes a null node come out as empty text rather than as garbage. The caller
  // releases it with free.
  char* t = static_cast<char*>(calloc(256, 1));
  if (t && node) snprintf(t, 256, "%d", *node);
  return t;
}

wchar_t* wyrssm_node_to_text(const int* node) {
  wchar_t* t = static_cast<wchar_t*>(calloc(256, sizeof(wchar_t)));
  if (t && node) swprintf(t, 256, L"%d", *node);
  return t;
}

wyrssm_node_list* wyrssm_find_node(const int* node, wyrssm_node_list* list) {
  if (!node) return nullptr;
  // Compares numbers, not pointers, and returns the first match. The result still belongs to the
  // list and must not be freed on its own.
  for (wyrssm_node_list* e = list; e; e = e->next)
    if (e->node && *e->node == *node) return e;
  return nullptr;
}

int wyrssm_is_node_in_list(const int* node, wyrssm_node_list* list) {
  return wyrssm_find_node(node, list) ? 1 : 0;
}

// Finds the element by its address, not by its number. Because p points at the link that leads to
// the element, the first one is removed like any other and *list is updated by itself. An element
// that is not in the list is left alone and not freed.
void wyrssm_remove_node(wyrssm_node_list** list, wyrssm_node_list* element) {
  for (wyrssm_node_list** p = list; *p; p = &(*p)->next) {
    if (*p == element) {
      *p = element->next;
      free(element->node);
      free(element);
      return;
    }
  }
}

void wyrssm_free_node_list(wyrssm_node_list* list) {
  while (list) {
    // The successor is read before the element is freed, since the element holds the link.
    wyrssm_node_list* next = list->next;
    free(list->node);
    free(list);
    list = next;
  }
}

// Used as the intersection step for owner lists: {1,2,3} against {3,2} leaves {2,3}. A null other
// matches nothing, so the whole list is freed and *list becomes null.
WYRSSM_EXPORT void wyrssm_subset_node_list(wyrssm_node_list** list, wyrssm_node_list* other) {
  wyrssm_node_list** p = list;
  while (*p) {
    // After a removal p stays where it is, because *p already leads to the next element; stepping
    // on as well would skip one unchecked.
    if (!wyrssm_is_node_in_list((*p)->node, other)) {
      wyrssm_node_list* gone = *p;
      *p = gone->next;
      free(gone->node);
      free(gone);
    } else {
      p = &(*p)->next;
    }
  }
}

bool wyrssm_append_node(wyrssm_node_list** list, int node, int32_t from_possible) {
  auto* e = static_cast<wyrssm_node_list*>(malloc(sizeof(wyrssm_node_list)));
  int* n = wyrssm_allocate_node();
  // Both blocks must exist before anything is linked, so a failure leaves the list as it was. free
  // accepts the null one.
  if (!e || !n) {
    free(e);
    free(n);
    return false;
  }
  *n = node;
  e->node = n;
  e->next = nullptr;
  e->from_possible = from_possible;
  wyrssm_node_list** p = list;
  while (*p) p = &(*p)->next;
  *p = e;
  return true;
}

// Walks the strings up to the empty one that ends a multi-string, or to the end of the buffer when
// that is missing. The characters 1, 0, 3, 0, 0 give the list {1,3}: i goes from 0 to 2 and stops
// at 4. Order and duplicates are kept, and an empty buffer gives null.
wyrssm_node_list* wyrssm_parse_node_list(const void* buffer, DWORD size, int32_t from_possible) {
  wyrssm_node_list* list = nullptr;
  const wchar_t* w = static_cast<const wchar_t*>(buffer);
  // Whole characters only; an odd byte at the end is dropped.
  size_t chars = size / sizeof(wchar_t);
  size_t i = 0;
  while (i < chars && w[i] != 0) {
    size_t start = i;
    while (i < chars && w[i] != 0) ++i;
    std::wstring s(w + start, i - start);
    int node;
    if (parse_number(s, &node)) {
      // When memory runs out, the nodes read so far are still returned.
      if (!wyrssm_append_node(&list, node, from_possible)) break;
    } else {
      wyrssm_trace("Node list entry %S is no node number - skipped", s.c_str());
    }
    ++i;  // past the terminator
  }
  return list;
}

DWORD wyrssm_node_state(wyrsown_group_data& g, const int* node, DWORD* state) {
  if (!node) {
    wyrssm_trace("NULL node");
    return kNotFound;
  }
  DWORD type = 0, size = sizeof(DWORD), v = 0;
  DWORD rc = g.read_value(node_path(*node), L"State", &type, &v, &size);
  // A value of another length than a DWORD counts as unreadable and gives 13 (ERROR_INVALID_DATA),
  // so a partly filled v is never taken for a state.
  if (rc == kOk && size != sizeof(DWORD)) rc = 13;
  *state = rc == kOk ? v : 0;
  return rc;
}

namespace {
// The strict test: a read error, a null node and any state other than 0 all count as not up. state
// may be null; otherwise it gets 0 after a failed read, so a 0 there does not by itself mean up.
bool node_up(wyrsown_group_data& g, const int* node, DWORD* state) {
  DWORD s = 0;
  DWORD rc = wyrssm_node_state(g, node, &s);
  if (state) *state = s;
  return rc == kOk && s == 0;
}
}  // namespace

void wyrssm_subtract_down_nodes(wyrsown_group_data& g, wyrssm_node_list** list) {
  wyrssm_node_list** p = list;
  while (*p) {
    DWORD state = 0;
    // The read must succeed before the state counts. Otherwise one failed read would drop a node
    // that may well be up.
    if (wyrssm_node_state(g, (*p)->node, &state) == kOk && state != 0) {
      wyrssm_trace("Node %d is down and being removed from list.", *(*p)->node);
      wyrssm_node_list* gone = *p;
      *p = gone->next;
      free(gone->node);
      free(gone);
    } else {
      p = &(*p)->next;
    }
  }
}

// The list follows the order in which subkeys delivers the names, and that order decides later
// which node comes next.
wyrssm_node_list* wyrssm_get_all_nodes(wyrsown_group_data& g, int32_t from_possible) {
  std::vector<std::wstring> names;
  DWORD rc = g.subkeys(L"Tallowmere\\Property\\Nodes", &names);
  if (rc != kOk) {
    wyrssm_trace("Failed to get key (0x%x)", rc);
    return nullptr;
  }
  wyrssm_node_list* list = nullptr;
  for (const std::wstring& name : names) {
    int node;
    if (!parse_number(name, &node)) {
      wyrssm_trace("Node key %S is no node number - skipped", name.c_str());
      continue;
    }
    if (!wyrssm_append_node(&list, node, from_possible)) break;
  }
  return list;
}

wyrssm_node_list* wyrssm_get_preferred_owners(wyrsown_group_data& g) {
  std::vector<char> v;
  // A value that cannot be read and one without content both give null, which the candidate choice
  // takes as no preference.
  if (read_multi(g, L"Tallowmere\\Property\\Groups\\" + g.group_uuid(), L"PreferredOwners", 512, &v) != kOk ||
      v.empty())
    return nullptr;
  return wyrssm_parse_node_list(v.data(), static_cast<DWORD>(v.size()), 0);
}

wyrssm_node_list* wyrssm_get_possible_owners(wyrsown_group_data& g) {
  std::wstring uuid = g.group_uuid();
  wyrssm_trace("Examine resources for %S.", uuid.c_str());
  std::vector<char> contains;
  // The length is checked before the first character is looked at. A group whose Contains is
  // unreadable or empty has no resource to restrict it, so every configured node is possible.
  if (read_multi(g, L"Tallowmere\\Property\\Groups\\" + uuid, L"Contains", 1024, &contains) != kOk ||
      contains.size() < sizeof(wchar_t) || reinterpret_cast<const wchar_t*>(contains.data())[0] == 0)
    return wyrssm_get_all_nodes(g, 1);
  wyrssm_node_list* result = nullptr;
  bool first = true;
  const wchar_t* w = reinterpret_cast<const wchar_t*>(contains.data());
  size_t chars = contains.size() / sizeof(wchar_t);
  size_t i = 0;
  while (i < chars && w[i] != 0) {
    size_t start = i;
    while (i < chars && w[i] != 0) ++i;
    std::wstring resource(w + start, i - start);
    ++i;
    wyrssm_trace("Examining resource %S.", resource.c_str());
    std::vector<char> owners;
    wyrssm_node_list* these = nullptr;
    // Only a missing or zero-length value opens the resource to all nodes. One that reads but
    // holds no node number gives an empty list below, and with it no possible owner at all.
    if (read_multi(g, L"Tallowmere\\Property\\Resources\\" + resource, L"PossibleOwners", 1800, &owners) != kOk ||
        owners.empty()) {
      wyrssm_trace("%S had no PossibleOwners - using all nodes.", resource.c_str());
      these = wyrssm_get_all_nodes(g, 1);
    } else {
      these = wyrssm_parse_node_list(owners.data(), static_cast<DWORD>(owners.size()), 1);
    }
    // The first resource's list becomes the result and is not freed here; each later one only
    // narrows it and is freed at once. The flag is needed because a null result could not tell
    // "nothing examined yet" from "nothing left".
    if (first) {
      result = these;
      first = false;
    } else {
      wyrssm_subset_node_list(&result, these);
      wyrssm_free_node_list(these);
    }
    // An intersection can only shrink, so further resources need not be read. Nothing is left to
    // free at this point.
    if (!result) {
      wyrssm_trace("Resources for %S are mutually exclusive", uuid.c_str());
      return nullptr;
    }
  }
  return result;
}

int* wyrssm_get_owner(wyrsown_group_data& g) {
  int owner = -1, synced[8];
  // An owner of -1 in the record means unowned. Callers see the same null when the record cannot
  // be read or memory runs out.
  if (!g.record(&owner, synced) || owner == -1) {
    wyrssm_trace("Returning NULL");
    return nullptr;
  }
  int* n = wyrssm_allocate_node();
  if (n) *n = owner;
  return n;
}

// Builds both lists and returns exactly one of them, freeing the other. The from_possible flag in
// its elements later tells wyrssm_get_next_owner which list it came from.
wyrssm_node_list* wyrssm_get_candidate_owners(wyrsown_group_data& g) {
  wyrssm_node_list* possible = wyrssm_get_possible_owners(g);
  if (!possible) {
    wyrssm_trace("Possible owner list is null.");
    return nullptr;
  }
  wyrssm_node_list* preferred = wyrssm_get_preferred_owners(g);
  if (preferred) {
    wyrssm_subset_node_list(&preferred, possible);
    wyrssm_subtract_down_nodes(g, &preferred);
  }
  // With preferred {2}, owner 2 and possible {1,2,3}, the preferred list would only offer the
  // group its present owner. Removing it empties the list, and the possible owners are used
  // instead. With two or more left the owner may stay, since the next-owner step moves on from
  // LastOwner. An unowned group gives a null owner, which equals nothing.
  if (preferred && !preferred->next) {
    int* owner = wyrssm_get_owner(g);
    if (wyrssm_are_nodes_equal(owner, preferred->node)) wyrssm_remove_node(&preferred, preferred);
    wyrssm_free_node(owner);
  }
  if (preferred) {
    wyrssm_free_node_list(possible);
    return preferred;
  }
  // May empty the list as well; the caller then gets null.
  wyrssm_subtract_down_nodes(g, &possible);
  return possible;
}

// Picks the successor of LastOwner in a ring. With candidates {1,3}, last owner 3 gives 1, and
// last owner 1 gives 3. If 2 was last and the preferred list is {1,2,3}, the walk through that
// list starts after 2 and finds 3.
int* wyrssm_get_next_owner(wyrsown_group_data& g, wyrssm_node_list* candidates) {
  if (!candidates) return nullptr;
  wchar_t last_text[512 / sizeof(wchar_t)];
  wyrssm_group_get_lastowner(g, last_text);
  wyrssm_trace("The last owner was %S", last_text);
  int last = static_cast<int>(wcstol(last_text, nullptr, 10));
  const int* chosen = nullptr;
  wyrssm_node_list* reference = nullptr;
  if (wyrssm_node_list* e = wyrssm_find_node(&last, candidates)) {
    if (e->next) chosen = e->next->node;
    else if (e != candidates) chosen = candidates->node;
    else chosen = e->node;  // the only candidate is chosen again
  } else {
    // The reference list is read anew and unfiltered, so it can still hold a last owner that has
    // gone down and was therefore dropped from the candidates.
    if (candidates->from_possible == 1) {
      wyrssm_trace("Building a reference list from the possible.");
      reference = wyrssm_get_possible_owners(g);
    } else {
      wyrssm_trace("Building a reference list from the preferred.");
      reference = wyrssm_get_preferred_owners(g);
    }
    if (wyrssm_node_list* from = wyrssm_find_node(&last, reference)) {
      // Goes once round the ring and ends on returning to from, which is compared by address, so
      // duplicates cannot keep it running. from itself needs no test, as its number was not found
      // among the candidates. With a single element the loop body never runs.
      for (wyrssm_node_list* r = from->next ? from->next : reference; r != from;
           r = r->next ? r->next : reference) {
        if (wyrssm_is_node_in_list(r->node, candidates)) {
          chosen = r->node;
          break;
        }
      }
    }
  }
  if (!chosen) chosen = candidates->node;
  // chosen can point into the reference list, so its number is copied and traced before that list
  // is freed. The trace reads chosen because n is null when memory runs out.
  int* n = wyrssm_allocate_node();
  if (n) *n = *chosen;
  wyrssm_trace("The new owner is %d.", *chosen);
  wyrssm_free_node_list(reference);
  return n;
}

int* wyrssm_get_autohome(wyrsown_group_data& g) {
  std::vector<char> v;
  DWORD rc = read_multi(g, L"Tallowmere\\Property\\Groups\\" + g.group_uuid(), L"PreferredOwners", 512, &v);
  if (rc != kOk) {
    wyrssm_trace("Autohome node not specified.");
    return nullptr;
  }
  if (v.size() < sizeof(wchar_t) || reinterpret_cast<const wchar_t*>(v.data())[0] == 0) {
    wyrssm_trace("No preferred owners for %S.", g.group_uuid().c_str());
    return nullptr;
  }
  v.resize(v.size() + sizeof(wchar_t), 0);  // terminated whatever the value held
  // The conversion stops at the first terminator, so only the first preferred owner counts; a
  // later one is not tried when it is down.
  int* n = wyrssm_node_from_wide_text(reinterpret_cast<const wchar_t*>(v.data()));
  DWORD state = 0;
  if (n && node_up(g, n, &state)) return n;
  wyrssm_trace("Autohome node is not up - state %d", static_cast<int>(state));
  wyrssm_free_node(n);
  return nullptr;
}

int* wyrssm_choose_move_null_owner(wyrsown_group_data& g) {
  wyrssm_node_list* candidates = wyrssm_get_candidate_owners(g);
  int* owner = wyrssm_get_next_owner(g, candidates);
  wyrssm_free_node_list(candidates);
  return owner;
}

int* wyrssm_choose_unowned_owner(wyrsown_group_data& g) {
  int* owner = wyrssm_choose_move_null_owner(g);
  if (owner) wyrssm_trace("New owner is %d.", *owner);
  else wyrssm_trace("No owner found");
  return owner;
}

int wyrssm_node_is_mine(wyrsown_group_data& g, const char* text) {
  return text && atoi(text) == g.my_node() ? 1 : 0;
}

// Down nodes count here too, since the possible owners are not filtered by state.
int wyrssm_node_is_possible_owner(wyrsown_group_data& g, const int* node) {
  wyrssm_node_list* possible = wyrssm_get_possible_owners(g);
  int in = wyrssm_is_node_in_list(node, possible);
  wyrssm_free_node_list(possible);
  return in;
}

int wyrssm_node_is_possible_owner_text(wyrsown_group_data& g, const char* text) {
  int* n = wyrssm_node_from_text(text);
  int in = wyrssm_node_is_possible_owner(g, n);
  wyrssm_free_node(n);
  return in;
}

int wyrssm_node_is_valid_target(wyrsown_group_data& g, const char* text) {
  wyrssm_trace("Checking if %s is a valid node target\n", text ? text : "(null)");
  int owner = -1, synced[8];
  if (!text || !g.record(&owner, synced)) {
    wyrssm_trace("Node %s is not synced - not a valid target\n", text ? text : "(null)");
    return 0;
  }
  // Slots holding -1 are empty. The comparison is by text, so "3" matches node 3 but "03" does
  // not.
  for (int slot : synced) {
    if (slot == -1) continue;
    char t[16];
    snprintf(t, sizeof t, "%d", slot);
    if (strcmp(t, text) != 0) continue;
    wyrssm_trace("Node %s is synced\n", text);
    // The first matching slot decides: a synced node that is not up is refused without looking at
    // the rest.
    if (!node_up(g, &slot, nullptr)) {
      wyrssm_trace("Node %d is not available - not a valid target\n", slot);
      return 0;
    }
    return 1;
  }
  wyrssm_trace("Node %s is not synced - not a valid target\n", text);
  return 0;
}
