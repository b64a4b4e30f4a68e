// Stand-in for QS_KSEF_WRITE.exe: `fake_trivoran TRANS_QS NR_KSEF`, run in its own folder.
// It writes into qs_register.json of that folder and answers with a RESULT= line on standard
// output and in QS_KSEF_WRITE.log, in Windows-1250. fake_trivoran.json (working folder, else
// beside the program) steers it; with a "calls" list each call takes the next entry:
//   sleep_seconds      wait first (past the time limit in the slow case)
//   marks              file to append "start fake_trivoran" and "end fake_trivoran" around the wait
//   answer_on          "both" (default), "stdout" or "log"
//   busy               exit code (9, 50, 51): register locked, nothing written
//   unavailable        true: exit 20, nothing written
//   raw                true: only print stdout/stdout_hex/stderr, append "log", exit with exit_code
//   log_truncate       true: empty the log first (a log that shrank)
//   log                text appended to the log before the answer
//   exit_code          exit code of a raw step
#include "qs_fake_common.hpp"

using namespace velk::fake_qs;

int main(int argc, char** argv) {
    record_call("fake_trivoran", argc, argv);
    Json scenario = load_scenario("fake_trivoran.json", argv[0]);
    Json step = current_step(scenario, "fake_trivoran");
    maybe_sleep(step, "fake_trivoran");

    const stdfs::path log_path = stdfs::current_path() / "QS_KSEF_WRITE.log";
    if (step.value("log_truncate", false)) std::ofstream(log_path, std::ios::binary | std::ios::trunc);
    if (step.contains("log")) append(log_path, velk::codepages::encode_cp1250(step["log"].get<std::string>()));

    if (step.value("raw", false)) {
        emit_raw(step);
        return step.value("exit_code", 0);
    }
    if (argc != 3) {
        emit(stdout, "RESULT=ERROR|STATUS=BAD_ARGS|MESSAGE=Oczekiwano TRANS_QS i NR_KSEF\r\n");
        return 2;
    }
    const std::string key = argv[1], number = argv[2];
    std::string status;
    int code = 0;
    std::string message;
    if (step.contains("busy")) {
        code = step["busy"].get<int>();
        status = "LOCKED";
        message = "Rejestr zablokowany przez inny proces";
    } else if (step.value("unavailable", false)) {
        code = 20;
        status = "UNAVAILABLE";
        message = "Komponent TRVCDX niedostępny";
    } else {
        RegisterWrite w = write_register(stdfs::current_path() / "qs_register.json", key, number);
        switch (w.outcome) {
            case WriteOutcome::written: status = "WRITTEN"; break;
            case WriteOutcome::already_set: status = "ALREADY_SET"; break;
            case WriteOutcome::conflict:
                status = "CONFLICT";
                code = 3;
                message = "Pozycja ma już numer " + w.stored;
                break;
            case WriteOutcome::not_found:
                status = "NOT_FOUND";
                code = 2;
                message = "Nie znaleziono pozycji rejestru";
                break;
        }
    }
    std::string line = std::string("RESULT=") + (code == 0 ? "OK" : "ERROR") + "|STATUS=" + status + "|TRANS_QS=[" +
                       key + "]|NR_KSEF=[" + number + "]";
    if (!message.empty()) line += "|MESSAGE=" + message;
    const std::string where = step.value("answer_on", std::string("both"));
    if (where != "stdout") append(log_path, velk::codepages::encode_cp1250("2026-01-01 12:00:00 " + line + "\r\n"));
    if (where != "log") emit(stdout, "Zapis NR_KSEF w rejestrze QS\r\n" + line + "\r\n");
    return code;
}
