#pragma once
// Shared parts of the two fake register helpers: the scenario file, the call counter, the
// register file and output in Windows-1250.
#include "common/codepages.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <fcntl.h>

namespace velk::fake_qs {

using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

inline std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void append(const stdfs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << bytes;
}

// Scenario file `name` in the working folder, else beside the program. Missing: {}.
inline Json load_scenario(const std::string& name, const char* argv0) {
    for (const stdfs::path& dir : {stdfs::current_path(), stdfs::path(argv0).parent_path()}) {
        stdfs::path p = dir / name;
        if (stdfs::is_regular_file(p)) return Json::parse(slurp(p));
    }
    return Json::object();
}

// Counts the calls in `<stem>.calls` in the working folder and returns this call's step of
// the scenario: calls[n] (the last one repeats), or the scenario itself when it has no list.
inline Json current_step(const Json& scenario, const std::string& stem) {
    stdfs::path counter = stdfs::current_path() / (stem + ".calls");
    int fd = ::open(counter.c_str(), O_RDWR | O_CREAT, 0644);
    long n = 0;
    if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        char buf[32] = {};
        ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
        if (got > 0) n = std::strtol(buf, nullptr, 10);
        std::string next = std::to_string(n + 1);
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, next.data(), next.size(), 0) < 0) n = n + 0;
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    if (scenario.contains("calls") && scenario["calls"].is_array() && !scenario["calls"].empty()) {
        const auto& calls = scenario["calls"];
        return calls[std::min<size_t>(static_cast<size_t>(n), calls.size() - 1)];
    }
    return scenario;
}

// Writes UTF-8 text to a stream as Windows-1250.
inline void emit(std::FILE* stream, const std::string& utf8) {
    std::string bytes = codepages::encode_cp1250(utf8);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// Raw output of a step: "stdout"/"stderr" as text, "stdout_hex" as bytes.
inline void emit_raw(const Json& step) {
    if (step.contains("stdout_hex")) {
        std::string hex = step["stdout_hex"].get<std::string>();
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }
    if (step.contains("stdout")) emit(stdout, step["stdout"].get<std::string>());
    if (step.contains("stderr")) emit(stderr, step["stderr"].get<std::string>());
}

// Waits "sleep_seconds" when the step asks. With "marks" (a file path) the wait is framed by a
// "start <name>" and an "end <name>" line appended to that file, so a test sees whether two
// helper runs overlapped.
inline void maybe_sleep(const Json& step, const char* name) {
    const std::string marks = step.value("marks", std::string());
    auto mark = [&](const char* what) {
        if (marks.empty()) return;
        const std::string line = std::string(what) + " " + name + "\n";
        int fd = ::open(marks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        (void)whole;
    };
    mark("start");
    if (step.contains("sleep_seconds"))
        std::this_thread::sleep_for(std::chrono::duration<double>(step["sleep_seconds"].get<double>()));
    mark("end");
}

// Records the call's arguments and working folder as one JSON line in `<stem>.args.log`.
inline void record_call(const std::string& stem, int argc, char** argv) {
    Json call = Json::object();
    call["argv"] = Json::array();
    for (int i = 0; i < argc; ++i) call["argv"].push_back(argv[i]);
    call["cwd"] = stdfs::current_path().string();
    append(stdfs::current_path() / (stem + ".args.log"), call.dump() + "\n");
}

enum class WriteOutcome { written, already_set, conflict, not_found };

struct RegisterWrite {
    WriteOutcome outcome;
    long recno = 0;
    std::string stored;  // the number the register held before
};

// The register stand-in: a JSON object TRANS_QS -> NR_KSEF ("" = not written yet).
inline RegisterWrite write_register(const stdfs::path& path, const std::string& key, const std::string& number) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return {WriteOutcome::not_found};
    ::flock(fd, LOCK_EX);
    Json reg = Json::parse(slurp(path), nullptr, false);
    RegisterWrite result{WriteOutcome::not_found};
    if (reg.is_object() && reg.contains(key)) {
        long recno = 1;
        for (auto it = reg.begin(); it != reg.end() && it.key() != key; ++it) ++recno;
        result.recno = recno;
        result.stored = reg[key].get<std::string>();
        if (result.stored == number) {
            result.outcome = WriteOutcome::already_set;
        } else if (!result.stored.empty()) {
            result.outcome = WriteOutcome::conflict;
        } else {
            reg[key] = number;
            std::string text = reg.dump(2);
            if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
                result.outcome = WriteOutcome::written;
            ::fsync(fd);
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return result;
}

}  // namespace velk::fake_qs
