// Stand-in for DAZuruze.exe: `fake_dazuruze QS.DBF QS.CDX TRANS_QS NR_KSEF`, run in its own
// folder. The "QS.DBF" it is given is a JSON object TRANS_QS -> NR_KSEF; the QS.CDX must exist.
// It answers with one JSON line on standard output (Windows-1250). fake_dazuruze.json (working
// folder, else beside the program) steers it; with a "calls" list each call takes the next entry:
//   sleep_seconds   wait first (past the time limit in the slow case)
//   marks           file to append "start fake_dazuruze" and "end fake_dazuruze" around the wait
//   busy            exit code (9, 50, 51): register locked, nothing written
//   unavailable     true: exit 20, nothing written
//   raw             true: only print stdout/stdout_hex/stderr and exit with exit_code
#include "qs_fake_common.hpp"

using namespace velk::fake_qs;

namespace {
int answer(const Json& j, int code) {
    emit(stdout, "DAZuruze 1.0\r\n" + j.dump(-1, ' ', false) + "\r\n");
    return code;
}
}  // namespace

int main(int argc, char** argv) {
    record_call("fake_dazuruze", argc, argv);
    Json scenario = load_scenario("fake_dazuruze.json", argv[0]);
    Json step = current_step(scenario, "fake_dazuruze");
    maybe_sleep(step, "fake_dazuruze");
    if (step.value("raw", false)) {
        emit_raw(step);
        return step.value("exit_code", 0);
    }
    if (argc != 5) return answer({{"ok", false}, {"status", "BAD_ARGS"}, {"error", "Oczekiwano 4 argumentów"}}, 2);
    const stdfs::path dbf = argv[1], cdx = argv[2];
    const std::string key = argv[3], number = argv[4];
    if (step.contains("busy"))
        return answer({{"ok", false}, {"status", "LOCKED"}, {"trans_qs", key}, {"error", "QS.DBF zablokowany przez inny proces"}},
                      step["busy"].get<int>());
    if (step.value("unavailable", false))
        return answer({{"ok", false}, {"status", "UNAVAILABLE"}, {"error", "Helper niedostępny"}}, 20);
    if (!stdfs::is_regular_file(dbf) || !stdfs::is_regular_file(cdx))
        return answer({{"ok", false}, {"status", "FILE_NOT_FOUND"}, {"error", "Brak pliku QS.DBF lub QS.CDX"}}, 4);

    RegisterWrite w = write_register(dbf, key, number);
    switch (w.outcome) {
        case WriteOutcome::written:
        case WriteOutcome::already_set:
            return answer({{"ok", true},
                           {"status", w.outcome == WriteOutcome::written ? "UPDATED" : "ALREADY_SET"},
                           {"trans_qs", key},
                           {"nr_ksef", number},
                           {"recno", w.recno}},
                          0);
        case WriteOutcome::conflict:
            return answer({{"ok", false}, {"status", "CONFLICT"}, {"trans_qs", key}, {"error", "Pozycja ma już numer " + w.stored}}, 3);
        case WriteOutcome::not_found:
            break;
    }
    return answer({{"ok", false}, {"status", "NOT_FOUND"}, {"trans_qs", key}, {"error", "Nie znaleziono TRANS_QS " + key}}, 2);
}
