#pragma once
// The desktop documents' reading of invoice and UPO XML: local-name look-ups (the engine's FA(3)
// look-ups under the names the window uses), the XML indented for a text window, and the
// text of a UPO file for reading. Pure functions; nothing here touches a window.
#include "common/json_text.hpp"

#include <libxml/tree.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::gui::documents {

// The local name of a tag written "{namespace}local" (a tag without "}" is its own local name).
std::string strip_ns(std::string_view tag);
// The trimmed own text of the first element in document order (`root` included) with this local
// name and any own text; an element whose text is only white space ends the search with "".
std::string find_text(const xmlNode* root, std::string_view name);
// The same among the direct children of `parent` only.
std::string find_first_child_text(const xmlNode* parent, std::string_view name);

// The document indented by two blanks per level under `<?xml version="1.0" ?>`; bytes that are not
// well-formed XML come back as UTF-8 text (invalid sequences as U+FFFD). Never fails.
std::string pretty_xml(std::string_view content);
// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_text(std::string_view bytes);

}  // namespace velk::gui::documents
