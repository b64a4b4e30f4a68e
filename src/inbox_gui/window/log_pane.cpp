#include "inbox_gui/window/log_pane.hpp"

#include "common/time.hpp"

#include <vector>

namespace velk::gui {
namespace {

constexpr std::size_t kLogPaneLines = 2000;
// Bytes put into the pane at once: never more characters than Tk is handed in one text.
constexpr std::size_t kInsertBytes = tk::kMaxTextChars / 2;
// Lines longer than this are not wrapped (their tag).
constexpr std::size_t kLongLineBytes = 2000;
constexpr const char* kLongLineTag = "long_line";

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
    tcl.call({log, "tag", "configure", kLongLineTag, "-wrap", "none"});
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
    // below the longest text the bridge hands to Tk). A very long line (a whole cycle summary)
    // stays on one display line: wrapping it would cost the Tk thread a second and more at
    // every later drain while it is in the pane.
    tk::Args words;
    std::string batch;
    std::size_t bytes = 0;
    auto flush = [&] {
        if (!batch.empty()) {
            words.push_back(batch);
            words.push_back("");
            batch.clear();
        }
        if (!words.empty()) {
            words.insert(words.begin(), {log, "insert", "end"});
            interp_->call(words);
        }
        words.clear();
        bytes = 0;
    };
    for (const auto& line : lines) {
        if (bytes + line.size() + 1 > kInsertBytes) flush();
        bytes += line.size() + 1;
        if (line.size() > kLongLineBytes) {
            if (!batch.empty()) {
                words.push_back(batch);
                words.push_back("");
                batch.clear();
            }
            words.push_back(line + "\n");
            words.push_back(kLongLineTag);
        } else {
            batch += line;
            batch += '\n';
        }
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
