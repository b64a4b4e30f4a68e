/*
 * Picks a helper by tests in a fixed order: a non-blank branch code decides without touching the
 * disk, then both register files must be named and found, and the rest goes to TRIVORAN.
 */
#include "app/writeback/qs_mode.hpp"

#include "common/text.hpp"

#include <string_view>

namespace velk {
namespace {

std::string trimmed(const std::optional<std::string>& value) { return value ? text::trim_ascii(*value) : std::string(); }

bool regular_file_on_disk(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::pair<std::string, std::string> select_qs_helper(const QsHelperChoice& choice) {
    // The reference keeps the chosen function alive through the call, even as a temporary.
    const auto& is_file = choice.is_file ? choice.is_file : std::function<bool(const std::filesystem::path&)>(regular_file_on_disk);
    if (!trimmed(choice.branch_code).empty()) return {QS_PROTOCOL_DIRECT_DBF, choice.direct_executable};
    const std::string dbf = trimmed(choice.dbf_path);
    const std::string cdx = trimmed(choice.cdx_path);
    if (!dbf.empty() && !cdx.empty() && is_file(dbf) && is_file(cdx))
        return {QS_PROTOCOL_DIRECT_DBF, choice.direct_executable};
    return {QS_PROTOCOL_TRIVORAN, choice.trivoran_executable};
}

}  // namespace velk
