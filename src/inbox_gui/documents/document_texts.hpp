#pragma once
// The texts of the desktop's read-only text windows: the plain-text preview of an FA(3) invoice,
// the UPO with its heading, and an invoice's action log. Pure functions (the sending time is
// asked of the caller, which may read the register).
#include "common/json_text.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui::documents {

// (date, time) of an invoice's sending, as the invoice list shows them.
using SentDateTime = std::function<std::pair<std::string, std::string>(const Record& inv)>;

// Lines joined by "\n", none after the last. Errors of reading and parsing the file pass out.
std::string build_invoice_preview(const std::filesystem::path& path, const Record& inv, const SentDateTime& sent_at);
// "<label> <invoice_number or id>".
std::string invoice_preview_title(const std::filesystem::path& path, const Record& inv);

// The UPO window: four heading lines, a rule and the UPO indented (or as text when it is no XML).
// A file that cannot be read passes its error out.
std::string upo_preview_text(const Record& inv, const std::filesystem::path& upo_path);
std::string upo_preview_title(const Record& inv);

// The action-log window: rows (action, status, payload, created_at) oldest first.
std::string invoice_logs_text(const Record& inv, const std::vector<Record>& rows);

}  // namespace velk::gui::documents
