// The KSeF verification link (KOD I), the technical QR payload, the caption under the code,
// the document font and the QR drawing.
#include "app/documents/reporting.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <date/date.h>

#include <mutex>
#include <vector>

namespace velk::reporting {

namespace {

// An empty part counts as not numeric, so "2024--5" is refused here and std::stoi never sees an
// empty string.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Blanks around the value and ASCII letter case are forgiven, so " PROD " gives "prod". Anything
// else throws instead of falling back to a default, and the message shows the value as it was
// passed in.
std::string strict_environment(std::string_view value) {
    const std::string env = text::to_lower_ascii(text::trim_ascii(value));
    if (env == "test" || env == "demo" || env == "prod") return env;
    throw ValueError("Nieznane środowisko KSeF faktury: \"" + std::string(value) + "\".");
}

}  // namespace

// The digest covers the bytes as stored, so even a change of whitespace in the XML gives another
// link. The "=" padding is dropped because the digest goes into a URL path.
std::string file_sha256_base64url(const std::filesystem::path& path) {
    const std::string bytes = fs::read_file(path);
    return text::strip_trailing(crypto::base64url_encode(crypto::sha256(bytes)), "=");
}

// The result is always DD-MM-YYYY, so "2024-3-5" becomes "05-03-2024". A blank input gives an
// empty string, which build_ksef_invoice_verification_url reports as missing data, while text that
// is not a date throws here.
std::string issue_date_for_qr(std::string_view issue_date) {
    const std::string value = unicode::trim(issue_date);
    if (value.empty()) return {};
    // Year, month and day as whole numbers from "YYYY-M-D" (one or two digits for month and day)
    // or "DD-MM-YYYY"; the day must exist in the calendar.
    std::vector<std::string> parts;
    // A dash at the end still adds a last, empty part: "2024-03-" gives three parts and fails the
    // digit test below.
    for (std::size_t start = 0;;) {
        const std::size_t dash = value.find('-', start);
        parts.push_back(value.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    bool ok = parts.size() == 3 && all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2]);
    int y = 0, m = 0, d = 0;
    // The length tests tell the two layouts apart and also keep std::stoi to four digits at most,
    // so it cannot overflow. Day-first text needs two digits for day and month, so "5-3-2024" is
    // refused.
    if (ok && parts[0].size() == 4 && parts[1].size() <= 2 && parts[2].size() <= 2) {
        y = std::stoi(parts[0]), m = std::stoi(parts[1]), d = std::stoi(parts[2]);
    } else if (ok && parts[0].size() == 2 && parts[1].size() == 2 && parts[2].size() == 4) {
        d = std::stoi(parts[0]), m = std::stoi(parts[1]), y = std::stoi(parts[2]);
    } else {
        ok = false;
    }
    // When the layout was refused all three numbers are still 0. Building the date from them does
    // no harm, because ok is tested before the date is used.
    const date::year_month_day day{date::year(y), date::month(static_cast<unsigned>(m)),
                                   date::day(static_cast<unsigned>(d))};
    // day.ok() turns down days such as 31-02-2024. Year 0 needs its own test, since the date
    // library accepts it.
    if (!ok || y < 1 || !day.ok())
        throw ValueError("Data wystawienia faktury (P_1) w nieobsługiwanym formacie: \"" + value + "\".");
    auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    // The year is copied from the text and not printed from y, so its leading zeros survive:
    // "0987" would otherwise shrink to "987".
    return two(d) + "-" + two(m) + "-" + (parts[0].size() == 4 ? parts[0] : parts[2]);
}

// Separators and a country prefix fall away, so "PL 123-456-78-90" gives "1234567890". Any digit
// count other than ten gives an empty string, which the link builder treats as missing data.
std::string nip_for_qr(std::string_view seller_nip) {
    std::string nip;
    for (char c : seller_nip)
        if (c >= '0' && c <= '9') nip += c;
    return nip.size() == 10 ? nip : std::string();
}

// The parts are joined without URL escaping, so callers must pass text that can stand in a path:
// digits, a dashed date and a base64url digest. Slashes at the end of the base are removed so that
// one slash stands before "invoice".
std::string assemble_verification_link(std::string_view qr_base, std::string_view nip, std::string_view date,
                                       std::string_view digest) {
    return text::strip_trailing(text::trim_ascii(qr_base), "/") + "/invoice/" + std::string(nip) + "/" +
           std::string(date) + "/" + std::string(digest);
}

std::string qr_base_for_environment(std::string_view environment) {
    return ksef_qr_url(strict_environment(environment));
}

// The first source that is not blank wins: the caller's value, then the environment the invoice
// was sent to, then that of its company. A winner with an unknown name throws and does not give
// way to the next source.
std::string invoice_environment(const Record& metadata, const std::optional<std::string>& explicit_environment) {
    if (explicit_environment && !text::trim_ascii(*explicit_environment).empty())
        return strict_environment(*explicit_environment);
    const std::string sent = metadata.is_object() ? text_of(metadata, "send_environment") : std::string();
    if (!text::trim_ascii(sent).empty()) return strict_environment(sent);
    if (metadata.is_object()) {
        const auto id = metadata.find("company_id");
        // The id must be a JSON integer; an id held as text is passed over and ends in the error
        // below. The company's environment is returned unchecked, and qr_base_for_environment
        // checks it later.
        if (id != metadata.end() && id->is_number_integer())
            return company_environment(get_company(id->get<long long>()));
    }
    throw ValueError("Nie można ustalić środowiska KSeF faktury (brak firmy faktury).");
}

// A caller that already parsed the invoice can pass its view and save a second parse. The digest
// is still taken from xml_path, so the view has to describe that same file.
std::string build_ksef_invoice_verification_url(const std::filesystem::path& xml_path, const InvoiceView* view,
                                                const Record& metadata,
                                                const std::optional<std::string>& environment) {
    // This object holds the parsed invoice for as long as view points into it, so it must stay in
    // the function's outer scope.
    std::optional<InvoiceView> parsed;
    if (!view) {
        parsed = parse_invoice_xml(xml_path);
        view = &*parsed;
    }
    std::string nip_source = view->seller.nip;
    if (nip_source.empty() && metadata.is_object()) nip_source = text_of(metadata, "seller_nip");
    const std::string nip = nip_for_qr(nip_source);
    const std::string date = issue_date_for_qr(view->issue_date);
    const std::string digest = file_sha256_base64url(xml_path);
    // Missing invoice data is reported before the environment is looked up, so an invoice lacking
    // both gets this message.
    if (nip.empty() || date.empty() || digest.empty()) throw ValueError(QR_MISSING_DATA_MESSAGE);
    const std::string base = qr_base_for_environment(invoice_environment(metadata, environment));
    return assemble_verification_link(base, nip, date, digest);
}

std::string build_invoice_qr_payload(const InvoiceView& v, const Record& metadata) {
    const bool has = metadata.is_object();
    auto meta = [&](const char* key) { return has ? text_of(metadata, key) : std::string(); };
    auto either = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
    Record payload = Record::object();
    payload["type"] = "KSEF_QEV_INVOICE";
    payload["invoice_number"] = either(v.number, meta("invoice_number"));
    payload["seller_nip"] = v.seller.nip;
    payload["buyer_nip"] = v.buyer.nip;
    payload["issue_date"] = v.issue_date;
    payload["gross_total"] = v.gross_total;
    payload["currency"] = either(v.currency, "PLN");
    payload["status"] = meta("status");
    payload["session_reference"] = meta("ksef_session_reference");
    payload["invoice_reference"] = meta("ksef_reference");
    payload["ksef_number"] = meta("ksef_number");
    payload["upo_path"] = meta("upo_path");
    // An indent of -1 keeps the JSON on one line. The replace handler writes U+FFFD for bytes that
    // are not UTF-8, where the default handler would throw and no code could be drawn.
    return payload.dump(-1, ' ', false, Record::error_handler_t::replace);
}

std::string ksef_qr_label(const Record& metadata) {
    const bool has = metadata.is_object();
    std::string k = has ? unicode::trim(text_of(metadata, "ksef_number")) : std::string();
    // The UPO file is read just when the metadata has no number, which spares a disk read for
    // invoices that have one.
    if (k.empty() && has) k = extract_ksef_number_from_upo(text_of(metadata, "upo_path")).value_or("");
    return k.empty() ? "OFFLINE" : k;
}

std::string register_font() {
    // fontconfig is asked once per process; the answer does not change while the program runs.
    static std::once_flag once;
    static std::string family;
    // Threads that arrive together wait here until the name is known. If the look-up throws, the
    // flag stays unset and the next call tries again.
    std::call_once(once, [] { family = pdf::resolve_font_family("DejaVu Sans"); });
    return family;
}

pdf::QrCode qr_drawing(const std::string& value, double size_mm) { return pdf::QrCode(value, pdf::mm(size_mm)); }

}  // namespace velk::reporting
