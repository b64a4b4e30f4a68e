/*
 * Slices the key out of a name, so "in/FV_12_A77.xml" gives "A77", and throws when nothing is left
 * to use.
 */
#include "app/writeback/qs_dbf.hpp"

#include "common/text.hpp"

namespace velk {

std::string extract_trans_qs_from_filename(std::string_view xml_path) {
    std::string_view name = xml_path;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);

    std::string_view stem = name;
    // A dot in first or last place starts no extension, so "FV_A7." keeps its dot.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != name.size())
        stem = name.substr(0, dot);

    std::string_view candidate = stem;
    if (const auto us = stem.rfind('_'); us != std::string_view::npos) candidate = stem.substr(us + 1);
    const std::string trans_qs = text::trim_ascii(candidate);

    // "A77" has no underscore and equals its stem; "FV_" gives an empty key.
    if (trans_qs.empty() || trans_qs == stem)
        throw QsDbfError("Nazwa XML nie zawiera TRANS_QS po ostatnim znaku podkreślenia.");
    return trans_qs;
}

}  // namespace velk
