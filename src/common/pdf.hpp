#pragma once
// A small flow layout for A4 PDF documents over cairo + pango, with QR codes from libqrencode.
//
// A document is a list of blocks laid out from the top of the first page: paragraphs in a small
// mark-up (pango's: <b>, <span size="..">, line breaks as "\n"), fixed gaps, page breaks, QR
// drawings and tables (column widths, per-cell padding, alignment, background, grid and outline,
// a heading row repeated on every page the table continues on, splitting between rows).
// Every value that comes from a file or a database enters mark-up only through `escape`.
//
// The font is chosen through fontconfig by family name and embedded (as a subset) by cairo.
// A document is rendered to a temporary sibling of the output file, cairo's status is checked
// after finishing, and only then is the file renamed into place: a failed render never leaves a
// broken file under the final name and never replaces a good earlier one.
#include "platform/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::pdf {

// A layout or rendering failure (cairo's status, a row taller than a page).
class PdfError : public Error {
public:
    using Error::Error;
};

constexpr double mm(double millimetres) { return millimetres * 72.0 / 25.4; }

struct Color {
    double r = 0, g = 0, b = 0;
    // "#rrggbb"; anything else gives black.
    static Color hex(std::string_view text);
};

enum class Align { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };

// Text with the five mark-up characters (& < > " ') written as entities, so it prints as written.
// Invalid UTF-8 is replaced by U+FFFD first (pango refuses it otherwise).
std::string escape(std::string_view text);

// The family to draw with: `preferred` when fontconfig knows it, otherwise the family that
// fontconfig offers for "Sans". Never fails.
std::string resolve_font_family(const std::string& preferred = "DejaVu Sans");

struct TextStyle {
    std::string font = "DejaVu Sans";
    double size = 9;      // pt
    double leading = 12;  // pt between baselines
    Align align = Align::Left;
    Color color;
};

struct Paragraph {
    std::string markup;  // pango mark-up; "\n" breaks the line
    TextStyle style;
    std::string link;    // when set, the paragraph is a link to this address
};

struct Spacer {
    double height = 0;  // pt
};

struct PageBreak {};

// The QR code of `value` (error correction L, smallest version, quiet zone of 4 modules),
// scaled so that code and quiet zone make a square of `size` points. Dark modules black, no
// background. Constructing it encodes the value: a value too long for any QR version throws
// velk::ValueError with a Polish message.
class QrCode {
public:
    QrCode(std::string value, double size);
    const std::string& value() const { return value_; }
    double size() const { return size_; }
    int modules() const { return width_; }          // modules per side, quiet zone excluded
    bool dark(int x, int y) const { return cells_[static_cast<std::size_t>(y) * width_ + x] != 0; }
    std::string link;  // when set, the drawing is a link to this address

private:
    std::string value_;
    double size_;
    int width_ = 0;
    std::vector<unsigned char> cells_;
};

struct Table;
using Block = std::variant<Paragraph, Spacer, PageBreak, QrCode, Table>;

struct CellStyle {
    double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
    Align align = Align::Left;  // placement of QR drawings; paragraphs carry their own alignment
    VAlign valign = VAlign::Bottom;
    std::optional<Color> background;
};

struct Cell {
    std::vector<Block> content;
    CellStyle style;
};

struct Table {
    std::vector<double> widths;          // pt
    std::vector<std::vector<Cell>> rows;
    int repeat_rows = 0;                 // heading rows repeated at the top of each continuation
    Align placement = Align::Center;     // on the content width (a wider table overhangs both sides)
    double grid_width = 0;               // line around every cell, 0 for none
    Color grid_color;
    double box_width = 0;                // outline around the whole table, 0 for none
    Color box_color;
};

struct PageSetup {
    double width = mm(210), height = mm(297);
    double margin_left = mm(14), margin_right = mm(14), margin_top = mm(12), margin_bottom = mm(12);
    double frame_inset = 6;  // further inset of the content frame on every side
};

struct Document {
    PageSetup page;
    std::vector<Block> blocks;
    std::string title;  // document information
    // Called between blocks while the document is laid out, and once more before a rendered file
    // takes its final name; whatever it throws (velk::Cancelled for a run the user stopped) ends
    // the render, and no file is left.
    std::function<void()> checkpoint;
};

// Lays the document out and writes it to `output_path` through a temporary sibling (parent
// folders created). Throws PdfError, velk::OSError (file system) or velk::ValueError.
void render(const Document& doc, const std::filesystem::path& output_path);

// Lays the document out into memory and returns the PDF bytes (benchmarks, previews).
std::string render_to_bytes(const Document& doc);

}  // namespace velk::pdf
