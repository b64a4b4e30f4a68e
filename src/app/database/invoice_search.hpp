#pragma once
// The invoice list's free-text search served from an index: an FTS5 table of trigrams of the
// searched columns (invoice number, KSeF number, KSeF reference, error message), kept in step
// with the register by triggers. The index only narrows the rows down; the page query keeps its
// LIKE conditions, so what matches, its case rules and its order stay exactly those of LIKE.
#include "app/database/db.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velk::invoice_search {

// The index's table, as the page query names it.
extern const char* const kTable;

// Creates the index and its triggers when any of them is missing and fills the index from the
// register, in one transaction (on a large register this reads every row once). Does nothing
// (one catalogue read) when they are present, or when the register lacks a searched column.
void ensure(Connection& db, const std::function<void()>& before_rebuild = {});

// Whether the index is there to be asked.
bool present(Connection& db);

// The full-text query whose rows include every row where one of the searched columns is LIKE
// '%' + term + '%' (SQLite's LIKE: "%" and "_" are wildcards, ASCII letters match either case, the
// text ends at its first NUL), or none when the term cannot narrow anything down through
// trigrams: no run of three characters between its wildcards, or not UTF-8.
std::optional<std::string> match_query(const std::string& term);

}  // namespace velk::invoice_search
