// Result records and the pure readers of KSeF answers used by the sending automation.
#include "app/sending/automation_types.hpp"

#include "app/ksef/ksef_client.hpp"
#include "common/http.hpp"
#include "platform/system_error.hpp"

#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

namespace velk {

namespace {

// Shapes the results of sending as JSON and judges what KSeF answers and errors mean for an
// invoice. Factories build one result per inbox file, and to_json writes the keys that belong to
// its kind. For answers, status_code and status_description feed the accept and reject tests,
// which decide_invoice_status combines into one decision. For errors, the type or code is
// consulted before the message text. The functions keep no changing state between calls; the two
// that pick a free file name also look at the disk.
Record opt_text(const std::optional<std::string>& v) { return v ? Record(*v) : Record(nullptr); }

// ICU lowers letters beyond ASCII as well, so "BŁĄD" becomes "błąd" and matches the word lists; a
// bytewise conversion would leave the Polish letters as they were.
std::string unicode_lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

// A plain substring search: the text must already be lowercase, and "401" is also found inside a
// longer number.
bool contains_any(const std::string& text, const std::initializer_list<const char*>& words) {
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

Record StepRecord::to_json() const {
    Record r = Record::object();
    r["step"] = step;
    r["status"] = status;
    r["payload"] = payload;
    return r;
}

// Optional texts that are absent are written as null, so their keys are present in every result.
Record InvoiceSendResult::to_json() const {
    Record r = Record::object();
    r["invoice"] = invoice;
    r["automation_status"] = automation_status;
    r["message"] = opt_text(message);
    r["session_reference_number"] = opt_text(session_reference_number);
    r["invoice_reference_number"] = opt_text(invoice_reference_number);
    r["last_invoice_status"] = last_invoice_status;
    r["upo"] = upo;
    Record list = Record::array();
    for (const auto& s : steps) list.push_back(s.to_json());
    r["steps"] = std::move(list);
    return r;
}

// Fields that have no meaning for the kind are left out: a Retry result carries no invoice_id, and
// Send is the one kind whose "ok" can be true. A new kind needs its own case here, or its record
// holds just the file and the branch.
Record InboxFileResult::to_json() const {
    Record r = Record::object();
    r["file"] = file;
    r["branch"] = branch;
    switch (kind) {
        case Kind::Validation:
            r["ok"] = false;
            r["stage"] = "validation";
            r["invoice"] = invoice;
            r["error"] = opt_text(error);
            break;
        case Kind::Send:
            r["ok"] = ok;
            r["invoice_id"] = invoice_id;
            // The packed result is expanded only now, so a damaged one throws from to_json.
            r["result"] = send_result();
            break;
        case Kind::Parked:
            r["ok"] = false;
            r["stage"] = "sent_waiting_retry";
            r["status"] = "WAITING_KSEF_STATUS";
            r["invoice_id"] = invoice_id;
            r["ksef_reference"] = ksef_reference;
            r["error"] = opt_text(error);
            break;
        case Kind::Retry:
            r["ok"] = false;
            r["stage"] = "retry";
            r["status"] = status;
            r["retry"] = true;
            r["error"] = opt_text(error);
            break;
        case Kind::Refused:
            r["ok"] = false;
            r["stage"] = "ksef_refused";
            r["invoice_id"] = invoice_id;
            r["error"] = opt_text(error);
            break;
    }
    return r;
}

namespace {

// Sets what every kind shares; the factories add the rest, so no result leaves them without its
// kind.
InboxFileResult shaped(InboxFileResult::Kind kind, std::string file, std::string branch) {
    InboxFileResult r;
    r.kind = kind;
    r.file = std::move(file);
    r.branch = std::move(branch);
    return r;
}

}  // namespace

InboxFileResult InboxFileResult::validation(std::string file, std::string branch, Record invoice,
                                            std::optional<std::string> error) {
    InboxFileResult r = shaped(Kind::Validation, std::move(file), std::move(branch));
    r.invoice = std::move(invoice);
    r.error = std::move(error);
    return r;
}

// The result is converted and packed at once, so the caller's InvoiceSendResult need not outlive
// this call.
InboxFileResult InboxFileResult::sent(std::string file, std::string branch, bool ok, long long invoice_id,
                                      const InvoiceSendResult& result) {
    InboxFileResult r = shaped(Kind::Send, std::move(file), std::move(branch));
    r.ok = ok;
    r.invoice_id = invoice_id;
    r.packed_result = PackedRecord(result.to_json());
    return r;
}

Record InboxFileResult::send_result() const { return packed_result.unpack(); }

// Stores the record as CBOR compressed with zlib. The uncompressed length is kept in size_ because
// the zlib stream does not state it and unpack needs it to size its buffer.
PackedRecord::PackedRecord(const Record& record) {
    std::string cbor;
    Record::to_cbor(record, cbor);
    // This is the upper bound for the compressed size, so compress2 cannot run out of room; what
    // is left to fail is its own memory allocation, hence bad_alloc.
    uLongf packed = compressBound(static_cast<uLong>(cbor.size()));
    bytes_.resize(packed);
    if (compress2(reinterpret_cast<Bytef*>(bytes_.data()), &packed, reinterpret_cast<const Bytef*>(cbor.data()),
                  static_cast<uLong>(cbor.size()), Z_BEST_SPEED) != Z_OK)
        throw std::bad_alloc();
    // compress2 has replaced the bound in packed with the real length; the unused tail is cut off
    // before the spare capacity is given back.
    bytes_.resize(packed);
    bytes_.shrink_to_fit();
    size_ = cbor.size();
}

// Empty bytes mean that nothing was ever packed and give null. A packed null is different: it
// still has a zlib header, so its bytes are not empty.
Record PackedRecord::unpack() const {
    if (bytes_.empty()) return nullptr;
    std::string cbor(size_, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which must
    // equal size_; a shorter result is treated as damage even when zlib reports success.
    uLongf size = static_cast<uLongf>(size_);
    if (uncompress(reinterpret_cast<Bytef*>(cbor.data()), &size, reinterpret_cast<const Bytef*>(bytes_.data()),
                   static_cast<uLong>(bytes_.size())) != Z_OK || size != size_)
        throw std::runtime_error("packed record damaged");
    return Record::from_cbor(cbor);
}

InboxFileResult InboxFileResult::parked(std::string file, std::string branch, long long invoice_id,
                                        std::string ksef_reference, std::string error) {
    InboxFileResult r = refused(std::move(file), std::move(branch), invoice_id, std::move(error));
    // refused() has set its own kind, so this must follow it; otherwise to_json would report the
    // file as "ksef_refused" and drop the reference.
    r.kind = Kind::Parked;
    r.ksef_reference = std::move(ksef_reference);
    return r;
}

InboxFileResult InboxFileResult::retry(std::string file, std::string branch, std::string status, std::string error) {
    InboxFileResult r = shaped(Kind::Retry, std::move(file), std::move(branch));
    r.status = std::move(status);
    r.error = std::move(error);
    return r;
}

InboxFileResult InboxFileResult::refused(std::string file, std::string branch, long long invoice_id,
                                         std::string error) {
    InboxFileResult r = shaped(Kind::Refused, std::move(file), std::move(branch));
    r.invoice_id = invoice_id;
    r.error = std::move(error);
    return r;
}

// The count is taken from the list itself and cannot disagree with it. Send results are unpacked
// one after another as the list is built.
Record InboxCycleResult::to_json() const {
    Record r = Record::object();
    r["count"] = results.size();
    Record list = Record::array();
    for (const auto& f : results) list.push_back(f.to_json());
    r["results"] = std::move(list);
    r["duplicate_recovery"] = duplicate_recovery;
    r["qs_recovery"] = qs_recovery;
    r["sent_recovery"] = sent_recovery;
    r["inbox_dir"] = inbox_dir;
    r["processed_dir"] = processed_dir;
    r["failed_dir"] = failed_dir;
    return r;
}

Record DuplicateOrigin::to_json() const {
    Record r = Record::object();
    r["session_reference"] = session_reference;
    r["ksef_number"] = ksef_number;
    return r;
}

namespace automation {

// Text is returned as it is, without the quotes a JSON dump would put round it.
std::string plain_text_form(const Record& value) {
    if (value.is_string()) return value.get<std::string>();
    return to_text_form(value);
}

std::string code_text(const std::optional<long long>& code) {
    return code ? std::to_string(*code) : std::string("None");
}

// A missing or malformed status gives no code, and so does a code sent as text: "200" in quotes is
// not read as 200, and looks_accepted then falls back on the description.
std::optional<long long> status_code(const Record& data) {
    if (!data.is_object() || data.empty()) return std::nullopt;
    auto it = data.find("status");
    if (it == data.end() || !it->is_object()) return std::nullopt;
    auto c = it->find("code");
    if (c == it->end()) return std::nullopt;
    if (c->is_number_integer()) return c->get<long long>();
    return std::nullopt;
}

// A missing, null or falsy description becomes empty text, in which the word searches find
// nothing.
std::string status_description(const Record& data) {
    if (!data.is_object() || data.empty()) return {};
    auto it = data.find("status");
    if (it == data.end() || !it->is_object()) return {};
    auto d = it->find("description");
    if (d == it->end() || d->is_null()) return {};
    if (d->is_string()) return d->get<std::string>();
    if (!truthy(*d)) return {};
    return plain_text_form(*d);
}

// A code given by KSeF decides: 200 is the only accepting code. The words of the description
// count only when the answer carries no code: KSeF describes its in-progress code 100 as
// "Faktura przyjęta do dalszego przetwarzania", which is no acceptance, and no code of 400 or
// more is ever an acceptance.
bool looks_accepted(const std::optional<long long>& code, const std::string& description) {
    if (code) return *code == 200;
    std::string low = unicode_lower(description);
    // Word stems, so that inflected forms match: "przyję" is found in both "przyjęta" and
    // "przyjęto".
    return contains_any(low, {"przyję", "sukces"});
}

// Without a code nothing is rejected, whatever the words say. From 400 up the code alone decides;
// below that the description does, so 150 with "odrzucona" counts as rejected. "blad" catches the
// word written without Polish letters.
bool looks_rejected(const std::optional<long long>& code, const std::string& description) {
    if (!code) return false;
    if (*code >= 400) return true;
    std::string low = unicode_lower(description);
    return contains_any(low, {"błąd", "blad", "odrzu", "niepowod"});
}

// Builds the one-line status for display. Parts missing from the status appear as "None", so an
// answer without details ends in "Szczegóły: None". Data without a status object is shown whole.
std::string friendly_status(const Record& data) {
    if (data.is_null() || (data.is_object() && data.empty()) || (data.is_array() && data.empty()))
        return "Brak statusu faktury.";
    if (data.is_object()) {
        auto it = data.find("status");
        if (it != data.end() && it->is_object()) {
            auto part = [&](const char* k) {
                auto v = it->find(k);
                return v == it->end() ? std::string("None") : plain_text_form(*v);
            };
            return "Status KSeF " + part("code") + ": " + part("description") + ". Szczegóły: " +
                   part("details");
        }
    }
    return plain_text_form(data);
}

// Accepts the token nested as {key: {"token": "..."}} or directly as {key: "..."}. Any other shape
// throws with the key's name in the message.
std::string extract_token(const Record& data, const std::string& key) {
    if (data.is_object()) {
        auto it = data.find(key);
        if (it != data.end()) {
            if (it->is_object()) {
                auto t = it->find("token");
                if (t != it->end() && t->is_string()) return t->get<std::string>();
            } else if (it->is_string()) {
                return it->get<std::string>();
            }
        }
    }
    throw AutomationError("Brak tokenu w polu " + key);
}

// Text made of blanks counts as missing. A value that passes is returned untrimmed, just as it was
// received.
std::string required(const Record& data, const std::string& key, const std::string& message) {
    if (data.is_object()) {
        auto it = data.find(key);
        if (it != data.end() && it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (!text::is_blank_ascii(s)) return s;
        }
    }
    throw AutomationError(message);
}

namespace {

// Dashes and underscores are dropped and case is ignored, so "ksef_number", "KSeF-Number" and
// "ksefNumber" all compare as "ksefnumber".
bool is_ksef_number_key(const std::string& key) {
    std::string norm;
    for (char c : key)
        if (c != '-' && c != '_') norm += c;
    norm = unicode_lower(norm);
    return norm == "ksefnumber" || norm == "ksefno" || norm == "invoiceksefnumber" || norm == "numerksef";
}

}  // namespace

// Searches the whole payload at any depth. A blank value answers false, so a later key can still
// supply the number; the result is empty when none does.
std::string extract_ksef_number(const Record& payload) {
    std::string found;
    walk_json(payload, [&](const Record& value, const std::string* name) {
        if (name == nullptr || !value.is_string() || !is_ksef_number_key(*name)) return false;
        found = trim(value.get<std::string>());
        return !found.empty();
    });
    return found;
}

// Only code 440 naming both the original session and the original KSeF number yields an origin;
// with either one blank the answer is not taken as recoverable.
std::optional<DuplicateOrigin> duplicate_recovery_info(const Record& payload) {
    if (!payload.is_object() || status_code(payload) != 440) return std::nullopt;
    // Indexing a constant record requires the key to exist; the code comparison above has already
    // proved that "status" is there and is an object, so it must stay first.
    const Record& st = payload["status"];
    auto ext = st.find("extensions");
    if (ext == st.end() || !ext->is_object()) return std::nullopt;
    auto text = [&](const char* k) {
        auto v = ext->find(k);
        if (v == ext->end() || !truthy(*v)) return std::string();
        return trim(plain_text_form(*v));
    };
    DuplicateOrigin o{text("originalSessionReferenceNumber"), text("originalKsefNumber")};
    if (o.session_reference.empty() || o.ksef_number.empty()) return std::nullopt;
    return o;
}

// An absent code equals neither number, so an answer without a code is never a reason to try
// again.
bool is_try_again_status(const std::optional<long long>& code) { return code == 550 || code == 405; }

// The order of the steps settles conflicts, and accepted and rejected never leave here both true.
// Code 440 with both original references is accepted as a duplicate; 440 without them is rejected
// like any code from 400 up.
StatusDecision decide_invoice_status(const Record& answer) {
    StatusDecision d;
    d.code = status_code(answer);
    d.description = status_description(answer);
    d.accepted = looks_accepted(d.code, d.description);
    d.duplicate = duplicate_recovery_info(answer);
    if (d.duplicate) d.accepted = true;
    d.rejected = d.duplicate ? false : looks_rejected(d.code, d.description);
    // Both flags: the answer counts as accepted (only a 200 with an error word gets here).
    if (d.accepted) d.rejected = false;
    // Both codes are above 400, so looks_rejected has marked them as rejected. With 550 that mark
    // is cleared here and try_again is set, so the invoice is not taken as refused for good.
    if (!d.accepted && is_try_again_status(d.code)) {
        d.try_again = true;
        d.rejected = false;
    }
    return d;
}

// An answer without a code is a failure, not a reason to keep waiting. By number, 100 is pending,
// 200 is done, and both 201 and 400 have failed.
AuthProgress auth_progress(const Record& answer) {
    auto code = status_code(answer);
    if (!code) return AuthProgress::Failed;
    if (*code == 200) return AuthProgress::Done;
    if (*code < 200) return AuthProgress::Pending;
    return AuthProgress::Failed;
}

namespace {

// The value none means that the type settled nothing, so the words of the message are consulted
// next.
enum class Waiting { none, local_network, internet };

bool says_configuration(const std::string& text) {
    return contains_any(text, {"brak tokena", "brak ksef_token", "produkcja zablokowana", "unauthorized",
                               "forbidden", "401", "403"});
}

// The same system faults in English and Polish, since the language of a system message depends on
// the machine it comes from.
bool says_local_network(const std::string& text) {
    return contains_any(text, {"network path", "ścieżka sieciowa", "network name", "cannot find the path",
                               "nie można odnaleźć określonej ścieżki", "permission denied",
                               "access is denied", "odmowa dostępu", "no such file or directory",
                               "brak uprawnień", "nie ma takiego pliku ani folderu"});
}

bool says_internet(const std::string& text) {
    return contains_any(text, {"connecterror", "connection refused", "connection reset", "connection aborted",
                               "connection failed", "timed out", "timeout", "name or service not known",
                               "getaddrinfo", "temporary failure", "network is unreachable",
                               "brak połączenia", "unable to connect", "nie odpowiedział w czasie"});
}

// The waiting state the error's type or system code decides, before any word of its text.
Waiting waiting_of_type(const std::exception& error) {
    if (const auto* transport = dynamic_cast<const http::HttpError*>(&error)) {
        const http::Transport kind = transport->transport();
        if (kind == http::Transport::timeout || kind == http::Transport::refused) return Waiting::internet;
        // Other transport faults are left to the message text.
        return Waiting::none;
    }
    const std::error_code code = platform::system_code_of(error);
    // Error numbers mean something only within their category: the same value from another
    // library's category could be an unrelated fault, so it is not compared with the errno names
    // below.
    if (!code || (code.category() != std::generic_category() && code.category() != std::system_category()))
        return Waiting::none;
    switch (code.value()) {
        case EACCES:
        case ENOENT: return Waiting::local_network;
        case ETIMEDOUT:
        case ECONNREFUSED:
        case ECONNRESET:
        case ENETUNREACH: return Waiting::internet;
        default: return Waiting::none;
    }
}

// The type or code decides first: a path or address in the message ("FV_4012.xml", port 40123)
// never turns a refused connection or a missing file into a configuration fault.
std::string operational_error_kind_of(const std::string& message, bool connection_kind, Waiting by_type) {
    if (by_type == Waiting::local_network) return "WAITING_LOCAL_NETWORK";
    if (by_type == Waiting::internet) return "WAITING_INTERNET";
    std::string text = unicode_lower(message);
    // The lists are asked in this order and the first match wins: "forbidden: timed out" is a
    // configuration fault, though the internet list matches it too.
    if (says_configuration(text)) return "WAITING_CONFIGURATION";
    if (says_local_network(text)) return "WAITING_LOCAL_NETWORK";
    if (says_internet(text)) return "WAITING_INTERNET";
    // Reached when neither type nor text was recognised; the connection_kind flag has no influence
    // before this point.
    return connection_kind ? "WAITING_CONNECTION" : "WAITING_RETRY";
}

}  // namespace

// For errors of which only the text is left: with no type to consult, the words alone decide.
std::string operational_error_kind_of_text(const std::string& message, bool connection_kind) {
    return operational_error_kind_of(message, connection_kind, Waiting::none);
}

std::string operational_error_kind(const std::exception& error) {
    // A set-up that cannot work waits for someone to correct it, whatever its text says.
    if (dynamic_cast<const KsefConfigurationError*>(&error)) return "WAITING_CONFIGURATION";
    // An HTTP status from KSeF settles the matter before any text is read: 500 with "timeout" in
    // its message is WAITING_RETRY, not WAITING_INTERNET. An error with status 0 or less goes on
    // to the type and text checks.
    if (const auto* api = dynamic_cast<const KsefClientError*>(&error); api && api->http_status() > 0) {
        const long status = api->http_status();
        return (status == 401 || status == 403) ? "WAITING_CONFIGURATION" : "WAITING_RETRY";
    }
    bool connection_kind = dynamic_cast<const OSError*>(&error) != nullptr ||
                           dynamic_cast<const TimeoutError*>(&error) != nullptr ||
                           dynamic_cast<const PermissionError*>(&error) != nullptr ||
                           dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr ||
                           dynamic_cast<const std::system_error*>(&error) != nullptr;
    return operational_error_kind_of(error.what(), connection_kind, waiting_of_type(error));
}

// Recovers the HTTP status from an error's text, for callers that no longer hold the exception.
// Only the first occurrence of the prefix is examined.
std::optional<int> ksef_api_error_code(const std::string& message) {
    static const std::string prefix = "KSeF API error ";
    auto pos = message.find(prefix);
    if (pos == std::string::npos) return std::nullopt;
    pos += prefix.size();
    int code = 0, digits = 0;
    // Reads up to four digits although three are wanted, so a longer number shows itself: "KSeF
    // API error 400: x" gives 400, while 4001 yields four digits and no code. The cast is needed
    // because isdigit is undefined for negative char values.
    while (pos < message.size() && std::isdigit(static_cast<unsigned char>(message[pos])) && digits < 4) {
        code = code * 10 + (message[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits != 3) return std::nullopt;
    return code;
}

// A refusal is a 4xx status that speaks of the request's content. 401 and 403 concern access, 408
// a timeout and 429 too many requests, so the same invoice may still pass later.
bool is_ksef_refusal_status(long http_status) {
    if (http_status < 400 || http_status >= 500) return false;
    return http_status != 401 && http_status != 403 && http_status != 408 && http_status != 429;
}

// An error of another type is no refusal, even if its text quotes a status.
bool is_ksef_refusal(const std::exception& error) {
    const auto* api = dynamic_cast<const KsefClientError*>(&error);
    return api && is_ksef_refusal_status(api->http_status());
}

// The same rule for a stored message: a text with code 400 is a refusal, one with 429 is not, and
// neither is a text without a readable code.
bool is_ksef_refusal(const std::string& message) {
    auto code = ksef_api_error_code(message);
    return code && is_ksef_refusal_status(*code);
}

// The order matters. With invoice 12, step "send_invoice" and a 400 error, an empty reference
// gives Refused, but a known reference gives Parked, because a file KSeF may hold must not be sent
// again. The same error in another step gives Retry.
InboxFailure classify_inbox_failure(long long invoice_id, const std::string& ksef_reference,
                                    const std::string& failed_step, const std::exception& error, bool send_in_doubt) {
    // KSeF holds the invoice (or may hold it): its final answer is fetched later, the file is done.
    if (!ksef_reference.empty() || send_in_doubt) return InboxFailure::Parked;
    // KSeF refused the invoice itself when it was sent: sending it again would be refused again.
    if (invoice_id != 0 && failed_step == "send_invoice" && is_ksef_refusal(error)) return InboxFailure::Refused;
    // Anything else was no fault of the invoice: the file goes back to the inbox.
    return InboxFailure::Retry;
}

// Appends a counter until a name is free: with a.xml and a_1.xml taken, the result is a_2.xml. The
// link itself is examined, so a symbolic link whose target is gone still counts as taken.
std::filesystem::path unique_path(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    std::string stem = path.stem().string();
    std::string suffix = path.extension().string();
    for (unsigned long long n = 1;; ++n) {
        auto candidate = path.parent_path() / (stem + "_" + std::to_string(n) + suffix);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
}

// Puts the counter before the last underscore, because the transaction key is read from what
// follows it. A taken "FV_12_ABC.xml" becomes "FV_12_1_ABC.xml"; unique_path would make it
// "FV_12_ABC_1.xml" and turn the counter into the key.
std::filesystem::path unique_inbox_path(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    std::string stem = path.stem().string();
    std::string suffix = path.extension().string();
    auto us = stem.rfind('_');
    for (unsigned long long n = 1;; ++n) {
        std::string name;
        if (us == std::string::npos)
            // No transaction key to keep; a dash adds none either.
            name = stem + "-" + std::to_string(n) + suffix;
        else
            name = stem.substr(0, us) + "_" + std::to_string(n) + stem.substr(us) + suffix;
        auto candidate = path.parent_path() / name;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
}

// Removes the mark wherever it occurs and however often, so "a.xml.processing.processing" returns
// to "a.xml" and repeated attempts do not lengthen the name.
std::string inbox_name(const std::string& working_name) {
    static const std::string mark = ".processing";
    std::string out = working_name;
    for (auto pos = out.find(mark); pos != std::string::npos; pos = out.find(mark)) out.erase(pos, mark.size());
    return out;
}

// The names given for "dbf" and "sql" equal the protocols qs_helper_selection returns and must
// change together with them. "legacy" follows the setting and names no helper, since
// select_qs_helper picks one. An unknown or empty mode writes nothing.
QsModeRule qs_mode_rule(const std::string& mode, bool dbf_update_enabled) {
    if (mode == "dbf") return {true, true, "direct_dbf"};
    if (mode == "sql") return {true, true, "trivoran"};
    if (mode == "legacy") return {dbf_update_enabled, false, ""};
    return {false, false, ""};
}

}  // namespace automation
}  // namespace velk
