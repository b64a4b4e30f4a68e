#include "inbox_gui/window/log_pane.hpp"

#include "common/time.hpp"

#include <string_view>
#include <vector>

namespace velk::gui {
namespace {

constexpr std::size_t kLogPaneLines = 2000;
// Bytes put into the pane at once: never more characters than Tk is handed in one text.
constexpr std::size_t kInsertBytes = tk::kMaxTextChars / 2;
// Lines longer than this are not wrapped (their tag), and only their first bytes are laid out on
// screen: the rest is in the pane (it is copied with the line) but elided.
constexpr std::size_t kLongLineBytes = 2000;
constexpr const char* kLongLineTag = "long_line";
constexpr const char* kLongRestTag = "long_line_rest";

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a character.
std::size_t cut_at_character(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut > 0 ? cut : max_bytes;  // no character start at all: the text is malformed anyway
}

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
    tcl.call({log, "tag", "configure", kLongRestTag, "-elide", 1});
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
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            pending_.swap(queue_);
        } else {
            for (auto& line : queue_) pending_.push_back(std::move(line));
            queue_.clear();
        }
    }
    if (pending_.empty() || log.empty() || *window_closed_) return;
    // The lines go in with few insertions and one trim per run. A run writes about kInsertBytes
    // and leaves the rest to a run a moment later, so a burst of text (a cycle summary of a
    // megabyte) never holds the Tk thread long: its window events and timers get their turn in
    // between. Every text handed to Tk stays below the longest text the bridge passes, so
    // nothing is cut. A very long line stays on one display line and only its start is laid out,
    // because laying out or wrapping all of it would hold the Tk thread for a tenth of a second
    // and more at every later drain while it is in view.
    tk::Args words;
    std::string batch;
    std::size_t bytes = 0;  // in the insertion being built
    std::size_t written = 0;  // in this run
    auto end_batch = [&] {
        if (batch.empty()) return;
        words.push_back(batch);
        words.push_back("");
        batch.clear();
    };
    auto flush = [&] {
        end_batch();
        if (!words.empty()) {
            words.insert(words.begin(), {log, "insert", "end"});
            interp_->call(words);
        }
        words.clear();
        bytes = 0;
    };
    auto add_piece = [&](std::string_view text, tk::Arg tags) {
        if (bytes + text.size() > kInsertBytes) flush();
        end_batch();
        words.push_back(std::string(text));
        words.push_back(std::move(tags));
        bytes += text.size();
        written += text.size();
    };
    while (!pending_.empty() && written < kInsertBytes) {
        const std::string_view line(pending_.front());
        if (line_offset_ == 0 && line.size() <= kLongLineBytes) {
            if (bytes + line.size() + 1 > kInsertBytes) flush();
            batch.append(line);
            batch += '\n';
            bytes += line.size() + 1;
            written += line.size() + 1;
            pending_.pop_front();
            continue;
        }
        if (line_offset_ == 0) {
            line_offset_ = cut_at_character(line, kLongLineBytes);
            add_piece(line.substr(0, line_offset_), kLongLineTag);
        }
        while (line_offset_ < line.size() && written < kInsertBytes) {
            const std::size_t n = cut_at_character(line.substr(line_offset_), kInsertBytes);
            add_piece(line.substr(line_offset_, n), std::vector<std::string>{kLongLineTag, kLongRestTag});
            line_offset_ += n;
        }
        if (line_offset_ < line.size()) break;
        add_piece("\n", kLongLineTag);
        pending_.pop_front();
        line_offset_ = 0;
    }
    // What is left goes in with a run a moment later (armed first: a failed run does not hold it up).
    if (!pending_.empty() && !timers_.pending(next_run_)) next_run_ = timers_.after(1, [this] { _drain_log_queue(); });
    flush();
    // Keep the last lines only: every line ends with a line break, so the line of "end-1c" is
    // one past the last text line.
    const std::string last = interp_->call({log, "index", "end-1c"});
    const long long line = std::stoll(last.substr(0, last.find('.')));
    const long long extra = line - static_cast<long long>(kLogPaneLines);
    if (extra > 1) interp_->call({log, "delete", "1.0", std::to_string(extra) + ".0"});
    interp_->call({log, "see", "end"});
}

void LogPane::clear() {
    interp_->call({log, "delete", "1.0", "end"});
    // The rest of a long line whose start has just gone is not shown either.
    if (line_offset_ > 0) {
        pending_.pop_front();
        line_offset_ = 0;
    }
}

}  // namespace velk::gui
