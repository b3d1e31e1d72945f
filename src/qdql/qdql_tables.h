// qdql_tables.h: the configuration tables of the system.
//
// The schema that every component reading or writing configuration agrees
// on: each table, the database file that holds it and its columns with the
// value kind in which readers take them.  No component creates these tables
// at run time; installation (and tests) create a new node's databases with
// qdql_tables_create.
//
// Threads: the table is constant data; qdql_tables_create holds the
// context's database lock per statement.
#pragma once

#include "qdql_data.h"

class qdql_context;

// The database files of a node.
enum qdql_config_db {
  qdql_config_meta = 0,       // "qdmeta.cfg"
  qdql_config_cluster = 1,    // the cluster database ("qdcluster.cfg")
  qdql_config_computer = 2,   // the computer database ("qdcomputer.cfg")
  qdql_config_qdgs_info = 3,  // "qdgs_info.db"
  qdql_config_qdql_info = 4,  // "qdql_info.db"
};

struct qdql_config_column {
  const char* name;
  cr_value_type type;
};

struct qdql_config_table {
  qdql_config_db db;
  const char* name;
  const qdql_config_column* columns;
  unsigned column_count;
};

// Every configuration table; *count receives their number.
const qdql_config_table* qdql_config_tables(unsigned* count);
// The table of that name in that database, or null.
const qdql_config_table* qdql_config_table_find(qdql_config_db db, const char* name);
// Creates (CREATE TABLE) every table of db that ctx's database does not
// hold yet.  Errors of the statements pass through.
void qdql_tables_create(qdql_context& ctx, qdql_config_db db);
