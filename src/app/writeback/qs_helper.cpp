/*
 * Starts an external helper program to store a number under a transaction key and turns what it
 * prints into a result record or a QsHelperError. Both adapters check their files first, run the
 * process under the shared HELPER_CALL_LOCK, decode its output to UTF-8 with plain "\n" line ends,
 * and search the lines from the end, so the latest answer wins. One reads a "RESULT=...|..." line
 * and falls back to the helper's log; the other reads JSON lines. Exit code, status word and the
 * echoed key and number are then judged together before success is reported.
 */
#include "app/writeback/qs_helper.hpp"

#include "app/settings/config.hpp"

#include "common/codepages.hpp"
#include "common/unicode.hpp"
#include "platform/process.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace velk {

namespace qs_helper_detail {
namespace {

// Besides space and tab to carriage return, the separators 0x1C to 0x1F count as blank, so a line
// framed by them still trims down to its text.
bool is_ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Length of a Unicode blank (U+0085 or U+00A0) starting at `s[i]`, else 0.
size_t wide_blank_at(std::string_view s, size_t i) {
    // Both blanks are two bytes in UTF-8 with the lead byte 0xC2. The bound check keeps a lone
    // 0xC2 at the end of the text from reading past it.
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if (d == 0x85 || d == 0xA0) return 2;
    }
    return 0;
}

}  // namespace

// Decodes first, then folds line ends: "a\r\nb\rc" becomes "a\nb\nc". split_lines cuts at "\n"
// alone, so a carriage return left in place would glue two answer lines together.
std::string decode_helper_output(std::string_view bytes) {
    std::string text = codepages::decode_cp1250(bytes);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // The line feed of a pair is skipped, otherwise one line end would turn into two and
            // add an empty line.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Trims blanks at both ends and returns a view into the argument, so the text behind it must
// outlive the result. A text of nothing but blanks gives an empty view.
std::string_view strip(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        if (is_ascii_blank(static_cast<unsigned char>(s[b]))) ++b;
        else if (size_t w = wide_blank_at(s, b)) b += w;
        else break;
    }
    size_t e = s.size();
    while (e > b) {
        // The back scan looks at two bytes at once; the bound keeps it from reaching in front of
        // what the first loop has already trimmed.
        if (is_ascii_blank(static_cast<unsigned char>(s[e - 1]))) --e;
        else if (e >= b + 2 && wide_blank_at(s, e - 2)) e -= 2;
        else break;
    }
    return s.substr(b, e - b);
}

// Cuts at "\n" and returns views into `text`, which must stay alive while they are used. Empty
// lines inside are kept, but a final line end adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Puts program output into an error message as one visible line. Single quotes are the rule;
// double quotes are taken when the text holds a single quote and no double one. With both kinds
// present, a'b"c is written as 'a\'b"c'.
std::string quoted_literal(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // The text is walked by characters rather than bytes, so a Polish letter is judged once and
    // copied whole. Malformed UTF-8 turns into U+FFFD here.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    char buf[16];
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        // The index counts UTF-16 units, and a character above U+FFFF takes two of them.
        i += U16_LENGTH(c);
        if (c == '\\' || c == q) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            const int8_t type = u_charType(c);
            // Characters that would be invisible or ambiguous in a message are escaped by their
            // Unicode category. The no-break space U+00A0 falls under the space separators, while
            // letters such as "ż" pass as they are.
            const bool printable = !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                                     type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                                     type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
            if (printable) {
                icu::UnicodeString(c).toUTF8String(out);
            } else {
                if (c <= 0xff) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
                else if (c <= 0xffff) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
                out += buf;
            }
        }
    }
    out += q;
    return out;
}

}  // namespace qs_helper_detail

using qs_helper_detail::decode_helper_output;
using qs_helper_detail::quoted_literal;
using qs_helper_detail::split_lines;
using qs_helper_detail::strip;

namespace {

// The error code form is used so that an unreachable path counts as "no file" instead of throwing;
// callers then raise their own error with a status word.
bool regular_file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// One finished helper call. Both streams are kept because either may end up in the error text.
struct HelperRun {
    int exit_code = 0;
    std::string out;  // decoded and trimmed
    std::string err;
};

// Runs the helper in its own folder; the caller holds HELPER_CALL_LOCK.
HelperRun run_helper(const std::filesystem::path& executable, std::vector<std::string> args, int timeout_seconds) {
    // The program path goes in front as the first argument. `args` is this function's own copy, so
    // the caller's list stays untouched.
    args.insert(args.begin(), executable.string());
    // The helper runs in the folder of its executable, the same folder in which QsHarbourHelper
    // looks for the log. An overrun leaves as an exception, so no HelperRun comes back for it.
    auto raw = platform::run_process(args, executable.parent_path(),
                                     std::chrono::duration<double>(static_cast<double>(timeout_seconds)));
    HelperRun run;
    run.exit_code = raw.exit_code;
    // strip returns a view into the decoded temporary, so the text is copied into a string before
    // that temporary ends with the statement.
    run.out = std::string(strip(decode_helper_output(raw.stdout_bytes)));
    run.err = std::string(strip(decode_helper_output(raw.stderr_bytes)));
    return run;
}

}  // namespace

// ------------------------------------------------------------------------------------ TRIVORAN

QsHarbourHelper::QsHarbourHelper(const std::filesystem::path& executable, const std::filesystem::path&,
                                 const std::filesystem::path&, int timeout_seconds)
    : executable_(resolve_executable(executable)), timeout_seconds_(timeout_seconds) {}

// Finding the path and checking it are separate steps: the result may name a file that does not
// exist, and update_nr_ksef reports that when it is called.
std::filesystem::path QsHarbourHelper::resolve_executable(const std::filesystem::path& executable) {
    if (executable.is_absolute()) return executable;
    std::filesystem::path under_root = app_root() / executable;
    if (regular_file_exists(under_root)) return under_root;
    std::error_code ec;
    // When the working folder cannot be read, `cwd` is empty and the relative path comes back as
    // it was given.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return cwd / executable;
}

// Goes from the last line backwards, so progress text or an earlier RESULT line does not hide the
// final answer. Returns the trimmed line, or an empty string when there is none.
std::string QsHarbourHelper::_find_result_line(std::string_view output) {
    auto lines = split_lines(output);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view t = strip(*it);
        if (t.substr(0, 7) == "RESULT=") return std::string(t);
    }
    return {};
}

// Splits at "|" and then at the first "=" of a part, so a value may itself contain "=".
// "RESULT=OK|trans_qs=[A=7]" gives RESULT "OK" and TRANS_QS "A=7". Names are upper-cased for
// lookup, parts without "=" are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> QsHarbourHelper::_parse_result_line(std::string_view line) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        std::string_view part = line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (size_t eq = part.find('='); eq != std::string_view::npos) {
            std::string_view value = strip(part.substr(eq + 1));
            // One pair of enclosing brackets comes off after trimming, so blanks inside the
            // brackets remain part of the value.
            if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
            fields[unicode::to_upper(strip(part.substr(0, eq)))] = std::string(value);
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return fields;
}

// Searches what the log gained since `offset`, the size it had before the helper started; without
// that, an older line for the same key and number could pass for the present run. An unreadable
// log counts as holding no answer.
std::string QsHarbourHelper::_find_matching_result_in_log(const std::filesystem::path& log_path, long long offset,
                                                          std::string_view trans_qs, std::string_view nr_ksef) {
    if (!regular_file_exists(log_path)) return {};
    std::string bytes;
    {
        std::ifstream in(log_path, std::ios::binary);
        if (!in) return {};
        in.seekg(0, std::ios::end);
        const long long size = static_cast<long long>(in.tellg());
        if (size < 0) return {};
        // With offset 900 and a log of 1200 bytes, the last 300 are read. A log now shorter than
        // the offset must have been cut or replaced, so it is read from its start.
        const long long start = (offset >= 0 && offset <= size) ? offset : 0;
        in.seekg(start, std::ios::beg);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return {};
    }
    const std::string text = decode_helper_output(bytes);
    auto lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view t = strip(*it);
        if (t.substr(0, 7) != "RESULT=") continue;
        auto fields = _parse_result_line(t);
        auto k = fields.find("TRANS_QS");
        auto n = fields.find("NR_KSEF");
        // Both names must be present and equal here. This is stricter than for standard output,
        // where a missing name is accepted.
        if (k != fields.end() && n != fields.end() && k->second == trans_qs && n->second == nr_ksef)
            return std::string(t);
    }
    return {};
}

// The time-out test comes first, so exit code 9 with "timeout" in the answer is Unavailable, not
// Locked. Phrases are searched in lower-cased text and therefore have to be written in lower case.
// No exit code and an empty answer give Failed.
QsHelperError::Kind QsHelperError::kind_of(std::optional<int> exit_code, std::string_view helper_answer) {
    const std::string lower = unicode::to_lower(std::string(helper_answer));
    const auto says = [&](const char* phrase) { return lower.find(phrase) != std::string::npos; };
    if ((exit_code && *exit_code == 20) || says("timed out") || says("timeout")) return Kind::Unavailable;
    if (exit_code && (*exit_code == 9 || *exit_code == 50 || *exit_code == 51)) return Kind::Locked;
    for (const char* phrase : {"permission denied", "access is denied", "odmowa dostępu", "being used by another process",
                               "używany przez inny proces"})
        if (says(phrase)) return Kind::Locked;
    return Kind::Failed;
}

// Runs the helper once and accepts the write when the exit code is 0, RESULT is OK and the status
// is one of SUCCESS_STATUSES. Every other outcome throws, carrying the helper's words so that
// QsHelperError can work out its kind.
QsHelperResult QsHarbourHelper::update_nr_ksef(std::string_view trans_qs_in, std::string_view nr_ksef_in) const {
    const std::string trans_qs(trans_qs_in);
    const std::string nr_ksef(nr_ksef_in);
    // No process has run yet, so the error has no exit code and its kind comes out as Failed.
    if (!regular_file_exists(executable_))
        throw QsHelperError("Nie znaleziono helpera V20: " + executable_.string(), std::nullopt, "HELPER_NOT_FOUND");
    const std::filesystem::path log_path = executable_.parent_path() / LOG_NAME;

    HelperRun run;
    std::string line;
    std::string source;
    {
        // The lock spans the size reading, the run and the log search. If it ended sooner, another
        // call in this process could append its lines to the part of the log searched here.
        std::lock_guard<std::mutex> lock(HELPER_CALL_LOCK);
        long long offset = 0;
        if (regular_file_exists(log_path)) {
            std::error_code ec;
            // If the size cannot be read, the offset stays 0 and the whole log is searched; the
            // match on key and number still applies.
            auto size = std::filesystem::file_size(log_path, ec);
            if (!ec) offset = static_cast<long long>(size);
        }
        run = run_helper(executable_, {trans_qs, nr_ksef}, timeout_seconds_);
        line = _find_result_line(run.out);
        source = "stdout";
        // The log is consulted only when standard output had no RESULT line at all. A RESULT line
        // that reports a failure is final.
        if (line.empty()) {
            line = _find_matching_result_in_log(log_path, offset, trans_qs, nr_ksef);
            source = "log";
        }
    }

    if (line.empty())
        throw QsHelperError("Helper V20 nie zwrócił wiersza RESULT. exit=" + std::to_string(run.exit_code) +
                                "; stdout=" + quoted_literal(run.out) + "; stderr=" + quoted_literal(run.err),
                            run.exit_code, "INVALID_HELPER_OUTPUT", run.out + "\n" + run.err);

    const auto fields = _parse_result_line(line);
    // Keeps a missing name (no value) apart from one present with an empty value; the mismatch
    // check below relies on that.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = fields.find(key);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    };
    const std::string result = unicode::to_upper(field("RESULT").value_or(""));
    const std::string status = unicode::to_upper(field("STATUS").value_or(""));
    // ALREADY_SET counts as written, so repeating a call whose number is already stored ends in
    // success.
    const bool written = run.exit_code == 0 && result == "OK" && SUCCESS_STATUSES.count(status) > 0;

    // An answer from the log was already matched on key and number. One from standard output is
    // compared on the names it carries, so "RESULT=OK|STATUS=WRITTEN" passes without them.
    if (written && source == "stdout") {
        // The helper's own answer must be about the key and number it was given.
        const auto key = field("TRANS_QS");
        const auto number = field("NR_KSEF");
        if ((key && *key != trans_qs) || (number && *number != nr_ksef))
            throw QsHelperError(std::string("V20 ") + QS_RESULT_MISMATCH + " (exit=" + std::to_string(run.exit_code) +
                                    "): " + line,
                                run.exit_code, QS_RESULT_MISMATCH, line);
    }

    // A missing status shows as "ERROR" in the message but as "UNKNOWN" in the status word. The
    // line itself goes along as the answer, so "access is denied" in it makes the kind Locked.
    if (!written) {
        throw QsHelperError("V20 " + (status.empty() ? std::string("ERROR") : status) + " (exit=" +
                                std::to_string(run.exit_code) + "): " + line,
                            run.exit_code, status.empty() ? "UNKNOWN" : status, line);
    }

    QsHelperResult record = Record::object();
    record["ok"] = true;
    record["code"] = status.empty() ? "UNKNOWN" : status;
    record["message"] = line;
    record["exit_code"] = run.exit_code;
    // Names the helper left out are filled with the values it was asked to write.
    record["trans_qs"] = field("TRANS_QS").value_or(trans_qs);
    record["nr_ksef"] = field("NR_KSEF").value_or(nr_ksef);
    record["helper"] = executable_.string();
    record["result_source"] = source;
    return record;
}

// ------------------------------------------------------------------------------------ DAZuruze

QsDirectDbfHelper::QsDirectDbfHelper(const std::filesystem::path& executable, const std::filesystem::path& dbf_path,
                                     const std::filesystem::path& cdx_path, int timeout_seconds)
    : executable_(QsHarbourHelper::resolve_executable(executable)),
      dbf_path_(dbf_path),
      cdx_path_(cdx_path),
      timeout_seconds_(timeout_seconds) {}

namespace {

// The text of an answer's value when it is true-like, else empty.
std::string truthy_text(const Record& answer, const char* key) {
    if (!answer.is_object() || !answer.contains(key) || !truthy(answer[key])) return {};
    return text_of(answer, key);
}

// Lets JSON answers stand among other output: a line that does not begin with "{" or does not
// parse to an object gives an empty Record, which callers recognise through is_object().
Record parse_answer_line(std::string_view raw_line) {
    std::string_view t = strip(raw_line);
    if (t.empty() || t.front() != '{') return Record();
    Record parsed = try_parse_json(t);
    if (parsed.is_discarded() || !parsed.is_object()) return Record();
    return parsed;
}

}  // namespace

// What an answer leaves out counts in its favour: no status means UPDATED, no key or number means
// the one asked for. For key "A1", {"ok":true} confirms, while {"ok":true,"trans_qs":"B2"} is
// passed over and the search goes on to earlier lines.
Record QsDirectDbfHelper::_successful_json_object(std::string_view output, std::string_view trans_qs,
                                                  std::string_view nr_ksef) {
    auto lines = split_lines(output);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        Record answer = parse_answer_line(*it);
        if (!answer.is_object()) continue;
        if (!answer.contains("ok") || !truthy(answer["ok"])) continue;
        std::string status = truthy_text(answer, "status");
        status = unicode::to_upper(status.empty() ? "UPDATED" : status);
        if (!SUCCESS_STATUSES.count(status)) continue;
        std::string key = truthy_text(answer, "trans_qs");
        std::string number = truthy_text(answer, "nr_ksef");
        if ((key.empty() ? std::string(trans_qs) : key) != trans_qs) continue;
        if ((number.empty() ? std::string(nr_ksef) : number) != nr_ksef) continue;
        return answer;
    }
    return Record::object();
}

// Used when nothing confirmed the write, to find the status and wording for the error.
Record QsDirectDbfHelper::_last_json_object(std::string_view output) {
    auto lines = split_lines(output);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        Record answer = parse_answer_line(*it);
        if (answer.is_object()) return answer;
    }
    return Record::object();
}

// A confirming answer outweighs the exit code, so a helper that reports the right key and number
// and then ends with a non-zero code still counts as successful. Without confirmation the call
// ends in an exception.
QsHelperResult QsDirectDbfHelper::update_nr_ksef(std::string_view trans_qs_in, std::string_view nr_ksef_in) const {
    const std::string trans_qs(trans_qs_in);
    const std::string nr_ksef(nr_ksef_in);
    if (!regular_file_exists(executable_))
        throw QsHelperError("Nie znaleziono helpera DBF: " + executable_.string(), std::nullopt, "HELPER_NOT_FOUND");
    // Register and index are checked before the start, so a missing file gets its own status word
    // and no helper process is spent on it.
    if (!regular_file_exists(dbf_path_))
        throw QsHelperError("Nie znaleziono kartoteki QS.DBF: " + dbf_path_.string(), std::nullopt, "DBF_NOT_FOUND");
    if (!regular_file_exists(cdx_path_))
        throw QsHelperError("Nie znaleziono indeksu QS.CDX: " + cdx_path_.string(), std::nullopt, "CDX_NOT_FOUND");

    HelperRun run;
    {
        std::lock_guard<std::mutex> lock(HELPER_CALL_LOCK);
        run = run_helper(executable_, {dbf_path_.string(), cdx_path_.string(), trans_qs, nr_ksef}, timeout_seconds_);
    }

    Record answer = _successful_json_object(run.out, trans_qs, nr_ksef);
    // A confirming answer holds at least "ok", so an empty object can stand for "none found".
    const bool confirmed = !answer.empty();
    if (!confirmed) answer = _last_json_object(run.out);

    std::string status = unicode::to_upper(truthy_text(answer, "status"));
    const bool ok = answer.contains("ok") && truthy(answer["ok"]);
    // Exit code 0 lets an unconfirmed "ok" through this line, but the two checks below then reject
    // it, as a mismatch or for its status.
    bool success = ok && (run.exit_code == 0 || confirmed);
    if (success && status.empty()) status = "UPDATED";

    // The wording is taken from the first source that has any: the answer's error, its message,
    // standard output, standard error, then a fixed text. The exception thus has something to show
    // even for a silent helper.
    std::string detail = std::string(strip(truthy_text(answer, "error")));
    if (detail.empty()) detail = std::string(strip(truthy_text(answer, "message")));
    if (detail.empty()) detail = run.out;
    if (detail.empty()) detail = run.err;
    if (detail.empty()) detail = "brak wyniku";
    const std::string exit_text = std::to_string(run.exit_code);

    if (success && !confirmed && SUCCESS_STATUSES.count(status)) {
        // A successful-looking answer that did not confirm names another key or number.
        throw QsHelperError(std::string("DAZuruze ") + QS_RESULT_MISMATCH + " (exit=" + exit_text + "): " + detail,
                            run.exit_code, QS_RESULT_MISMATCH, detail);
    }

    // An "ok" answer with a status outside SUCCESS_STATUSES is refused here too. Without a status,
    // the upper-cased error text of the answer serves as the status word, then "UNKNOWN".
    if (!success || !SUCCESS_STATUSES.count(status)) {
        std::string error_status = status;
        if (error_status.empty()) error_status = unicode::to_upper(truthy_text(answer, "error"));
        if (error_status.empty()) error_status = "UNKNOWN";
        throw QsHelperError("DAZuruze " + (status.empty() ? std::string("ERROR") : status) + " (exit=" + exit_text +
                                "): " + detail,
                            run.exit_code, error_status, detail);
    }

    QsHelperResult record = Record::object();
    record["ok"] = true;
    record["code"] = status;
    record["message"] = run.out;
    record["exit_code"] = run.exit_code;
    const std::string key = truthy_text(answer, "trans_qs");
    const std::string number = truthy_text(answer, "nr_ksef");
    record["trans_qs"] = key.empty() ? trans_qs : key;
    record["nr_ksef"] = number.empty() ? nr_ksef : number;
    // The record number is passed on as the helper gave it; the key is present with an empty value
    // when the answer has none.
    record["recno"] = answer.contains("recno") ? answer["recno"] : Record();
    record["helper"] = executable_.string();
    record["dbf_path"] = dbf_path_.string();
    record["cdx_path"] = cdx_path_.string();
    record["result_source"] = "stdout_json";
    return record;
}

}  // namespace velk
