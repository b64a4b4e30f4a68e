// fake_ksef: the fake KSeF server as a program, for trying the desktop program locally.
//   fake_ksef [--port N] [--data-dir DIR] [--token TOKEN]... [--seed-purchases NIP:COUNT] [--detect-duplicates]
// Prints its base URL and the CA file to trust (SSL_CERT_FILE), then serves until interrupted;
// then prints what it received: invoices received, accepted, answered 440 by the duplicate rule
// (--detect-duplicates turns it on), and documents (seller NIP and number) received more than once.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "fakes/fake_ksef.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    velk::test::FakeKsefOptions options;
    std::string seed_nip;
    int seed_count = 0;
    bool detect_duplicates = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "fake_ksef: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") options.port = std::atoi(value().c_str());
        else if (arg == "--data-dir") options.data_dir = value();
        else if (arg == "--token") options.accepted_tokens.push_back(value());
        else if (arg == "--detect-duplicates") detect_duplicates = true;
        else if (arg == "--seed-purchases") {
            // Purchase invoices of that buyer across the year, for trying the downloads.
            std::string v = value();
            auto colon = v.find(':');
            seed_nip = v.substr(0, colon);
            seed_count = colon == std::string::npos ? 300 : std::atoi(v.c_str() + colon + 1);
        }
        else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: fake_ksef [--port N] [--data-dir DIR] [--token TOKEN]... [--seed-purchases NIP:COUNT] "
                         "[--detect-duplicates]\n";
            return 0;
        } else {
            std::cerr << "fake_ksef: unknown option " << arg << "\n";
            return 2;
        }
    }
    try {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        velk::test::FakeKsef server(options);
        if (!seed_nip.empty()) server.seed_purchase_invoices(seed_nip, seed_count);
        std::cout << "base_url=" << server.base_url() << "\n"
                  << "ca_file=" << server.ca_file().string() << "\n"
                  << std::flush;
        server.set_duplicate_detection(detect_duplicates);
        while (!g_stop) {
            struct timespec ts{0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        int accepted = 0, duplicates = 0, again = 0;
        std::map<std::string, int> documents;
        for (const auto& inv : server.invoices()) {
            accepted += !inv.ksef_number.empty();
            duplicates += inv.duplicate;
            auto field = [&](const std::string& name) {
                auto from = inv.xml.find("<" + name + ">");
                if (from == std::string::npos) return std::string();
                from += name.size() + 2;
                return inv.xml.substr(from, inv.xml.find("</" + name + ">", from) - from);
            };
            if (++documents[field("NIP") + "|" + field("P_2")] == 2) ++again;
        }
        std::cout << "received=" << server.invoices().size() << "\naccepted=" << accepted
                  << "\nanswered_440=" << duplicates << "\nsent_more_than_once=" << again << "\n"
                  << std::flush;
    } catch (const std::exception& e) {
        std::cerr << "fake_ksef: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
