#pragma once
// Which helper program writes a KSeF number into the ERP register.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velk {

inline constexpr const char* QS_PROTOCOL_DIRECT_DBF = "direct_dbf";
inline constexpr const char* QS_PROTOCOL_TRIVORAN = "trivoran";

struct QsHelperChoice {
    std::optional<std::string> branch_code;
    std::optional<std::string> dbf_path;
    std::optional<std::string> cdx_path;
    std::string direct_executable;
    std::string trivoran_executable;
    // Says whether a path names a file; empty: an existing regular file on disk.
    std::function<bool(const std::filesystem::path&)> is_file;
};

// (protocol, executable): "direct_dbf" with the direct executable for a branch, or when both
// register files exist; else "trivoran" with the TRIVORAN executable. Executables come back
// as given. Errors of a supplied `is_file` pass through.
std::pair<std::string, std::string> select_qs_helper(const QsHelperChoice& choice);

}  // namespace velk
