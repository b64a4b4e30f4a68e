#include "inbox_gui/window/log_pane.hpp"

#include "common/time.hpp"

#include <vector>

namespace velk::gui {
namespace {

constexpr std::size_t kLogPaneLines = 2000;
// Bytes put into the pane at once: never more characters than Tk is handed in one text.
constexpr std::size_t kInsertBytes = tk::kMaxTextChars / 2;

}  // namespace

LogPane::LogPane(tk::Interp& interp, const bool& window_closed)
    : interp_(&interp), window_closed_(&window_closed), timers_(interp) {}

void LogPane::build(const std::string& frame, tk::Fonts& fonts) {
    tk::Interp& tcl = *interp_;
    log = frame + ".text";
    const std::string scroll = frame + ".scroll";
    tcl.call({"text", log, "-wrap", "word", "-font", fonts.mono(10), "-height", 10, "-yscrollcommand",
              tk::Arg(std::vector<std::string>{scroll, "set"})});
    tcl.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", tk::Arg(std::vector<std::string>{log, "yview"})});
    tcl.call({"grid", log, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
    tcl.call({"grid", "rowconfigure", frame, 0, "-weight", 1});
    tcl.call({"grid", "columnconfigure", frame, 0, "-weight", 1});
}

void LogPane::start(int ms) {
    timers_.every(ms, [this] { _drain_log_queue(); });
}

void LogPane::_log(const std::string& message) {
    std::string line(1, '[');
    line += time::local_now_text("%Y-%m-%d %H:%M:%S");
    line += "] ";
    line += message;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(line));
}

void LogPane::_drain_log_queue() {
    std::deque<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        lines.swap(queue_);
    }
    if (lines.empty() || log.empty() || *window_closed_) return;
    // Few insertions and one trim per batch, however many lines came (each insertion stays
    // below the longest text the bridge hands to Tk).
    std::string batch;
    auto flush = [&] {
        if (!batch.empty()) interp_->call({log, "insert", "end", batch});
        batch.clear();
    };
    for (const auto& line : lines) {
        if (batch.size() + line.size() + 1 > kInsertBytes) flush();
        batch += line;
        batch += '\n';
    }
    flush();
    // Keep the last lines only: every line ends with a line break, so the line of "end-1c" is
    // one past the last text line.
    const std::string last = interp_->call({log, "index", "end-1c"});
    const long long line = std::stoll(last.substr(0, last.find('.')));
    const long long extra = line - static_cast<long long>(kLogPaneLines);
    if (extra > 1) interp_->call({log, "delete", "1.0", std::to_string(extra) + ".0"});
    interp_->call({log, "see", "end"});
}

void LogPane::clear() { interp_->call({log, "delete", "1.0", "end"}); }

}  // namespace velk::gui
