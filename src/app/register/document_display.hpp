#pragma once
// Read-only labels taken straight from an FA(3) invoice file: the kind of document, the data of
// a correction and the settlement block. Nothing here affects sending or the register.
#include "common/json_text.hpp"

#include <libxml/tree.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velk::document_display {

// DocumentMetadata: {"kind", "correction", "label", "reason", "originals": [{"number", "date", "ksef"}]}.
Record default_metadata();
Record metadata(const xmlNode* root);

// Metadata of a file, cached by (normal path text, modification time in ns, size); the default
// record for a file that is missing, unreadable or not well-formed (never cached). Thread-safe.
Record from_file(const std::filesystem::path& path);

std::vector<std::string> correction_lines(const Record& info);

// (label, amount) pairs of the settlement block (Fa/Rozliczenie), amounts exactly as written.
std::vector<std::pair<std::string, std::string>> settlement_lines(const xmlNode* root);

// Drops every cached record (tests).
void clear_cache();

}  // namespace velk::document_display
