// A second running copy of the program as far as the register-write queue is concerned:
// `qs_queue_worker QUEUE HELPER PREFIX COUNT` queues COUNT writes (keys PREFIX_1 ... PREFIX_COUNT,
// numbers NR-<key>) one by one and runs the queue after each, through the TRIVORAN helper.
// Prints the number of runs that did not end with the queued row done; exit 1 on an error.
#include "app/writeback/qs_queue.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: qs_queue_worker QUEUE HELPER PREFIX COUNT\n");
        return 2;
    }
    try {
        velk::QsUpdateQueue queue(argv[1]);
        const std::string prefix = argv[3];
        const int count = std::stoi(argv[4]);
        int not_done = 0;
        for (int i = 1; i <= count; ++i) {
            const std::string key = prefix + "_" + std::to_string(i);
            auto row = queue.enqueue({.invoice_id = i,
                                      .invoice_number = prefix + "/" + std::to_string(i),
                                      .xml_path = "inbox/" + key + ".xml",
                                      .trans_qs = key,
                                      .nr_ksef = "NR-" + key});
            auto result = queue.process({.dbf_path = "",
                                         .helper_enabled = true,
                                         .helper_executable = argv[2],
                                         .helper_timeout_seconds = 20,
                                         .preferred_id = row["id"].get<std::string>()});
            if (result["results"].empty() || result["results"][0]["status"] != "done") ++not_done;
        }
        std::printf("%d\n", not_done);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
