// qdql_journal.h: the statement journal of a database (private to the
// data model and the database object).
//
// One entry per change, in the order made.  Undo walks the entries
// backwards, so each entry is undone in exactly the state its change left;
// positions are recorded as the link that followed the removed element,
// which is in its list again by the time the removal is undone.  Rows and
// tables that the statement removed stay allocated (unlinked) until the
// journal ends; the end frees them.
//
// To stay all-or-nothing, a change reserves its entries first (reserve may
// throw), then changes the model and records (record never throws).
#pragma once

#include <vector>

#include "qdgl_value.h"
#include "qdql_data.h"
#include "qdql_list.h"

class qdql_db_journal {
 public:
  enum kind {
    row_inserted,         // row: undo destroys it
    row_erased,           // row, next: undo links it back; end destroys it
    row_moved,            // row, old next: undo moves it back
    cell_inserted,        // cell: undo destroys it
    cell_erased,          // cell, next: undo links it back; end destroys it
    cell_value,           // cell, old value: undo swaps the old value back
    column_added,         // table: undo removes its last column
    table_inserted,       // table: undo destroys it
    table_unlinked_db,    // table, next: undo links it back into the database
    table_unlinked_base,  // table, next: undo links it back under its base
    table_dropped,        // table: end destroys it
    timestamp_set,        // old timestamp: undo restores it
  };
  struct entry {
    entry(kind k, void* o, qdgl_cdll_link* n) : what(k), object(o), next(n) {}
    kind what;
    void* object;
    qdgl_cdll_link* next;
    qdgl_value old_value;  // null unless cell_value
    qdql_timestamp old_timestamp;
  };

  // Room for n more entries.
  void reserve(size_t n) { _entries.reserve(_entries.size() + n); }
  // Appends within reserved room; returns the entry.
  entry& record(kind k, void* object, qdgl_cdll_link* next = nullptr) {
    _entries.emplace_back(k, object, next);
    return _entries.back();
  }
  std::vector<entry>& entries() { return _entries; }

 private:
  std::vector<entry> _entries;
};
