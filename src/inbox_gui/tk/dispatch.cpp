/*
 * Brings work to the Tk thread and keeps count of the threads that produce it. A post stores a
 * closure and queues one Tcl event for it; the event procedure on the owning thread takes the
 * oldest closure and runs it. Timers use Tcl timer handlers on that same thread, and both send
 * escaping exceptions to the Interp. Detached threads are counted under a mutex so that shutdown
 * can wait for them.
 */
#include "inbox_gui/tk/dispatch.hpp"

#include <tcl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velk::tk {

// Shared by the queue, its senders and each waiting event, so it outlives the queue while one of
// them remains. The mutex guards items and closed; owner and interp are set once at construction.
struct PostQueue::State {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool closed = false;
    Tcl_ThreadId owner = nullptr;
    Interp* interp = nullptr;
};

namespace {

struct PostEvent {
    // Must stay first: Tcl knows only the header, and the procedures cast its address back to
    // PostEvent.
    Tcl_Event header;
    std::shared_ptr<PostQueue::State>* state;
};

int post_event_proc(Tcl_Event* event, int) {
    auto* post = reinterpret_cast<PostEvent*>(event);
    // Moved to a local, so the state survives even if the closure destroys the queue.
    std::shared_ptr<PostQueue::State> state = std::move(*post->state);
    delete post->state;
    post->state = nullptr;
    std::function<void()> fn;
    {
        std::lock_guard lock(state->mutex);
        // Returning 1 tells Tcl the event is done and can be freed; 0 would leave it queued.
        if (state->closed || state->items.empty()) return 1;
        fn = std::move(state->items.front());
        state->items.pop_front();
    }
    // Runs outside the lock, so the closure may itself post or close.
    try {
        fn();
    } catch (...) {
        state->interp->report_current_exception();
    }
    return 1;
}

int delete_post_event(Tcl_Event* event, ClientData state) {
    // Checked before the cast, because other events have another layout.
    if (event->proc != post_event_proc) return 0;
    auto* post = reinterpret_cast<PostEvent*>(event);
    if (!post->state || post->state->get() != state) return 0;
    delete post->state;
    post->state = nullptr;
    return 1;
}

}  // namespace

PostQueue::PostQueue(Interp& interp) : state_(std::make_shared<State>()) {
    state_->owner = Tcl_GetCurrentThread();
    state_->interp = &interp;
}

PostQueue::~PostQueue() { close(); }

bool PostQueue::post(std::function<void()> fn) { return sender().post(std::move(fn)); }

bool PostQueue::Sender::post(std::function<void()> fn) const {
    // Held until the event is queued, so close() cannot slip in between the check and the queueing
    // and miss this event.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->items.push_back(std::move(fn));
    // Tcl releases a handled event with ckfree, so it has to come from ckalloc.
    auto* event = reinterpret_cast<PostEvent*>(ckalloc(sizeof(PostEvent)));
    event->header.proc = post_event_proc;
    event->header.nextPtr = nullptr;
    event->state = new std::shared_ptr<State>(state_);
    Tcl_ThreadQueueEvent(state_->owner, &event->header, TCL_QUEUE_TAIL);
    // Queueing alone does not wake a thread asleep in its event loop.
    Tcl_ThreadAlert(state_->owner);
    return true;
}

PostHandle::PostHandle(PostQueue& queue) : shared_(std::make_shared<Shared>()) { shared_->queue = &queue; }

bool PostHandle::post(std::function<void()> fn) const {
    // Held across the whole post, so the queue cannot be revoked between the null check and its
    // use.
    std::lock_guard lock(shared_->mutex);
    return shared_->queue && shared_->queue->post(std::move(fn));
}

void PostHandle::revoke() {
    std::lock_guard lock(shared_->mutex);
    shared_->queue = nullptr;
}

void PostQueue::close() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
        state_->items.clear();
    }
    // Searches only the calling thread's events, hence the Tk thread rule.
    Tcl_DeleteEvents(delete_post_event, state_.get());
}

bool PostQueue::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

struct Timers::Entry {
    Timers* owner;
    Id id;
    int period;
    Tcl_TimerToken token;
    std::function<void()> fn;
};

void timer_fired(void* data) {
    auto* entry = static_cast<Timers::Entry*>(data);
    Timers* owner = entry->owner;
    std::function<void()> fn;
    if (entry->period > 0) {
        // A Tcl timer fires once, so each run arms the next and stores the new token for cancel().
        entry->token = Tcl_CreateTimerHandler(entry->period, timer_fired, entry);
        fn = entry->fn;  // the entry may be cancelled by its own run
    } else {
        fn = std::move(entry->fn);
        // Erased before the run: inside its own closure a one-shot is no longer pending.
        owner->entries_.erase(entry->id);
    }
    try {
        fn();
    } catch (...) {
        owner->interp_->report_current_exception();
    }
}

namespace {
void timer_proc(ClientData data) { timer_fired(data); }
}  // namespace

Timers::Timers(Interp& interp) : interp_(&interp) {}

Timers::~Timers() {
    // Tcl holds raw entry pointers, so the handlers must go before the map frees them.
    for (auto& [id, entry] : entries_) Tcl_DeleteTimerHandler(entry->token);
}

Timers::Id Timers::arm(int ms, int period, std::function<void()> fn) {
    Id id = ++next_;
    auto entry = std::make_unique<Entry>(Entry{this, id, period, nullptr, std::move(fn)});
    entry->token = Tcl_CreateTimerHandler(ms, timer_proc, entry.get());
    entries_.emplace(id, std::move(entry));
    return id;
}

Timers::Id Timers::after(int ms, std::function<void()> fn) { return arm(ms, 0, std::move(fn)); }

// Period 0 marks a one-shot, so every(0) repeats with period 1.
Timers::Id Timers::every(int ms, std::function<void()> fn) { return arm(ms, ms > 0 ? ms : 1, std::move(fn)); }

void Timers::cancel(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Tcl_DeleteTimerHandler(it->second->token);
    entries_.erase(it);
}

bool Timers::pending(Id id) const { return entries_.count(id) != 0; }

namespace {
std::atomic<ThreadErrorHandler> g_thread_error_handler{nullptr};
}  // namespace

void set_thread_error_handler(ThreadErrorHandler handler) { g_thread_error_handler.store(handler); }

namespace {

struct DaemonThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: threads still running when the program ends may touch it.
DaemonThreads& daemon_threads() {
    static auto* threads = new DaemonThreads;
    return *threads;
}

}  // namespace

void start_daemon_thread(std::function<void()> body) {
    DaemonThreads& threads = daemon_threads();
    {
        std::lock_guard lock(threads.mutex);
        // Counted before the thread exists, so a wait starting right now already sees it; a failed
        // start takes the count back.
        ++threads.running;
    }
    try {
        std::thread([body = std::move(body), &threads]() mutable {
            try {
                body();
            } catch (...) {
                if (ThreadErrorHandler handler = g_thread_error_handler.load())
                    handler(describe_current_exception().report);
            }
            body = nullptr;  // what the work held goes before the thread counts as ended
            std::lock_guard lock(threads.mutex);
            --threads.running;
            threads.ended.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(threads.mutex);
        --threads.running;
        throw;
    }
}

bool wait_for_daemon_threads(std::chrono::milliseconds limit) {
    DaemonThreads& threads = daemon_threads();
    std::unique_lock lock(threads.mutex);
    return threads.ended.wait_for(lock, limit, [&] { return threads.running == 0; });
}

}  // namespace velk::tk

namespace velk::tk {

void StopEvent::set() {
    {
        // Changed under the mutex, so a waiter cannot miss it between its check and its sleep.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void StopEvent::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool StopEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups and returns at once when already set.
    return cv_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace velk::tk
