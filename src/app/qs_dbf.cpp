/*
 * Cuts the TRANS_QS text out of an XML path: the folder goes first, then the extension, and what
 * follows the last underscore is trimmed and returned, or QsDbfError is thrown.
 */
#include "app/qs_dbf.hpp"

namespace velk {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(BLANKS);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(BLANKS) - b + 1);
}

}  // namespace

std::string extract_trans_qs_from_filename(std::string_view xml_path) {
    std::string_view name = xml_path;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);

    std::string_view stem = name;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != name.size())
        stem = name.substr(0, dot);

    std::string_view candidate = stem;
    if (const auto us = stem.rfind('_'); us != std::string_view::npos) candidate = stem.substr(us + 1);
    candidate = trim(candidate);

    // Without an underscore the candidate is still the whole stem, so equality means none was
    // found: "FV_12_777.xml" gives "777", while "777.xml" and "FV_ .xml" throw.
    if (candidate.empty() || candidate == stem)
        throw QsDbfError("Nazwa XML nie zawiera TRANS_QS po ostatnim znaku podkreślenia.");
    return std::string(candidate);
}

}  // namespace velk
