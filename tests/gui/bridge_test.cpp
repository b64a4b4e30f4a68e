// The Tk bridge and the shared desktop pieces on a real Tk under Xvfb.
#include "gui/gui_support.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fonts.hpp"
#include "inbox_gui/tk/treeview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace velk;
using velk::test::pump_until;

namespace {
// Collects the first string of each report that reaches the interpreter's error sink and ignores
// the second. The handler captures this, so a Sink has to stay at its address after attach and
// must still exist whenever an error can be reported.
struct Sink {
    std::vector<std::string> messages;
    void attach(tk::Interp& interp) {
        interp.set_error_sink([this](const std::string& m, const std::string&) { messages.push_back(m); });
    }
};
}  // namespace

TEST(TkBridge, TextsRoundTripAndValuesAreNeverScript) {
    tk::Interp interp;
    // The list arrives as one argument that is itself a well-formed command, so namespace eval
    // runs ::msgcat::mc inside ::tk, the namespace where Tk's own translations are looked up.
    EXPECT_EQ(interp.call({"tk", "appname"}), "velk_ksef");
    // Tk's own dialogs speak Polish.
    EXPECT_EQ(interp.call({"namespace", "eval", "::tk", tk::Arg(std::vector<std::string>{"::msgcat::mc", "&Yes"})}),
              "&Tak");
    // Each sample would break if a value were read as script: "[exit 3]" would end the test
    // process, "$x" would be substituted and the lone brace would upset quoting. The others cover
    // Polish letters, a character outside the 16-bit range and a newline.
    for (std::string text : {"Zażółć gęślą jaźń", "👍 TAK", "[exit 3] $x {", "a\nb"}) {
        interp.set_var("::v", text);
        EXPECT_EQ(interp.get_var("::v"), text);
        interp.call({"label", ".l", "-text", text});
        EXPECT_EQ(interp.call({".l", "cget", "-text"}), text);
        // The next pass creates .l again, which Tk refuses while a window of that name exists.
        interp.call({"destroy", ".l"});
    }
    // The byte 0xFF cannot occur in UTF-8. It comes back as U+FFFD, three bytes long, so the
    // two-byte input reads as four bytes.
    interp.set_var("::v", std::string("a\xff", 2));
    EXPECT_EQ(interp.get_var("::v"), "a\xEF\xBF\xBD");
    EXPECT_THROW(interp.call({"no_such_command"}), tk::TclError);
}

TEST(TkBridge, CallbackAndBackgroundErrorsGoToTheSink) {
    tk::Interp interp;
    Sink sink;
    sink.attach(interp);
    // args holds the words after the command name, so at(0) is "argument" and the sink receives
    // "zły argument".
    std::string cmd = interp.command("boom", [](const tk::CommandArgs& args) { throw velk::ValueError("zły " + args.at(0)); });
    EXPECT_EQ(interp.call({cmd, "argument"}), "");  // no Tcl error escapes
    // This error is raised from the event loop, with no caller to return it to, so it takes Tcl's
    // background error path and needs the pump below to appear.
    interp.call({"after", "0", tk::Arg(std::vector<std::string>{"error", "tło"})});
    ASSERT_TRUE(pump_until(interp, [&] { return sink.messages.size() == 2; }));
    EXPECT_EQ(sink.messages[0], "zły argument");
    EXPECT_EQ(sink.messages[1], "tło");
}

TEST(TkDispatch, PostsRunInOrderOnTheTkThreadUntilClosed) {
    tk::Interp interp;
    tk::PostQueue queue(interp);
    std::vector<int> seen;
    auto tk_thread = std::this_thread::get_id();
    bool all_on_tk = true;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            queue.post([&, i] {
                // The closures run on the thread that also reads seen and all_on_tk, so neither
                // needs a lock. The index is captured by value because the loop has moved on by
                // the time a closure runs.
                seen.push_back(i);
                all_on_tk = all_on_tk && std::this_thread::get_id() == tk_thread;
            });
    });
    // The worker is joined before any events are pumped, so post must return without waiting for
    // the Tk thread to run the closure.
    worker.join();
    ASSERT_TRUE(pump_until(interp, [&] { return seen.size() == 200; }));
    EXPECT_TRUE(all_on_tk);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    // Posting from the Tk thread queues as well. Had this run at once, or survived the close, seen
    // would hold 201 entries.
    queue.post([&] { seen.push_back(-1); });
    queue.close();
    EXPECT_FALSE(queue.post([&] { seen.push_back(-2); }));
    interp.update();
    EXPECT_EQ(seen.size(), 200u);  // what was queued at close is dropped
}

TEST(TkDispatch, PeriodicTimerKeepsRunningAfterAFailureAndCancels) {
    tk::Interp interp;
    Sink sink;
    sink.attach(interp);
    tk::Timers timers(interp);
    int runs = 0;
    auto id = timers.every(5, [&] {
        ++runs;
        // The run is counted before the throw, so reaching three runs proves the timer was rearmed
        // after the failure. The sink must then hold exactly one message.
        if (runs == 1) throw std::runtime_error("pierwszy przebieg");
    });
    ASSERT_TRUE(pump_until(interp, [&] { return runs >= 3; }));
    // A library's exception reaches the user behind a Polish sentence, its own text as detail.
    EXPECT_EQ(sink.messages, std::vector<std::string>{"Wystąpił nieoczekiwany błąd programu (pierwszy przebieg)."});
    timers.cancel(id);
    EXPECT_FALSE(timers.pending(id));
    int at_cancel = runs;
    bool once = false;
    // Twenty milliseconds cover several 5 ms periods, so a timer that outlived its cancel would
    // have raised runs by the time this one fires.
    timers.after(20, [&] { once = true; });
    ASSERT_TRUE(pump_until(interp, [&] { return once; }));
    EXPECT_EQ(runs, at_cancel);
}

TEST(TkDispatch, BackgroundTaskPostsExactlyOneCompletion) {
    tk::Interp interp;
    tk::PostQueue queue(interp);
    tk::BackgroundTask task(queue);
    std::vector<tk::Outcome<int>> outcomes;
    // Holds the work back so that busy() and the refused second start can be checked without
    // racing its end.
    std::atomic<bool> release{false};
    ASSERT_TRUE(task.start<int>(
        [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The exception's text becomes the outcome's error. The return after it is not
            // reached; it gives the lambda its int result type.
            throw velk::Error("nie wyszło");
            return 0;
        },
        [&](tk::Outcome<int> o) { outcomes.push_back(std::move(o)); }));
    EXPECT_TRUE(task.busy());
    EXPECT_FALSE(task.start<int>([] { return 1; }, [&](tk::Outcome<int> o) { outcomes.push_back(o); }));
    release = true;
    // The size check that follows relies on the completion having run by the time busy() is seen
    // as false.
    ASSERT_TRUE(pump_until(interp, [&] { return !task.busy(); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok());
    EXPECT_EQ(outcomes[0].error, "nie wyszło");
    // A task that failed can be started again once it is no longer busy.
    ASSERT_TRUE(task.start<int>([] { return 7; }, [&](tk::Outcome<int> o) { outcomes.push_back(o); }));
    ASSERT_TRUE(pump_until(interp, [&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes[1].value, 7);
}

// A task that ends after its queue has gone (the window's exit wait ran out): its completion is
// dropped, never posted into the freed queue.
TEST(TkDispatch, ACompletionAfterTheQueueHasGoneIsDropped) {
    tk::Interp interp;
    std::atomic<bool> release{false};
    std::atomic<int> completions{0};
    {
        // Held by pointer so the queue can be destroyed ahead of the task that was built on it.
        auto queue = std::make_unique<tk::PostQueue>(interp);
        tk::BackgroundTask task(*queue);
        ASSERT_TRUE(task.start<int>(
            [&] {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            [&](tk::Outcome<int>) { ++completions; }));
        // The queue goes while the work still runs; a second one now takes its memory's place.
        queue.reset();
        tk::PostQueue other(interp);
        release = true;
        // Once the work has ended, a completion that had wrongly been posted would be waiting, and
        // the updates below would run it.
        ASSERT_TRUE(tk::wait_for_daemon_threads(std::chrono::seconds(10)));
        interp.update();
    }
    interp.update();
    EXPECT_EQ(completions, 0);
}

TEST(TkDispatch, DaemonThreadsCanBeWaitedForAndWhatTheyHeldIsGoneFirst) {
    std::atomic<bool> release{false};
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    // Moving held into the closure leaves the closure as sole owner, so watch expires when the
    // closure itself is destroyed, which has to happen before the wait reports true.
    tk::start_daemon_thread([&release, held = std::move(held)] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_FALSE(tk::wait_for_daemon_threads(std::chrono::milliseconds(50)));
    release = true;
    ASSERT_TRUE(tk::wait_for_daemon_threads(std::chrono::seconds(10)));
    EXPECT_TRUE(watch.expired());
}

TEST(TkDialogs, StringPromptKeepsCancelApartFromAnEmptyAnswer) {
    tk::Interp interp;
    tk::TkDialogs dialogs(interp);
    tk::Timers timers(interp);
    // The prompt runs its own wait; the timer answers it like a user would.
    auto answer_with = [&](const std::string& text, const char* button) {
        // ask_string blocks, so the answer is scheduled before it is called. text and button are
        // copied because answer_with has returned by the time the timer fires.
        timers.after(100, [&, text, button] {
            // The prompt's path is not known here, so the last child of "." is taken. The entry .e
            // and the buttons .b.ok and .b.cancel are names this test depends on.
            std::string top = interp.call({"lindex", interp.call({"winfo", "children", "."}), "end"});
            interp.call({top + ".e", "delete", "0", "end"});
            interp.call({top + ".e", "insert", "0", text});
            interp.call({top + ".b." + button, "invoke"});
        });
    };
    answer_with("", "ok");
    EXPECT_EQ(dialogs.ask_string("Tytuł", "Podaj:"), std::optional<std::string>(""));
    // Text typed before cancelling must be discarded: the result is nullopt, while the empty
    // answer above is a present, empty string.
    answer_with("coś", "cancel");
    EXPECT_EQ(dialogs.ask_string("Tytuł", "Podaj:"), std::nullopt);
    answer_with("KSeF-123 ąę", "ok");
    EXPECT_EQ(dialogs.ask_string("Tytuł", "Podaj:"), std::optional<std::string>("KSeF-123 ąę"));
}

// A box given a window stands over it: Tk makes it transient for that window.
TEST(TkDialogs, BoxesStandOverTheWindowTheyAreGiven) {
    tk::Interp interp;
    interp.call({"toplevel", ".okno"});
    // Tk makes a message box transient only for a viewable parent, so .okno has to be mapped
    // first.
    interp.update();
    tk::TkDialogs dialogs(interp);
    tk::Timers timers(interp);
    std::vector<std::string> owners;
    // Each box runs its own wait; the timer notes its owner and answers it like a user would.
    auto answer_with = [&](const std::string& box, const char* button) {
        timers.after(50, [&, box, button] {
            // The owner is read before the answer, since the box is destroyed once its wait ends.
            // Setting ::tk::Priv(button) is what ends that wait, as a click would.
            owners.push_back(interp.call({"wm", "transient", box}));
            interp.call({"set", "::tk::Priv(button)", button});
        });
    };
    answer_with(".okno.__tk__messagebox", "ok");
    dialogs.over(".okno")->error("Tytuł", "Coś poszło nie tak.");
    answer_with(".okno.__tk__messagebox", "yes");
    EXPECT_TRUE(dialogs.over(".okno")->ask_yes_no("Tytuł", "Otworzyć plik?"));
    EXPECT_EQ(owners, (std::vector<std::string>{".okno", ".okno"}));
}

TEST(TkTreeview, ShowsRowsThroughTheDiffAndKeepsTheSelection) {
    tk::Interp interp;
    interp.call({"ttk::treeview", ".t"});
    tk::Treeview tree(interp, ".t");
    tree.set_columns({{"nr", "Numer", 100}, {"stan", "Stan", 120}});
    tree.show({{"1", {"FV/1", "👍 TAK"}, {"ok"}}, {"2", {"FV/2", "—"}, {}}});
    tree.select({"2"});
    // Against the first list, row 1 goes, row 3 is new and row 2 stays with a changed value. Row 2
    // must keep its selection through this.
    tree.show({{"3", {"FV/3 {x}", "📤 WYSŁANA"}, {}}, {"2", {"FV/2", "✅ ZAPISANO"}, {}}});
    EXPECT_EQ(interp.call({".t", "children", ""}), "3 2");
    EXPECT_EQ(tree.selection(), std::vector<std::string>{"2"});
    EXPECT_EQ(interp.call({".t", "set", "2", "stan"}), "✅ ZAPISANO");
    EXPECT_EQ(interp.call({".t", "set", "3", "nr"}), "FV/3 {x}");
}

// A list rebuilt whole in slices of a millisecond: every old row goes, the new ones stand in order,
// nothing stays selected; a post handle revoked by its owner drops later posts.
TEST(TkTreeview, ReplaceInSlicesRebuildsTheListInOrder) {
    tk::Interp interp;
    interp.call({"ttk::treeview", ".t"});
    tk::Treeview tree(interp, ".t");
    tree.set_columns({{"nr", "Numer", 100}});
    tk::Timers timers(interp);
    std::vector<tk::TreeRow> first, second;
    for (int i = 0; i < 3000; ++i) first.push_back({std::to_string(i), {"FV/" + std::to_string(i)}, {}});
    // The ids run down from n5000 to n1. None matches the first list, and the descending order
    // would expose any sorting.
    for (int i = 5000; i > 0; --i) second.push_back({"n" + std::to_string(i), {"K/" + std::to_string(i)}, {}});
    int done = 0;
    // Success adds 1 and failure adds 100, so a failed rebuild can never satisfy the wait for done
    // == 1 and the test stops there.
    tree.replace_in_slices(first, timers, std::chrono::milliseconds(1), [&](std::exception_ptr e) { done += e ? 100 : 1; });
    ASSERT_TRUE(pump_until(interp, [&] { return done == 1; }, std::chrono::seconds(60)));
    tree.select({"7"});
    tree.replace_in_slices(second, timers, std::chrono::milliseconds(1), [&](std::exception_ptr e) { done += e ? 100 : 1; });
    // The call returns with the rebuild still in progress; the remaining slices run from the event
    // loop.
    EXPECT_TRUE(tree.updating());
    ASSERT_TRUE(pump_until(interp, [&] { return done == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(tree.rows(), second);
    EXPECT_EQ(interp.call({"llength", interp.call({".t", "children", ""})}), "5000");
    EXPECT_EQ(interp.call({"lindex", interp.call({".t", "children", ""}), 0}), "n5000");
    EXPECT_TRUE(tree.selection().empty());

    tk::PostQueue queue(interp);
    tk::PostHandle handle(queue);
    int ran = 0;
    EXPECT_TRUE(handle.post([&] { ++ran; }));
    handle.revoke();
    // A copy made after the revoke refuses too. The post accepted earlier still runs, which is why
    // ran ends at 1.
    EXPECT_FALSE(tk::PostHandle(handle).post([&] { ++ran; }));
    pump_until(interp, [&] { return ran > 0; });
    EXPECT_EQ(ran, 1);
}

TEST(TkFonts, NamedFontsUseAnInstalledFamily) {
    tk::Interp interp;
    tk::Fonts fonts(interp);
    EXPECT_EQ(fonts.ui_family(), "DejaVu Sans");
    EXPECT_EQ(fonts.mono_family(), "DejaVu Sans Mono");
    std::string name = fonts.ui(14, true);
    // Asking again for the same size and weight must give the same font name, not a second named
    // font.
    EXPECT_EQ(fonts.ui(14, true), name);
    // "font actual" reports what Tk resolved, so a missing family would show up here as its
    // substitute. The test needs the DejaVu fonts installed.
    EXPECT_EQ(interp.call({"font", "actual", name, "-family"}), "DejaVu Sans");
    EXPECT_EQ(interp.call({"font", "actual", name, "-weight"}), "bold");
}
