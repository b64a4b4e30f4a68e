#pragma once
// The one check of an invoice file: safe parsing, FA(3) schema validation with schemas served
// from the local schema folder, and extraction of the invoice number and the seller's NIP.
#include "platform/error.hpp"
#include "common/xml.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velk {

class XmlValidationError : public Error {
public:
    using Error::Error;
};

// Serves every schema that a schema pulls in from one flat local folder, matched by the last
// component of the requested address (query, fragment and host ignored, percent-decoded).
class LocalSchemaResolver {
public:
    explicit LocalSchemaResolver(const std::filesystem::path& schema_dir);
    // The local file to load instead of `url`, or nothing to decline.
    std::optional<std::filesystem::path> resolve(const std::string& url) const;
    const std::filesystem::path& schema_dir() const { return schema_dir_; }

private:
    std::filesystem::path schema_dir_;
};

// Parses an invoice file: entities kept as references, no DTD, no network, blank text between
// elements removed. Not well-formed → XmlValidationError "Niepoprawny XML: ..."; a path that
// cannot be read as a file → velk::OSError, untranslated.
xml::Document parse_xml(const std::string& xml_path);

// Validates the invoice against the main schema (imports and includes served by
// LocalSchemaResolver from the main schema's folder). Throws XmlValidationError with
// "Nie znaleziono XML: ", "Brak pliku XSD: ", "Niepoprawny XML: ", "Niepoprawny plik XSD: " or
// "XML niezgodny ze schematem: ". A compiled schema is reused while every schema file it was
// built from (and every local name it looked for) is unchanged in path, size and modification time.
void validate_against_xsd(const std::string& xml_path, const std::string& xsd_path);

// The same on `doc`, already parsed by parse_xml from the file at `xml_path`.
void validate_against_xsd(const xml::Document& doc, const std::string& xml_path, const std::string& xsd_path);

// First text node of any element with local name P_2, trimmed of Unicode white space.
std::optional<std::string> try_extract_invoice_number(const std::string& xml_path);
std::optional<std::string> try_extract_invoice_number(const xml::Document& doc);
// Unicode digits of the first text node of a NIP element below Podmiot1; none when no digit.
std::optional<std::string> try_extract_seller_nip(const std::string& xml_path);
std::optional<std::string> try_extract_seller_nip(const xml::Document& doc);

// Drops the compiled-schema cache (for tests and benchmarks).
void clear_schema_cache();

}  // namespace velk
