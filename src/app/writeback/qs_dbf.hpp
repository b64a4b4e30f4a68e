#pragma once
// Transaction key (TRANS_QS) of an invoice file, taken from its file name.
#include "platform/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

class QsDbfError : public Error {
public:
    using Error::Error;
};

// The text after the last "_" of the file name without its last extension, trimmed.
// Folders play no part; "\" and "/" both separate them. Throws QsDbfError when there is
// no such text. Touches no file.
std::string extract_trans_qs_from_filename(std::string_view xml_path);
inline std::string extract_trans_qs_from_filename(const std::string& xml_path) {
    return extract_trans_qs_from_filename(std::string_view(xml_path));
}
inline std::string extract_trans_qs_from_filename(const char* xml_path) {
    return extract_trans_qs_from_filename(std::string_view(xml_path));
}
inline std::string extract_trans_qs_from_filename(const std::filesystem::path& xml_path) {
    return extract_trans_qs_from_filename(xml_path.string());
}

}  // namespace velk
