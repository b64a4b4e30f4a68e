// The 36 routes of the HTTP API: thin facades over the engine's operations.
#include "api/api_routes.hpp"

#include <algorithm>
#include <filesystem>

#include "app/downloads/monitor.hpp"
#include "app/sending/automation.hpp"
#include "app/companies/company_folders_error.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/downloads/downloads.hpp"
#include "app/ksef/ksef_client.hpp"
#include "app/register/invoice_register.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace velk::api {

// Tests one rule against a caught exception by its dynamic type. The casts are on pointers, so a
// mismatch gives null instead of throwing, and a class derived from a named one matches as well. A
// kind may name several types, and one exception may match more than one kind: a KsefClientError
// that is also an Error fits both KsefClient and Module.
bool ErrorRule::matches(const std::exception& error) const {
    switch (kind) {
        case ErrorKind::Value:
            return dynamic_cast<const ValueError*>(&error) != nullptr ||
                   dynamic_cast<const NotFoundError*>(&error) != nullptr;
        // Input is Value without CompanySetupError. The upload route uses it with 422, so that a
        // problem with the company's setup is not answered as if the uploaded file were wrong.
        case ErrorKind::Input:
            return (dynamic_cast<const ValueError*>(&error) != nullptr &&
                    dynamic_cast<const CompanySetupError*>(&error) == nullptr) ||
                   dynamic_cast<const NotFoundError*>(&error) != nullptr;
        case ErrorKind::KsefClient:
            return dynamic_cast<const KsefClientError*>(&error) != nullptr;
        case ErrorKind::AutomationOrKsef:
            return dynamic_cast<const AutomationError*>(&error) != nullptr ||
                   dynamic_cast<const KsefClientError*>(&error) != nullptr;
        case ErrorKind::Module:
            // Database and file-system errors carry SQL and paths: they go to the log only.
            return dynamic_cast<const Error*>(&error) != nullptr && dynamic_cast<const DbError*>(&error) == nullptr &&
                   dynamic_cast<const OSError*>(&error) == nullptr;
    }
    // Reached only when `kind` holds a value outside the cases above. The switch has no default,
    // so a compiler that warns about unhandled enumerators can point here when a new ErrorKind is
    // added.
    return false;
}

// Checks length and alphabet only. The place of the hyphens is not looked at, so any 36 characters
// of the set pass, even 36 hyphens. reference_param states the same rule as a pattern, and the two
// must change together.
bool is_ksef_reference(const std::string& text) {
    if (text.size() != 36) return false;
    // Explicit ASCII ranges keep the answer independent of the C locale and refuse every byte of a
    // multi-byte UTF-8 letter.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Checks the shape first and then the checksum. The 35 characters are 10 digits, a hyphen, 8
// digits, a hyphen, 12 upper-case hex digits, a hyphen and 2 upper-case hex digits. Whether the 8
// digits form a real day is not checked. The pattern in ksef_number_param describes the same shape
// and has to stay in step with this.
bool is_ksef_number(const std::string& text) {
    if (text.size() != 35) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The three hyphen positions are decided first. Of the rest, indexes below 19 take decimal
        // digits only, and indexes 20 to 31, 33 and 34 also take A to F. Lower-case hex is
        // refused, as the final comparison with the upper-case table would fail on it anyway.
        const char c = text[i];
        const bool ok = i == 10 || i == 19 || i == 32 ? c == '-'
                        : i < 19                     ? c >= '0' && c <= '9'
                                                     : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    // CRC-8 with polynomial 0x07 and a start value of 0, over the first 32 characters: everything
    // before the last hyphen, the two inner hyphens included. Taking in index 32 or leaving out
    // the inner hyphens would give another sum.
    unsigned crc = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        crc ^= static_cast<unsigned char>(text[i]);
        // Shifts out one bit at a time, folding in the polynomial when the top bit was set. `crc`
        // is wider than a byte, so the mask drops the bit pushed past position 7. For a first
        // character '1' (0x31) the eight steps give 62, C4, 8F, 19, 32, 64, C8 and 97, so the next
        // character is XORed into 0x97.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    static const char* hex = "0123456789ABCDEF";
    // The high half of the sum is compared with index 33 and the low half with index 34: a sum of
    // 0xA7 needs "A7" there. The length test at the top makes both indexes valid.
    return text[33] == hex[crc >> 4] && text[34] == hex[crc & 15];
}

namespace {

// Bounds of counts and waits: generous for real work, refusing what can only be a mistake.
constexpr long long kMaxPollAttempts = 100;
// In seconds, and fractions are allowed: the routes declare the interval as a "number", while the
// attempts are an "integer".
constexpr double kMaxPollInterval = 600.0;
constexpr long long kMaxBatch = 1000;
constexpr long long kMaxInvoices = 10000;
constexpr long long kMaxPages = 1000;

// The company record without its encrypted secrets.
Record public_company(Record company) {
    // Works on its own copy, so the caller's record, such as the one held by a caught
    // CompanyFoldersError, keeps its secrets. Erasing a key that is absent does nothing. A new
    // secret column of the company has to be added to this list, because the handlers that answer
    // with company records rely on it alone.
    for (const char* key : {"token_ciphertext", "certificate_password_ciphertext", "license_api_key_ciphertext"})
        company.erase(key);
    return company;
}

// „Name” (NIP …, id …), as an answer names a company.
std::string company_named(const Record& company) {
    return "„" + text_of(company, "name") + "” (NIP " + text_of(company, "nip") + ", id " + text_of(company, "id") +
           ")";
}

// Moves the rows into the JSON array instead of copying each one. `out` must be made an array
// first, because get_ref throws when the stored type differs. No rows give an empty array, not
// null.
Record array_of(std::vector<Record> rows) {
    Record out = Record::array();
    out.get_ref<Record::array_t&>() = std::move(rows);
    return out;
}

// The first and last instant a period's bound names, as the downloads complete a date without a
// time (Warsaw summer offset, as they send it).
time::TimePoint period_instant(const std::string& text, bool end) {
    // A text with a 'T' already carries its own time and zone and is used as it stands, whichever
    // bound it is.
    if (text.find('T') != std::string::npos) return time::parse_iso8601(text);
    // As a start, 2025-03-01 becomes 2025-02-28 22:00:00 UTC; as an end it becomes 2025-03-01
    // 21:59:59 UTC. The two-hour offset is fixed, in winter too.
    return time::parse_iso8601(text + (end ? "T23:59:59+02:00" : "T00:00:00+02:00"));
}

// Refuses a period whose start lies after its end; equal instants pass. The same day on both sides
// is valid, since it runs from 00:00:00 to 23:59:59. From 2025-03-02 to 2025-03-01 is refused,
// though the two instants are only one second apart. Both texts must be parseable, which the check
// in date_param establishes for route parameters.
void check_period(const std::string& from, const std::string& to) {
    if (period_instant(from, false) > period_instant(to, true))
        throw HttpAnswer(422, "Nieprawidłowy zakres dat: początek (" + from + ") jest późniejszy niż koniec (" + to + ")");
}

// One instance shared by the handlers, built on the first call. C++ guarantees that concurrent
// first calls build it once. Routes without the company-work flag may use it at the same moment as
// others.
InvoiceService& service() {
    static InvoiceService instance;
    return instance;
}

// ------------------------------------------------------------------ companies, invoices, reports

Record companies_save(RouteContext& ctx) {
    // Adds a company or updates one, depending on `id`. The input is checked field by field before
    // save_company runs, so a 422 or the duplicate 409 leaves nothing stored. The 409 thrown after
    // a folder failure is different: the company has been saved by then.
    const Record& body = ctx.body();
    // Tells "not given" from "given as empty". A missing or null field gives nullopt, and an
    // update then keeps the stored value, while an empty string counts as given and replaces it. A
    // whole number is taken as its digits, so a `nip` sent as 1234567890 without quotes works.
    // Fractions, booleans, arrays and objects get 422.
    auto text_field = [&](const char* key) -> std::optional<std::string> {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return std::nullopt;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number_integer()) return it->dump();
        throw HttpAnswer(422, std::string("Nieprawidłowa wartość pola ") + key + ": oczekiwano tekstu");
    };
    std::optional<long long> id;
    if (auto it = body.find("id"); it != body.end() && !it->is_null()) {
        // Accepts 12 as well as "12" or " 12 ". Text that is not a whole number is refused, not
        // taken as no id, which would turn an intended update into a new company.
        if (it->is_number_integer()) id = it->get<long long>();
        else if (it->is_string() && RouteContext::parse_whole(text::trim_ascii(it->get<std::string>())))
            id = RouteContext::parse_whole(text::trim_ascii(it->get<std::string>()));
        else throw HttpAnswer(422, "Nieprawidłowa wartość pola id: oczekiwano liczby całkowitej");
    }
    std::optional<bool> enabled;
    if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
        // Whole numbers are allowed besides true and false. A string is refused outright, so
        // "false" in quotes cannot be read as a non-empty and therefore true value.
        if (!it->is_boolean() && !it->is_number_integer())
            throw HttpAnswer(422, "Nieprawidłowa wartość pola enabled: oczekiwano true albo false");
        enabled = truthy(*it);
    }

    // The company's TALVERON folder: an absolute path of a folder that exists (its KSEF working
    // folders are made inside it). Checked before anything is saved.
    std::optional<std::string> talveron_dir = text_field("talveron_dir");
    // An empty or blank path skips the check, but still counts as given: on an update it replaces
    // the stored folder.
    if (talveron_dir && !text::trim_ascii(*talveron_dir).empty()) {
        const std::filesystem::path folder(text::trim_ascii(*talveron_dir));
        std::error_code ec;
        // A relative path would be resolved against the server's working directory, so it is
        // refused before the disk is asked.
        if (!folder.is_absolute())
            throw HttpAnswer(422, "Katalog TALVERON (talveron_dir) musi być pełną ścieżką folderu");
        // The error_code form does not throw. A path that cannot be examined, for lack of rights
        // for example, gives false and gets the same 422 as a missing one.
        if (!std::filesystem::is_directory(folder, ec))
            throw HttpAnswer(422, "Katalog TALVERON (talveron_dir) nie istnieje albo nie jest folderem: " +
                                      folder.string());
    }

    SaveCompanyOptions o;
    o.token = text_field("token");
    // An `id` of 0 means the same as no `id`: a new company is added.
    if (id && *id != 0) {
        // An update changes only what the request gives; every other stored value stays.
        const Record stored = get_company(*id);
        o.company_id = id;
        o.name = text_field("name").value_or(text_of(stored, "name"));
        o.nip = text_field("nip").value_or(text_of(stored, "nip"));
        o.environment = text_field("environment").value_or(text_of(stored, "environment"));
        // A record without the column counts as enabled. The stored value is used only when the
        // request left `enabled` out.
        o.enabled = enabled.value_or(truthy(stored.value("enabled", Record(1))));
        // The request has no say in this setting. It is copied from the stored record so that
        // saving other fields does not reset it to the default of SaveCompanyOptions.
        o.automation_enabled = truthy(stored.value("automation_enabled", Record(1)));
        o.talveron_dir = talveron_dir.value_or(text_of(stored, "talveron_dir"));
        const std::string method = text_of(stored, "auth_method");
        o.auth_method = method.empty() ? "token" : method;
        // The stored token, certificate and key stay with the save itself: kept in the same
        // environment, cleared on a change of environment. Passing them here would carry them
        // into the new one as if the request had given them.
    } else {
        o.name = text_field("name").value_or("");
        o.nip = text_field("nip").value_or("");
        // A new company works in the test environment unless the request names another, so
        // production has to be asked for explicitly.
        o.environment = text_field("environment").value_or("test");
        o.enabled = enabled.value_or(true);
        o.talveron_dir = talveron_dir.value_or("");
    }
    // One NIP, one company: refused here with its reason rather than by the database's uniqueness
    // (company saves through the API run one at a time, under the company-work lock).
    const std::string nip = normalize_nip(o.nip);
    for (const Record& other : list_companies(false))
        if (nip.size() == 10 && normalize_nip(text_of(other, "nip")) == nip &&
            (!id || other.value("id", Record(0)) != Record(*id)))
            throw HttpAnswer(409, "Firma o NIP " + nip + " już istnieje");
    // Only the folder failure is caught. Other errors of the save pass out to the route's rule,
    // which turns a ValueError into 400.
    try {
        return public_company(save_company(o));
    } catch (const CompanyFoldersError& e) {
        // The company is stored: the client learns that, with its record, and need not send it
        // again as a new one.
        const Record& company = e.company();
        const std::string saved = id && *id != 0 ? "Zmiany firmy " + company_named(company) + " zostały zapisane"
                                                 : "Firma " + company_named(company) + " została dodana";
        throw HttpAnswer(409,
                         saved + ", ale nie udało się utworzyć jej folderów roboczych. " + e.what() +
                             ". Popraw katalog TALVERON (talveron_dir) albo uprawnienia do niego i zapisz firmę "
                             "ponownie z jej id.",
                         {{"company", public_company(company)}});
    }
}

// Like companies_save, this can half succeed: the company is already active when making its
// folders fails. The 409 therefore says that the switch happened and carries the company's record
// without its secrets.
Record companies_activate(RouteContext& ctx) {
    try {
        return public_company(set_active_company(ctx.path_int("company_id")));
    } catch (const CompanyFoldersError& e) {
        throw HttpAnswer(409,
                         "Firma " + company_named(e.company()) +
                             " jest teraz aktywna, ale nie udało się utworzyć jej folderów roboczych. " + e.what() +
                             ". Popraw katalog TALVERON firmy (talveron_dir: POST /companies z jej id) albo "
                             "uprawnienia do niego.",
                         {{"company", public_company(e.company())}});
    }
}

Record upload_invoice(RouteContext& ctx) {
    const bool validate = ctx.query_bool("validate");
    const UploadedFile& file = ctx.file("file");
    std::string name = file.filename;
    // Only this copy is lowered, for the test of the extension; the name as sent goes to the
    // service. The lambda takes unsigned char because tolower is undefined for negative values,
    // which the bytes of UTF-8 letters can be where char is signed.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The length is tested first because size() - 4 would wrap around for a shorter name and
    // compare would throw. "FV1.XML" passes, "a.x" does not. The file's content is not looked at
    // here.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) throw HttpAnswer(400, "Prześlij plik XML");
    return service().save_uploaded_xml(file.filename, file.content, validate);
}

Record report_invoices(RouteContext&) {
    Record rows = Record::array();
    long long sent_count = 0, upo_count = 0;
    for (const Record& inv : service().list_invoices()) {
        // An invoice counts as sent when it has a KSeF reference or when its status says so, so a
        // row that has the status but no reference is included.
        const std::string status = text_of(inv, "status");
        const bool sent = !text_of(inv, "ksef_reference").empty() || status == "upo_downloaded" || status == "sent" ||
                          status == "accepted";
        Record row = Record::object();
        // A column missing from the record becomes null, so each row of the report has the same
        // keys.
        auto copy = [&](const char* key) { row[key] = inv.contains(key) ? inv.at(key) : Record(); };
        copy("id");
        copy("invoice_number");
        row["sent"] = sent;
        for (const char* key : {"status", "ksef_session_reference", "ksef_reference", "ksef_number", "upo_path",
                                "error_message", "xml_path", "created_at", "sent_at", "updated_at"})
            copy(key);
        if (sent) ++sent_count;
        // Counted apart from `sent`, by the presence of a UPO path alone.
        if (!text_of(inv, "upo_path").empty()) ++upo_count;
        rows.push_back(std::move(row));
    }
    Record out = Record::object();
    // Taken before `rows` is moved into the answer below, after which its size would no longer
    // hold. The unsent ones are the difference: 10 rows with 7 sent give 3.
    const long long total = static_cast<long long>(rows.size());
    out["counts"] = {{"total", total}, {"sent", sent_count}, {"not_sent", total - sent_count}, {"upo", upo_count}};
    out["rows"] = std::move(rows);
    return out;
}

Record report_invoice_logs(RouteContext& ctx) {
    const long long invoice_id = ctx.path_int("invoice_id");
    // Called for its failure alone: an unknown invoice ends here and the route answers 404,
    // instead of an empty list of logs that looks like an invoice without history.
    service().get_invoice(invoice_id);
    return {{"invoice_id", invoice_id}, {"logs", array_of(InvoiceService::list_logs(invoice_id))}};
}

// ------------------------------------------------------------------ KSeF

Record send_invoice_in_online_session(RouteContext& ctx) {
    // The order is: read the parameters, load the invoice, apply the guards, send, record. Each
    // refusal comes before the KsefClient exists, so a refused request does not reach KSeF.
    const std::string session = ctx.path_text("session_reference_number");
    const long long invoice_id = ctx.path_int("invoice_id");
    const bool offline_mode = ctx.query_bool("offline_mode");
    const std::string access_token = ctx.body_text("access_token");

    const Record invoice = service().get_invoice(invoice_id);
    // The same guards as the sending automation: never a second send of an accepted invoice,
    // never production before the company's interlock is released.
    if (!text_of(invoice, "ksef_number").empty()) throw HttpAnswer(400, "Faktura już przyjęta — pominięto ponowną wysyłkę");
    // KSeF already holds an invoice with a reference: a second submission would be a second document.
    if (!text_of(invoice, "ksef_reference").empty())
        throw HttpAnswer(400, "Faktura została już wysłana do KSeF (numer referencyjny " +
                                  text_of(invoice, "ksef_reference") + ") — pominięto ponowną wysyłkę");
    // The interlock is read from the active company at the time of the request, not from the
    // invoice. Only the "prod" environment needs the release; any other goes straight on.
    const Record company = *get_active_company(true);
    if (company_environment(company) == "prod" && !production_send_allowed(company))
        throw HttpAnswer(400,
                         "PRODUKCJA ZABLOKOWANA: przed pierwszą wysyłką dla tej firmy odblokuj środowisko PROD w oknie "
                         "Zarządzaj firmami / tokenami.");
    KsefClient client;
    Record result = client.send_invoice_xml(access_token, session, text_of(invoice, "xml_path"), offline_mode);
    Record payload = Record::object();
    payload["session_reference_number"] = session;
    // Reads the reference without assuming the shape of KSeF's answer. When send_response is
    // missing, is no object or has no referenceNumber, the value is null and the row is not
    // updated below.
    payload["invoice_reference_number"] =
        result.contains("send_response") && result["send_response"].is_object()
            ? result["send_response"].value("referenceNumber", Record())
            : Record();
    payload["offline_mode"] = offline_mode;
    // The invoice row carries the submission like a send of the automation, so a later inbox pass
    // asks KSeF for its status instead of sending it again.
    const std::string invoice_reference = text_of(payload, "invoice_reference_number");
    // Without a reference the row keeps its earlier status. The log entry below is written in both
    // cases, so the attempt leaves a trace.
    if (!invoice_reference.empty())
        service().update_invoice(invoice_id, {{"status", "sent"},
                                              {"ksef_reference", invoice_reference},
                                              {"ksef_session_reference", session}});
    service().log(invoice_id, "api_send_invoice", "sent", payload);
    return result;
}

// Shared by the three automation routes, which must all declare these three parameters.
// close_session_after_send keeps its default here, and only the single-invoice route sets it. The
// narrowing to int loses nothing, as the routes bound poll_attempts to 0–100.
SendOptions send_options(const RouteContext& ctx) {
    SendOptions o;
    o.poll_attempts = static_cast<int>(ctx.query_int("poll_attempts"));
    o.poll_interval_seconds = ctx.query_number("poll_interval_seconds");
    o.download_upo = ctx.query_bool("download_upo");
    return o;
}

Record automation_status(RouteContext&) {
    const std::vector<Record> invoices = service().list_invoices();
    Record counts = Record::object();
    Record latest = Record::array();
    for (const Record& inv : invoices) {
        const std::string status = text_of(inv, "status");
        // Builds one counter for each status met, starting from 0: two "sent" and one "accepted"
        // give {"sent": 2, "accepted": 1}. A status that no invoice has is absent, not 0.
        counts[status] = counts.value(status, 0LL) + 1;
        // Takes the first ten rows in the order list_invoices returns them; nothing is sorted
        // here, so the meaning of "latest" depends on that order.
        if (latest.size() < 10) latest.push_back(inv);
    }
    return {{"counts", counts}, {"latest", latest}};
}

// ------------------------------------------------------------------ the table

using Handler = std::function<Record(RouteContext&)>;

// The helpers fill ParamSpec by position: name, place, type, required, default. A JSON null as the
// default means there is none. A path parameter is required because its value is part of the
// address.
ParamSpec path_param(const std::string& name, const std::string& type) { return {name, "path", type, true, nullptr}; }
ParamSpec query_param(const std::string& name, const std::string& type, Record fallback = nullptr,
                      bool required = false) {
    return {name, "query", type, required, std::move(fallback)};
}
// A body field is required exactly when it has no default: `access_token` must be given, while
// `direction` with "incoming" may be left out. Query parameters differ: there `required` is set on
// its own, so one may be optional and still have no default.
ParamSpec field_param(const std::string& name, const std::string& type, Record fallback = nullptr) {
    return {name, "field", type, fallback.is_null(), std::move(fallback)};
}
ParamSpec body_param() { return {"payload", "body", "object", true, nullptr}; }

// Takes the spec by value and returns it, so it can wrap another helper inside a route's list. The
// bounds are doubles for both number types; the counts used here, up to 10000, are exact in a
// double.
ParamSpec bounded(ParamSpec p, double lo, double hi) {
    p.minimum = lo;
    p.maximum = hi;
    return p;
}

// A count of items or pages in the query: 0 up to `hi` (no default: optional, no value).
ParamSpec count_param(const std::string& name, Record fallback, long long hi) {
    return bounded(query_param(name, "integer", std::move(fallback)), 0, static_cast<double>(hi));
}

ParamSpec reference_param(const std::string& name) {
    ParamSpec p = path_param(name, "string");
    p.min_length = p.max_length = 36;
    p.pattern = "^[0-9A-Za-z-]{36}$";
    p.refusal = "Nieprawidłowy numer referencyjny KSeF w parametrze " + name +
                ": oczekiwano 36 znaków (cyfry, litery, myślnik)";
    return p;
}

ParamSpec ksef_number_param(const std::string& name) {
    ParamSpec p = field_param(name, "string");
    p.min_length = p.max_length = 35;
    p.pattern = "^[0-9]{10}-[0-9]{8}-[0-9A-F]{12}-[0-9A-F]{2}$";
    p.description = "Numer KSeF: NIP-RRRRMMDD-12 znaków szesnastkowych-suma kontrolna CRC-8";
    p.refusal = "Nieprawidłowy numer KSeF w polu " + name +
                ": oczekiwano 35 znaków w postaci NIP-RRRRMMDD-XXXXXXXXXXXX-KK (cyfry i wielkie litery A–F)";
    // Adds what a pattern cannot express. is_ksef_number tests the shape again too, so its message
    // about the checksum fits only values that already match the pattern. `name` is captured by
    // value because the function outlives this call inside the route table.
    p.check = [name](const std::string& v) -> std::optional<std::string> {
        if (is_ksef_number(v)) return std::nullopt;
        return "Nieprawidłowy numer KSeF w polu " + name + ": niezgodna suma kontrolna";
    };
    return p;
}

// A day (YYYY-MM-DD) or an instant (YYYY-MM-DDTHH:MM[:SS[.fraction]] with Z or an offset).
ParamSpec date_param(ParamSpec p) {
    // The longest text the pattern allows: 10 for the date, 9 for THH:MM:SS, 10 for a dot with
    // nine digits and 6 for an offset such as +02:00 make 35. A time without a zone does not
    // match.
    p.max_length = 35;
    p.pattern =
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}(T[0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,9})?)?(Z|[+-][0-9]{2}:[0-9]{2}))?$";
    p.description = "Data RRRR-MM-DD albo chwila RRRR-MM-DDTGG:MM:SS ze strefą (Z albo +GG:MM)";
    p.refusal = "Nieprawidłowa data w " + (p.in == "field" ? std::string("polu ") : std::string("parametrze ")) +
                p.name + ": oczekiwano RRRR-MM-DD albo RRRR-MM-DDTGG:MM:SS ze strefą";
    // The day must exist, and the instant be one the program can count with (and compare).
    p.check = [refusal = p.refusal](const std::string& v) -> std::optional<std::string> {
        // The pattern lets 2025-02-30 through; reading the first ten characters as a calendar day
        // refuses it.
        if (!time::read_iso_date(v.substr(0, 10))) return refusal;
        try {
            // A bare day gets midnight UTC only to make it parseable for this test. The value
            // itself is not changed, and period_instant later completes it in its own way.
            time::parse_iso8601(v.size() > 10 ? v : v + "T00:00:00+00:00");
        } catch (const ValueError&) {
            return refusal;
        }
        return std::nullopt;
    };
    return p;
}

// The monitor's dates: optional, and an empty one counts as left out.
ParamSpec monitor_date_param(const std::string& name) {
    ParamSpec p = date_param(query_param(name, "string"));
    // A query of "date_from=" thus means no date, instead of failing the date pattern.
    p.empty_is_absent = true;
    return p;
}

// For routes whose own exceptions get no special status. An HttpAnswer thrown by a handler carries
// its status itself and needs no rule.
const std::vector<ErrorRule> kNone;
const std::vector<ErrorRule> kKsef502{{ErrorKind::KsefClient, 502}};
const std::vector<ErrorRule> kKsef400{{ErrorKind::KsefClient, 400}};
// A failure of KSeF or of the automation gives 400, other module errors give 500. The narrower
// kinds stand before Module, whose test takes every Error except database and file-system ones;
// keep that order when adding a rule.
const std::vector<ErrorRule> kDownloadRules{
    {ErrorKind::Value, 500}, {ErrorKind::AutomationOrKsef, 400}, {ErrorKind::Module, 500}};
const std::vector<ErrorRule> kAll500{{ErrorKind::Module, 500}};

}  // namespace

// Builds the table in the order of the `add` calls. Each entry joins the parameters, the lock
// flag, the error rules and the handler of one route. A handler may read only parameters that its
// own list declares, so the two have to change together.
std::vector<ApiApp::Route> build_routes() {
    std::vector<ApiApp::Route> routes;
    // `company_work` marks the routes that must run under the company-work lock: those that change
    // companies or invoices or work with KSeF. Routes that only read stored data pass false, so a
    // long send or download does not hold them up.
    auto add = [&](std::string method, std::string path, std::string name, std::vector<ParamSpec> params,
                   bool company_work, std::vector<ErrorRule> errors, Handler handler,
                   std::vector<std::string> description = {}) {
        ApiApp::Route r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.name = std::move(name);
        r.params = std::move(params);
        r.description = std::move(description);
        r.company_work = company_work;
        r.errors = std::move(errors);
        r.handler = std::move(handler);
        routes.push_back(std::move(r));
    };
    const std::vector<ErrorRule> kValue404{{ErrorKind::Value, 404}};

    // 1–7: companies and invoices
    add("GET", "/", "root", {}, false, kNone, [](RouteContext&) {
        return Record{{"name", kTitle}, {"status", "ok"}, {"active_company", active_company_summary()}};
    });
    add("GET", "/companies", "companies_list", {}, false, kNone, [](RouteContext&) {
        Record out = Record::object();
        out["active"] = active_company_summary();
        Record list = Record::array();
        for (const Record& c : list_companies(false)) list.push_back(public_company(c));
        out["companies"] = std::move(list);
        return out;
    });
    add("POST", "/companies", "companies_save", {body_param()}, true, {{ErrorKind::Value, 400}}, companies_save);
    // `routes.back()` is the route just added, so lines like this must directly follow their own
    // `add`. Another `add` in between would attach them to the wrong route.
    routes.back().responses = {
        {409, "Firma o tym NIP już istnieje (nic nie zapisano) albo firma została zapisana, ale nie udało się "
              "utworzyć jej folderów roboczych: wtedy `detail` mówi dlaczego, a `company` to zapisana firma."}};
    add("POST", "/companies/{company_id}/activate", "companies_activate", {path_param("company_id", "integer")}, true,
        {{ErrorKind::Value, 404}}, companies_activate);
    routes.back().responses = {
        {409, "Firma została ustawiona jako aktywna, ale nie udało się utworzyć jej folderów roboczych: `detail` "
              "mówi dlaczego, a `company` to ta firma."}};
    // A file name the register cannot keep (an overlong one, say) is the client's to mend: 422.
    add("POST", "/invoices/upload", "upload_invoice",
        {{"file", "file", "string", true, nullptr}, query_param("validate", "boolean", true)}, true,
        {{ErrorKind::Input, 422}}, upload_invoice);
    // The handler is null because this route answers through the stream_handler set next; it needs
    // one of the two.
    add("GET", "/invoices", "list_invoices", {}, false, kNone, nullptr);
    // The whole register in one answer, written row by row as the database gives them, so the
    // memory it takes does not grow with the register.
    routes.back().stream_handler = [](RouteContext&) -> ApiResponse::BodyWriter {
        // The company is looked up before any of the body is written, when a failure can still
        // become a proper error answer. Once the rows are flowing, the only way to report one is
        // to break off the connection.
        const long long company_id = whole_number(get_active_company(true)->at("id"), "id");
        // The id is captured by value because the writer runs after this handler has returned. It
        // also ties the whole answer to one company, even if another is made active while the rows
        // are being written.
        return [company_id](const ApiResponse::Write& write) { return InvoiceService::write_invoices(company_id, write); };
    };
    add("GET", "/invoices/{invoice_id}", "get_invoice", {path_param("invoice_id", "integer")}, false,
        {{ErrorKind::Value, 404}}, [](RouteContext& ctx) { return service().get_invoice(ctx.path_int("invoice_id")); });

    // 8–21: KSeF authentication and sessions
    add("POST", "/ksef/auth/challenge", "auth_challenge", {}, true, kKsef502,
        [](RouteContext&) { return KsefClient().get_auth_challenge(); });
    add("GET", "/ksef/security/public-key-certificates", "public_key_certificates", {}, true, kKsef502,
        [](RouteContext&) { return KsefClient().get_public_key_certificates(); });
    add("POST", "/ksef/security/save-public-key", "save_public_key", {}, true, kKsef502,
        [](RouteContext&) { return KsefClient().save_first_public_key_certificate(); });
    add("POST", "/ksef/auth/ksef-token", "auth_ksef_token", {}, true, kKsef400,
        [](RouteContext&) { return KsefClient().authenticate_with_ksef_token(); });
    add("GET", "/ksef/auth/status/{reference_number}", "auth_status",
        {reference_param("reference_number"), query_param("authentication_token", "string", nullptr, true)}, true,
        kKsef400, [](RouteContext& ctx) {
            // Here and in the routes below the parameters are read into locals before the client
            // is made, so a refused one ends the request before any work with KSeF.
            const std::string reference = ctx.path_text("reference_number");
            const std::string token = ctx.query_text("authentication_token");
            // The reference comes first here and the token second. The session calls below take
            // the token first. All of these are strings, so a swapped pair would compile and send
            // the secret in the wrong place.
            return KsefClient().get_auth_status(reference, token);
        });
    add("POST", "/ksef/auth/token/redeem", "redeem_access_token", {field_param("authentication_token", "string")},
        true, kKsef400, [](RouteContext& ctx) {
            const std::string token = ctx.body_text("authentication_token");
            return KsefClient().redeem_access_token(token);
        });
    add("POST", "/ksef/auth/token/refresh", "refresh_access_token", {field_param("refresh_token", "string")}, true,
        kKsef400, [](RouteContext& ctx) {
            const std::string token = ctx.body_text("refresh_token");
            return KsefClient().refresh_access_token(token);
        });
    add("POST", "/ksef/sessions/online/open", "open_online_session", {field_param("access_token", "string")}, true,
        kKsef400, [](RouteContext& ctx) {
            const std::string token = ctx.body_text("access_token");
            return KsefClient().open_online_session(token);
        });
    add("POST", "/ksef/sessions/online/{session_reference_number}/send/{invoice_id}", "send_invoice_in_online_session",
        {reference_param("session_reference_number"), path_param("invoice_id", "integer"),
         field_param("access_token", "string"), query_param("offline_mode", "boolean", false)},
        true, {{ErrorKind::Value, 404}, {ErrorKind::KsefClient, 400}}, send_invoice_in_online_session);
    add("POST", "/ksef/sessions/online/{session_reference_number}/close", "close_online_session",
        {reference_param("session_reference_number"), field_param("access_token", "string")}, true, kKsef400,
        [](RouteContext& ctx) {
            const std::string session = ctx.path_text("session_reference_number");
            const std::string token = ctx.body_text("access_token");
            return KsefClient().close_online_session(token, session);
        });
    add("GET", "/ksef/sessions/{session_reference_number}", "session_status",
        {reference_param("session_reference_number"), query_param("access_token", "string", nullptr, true)}, true,
        kKsef400, [](RouteContext& ctx) {
            const std::string session = ctx.path_text("session_reference_number");
            const std::string token = ctx.query_text("access_token");
            return KsefClient().get_session_status(token, session);
        });
    // Shared by the status and UPO routes, which address the same invoice within a session; each
    // route keeps its own copy.
    const std::vector<ParamSpec> invoice_ref_params{reference_param("session_reference_number"),
                                                    reference_param("invoice_reference_number"),
                                                    query_param("access_token", "string", nullptr, true)};
    add("GET", "/ksef/sessions/{session_reference_number}/invoices/{invoice_reference_number}", "invoice_status",
        invoice_ref_params, true, kKsef400, [](RouteContext& ctx) {
            const std::string session = ctx.path_text("session_reference_number");
            const std::string invoice = ctx.path_text("invoice_reference_number");
            const std::string token = ctx.query_text("access_token");
            return KsefClient().get_invoice_status(token, session, invoice);
        });
    add("GET", "/ksef/sessions/{session_reference_number}/invoices/{invoice_reference_number}/upo", "invoice_upo",
        invoice_ref_params, true, kKsef400, [](RouteContext& ctx) {
            const std::string session = ctx.path_text("session_reference_number");
            const std::string invoice = ctx.path_text("invoice_reference_number");
            const std::string token = ctx.query_text("access_token");
            return KsefClient().get_invoice_upo(token, session, invoice);
        });
    add("POST", "/ksef/send/{invoice_id}", "send_invoice",
        {path_param("invoice_id", "integer"), query_param("access_token", "string", nullptr, true)}, false, kValue404,
        [](RouteContext& ctx) -> Record {
            // This route refuses every request, but in a useful order: a bad parameter and an
            // unknown invoice are reported first, and only then does the 400 name the two calls to
            // use. It sends nothing, so it runs without the company-work lock.
            const long long invoice_id = ctx.path_int("invoice_id");
            // The value is dropped; reading it only keeps the parameter's checks in force.
            ctx.query_text("access_token");
            service().get_invoice(invoice_id);
            throw HttpAnswer(400,
                             "W KSeF 2.0 wysyłka wymaga sesji online. Użyj: /ksef/sessions/online/open, potem "
                             "/ksef/sessions/online/{sessionReference}/send/{invoice_id}.");
        });

    // 22–25: automation
    add("POST", "/automation/process/{invoice_id}", "automation_process_invoice",
        {path_param("invoice_id", "integer"), count_param("poll_attempts", 8, kMaxPollAttempts),
         bounded(query_param("poll_interval_seconds", "number", 5.0), 0.0, kMaxPollInterval),
         query_param("download_upo", "boolean", true), query_param("close_session_after_send", "boolean", false)},
        true, {{ErrorKind::Value, 404}, {ErrorKind::AutomationOrKsef, 400}, {ErrorKind::Module, 500}},
        [](RouteContext& ctx) {
            const long long invoice_id = ctx.path_int("invoice_id");
            SendOptions o = send_options(ctx);
            // Set after send_options, which does not know this parameter. The two batch routes do
            // not offer it and run with the default.
            o.close_session_after_send = ctx.query_bool("close_session_after_send");
            // Each request builds its own automation object, so nothing kept in one carries over
            // to the next request.
            KsefAutomation automation;
            return automation.process_invoice(invoice_id, o).to_json();
        },
        {"Robi cały przepływ dla jednej faktury:", "walidacja → auth → accessToken → sesja online → wysyłka → status → UPO."});
    add("POST", "/automation/process-all", "automation_process_all",
        {count_param("limit", 20, kMaxBatch), count_param("poll_attempts", 8, kMaxPollAttempts),
         bounded(query_param("poll_interval_seconds", "number", 5.0), 0.0, kMaxPollInterval),
         query_param("download_upo", "boolean", true)},
        true, kAll500,
        [](RouteContext& ctx) {
            // The bound of 1000 on `limit` keeps the narrowing to int exact. The batch routes map
            // module errors to 500 only and have no 400 rule for KSeF failures, unlike the route
            // for one invoice.
            const int limit = static_cast<int>(ctx.query_int("limit"));
            const SendOptions o = send_options(ctx);
            KsefAutomation automation;
            return automation.process_all(limit, o);
        },
        {"Przetwarza kolejno faktury o statusach validated/sent/accepted."});
    add("POST", "/automation/process-inbox", "automation_process_inbox",
        {count_param("limit", 10, kMaxBatch), count_param("poll_attempts", 8, kMaxPollAttempts),
         bounded(query_param("poll_interval_seconds", "number", 5.0), 0.0, kMaxPollInterval),
         query_param("download_upo", "boolean", true)},
        true, kAll500,
        [](RouteContext& ctx) {
            InboxOptions o;
            o.limit = static_cast<int>(ctx.query_int("limit"));
            o.send = send_options(ctx);
            KsefAutomation automation;
            return automation.process_inbox_once(o).to_json();
        },
        {"Przetwarza pliki XML z katalogu inbox i przenosi je do processed albo failed."});
    add("GET", "/automation/status", "automation_status", {}, false, kNone, automation_status);

    // 26–27: reports
    add("GET", "/reports/invoices", "report_invoices", {}, false, kNone, report_invoices,
        {"Zestawienie: faktura + status wysłana/niewysłana + błąd + ścieżka UPO."});
    add("GET", "/reports/invoices/{invoice_id}/logs", "report_invoice_logs", {path_param("invoice_id", "integer")},
        false, kValue404, report_invoice_logs);

    // 28–34: downloads
    add("POST", "/downloads/by-ksef-number", "download_invoice_by_ksef_number",
        {ksef_number_param("ksef_number"), field_param("direction", "string", "incoming")}, true, kDownloadRules,
        [](RouteContext& ctx) {
            const std::string number = ctx.body_text("ksef_number");
            const std::string direction = ctx.body_text("direction");
            KsefDownloadAutomation downloads;
            return downloads.download_by_ksef_number(number, direction);
        },
        {"Pobiera fakturę XML z KSeF po numerze KSeF i zapisuje ją lokalnie."});
    add("POST", "/downloads/query-metadata", "download_query_metadata", {body_param()}, true, kDownloadRules,
        [](RouteContext& ctx) {
            const Record payload = ctx.body();
            KsefDownloadAutomation downloads;
            return downloads.query_metadata(payload);
        },
        {"Elastyczne wywołanie POST /invoices/query/metadata. Wklejasz payload zgodny z KSeF."});
    add("POST", "/downloads/from-metadata-query", "download_from_metadata_query",
        {body_param(), count_param("limit", 20, kMaxBatch), query_param("direction", "string", "incoming")}, true,
        kDownloadRules,
        [](RouteContext& ctx) {
            // The query goes on as the client wrote it; this handler checks nothing inside it.
            // `limit` and `direction` come from the address, so they cannot clash with fields of
            // the KSeF query.
            const Record payload = ctx.body();
            const int limit = static_cast<int>(ctx.query_int("limit"));
            const std::string direction = ctx.query_text("direction");
            KsefDownloadAutomation downloads;
            return downloads.download_from_metadata_query(payload, limit, direction);
        },
        {"Najpierw pobiera metadane, potem próbuje pobrać XML dla numerów KSeF znalezionych w odpowiedzi."});
    add("POST", "/downloads/all-from-metadata-query", "download_all_from_metadata_query",
        {body_param(), count_param("max_invoices", 500, kMaxInvoices), count_param("max_pages", 20, kMaxPages),
         query_param("direction", "string", "incoming")},
        true, kDownloadRules,
        [](RouteContext& ctx) {
            const Record payload = ctx.body();
            // Two separate limits apply, up to 10000 invoices and up to 1000 pages. Both are plain
            // ints in the call below, so their order matters: invoices first, then pages.
            const int max_invoices = static_cast<int>(ctx.query_int("max_invoices"));
            const int max_pages = static_cast<int>(ctx.query_int("max_pages"));
            const std::string direction = ctx.query_text("direction");
            KsefDownloadAutomation downloads;
            return downloads.download_all_from_metadata_query(payload, max_invoices, max_pages, direction);
        },
        {"Pobiera wszystkie XML-e faktur znalezione przez /invoices/query/metadata.", "",
         "Najbezpieczniejszy tryb: wklejasz dokładny payload metadanych zgodny ze Swaggerem KSeF,",
         "a program pobiera XML każdej znalezionej faktury po numerze KSeF."});
    add("POST", "/downloads/all-from-period", "download_all_from_period",
        {date_param(field_param("date_from", "string")), date_param(field_param("date_to", "string")),
         field_param("direction", "string", "incoming"), field_param("subject_type", "string", "Subject2"),
         field_param("date_type", "string", "Invoicing"),
         bounded(field_param("max_invoices", "integer", 500), 0, kMaxInvoices)},
        true, kDownloadRules,
        [](RouteContext& ctx) {
            const std::string from = ctx.body_text("date_from");
            const std::string to = ctx.body_text("date_to");
            // Runs once both dates are read and before the downloads object is made, so a reversed
            // period gets 422 without a query to KSeF.
            check_period(from, to);
            const std::string direction = ctx.body_text("direction");
            const std::string subject_type = ctx.body_text("subject_type");
            const std::string date_type = ctx.body_text("date_type");
            // A body field in this route, hence body_int. The other download routes take their
            // limits from the query, because their body is the KSeF payload itself.
            const int max_invoices = static_cast<int>(ctx.body_int("max_invoices"));
            KsefDownloadAutomation downloads;
            return downloads.download_all_from_period(from, to, direction, subject_type, date_type, max_invoices);
        },
        {"Wygodny tryb: pobiera wszystkie faktury z podanego zakresu dat i zapisuje XML-e.", "",
         "Domyślnie subject_type=Subject2, czyli typowo faktury zakupowe/otrzymane."});
    // The inner pair makes the JSON an object with one key, so an empty list still answers
    // {"rows": []}.
    add("GET", "/downloads", "list_downloaded_invoices", {}, false, kNone,
        [](RouteContext&) { return Record{{"rows", array_of(DownloadService().list_downloaded())}}; });
    add("GET", "/downloads/{downloaded_id}", "get_downloaded_invoice", {path_param("downloaded_id", "integer")}, false,
        {{ErrorKind::Value, 404}},
        [](RouteContext& ctx) { return DownloadService().get(ctx.path_int("downloaded_id")); });

    // 35–36: the KSeF monitor
    add("POST", "/monitor/check-now", "monitor_check_now",
        {monitor_date_param("date_from"), monitor_date_param("date_to"), query_param("direction", "string"),
         query_param("subject_type", "string"), count_param("max_invoices", nullptr, kMaxInvoices),
         query_param("send_email", "boolean", true)},
        true, {{ErrorKind::Module, 400}}, [](RouteContext& ctx) -> Record {
            MonitorCheckOptions options;
            // Options left out stay unset instead of getting a default here, so the monitor can
            // tell them from given ones. The period is checked only when a start is given; an end
            // alone goes on to the monitor without that comparison.
            options.date_from = ctx.query_optional_text("date_from");
            options.date_to = ctx.query_optional_text("date_to");
            // Without an end the period ends today (Warsaw), as the monitor takes it.
            if (options.date_from)
                check_period(*options.date_from, options.date_to.value_or(time::warsaw_date(time::now())));
            options.direction = ctx.query_optional_text("direction");
            options.subject_type = ctx.query_optional_text("subject_type");
            // Declared without a default, so leaving it out gives no value, which differs from an
            // explicit 0.
            options.max_invoices = ctx.query_optional_int("max_invoices");
            options.send_email = ctx.query_bool("send_email");
            return KsefInvoiceMonitor().check_once(options);
        });
    add("GET", "/monitor/notifications", "monitor_notifications", {count_param("limit", 100, kMaxBatch)}, false,
        kNone, [](RouteContext& ctx) -> Record {
            // The answer is a bare array, unlike the downloads list, which wraps its rows in an
            // object.
            return array_of(KsefInvoiceMonitor().list_notifications(ctx.query_int("limit")));
        });
    return routes;
}

}  // namespace velk::api
