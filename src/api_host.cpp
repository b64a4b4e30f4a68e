// velk_ksef_api: serves the HTTP API on this computer.
//
//   velk_ksef_api [--host ADDRESS] [--port PORT] [--tls-cert FILE --tls-key FILE] [--allowed-host NAME]...
//
// Binds 127.0.0.1 on the default port unless told otherwise; another address only with TLS.
// Requests must name the server in Host: the loopback names (on a loopback address) or the bound
// address, and each NAME given with --allowed-host (the names its TLS certificate is for).
// Every request needs the bearer token from data/api_token (made at the first start, owner-only;
// the program says where it is kept and never prints it). Errors go to data/velk_ksef_api.log.
#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_app.hpp"
#include "app/settings/config.hpp"
#include "app/settings/engine_errors.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "velk_ksef_api: %s\n", message);
    std::fprintf(stderr,
                 "Użycie: velk_ksef_api [--host ADRES] [--port PORT] [--tls-cert PLIK --tls-key PLIK] "
                 "[--allowed-host NAZWA]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = velk::api::kDefaultPort;
    std::string tls_cert, tls_key;
    std::vector<std::string> allowed_hosts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--host" && (v = value())) host = v;
        else if (arg == "--port" && (v = value())) {
            char* end = nullptr;
            long p = std::strtol(v, &end, 10);
            if (!*v || *end || p < 1 || p > 65535) return usage("nieprawidłowy numer portu");
            port = static_cast<int>(p);
        } else if (arg == "--tls-cert" && (v = value())) tls_cert = v;
        else if (arg == "--tls-key" && (v = value())) tls_key = v;
        else if (arg == "--allowed-host" && (v = value())) {
            if (!velk::api::valid_host_name(v))
                return usage(("nieprawidłowa nazwa w --allowed-host (nazwa DNS albo adres IP, bez portu): " +
                              std::string(v))
                                 .c_str());
            allowed_hosts.emplace_back(v);
        }
        else return usage(("nieznany argument: " + arg).c_str());
    }
    const bool tls = !tls_cert.empty() || !tls_key.empty();
    if (tls && (tls_cert.empty() || tls_key.empty())) return usage("--tls-cert i --tls-key podaje się razem");
    if (!velk::api::is_loopback_address(host) && !tls)
        return usage("adres inny niż lokalny (127.0.0.1) wymaga TLS: podaj --tls-cert i --tls-key");

    std::filesystem::path root;
    try {
        root = velk::platform::program_dir();
        velk::set_app_root(root);
        std::filesystem::current_path(root);
        // Its token, database and log live in data/: without it the server cannot start.
        velk::prepare_data_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VELK KSeF API — błąd uruchomienia: %s\n", velk::user_error_text(e).c_str());
        return 1;
    }

    const std::filesystem::path log_path = root / "data" / "velk_ksef_api.log";
    auto log_mutex = std::make_shared<std::mutex>();
    auto write_log = [log_path, log_mutex](const std::string& line) {
        std::lock_guard lock(*log_mutex);
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::error_code ec;
        std::filesystem::create_directories(log_path.parent_path(), ec);
        std::ofstream out(log_path, std::ios::app);
        out << stamp << " " << line << "\n";
        std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
    };

    velk::api::ApiToken token;
    try {
        token = velk::api::load_or_create_api_token(root.string());
    } catch (const std::exception& e) {
        write_log("Nie można odczytać ani utworzyć tokenu API: " + velk::user_error_text(e));
        return 1;
    }

    velk::api::ApiApp app(velk::api::access_policy(token.token, host, port, allowed_hosts, tls));
    app.error_log = write_log;
    try {
        app.startup();
    } catch (const std::exception& e) {
        write_log("Przygotowanie bazy danych nie powiodło się: " + velk::user_error_text(e));
        return 1;
    }

    // SIGINT and SIGTERM end the server; they are taken by one waiting thread only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<httplib::Server> server;
    if (tls) server = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
    else server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) {
        write_log("Nie można wczytać certyfikatu lub klucza TLS.");
        return 1;
    }
    app.mount(*server);
    errno = 0;
    if (!server->bind_to_port(host.c_str(), port)) {
        const int err = errno;
        const std::string where = host + ":" + std::to_string(port);
        if (err == EADDRINUSE)
            write_log("Nie można nasłuchiwać na " + where + ": port " + std::to_string(port) +
                      " jest już zajęty przez inny program (na przykład drugą kopię VELK KSeF API). Zakończ go "
                      "albo uruchom API na innym porcie (--port).");
        else
            write_log("Nie można nasłuchiwać na " + where +
                      (err ? ": " + velk::platform::system_error_text(err) : std::string()));
        return 1;
    }

    std::atomic<bool> signalled{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        signalled = true;
        server->stop();
    });

    // Standard output may land in a system log: it names where the token is kept, never the token.
    if (token.created)
        std::printf("Utworzono token API i zapisano go w pliku %s (dostęp tylko dla właściciela).\n",
                    (root / "data" / "api_token").string().c_str());
    std::printf("VELK KSeF API: %s://%s:%d (token w %s)\n", tls ? "https" : "http", host.c_str(), port,
                (root / "data" / "api_token").string().c_str());
    std::fflush(stdout);
    server->listen_after_bind();

    // The server ended by itself (not by a signal): wake the waiting thread.
    if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
