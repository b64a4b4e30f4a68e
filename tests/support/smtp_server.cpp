/*
 * Runs the Python SMTP server as a child process and reads back what it recorded. The constructor
 * builds the arguments, forks and waits for a "PORT n" line on the child's standard output, so the
 * port is known once it returns. From then on the results come from the "out" folder in `dir_`:
 * messages() and events() read it afresh on each call, and wait_for_events polls it because the
 * child works at its own pace. The destructor stops and reaps the child.
 */
#include "support/smtp_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velk::test {

namespace {

// Reads one line from the child's stdout within the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    // One deadline covers the whole line, so a child that sends its bytes slowly cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("SMTP test server did not report its port in time");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that timed out goes round once more, and the check at the top throws.
        if (ready <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes as soon as the child exits, for example with 127 when python3 cannot
        // be started. This depends on the parent closing its own write end after the fork.
        if (n <= 0) throw std::runtime_error("SMTP test server ended before reporting its port");
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

std::string CapturedMail::header(const std::string& name) const {
    const auto& headers = info.at("headers");
    auto it = headers.find(name);
    // A header that is absent and one that is empty both give "".
    return it == headers.end() ? std::string() : it->get<std::string>();
}

std::string CapturedMail::body() const {
    const auto& b = info.at("body");
    return b.is_string() ? b.get<std::string>() : std::string();
}

SmtpServer::SmtpServer(SmtpServerOptions options) {
    using Mode = SmtpServerOptions::Mode;
    const auto script = source_dir() / "tests" / "fakes" / "smtp_server.py";
    const auto out = dir_.path() / "out";
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--out", out.string(), "--mode"};
    args.push_back(options.mode == Mode::Plain ? "plain" : options.mode == Mode::StartTls ? "starttls" : "tls");
    if (options.mode != Mode::Plain) {
        // The script takes file paths, so the PEM texts are written to the temporary folder before
        // it starts.
        write_text(dir_.path() / "server.crt", options.cert_pem);
        write_text(dir_.path() / "server.key", options.key_pem);
        args.insert(args.end(), {"--cert", (dir_.path() / "server.crt").string(), "--key",
                                 (dir_.path() / "server.key").string()});
    }
    if (!options.user.empty()) args.insert(args.end(), {"--user", options.user, "--password", options.password});
    for (const auto& r : options.refuse_recipients) args.insert(args.end(), {"--refuse-rcpt", r});

    int pipe_fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the copy that dup2 puts on standard
    // output does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Built before the fork, so the child allocates nothing between fork and exec. The pointers
    // lead into `args`, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    pid_ = pid;
    // No destructor runs for an object whose constructor throws, so the child has to be killed and
    // reaped here.
    try {
        const std::string line = read_line(pipe_fds[0], std::chrono::seconds(15));
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected SMTP test server output: " + line);
        // "PORT 40123" gives 40123: the first five characters are the label and the blank.
        port_ = std::stoi(line.substr(5));
    } catch (...) {
        ::close(pipe_fds[0]);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    ::close(pipe_fds[0]);
}

SmtpServer::~SmtpServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Up to 300 waits of 10 ms give the child about three seconds to end on SIGTERM before it is
    // killed.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::vector<CapturedMail> SmtpServer::messages() const {
    std::vector<std::filesystem::path> files;
    const auto out = dir_.path() / "out";
    if (std::filesystem::exists(out))
        for (const auto& entry : std::filesystem::directory_iterator(out))
            if (entry.path().extension() == ".json" && entry.path().filename().string().rfind("msg-", 0) == 0)
                files.push_back(entry.path());
    // Directory order is unspecified, so messages are put in the order of their file names.
    std::sort(files.begin(), files.end());
    std::vector<CapturedMail> result;
    for (const auto& f : files) {
        CapturedMail mail;
        mail.info = parse_json(read_text(f));
        // Each msg-*.json needs a .eml file of the same stem, which holds the raw message.
        auto eml = f;
        eml.replace_extension(".eml");
        mail.raw = read_text(eml);
        result.push_back(std::move(mail));
    }
    return result;
}

std::vector<Record> SmtpServer::events() const {
    std::vector<Record> result;
    const auto path = dir_.path() / "out" / "events.jsonl";
    if (!std::filesystem::exists(path)) return result;
    std::istringstream lines(read_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        // A line read while the child is still writing it may be cut short; it fails to parse and
        // is left out, and a later call reads it whole.
        const Record r = try_parse_json(line);
        if (!r.is_discarded()) result.push_back(r);
    }
    return result;
}

// Counts events since the server started, not since this call, so `count` has to include earlier
// ones. The events are looked at before the deadline, so even a zero timeout checks once.
bool SmtpServer::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::size_t seen = 0;
        for (const auto& e : events())
            if (e.value("event", "") == name) ++seen;
        if (seen >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace velk::test
