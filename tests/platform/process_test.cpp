#include "platform/process.hpp"
#include "platform/error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

using velk::platform::run_process;
using velk::test::TempDir;
using namespace std::chrono_literals;

TEST(Process, ArgumentsWorkingFolderStreamsAndExitCode) {
    TempDir dir;
    // Arguments reach the program one by one, blanks and quotes intact; no shell expands them.
    auto r = run_process({"/bin/sh", "-c", "pwd; printf '%s|' \"$@\"; echo err >&2; read x || echo no-input; exit 7", "sh",
                          "a b", "\"q\"", "$HOME"},
                         dir.path(), 10s);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\na b|\"q\"|$HOME|no-input\n");
    EXPECT_EQ(r.stderr_bytes, "err\n");
}

TEST(Process, BothStreamsDrainConcurrently) {
    // 1 MiB on each stream would stall a reader that drains one stream after the other.
    auto r = run_process({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"}, {}, 20s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_bytes.size(), 1048576u);
    EXPECT_EQ(r.stderr_bytes.size(), 1048576u);
}

TEST(Process, DeadlineKillsTheProgramAndItsChildren) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    try {
        // The background child keeps the pipes open; the run must still end at the deadline, and
        // the child must go with the program.
        run_process({"/bin/sh", "-c", "sleep 60 & echo $! > child.pid; sleep 60"}, dir.path(), 1s);
        FAIL() << "no time-out";
    } catch (const velk::TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Program /bin/sh nie odpowiedział w czasie (1 s)");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the children's minute
    const std::string pid = velk::test::read_text(dir / "child.pid");
    ASSERT_FALSE(pid.empty());
    // A killed child may linger as a zombie until its new parent reaps it; it no longer runs.
    auto running = [&] {
        std::string stat;
        try {
            stat = velk::test::read_text("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
        } catch (const std::exception&) {
            return false;
        }
        const auto close = stat.rfind(')');
        return !stat.empty() && (close == std::string::npos || stat.compare(close, 3, ") Z") != 0);
    };
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(20ms);  // the signal lands
    EXPECT_FALSE(running()) << "child " << pid << " still runs";
}

TEST(Process, RefusedAndMissingPrograms) {
    TempDir dir;
    velk::test::write_text(dir / "tool.exe", "#!/bin/sh\necho hi\n");
    ::chmod((dir / "tool.exe").c_str(), 0644);
    EXPECT_THROW(run_process({(dir / "tool.exe").string()}, dir.path(), 5s), velk::PermissionError);
    try {
        run_process({(dir / "nothing.exe").string()}, dir.path(), 5s);
        FAIL();
    } catch (const velk::PermissionError&) {
        FAIL() << "a missing program is not a refusal";
    } catch (const velk::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "Nie można uruchomić programu " + (dir / "nothing.exe").string() +
                                             ": nie ma takiego pliku ani folderu");
    }
    EXPECT_THROW(run_process({"/bin/true"}, dir / "no-such-folder", 5s), velk::OSError);
    ::chmod((dir / "tool.exe").c_str(), 0755);
    EXPECT_EQ(run_process({(dir / "tool.exe").string()}, dir.path(), 5s).stdout_bytes, "hi\n");
}
