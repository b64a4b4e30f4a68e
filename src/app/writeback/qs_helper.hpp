#pragma once
// The two helper programs that write a KSeF number into TALVERON's register:
// QS_KSEF_WRITE.exe of the TRIVORAN component ("trivoran") and DAZuruze.exe ("direct_dbf").
#include "platform/error.hpp"
#include "common/json_text.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velk {

// Failure of a helper adapter: a Polish message, the helper's exit code (none when no helper
// process ran), a status word ("HELPER_NOT_FOUND", "INVALID_HELPER_OUTPUT", the helper's own
// status, ...) and its kind, decided from the exit code and the helper's own answer when the
// error is made:
//  - Unavailable: the helper is out of reach for now or overran its time (exit 20, a time-out
//    in its answer);
//  - Locked: the register is held or access is refused for now (exit 9, 50, 51, or its answer
//    says so);
//  - Failed: anything else.
class QsHelperError : public Error {
public:
    enum class Kind { Failed, Unavailable, Locked };

    explicit QsHelperError(const std::string& message, std::optional<int> exit_code = std::nullopt,
                           std::string status = "", std::string_view helper_answer = {})
        : Error(message), exit_code_(exit_code), status_(std::move(status)),
          kind_(kind_of(exit_code, helper_answer)) {}
    std::optional<int> exit_code() const { return exit_code_; }
    const std::string& status() const { return status_; }
    Kind kind() const { return kind_; }

    // The kind of a helper's failure from its exit code and its own answer (output text).
    static Kind kind_of(std::optional<int> exit_code, std::string_view helper_answer);

private:
    std::optional<int> exit_code_;
    std::string status_;
    Kind kind_ = Kind::Failed;
};

// One helper process at a time within this process, whichever adapter starts it.
inline std::mutex HELPER_CALL_LOCK;

// Status word used when the helper answered for another transaction key or KSeF number than
// the one asked for.
inline constexpr const char* QS_RESULT_MISMATCH = "RESULT_MISMATCH";

// QsHelperResult: the record `update_nr_ksef` returns on success (keys: ok, code, message,
// exit_code, trans_qs, nr_ksef, helper, result_source; the DAZuruze form adds recno, dbf_path,
// cdx_path).
using QsHelperResult = Record;

class QsHarbourHelper {
public:
    static inline const std::set<std::string> SUCCESS_STATUSES{"ALREADY_SET", "WRITTEN"};
    static constexpr const char* LOG_NAME = "QS_KSEF_WRITE.log";

    explicit QsHarbourHelper(const std::filesystem::path& executable, const std::filesystem::path& dbf_path = {},
                             const std::filesystem::path& cdx_path = {}, int timeout_seconds = 20);

    // Absolute paths unchanged; a relative one under the install folder when a file is there,
    // else under the current working folder.
    static std::filesystem::path resolve_executable(const std::filesystem::path& executable);

    // Writes one KSeF number for one transaction key. Throws QsHelperError, velk::TimeoutError
    // when the helper overruns its time limit, and the start errors of platform::run_process.
    QsHelperResult update_nr_ksef(std::string_view trans_qs, std::string_view nr_ksef) const;

    const std::filesystem::path& executable() const { return executable_; }
    int timeout_seconds() const { return timeout_seconds_; }

    static std::string _find_result_line(std::string_view output);
    static std::string _find_matching_result_in_log(const std::filesystem::path& log_path, long long offset,
                                                    std::string_view trans_qs, std::string_view nr_ksef);
    static std::map<std::string, std::string> _parse_result_line(std::string_view line);

private:
    std::filesystem::path executable_;
    int timeout_seconds_;
};

class QsDirectDbfHelper {
public:
    static inline const std::set<std::string> SUCCESS_STATUSES{"ALREADY_SET", "UPDATED"};

    QsDirectDbfHelper(const std::filesystem::path& executable, const std::filesystem::path& dbf_path,
                      const std::filesystem::path& cdx_path, int timeout_seconds = 20);

    QsHelperResult update_nr_ksef(std::string_view trans_qs, std::string_view nr_ksef) const;

    const std::filesystem::path& executable() const { return executable_; }
    const std::filesystem::path& dbf_path() const { return dbf_path_; }
    const std::filesystem::path& cdx_path() const { return cdx_path_; }

    // The last answer line (from the end) that confirms this key and number; empty object when none.
    static Record _successful_json_object(std::string_view output, std::string_view trans_qs,
                                          std::string_view nr_ksef);
    // The last line that is a JSON object, whatever it says; empty object when none.
    static Record _last_json_object(std::string_view output);

private:
    std::filesystem::path executable_;
    std::filesystem::path dbf_path_;
    std::filesystem::path cdx_path_;
    int timeout_seconds_;
};

namespace qs_helper_detail {
// Helper output as text: Windows-1250 decoded with U+FFFD, line ends turned into "\n".
std::string decode_helper_output(std::string_view bytes);
// A text as a quoted literal the way a dynamic language prints it ('abc', "it's", '\n').
std::string quoted_literal(std::string_view text);
}  // namespace qs_helper_detail

}  // namespace velk
