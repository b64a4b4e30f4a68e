#pragma once
// Getting work onto and off the Tk thread.
//
// PostQueue   worker threads hand closures to the Tk thread; they run there in the order posted,
//             each owning its data. Closed before exit: later posts are refused and dropped. A
//             thread that may outlive the queue posts through a Sender, which stays valid.
// Timers      one-shot and periodic Tk-thread timers; a periodic job is re-armed before each run,
//             so it keeps running even when one run fails. Errors go to the Interp's error sink.
// BackgroundTask
//             work on a thread of its own (one that never keeps the process alive), exactly one
//             completion posted back to the Tk thread, also when the work failed; a busy flag
//             read on the Tk thread.
// start_daemon_thread
//             a detached thread whose body is guarded: an escaping exception goes to the
//             thread error handler the program set (its error log), never std::terminate.
#include "inbox_gui/tk/bridge.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::tk {

class PostQueue {
public:
    // Create on the Tk thread: that thread runs the posted closures.
    explicit PostQueue(Interp& interp);
    ~PostQueue();  // closes
    PostQueue(const PostQueue&) = delete;
    PostQueue& operator=(const PostQueue&) = delete;

    // Any thread. False (closure dropped) once the queue is closed.
    bool post(std::function<void()> fn);
    // Tk thread. Drops what is still queued and refuses every later post.
    void close();
    bool closed() const;

    struct State;

    // The queue's way in, for a thread that may still post after the queue has gone: it shares
    // the queue's state, so a post after the queue closed (it closes as it goes) is dropped.
    class Sender {
    public:
        // Any thread. False (closure dropped) once the queue is closed.
        bool post(std::function<void()> fn) const;

    private:
        friend class PostQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };
    Sender sender() const { return Sender(state_); }

private:
    std::shared_ptr<State> state_;
};

// How a detached thread reaches a queue whose owner may be gone by the time it finishes: the
// owner revokes the handle (on the Tk thread) before the queue goes; a post after that is
// dropped. Copies share one state.
class PostHandle {
public:
    explicit PostHandle(PostQueue& queue);
    // Any thread. False (closure dropped) once revoked or once the queue is closed.
    bool post(std::function<void()> fn) const;
    // Tk thread. Waits for a post under way, then refuses every later one.
    void revoke();

private:
    struct Shared {
        std::mutex mutex;
        PostQueue* queue;
    };
    std::shared_ptr<Shared> shared_;
};

class Timers {
public:
    using Id = unsigned long long;
    explicit Timers(Interp& interp);
    ~Timers();  // cancels every pending timer
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // Runs `fn` once after `ms` milliseconds.
    Id after(int ms, std::function<void()> fn);
    // Runs `fn` every `ms` milliseconds, the first time after `ms`.
    Id every(int ms, std::function<void()> fn);
    void cancel(Id id);
    bool pending(Id id) const;

    struct Entry;

private:
    Id arm(int ms, int period, std::function<void()> fn);
    friend void timer_fired(void*);
    Interp* interp_;
    Id next_ = 0;
    std::map<Id, std::unique_ptr<Entry>> entries_;
};

// Where the report (see describe_current_exception) of an exception that left the body of a
// thread started here goes. The program sets it once at start; until then such reports are
// dropped. Any thread.
using ThreadErrorHandler = void (*)(std::string_view report);
void set_thread_error_handler(ThreadErrorHandler handler);

// Starts a detached thread running `body`; an exception leaving it goes to the thread error
// handler.
void start_daemon_thread(std::function<void()> body);

// Waits until every thread start_daemon_thread started has ended, or `limit` has passed; true
// when none is left. The window calls it as it goes, after telling its workers to stop, so no
// such thread is still reading the register while the program's statics are torn down.
bool wait_for_daemon_threads(std::chrono::milliseconds limit);

template <class T>
struct Outcome {
    std::optional<T> value;  // set when the work returned
    std::string error;       // the error's message when it failed
    std::string report;      // the error's type and message
    bool ok() const { return value.has_value(); }
};

class BackgroundTask {
public:
    explicit BackgroundTask(PostQueue& queue) : sender_(queue.sender()), busy_(std::make_shared<bool>(false)) {}

    // Tk thread. True while a started task has not completed yet.
    bool busy() const { return *busy_; }

    // Tk thread. Runs `work` on a new thread and posts `done` with its outcome; refused (false)
    // while busy. The completion is dropped only when the queue has been closed (or has gone)
    // meanwhile.
    template <class T>
    bool start(std::function<T()> work, std::function<void(Outcome<T>)> done) {
        if (*busy_) return false;
        *busy_ = true;
        auto busy = busy_;
        start_daemon_thread([sender = sender_, busy, work = std::move(work), done = std::move(done)]() mutable {
            Outcome<T> outcome;
            try {
                outcome.value = work();
            } catch (...) {
                auto text = describe_current_exception();
                outcome.error = text.message;
                outcome.report = text.report;
            }
            sender.post([busy, done = std::move(done), outcome = std::move(outcome)]() mutable {
                *busy = false;
                done(std::move(outcome));
            });
        });
        return true;
    }

private:
    PostQueue::Sender sender_;
    std::shared_ptr<bool> busy_;
};

}  // namespace velk::tk

namespace velk::tk {

// A one-shot event shared between the Tk thread and a worker: set once, read and waited on from
// any thread.
class StopEvent {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits up to `timeout`; true when the event is (or becomes) set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace velk::tk
