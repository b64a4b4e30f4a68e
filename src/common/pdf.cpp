/*
 * Turns a Document into a PDF, with cairo drawing and pango laying out text. Both render functions
 * create a cairo surface and pass it to lay_out, which feeds the blocks in order to a Flow; the
 * Flow keeps a vertical cursor, starts pages, and splits paragraphs between lines and tables
 * between rows. Measuring comes before drawing, and the boxes it yields hold the pango layouts
 * that are then drawn. Blocks inside table cells go through the fixed drawing functions, which
 * never start a page. Drawing errors collect in cairo's own status, which is checked after layout
 * and again once the surface is finished.
 */
#include "common/pdf.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/system_error.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <qrencode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <strings.h>
#include <memory>
#include <random>
#include <system_error>

namespace velk::pdf {

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the block's type and
// a block type without a branch does not compile.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Lets overloaded{...} deduce its lambda types from the braces.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Valid text is returned as it is; anything else is decoded and encoded again code point by code
// point, so pango and cairo receive well-formed UTF-8.
std::string valid_utf8(std::string_view text) {
    if (unicode::is_valid_utf8(text)) return std::string(text);
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::next_code_point(text, pos);
        unicode::append_utf8(out, d.code_point);
        // The loop ends only because the decoder reports a length of at least 1, for broken bytes
        // too.
        pos += d.length;
    }
    return out;
}

// Strips control characters other than "\n" and "\t", which pango would draw as boxes or refuse.
std::string printable(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Testing single bytes cannot cut a character: every byte of a multi-byte UTF-8 sequence
        // is 0x80 or above. A carriage return is dropped, so "a\r\nb" becomes "a\nb", and so is
        // NUL, which would end the C string given to pango.
        if (u < 0x20 && c != '\n' && c != '\t') continue;
        if (u == 0x7F) continue;
        out += c;
    }
    return out;
}

// A PangoLayout is a reference-counted GObject, so it is released with g_object_unref and not with
// delete.
struct LayoutFree {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutFree>;

// Everything measuring and drawing needs: the cairo context and a pango context at 72 dpi.
class Painter {
public:
    // Borrows the cairo context, which must outlive the painter, and owns the pango context.
    explicit Painter(cairo_t* cr) : cr_(cr) {
        // Pango font maps are not thread-safe: each thread keeps one of its own, released when the
        // thread ends, so fonts are loaded once per thread rather than once per document.
        struct ThreadFontMap {
            PangoFontMap* map = pango_cairo_font_map_new();
            ~ThreadFontMap() { g_object_unref(map); }
        };
        thread_local ThreadFontMap thread_map;
        context_ = pango_font_map_create_context(thread_map.map);
        pango_cairo_update_context(cr, context_);
        // At 72 dpi a point equals one PDF unit, so sizes given in points inside markup match the
        // page's units.
        pango_cairo_context_set_resolution(context_, 72.0);
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinting fits glyphs and their advances to whole pixels; without it text measures the
        // same at any scale, as a page without pixels needs.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context_, options);
        // Pango keeps its own copy of the options, so this one can go at once.
        cairo_font_options_destroy(options);
    }
    ~Painter() { g_object_unref(context_); }
    // A copy would release the same pango context twice.
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    cairo_t* cr() const { return cr_; }

    // Builds the wrapped and aligned layout of one paragraph; measure_paragraph takes its lines
    // from it. Markup that pango cannot parse ends in ValueError.
    LayoutPtr layout(const Paragraph& p, double width) const {
        LayoutPtr layout(pango_layout_new(context_));
        PangoFontDescription* desc = pango_font_description_from_string(p.style.font.c_str());
        // Replaces any size named in the font string. Pango counts in units of 1/1024, so a size
        // of 9 is passed as 9216.
        pango_font_description_set_absolute_size(desc, p.style.size * PANGO_SCALE);
        pango_layout_set_font_description(layout.get(), desc);
        pango_font_description_free(desc);
        // Padding wider than its column makes the width negative, and pango reads -1 as no
        // wrapping at all, hence the lower limit of 1.
        pango_layout_set_width(layout.get(), static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
        // Lines break between words, and inside a word only when it is too long for a line, so a
        // long number or address still stays within the width.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        switch (p.style.align) {
            case Align::Left: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT); break;
            case Align::Center: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER); break;
            case Align::Right: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT); break;
        }
        const std::string markup = printable(valid_utf8(p.markup));
        GError* error = nullptr;
        // pango_layout_set_markup has no way to return an error, so the markup is parsed once
        // beforehand just to obtain the message.
        if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, nullptr, nullptr, &error)) {
            const std::string message = error ? error->message : "?";
            if (error) g_error_free(error);
            throw ValueError("Niepoprawny znacznik tekstu dokumentu PDF: " + message);
        }
        pango_layout_set_markup(layout.get(), markup.c_str(), -1);
        return layout;
    }

private:
    cairo_t* cr_;
    PangoContext* context_ = nullptr;
};

// One laid-out line of a paragraph: its layout line, baseline offset and height.
struct LineBox {
    // Belongs to the paragraph's layout and is valid only while the ParagraphBox holds that
    // layout.
    PangoLayoutLine* line;
    double x;         // left of the line inside the paragraph (alignment)
    double ascent;    // baseline below the line's top
    double height;    // leading
};

// Keeps the layout alive together with the lines that point into it; `height` is the sum of the
// line heights.
struct ParagraphBox {
    LayoutPtr layout;
    std::vector<LineBox> lines;
    double height = 0;
};

// Lays the paragraph out and records where each line goes. Pango gives even an empty text one
// line, so an empty paragraph still takes up one leading.
ParagraphBox measure_paragraph(const Painter& painter, const Paragraph& p, double width) {
    ParagraphBox box;
    box.layout = painter.layout(p, width);
    PangoLayoutIter* iter = pango_layout_get_iter(box.layout.get());
    do {
        PangoRectangle logical;
        // These extents are relative to the layout, so their x already includes the shift from
        // centre or right alignment.
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle line_logical;
        // These extents are relative to the baseline: the top of the line has a negative y, and
        // its negation is the ascent.
        pango_layout_line_get_extents(line, nullptr, &line_logical);
        const double natural_ascent = -line_logical.y / double(PANGO_SCALE);
        const double natural_height = line_logical.height / double(PANGO_SCALE);
        const double leading = std::max(p.style.leading, 0.0);
        // The baseline sits where a line of `leading` height puts it: the natural ascent plus half
        // the difference between the leading and the natural height.
        const double ascent = natural_ascent + (leading - natural_height) / 2.0;
        // With a natural ascent of 9, a natural height of 12 and a leading of 14, the baseline
        // lies 9 + (14 - 12) / 2 = 10 below the line's top.
        box.lines.push_back({line, logical.x / double(PANGO_SCALE), ascent, leading});
        box.height += leading;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return box;
}

// Quotes a value for cairo's tag attribute syntax, where a bare quote would end the string early:
// it's becomes 'it\'s'.
std::string cairo_attribute_text(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Opens a link tag and closes it on leaving the scope, so begin and end stay paired even when an
// exception passes. An empty address leaves cr_ null, and then neither call is made.
class LinkScope {
public:
    LinkScope(cairo_t* cr, const std::string& uri) : cr_(uri.empty() ? nullptr : cr) {
        if (cr_) {
            const std::string attributes = "uri=" + cairo_attribute_text(valid_utf8(uri));
            cairo_tag_begin(cr_, CAIRO_TAG_LINK, attributes.c_str());
        }
    }
    ~LinkScope() {
        if (cr_) cairo_tag_end(cr_, CAIRO_TAG_LINK);
    }

private:
    cairo_t* cr_;
};

// Draws the lines from `first` up to but not including `last`, with the top of line `first` at y.
// This lets add_paragraph continue the same box on the next page.
void draw_lines(const Painter& painter, const ParagraphBox& box, const Paragraph& p, double x, double y,
                std::size_t first, std::size_t last) {
    cairo_t* cr = painter.cr();
    cairo_save(cr);
    cairo_set_source_rgb(cr, p.style.color.r, p.style.color.g, p.style.color.b);
    LinkScope link(cr, p.link);
    double top = y;
    for (std::size_t i = first; i < last; ++i) {
        const auto& l = box.lines[i];
        cairo_move_to(cr, x + l.x, top + l.ascent);
        pango_cairo_show_layout_line(cr, l.line);
        top += l.height;
    }
    cairo_restore(cr);
}

void draw_qr(cairo_t* cr, const QrCode& qr, double x, double y) {
    const int n = qr.modules();
    // The size includes a quiet zone of 4 modules on each side. A code of 25 modules at size 66
    // gets modules of 66 / 33 = 2, and its first column starts 8 to the right of x.
    const double module = qr.size() / (n + 8);
    cairo_save(cr);
    LinkScope link(cr, qr.link);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int row = 0; row < n; ++row) {
        int col = 0;
        while (col < n) {
            if (!qr.dark(col, row)) {
                ++col;
                continue;
            }
            int end = col;
            while (end < n && qr.dark(end, row)) ++end;
            // A run of dark modules in a row becomes one rectangle, which leaves no hairline seams
            // between them: columns 0 to 6 give a single one 7 modules wide.
            cairo_rectangle(cr, x + (col + 4) * module, y + (row + 4) * module, (end - col) * module, module);
            col = end;
        }
    }
    // The rectangles of all rows form one path, filled here in one go.
    cairo_fill(cr);
    cairo_restore(cr);
}

// The line is centred on the rectangle's edge, so half of its width falls outside.
void stroke_rect(cairo_t* cr, const Color& color, double width, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, color.r, color.g, color.b);
    cairo_set_line_width(cr, width);
    cairo_rectangle(cr, x, y, w, h);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Height of a block placed inside a cell of the given inner width (cells never split).
double block_height(const Painter& painter, const Block& block, double width);
// Declared ahead because the calls are mutually recursive: a cell may hold a table, whose rows are
// drawn by draw_row again.
void draw_block_fixed(const Painter& painter, const Block& block, double x, double y, double width, Align align);

// Measurements of one row, made by measure_row and used by draw_row. Both lists are indexed by
// cell and then by block, in step with the cell's content; `height` is that of the tallest cell,
// padding included.
struct RowBox {
    double height = 0;
    std::vector<std::vector<double>> heights;  // per cell, per block
    // Paragraphs laid out while measuring, drawn from here (per cell, per block; empty for others).
    std::vector<std::vector<std::shared_ptr<ParagraphBox>>> paragraphs;
};

double column_total(const Table& t) {
    double w = 0;
    for (double c : t.widths) w += c;
    return w;
}

// Cells beyond the table's column widths are left out. draw_row stops at the same cell, so its
// indexes into the box stay in range.
RowBox measure_row(const Painter& painter, const Table& table, const std::vector<Cell>& row) {
    RowBox box;
    for (std::size_t c = 0; c < row.size() && c < table.widths.size(); ++c) {
        const Cell& cell = row[c];
        const double inner = table.widths[c] - cell.style.pad_left - cell.style.pad_right;
        double h = cell.style.pad_top + cell.style.pad_bottom;
        std::vector<double> hs;
        std::vector<std::shared_ptr<ParagraphBox>> ps;
        for (const auto& b : cell.content) {
            if (const auto* p = std::get_if<Paragraph>(&b)) {
                ps.push_back(std::make_shared<ParagraphBox>(measure_paragraph(painter, *p, inner)));
                hs.push_back(ps.back()->height);
            } else {
                // The empty entry keeps the indexes aligned with the content and tells draw_row to
                // use draw_block_fixed.
                ps.push_back(nullptr);
                hs.push_back(block_height(painter, b, inner));
            }
            h += hs.back();
        }
        box.heights.push_back(std::move(hs));
        box.paragraphs.push_back(std::move(ps));
        box.height = std::max(box.height, h);
    }
    return box;
}

// `box` must come from measure_row for this same table and row. In each cell the background goes
// first, then the content, then the grid line, so the fill hides neither.
void draw_row(const Painter& painter, const Table& table, const std::vector<Cell>& row, const RowBox& box,
              double x, double y) {
    cairo_t* cr = painter.cr();
    double cx = x;
    for (std::size_t c = 0; c < row.size() && c < table.widths.size(); ++c) {
        const Cell& cell = row[c];
        const double w = table.widths[c];
        if (cell.style.background) {
            cairo_save(cr);
            cairo_set_source_rgb(cr, cell.style.background->r, cell.style.background->g, cell.style.background->b);
            cairo_rectangle(cr, cx, y, w, box.height);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        double content = 0;
        for (double h : box.heights[c]) content += h;
        // In a row 30 high with padding of 2 above and below, a cell whose content is 10 high has
        // a room of 26: Bottom moves it down by 16, Middle by 8.
        const double room = box.height - cell.style.pad_top - cell.style.pad_bottom;
        double top = y + cell.style.pad_top;
        if (cell.style.valign == VAlign::Bottom) top += room - content;
        else if (cell.style.valign == VAlign::Middle) top += (room - content) / 2.0;
        const double inner = w - cell.style.pad_left - cell.style.pad_right;
        for (std::size_t i = 0; i < cell.content.size(); ++i) {
            if (const auto& laid = box.paragraphs[c][i])
                draw_lines(painter, *laid, std::get<Paragraph>(cell.content[i]), cx + cell.style.pad_left, top, 0,
                           laid->lines.size());
            else
                draw_block_fixed(painter, cell.content[i], cx + cell.style.pad_left, top, inner, cell.style.align);
            top += box.heights[c][i];
        }
        if (table.grid_width > 0) stroke_rect(cr, table.grid_color, table.grid_width, cx, y, w, box.height);
        cx += w;
    }
}

// The result has to agree with what draw_block_fixed draws, since draw_row places the next block
// by it. A page break counts as nothing inside a cell.
double block_height(const Painter& painter, const Block& block, double width) {
    return std::visit(overloaded{
                          [&](const Paragraph& p) { return measure_paragraph(painter, p, width).height; },
                          [](const Spacer& s) { return s.height; },
                          [](const PageBreak&) { return 0.0; },
                          [](const QrCode& q) { return q.size(); },
                          [&](const Table& t) {
                              double h = 0;
                              for (const auto& row : t.rows) h += measure_row(painter, t, row).height;
                              return h;
                          },
                      },
                      block);
}

// Draws a table in one piece, without page breaks or repeated headings. Placement works within
// `width`: a centred table 120 wide in a width of 200 starts 40 to the right of x.
void draw_table_fixed(const Painter& painter, const Table& t, double x, double y, double width) {
    const double total = column_total(t);
    double left = x;
    if (t.placement == Align::Center) left = x + (width - total) / 2.0;
    else if (t.placement == Align::Right) left = x + width - total;
    double top = y;
    for (const auto& row : t.rows) {
        // Rows are measured again here, because block_height returned only their total height.
        const RowBox box = measure_row(painter, t, row);
        draw_row(painter, t, row, box, left, top);
        top += box.height;
    }
    // The outline comes last, so row backgrounds cannot cover it.
    if (t.box_width > 0) stroke_rect(painter.cr(), t.box_color, t.box_width, left, y, total, top - y);
}

// `align` moves only QR codes; paragraphs follow their own style and tables their own placement.
void draw_block_fixed(const Painter& painter, const Block& block, double x, double y, double width, Align align) {
    std::visit(overloaded{
                   [&](const Paragraph& p) {
                       const ParagraphBox box = measure_paragraph(painter, p, width);
                       draw_lines(painter, box, p, x, y, 0, box.lines.size());
                   },
                   [](const Spacer&) {},
                   [](const PageBreak&) {},
                   [&](const QrCode& q) {
                       double left = x;
                       if (align == Align::Center) left = x + (width - q.size()) / 2.0;
                       else if (align == Align::Right) left = x + width - q.size();
                       draw_qr(painter.cr(), q, left, y);
                   },
                   [&](const Table& t) { draw_table_fixed(painter, t, x, y, width); },
               },
               block);
}

// The page flow: a cursor in the content frame of the current page.
class Flow {
public:
    Flow(cairo_t* cr, const PageSetup& page, const Painter& painter)
        : cr_(cr), painter_(painter) {
        left_ = page.margin_left + page.frame_inset;
        // The inset counts on both sides: a page 595 wide with margins of 40 and an inset of 5
        // leaves 595 - 80 - 10 = 505.
        width_ = page.width - page.margin_left - page.margin_right - 2 * page.frame_inset;
        top_ = page.margin_top + page.frame_inset;
        bottom_ = page.height - page.margin_bottom - page.frame_inset;
        y_ = top_;
    }

    void add(const Block& block) {
        std::visit(overloaded{
                       [&](const Paragraph& p) { add_paragraph(p); },
                       [&](const Spacer& s) {
                           // A gap at the top of a page is dropped; one that does not fit ends the page.
                           if (y_ == top_) return;
                           if (y_ + s.height > bottom_) new_page();
                           else y_ += s.height;
                       },
                       [&](const PageBreak&) {
                           // At the top of a page the break is already met, and another one would
                           // leave a blank page.
                           if (y_ != top_) new_page();
                       },
                       [&](const QrCode& q) {
                           // A code taller than the whole frame is still drawn; the second
                           // condition spares a useless blank page before it.
                           if (y_ + q.size() > bottom_ && y_ != top_) new_page();
                           draw_qr(cr_, q, left_, y_);
                           y_ += q.size();
                       },
                       [&](const Table& t) { add_table(t); },
                   },
                   block);
    }

private:
    double room() const { return bottom_ - y_; }

    // Emits the current page and puts the cursor at the top of the next. Whatever belongs to the
    // old page must be drawn before this call.
    void new_page() {
        cairo_show_page(cr_);
        y_ = top_;
    }

    void add_paragraph(const Paragraph& p) {
        const ParagraphBox box = measure_paragraph(painter_, p, width_);
        // A paragraph that would fit on a page of its own is moved there whole; a longer one
        // starts here and is split. With a frame of 700 and 100 left, a paragraph of 150 moves and
        // one of 800 starts at once.
        if (box.height > room() && y_ != top_ && box.height <= bottom_ - top_) new_page();
        std::size_t first = 0;
        while (first < box.lines.size()) {
            std::size_t last = first;
            double used = 0;
            // At the top of a page the first line is taken whatever its height. Without that, a
            // line taller than the frame would start new pages forever.
            while (last < box.lines.size() && (used + box.lines[last].height <= room() || (last == first && y_ == top_))) {
                used += box.lines[last].height;
                ++last;
            }
            // Not even one line fits below the earlier content; after the new page the next pass
            // takes at least one.
            if (last == first) {
                new_page();
                continue;
            }
            draw_lines(painter_, box, p, left_, y_, first, last);
            y_ += used;
            first = last;
            // Only remaining lines call for a page, so the next block can follow directly below
            // the last line.
            if (first < box.lines.size()) new_page();
        }
    }

    // Places a table in the flow, breaking only between rows. All rows are measured first, since
    // page decisions need the heading's height and that of rows not yet drawn.
    void add_table(const Table& t) {
        const double total = column_total(t);
        double left = left_;
        if (t.placement == Align::Center) left = left_ + (width_ - total) / 2.0;
        else if (t.placement == Align::Right) left = left_ + width_ - total;

        std::vector<RowBox> boxes;
        boxes.reserve(t.rows.size());
        for (const auto& row : t.rows) boxes.push_back(measure_row(painter_, t, row));
        // A negative count means no heading, and one above the number of rows makes every row a
        // heading.
        const std::size_t heading = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, t.repeat_rows)), t.rows.size());
        double heading_height = 0;
        for (std::size_t i = 0; i < heading; ++i) heading_height += boxes[i].height;
        const double frame = bottom_ - top_;

        // Top of the part of the table on the current page; each part gets its own outline.
        double segment_top = y_;
        auto close_segment = [&] {
            if (t.box_width > 0 && y_ > segment_top)
                stroke_rect(cr_, t.box_color, t.box_width, left, segment_top, total, y_ - segment_top);
        };

        std::size_t i = 0;
        while (i < t.rows.size()) {
            // The heading rows stay with the first body row; a row that does not fit starts a page.
            double need = boxes[i].height;
            if (i < heading) {
                need = heading_height + (heading < t.rows.size() ? boxes[heading].height : 0.0);
            }
            if (need > room() && y_ != top_) {
                // The outline belongs to the page being left and ends at the present cursor, so it
                // is drawn before new_page resets both.
                close_segment();
                new_page();
                segment_top = y_;
                // A heading row that itself moved to the new page is drawn by the main loop below,
                // so only body rows bring a repeated heading.
                if (i >= heading) {
                    for (std::size_t h = 0; h < heading; ++h) {
                        draw_row(painter_, t, t.rows[h], boxes[h], left, y_);
                        y_ += boxes[h].height;
                    }
                }
            }
            // A body row may have to share its page with the repeated heading, so that height is
            // taken off the limit: with a frame of 700 and a heading of 40, a body row above 660
            // is refused.
            if (boxes[i].height > frame - (i >= heading ? heading_height : 0.0))
                throw PdfError("Wiersz tabeli dokumentu PDF nie mieści się na stronie.");
            draw_row(painter_, t, t.rows[i], boxes[i], left, y_);
            y_ += boxes[i].height;
            ++i;
        }
        close_segment();
    }

    cairo_t* cr_;
    // Held by reference, so the painter must outlive the flow; lay_out declares it first.
    const Painter& painter_;
    double left_ = 0, width_ = 0, top_ = 0, bottom_ = 0, y_ = 0;
};

// Turns a cairo status into PdfError; `what` names the stage in the message.
void check_status(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS)
        throw PdfError(std::string("Nie udało się utworzyć dokumentu PDF (") + what + "): " +
                       cairo_status_to_string(status));
}

// `closure` is the string passed when the surface was created; cairo hands over the bytes in
// order, piece by piece.
cairo_status_t write_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The PDF's bytes go to a file the program opened itself, so that a refused write is known by
// the system's reason (cairo reports only that writing failed).
struct FileSink {
    // Opened and closed by render; the sink only writes to it.
    int fd = -1;
    // The errno of a refused write, or 0 while there is none.
    int error = 0;
};

cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<FileSink*>(closure);
    while (length > 0) {
        // write may accept fewer bytes than asked, so the loop goes on with the rest.
        const ssize_t n = ::write(sink->fd, data, length);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            sink->error = errno;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

// Draws the whole document but does not finish the surface: the callers do that and check its
// status again, since the end of the file is written only then.
void lay_out(cairo_surface_t* surface, const Document& doc) {
    check_status(cairo_surface_status(surface), "powierzchnia");
    if (!doc.title.empty())
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, valid_utf8(doc.title).c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "VELK KSeF");
    cairo_t* cr = cairo_create(surface);
    // Declared outside the inner block, so the cairo context is released after the painter and the
    // flow that use it.
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> guard(cr, cairo_destroy);
    {
        Painter painter(cr);
        Flow flow(cr, doc.page, painter);
        // cairo 1.16 writes a link tag into the structure tree, and without an enclosing structure
        // element it refers the page's parent tree to a structure object it never writes (strict
        // checkers and PDF/A archives refuse the file). One Document element around the whole
        // content gives every link a parent that is written.
        cairo_tag_begin(cr, "Document", "");
        for (const auto& block : doc.blocks) {
            // Runs before each block. An exception thrown here ends the rendering, and render then
            // removes its temporary file.
            if (doc.checkpoint) doc.checkpoint();
            flow.add(block);
        }
        cairo_tag_end(cr, "Document");
        // Emits the last page, as the flow emits a page only when it moves on to another. A
        // document without blocks becomes one blank page.
        cairo_show_page(cr);
    }
    // A cairo context keeps its error and ignores later drawing, so this one check covers all the
    // calls above.
    check_status(cairo_status(cr), "rysowanie");
}

}  // namespace

// Accepts exactly "#" and six hex digits, and returns a default Color for anything else. "#336699"
// gives 51/255, 102/255 and 153/255, that is 0.2, 0.4 and 0.6.
Color Color::hex(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return {};
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = text::hex_digit_value(text[static_cast<std::size_t>(i) + 1]);
        if (v[i] < 0) return {};
    }
    return {(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

// Prepares plain text for use in a paragraph's markup, where a bare "&" or "<" would make the
// layout throw. Escape a text once only: a second pass would escape the ampersands of the first,
// and the entities would show up in print.
std::string escape(std::string_view text) {
    const std::string clean = valid_utf8(text);
    std::string out;
    out.reserve(clean.size());
    for (char c : clean) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Returns `preferred` if a font of that family can be loaded, otherwise the family that "Sans"
// leads to, or "Sans" itself if that fails too.
std::string resolve_font_family(const std::string& preferred) {
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    std::string result = preferred;
    // Gives the family of the font actually loaded. Pango substitutes another font for a missing
    // family, so a successful load alone proves nothing.
    auto family_of = [&](const std::string& name) -> std::string {
        PangoFontDescription* desc = pango_font_description_from_string(name.c_str());
        PangoFont* font = pango_font_map_load_font(map, context, desc);
        pango_font_description_free(desc);
        if (!font) return {};
        PangoFontDescription* got = pango_font_describe(font);
        // The name belongs to the description, so it is copied before that is freed.
        std::string family = pango_font_description_get_family(got) ? pango_font_description_get_family(got) : "";
        pango_font_description_free(got);
        g_object_unref(font);
        return family;
    };
    const std::string found = family_of(preferred);
    // Letter case does not matter, but the argument must be a bare family name: "DejaVu Sans Bold"
    // loads the family "DejaVu Sans", which differs, and so leads to the fallback.
    if (found.empty() || strcasecmp(found.c_str(), preferred.c_str()) != 0) {
        const std::string fallback = family_of("Sans");
        result = fallback.empty() ? "Sans" : fallback;
    }
    g_object_unref(context);
    g_object_unref(map);
    return result;
}

QrCode::QrCode(std::string value, double size) : value_(std::move(value)), size_(size) {
    // The encoder takes a C string and would silently stop at a NUL, leaving a code with only part
    // of the data.
    if (value_.find('\0') != std::string::npos) throw ValueError("Dane kodu QR zawierają znak NUL.");
    // Cleared so that the value read after a failure comes from this call.
    errno = 0;
    // Version 0 lets the library choose the smallest code that holds the data, at the lowest error
    // correction level.
    QRcode* code = QRcode_encodeString8bit(value_.c_str(), 0, QR_ECLEVEL_L);
    if (!code) {
        if (errno == ERANGE || errno == EINVAL)
            throw ValueError("Dane kodu QR są zbyt długie (" + std::to_string(value_.size()) +
                             " bajtów); kod QR nie może ich pomieścić.");
        throw ValueError("Nie udało się utworzyć kodu QR: " + platform::system_error_text(errno));
    }
    width_ = code->width;
    cells_.resize(static_cast<std::size_t>(width_) * width_);
    // Only the lowest bit says whether a module is dark; the others describe its role in the code.
    // The modules lie row by row.
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i] = code->data[i] & 1;
    QRcode_free(code);
}

std::string render_to_bytes(const Document& doc) {
    // Declared before the surface's guard, so it still exists if the surface is destroyed during
    // an exception and writes its remaining bytes.
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write_to_string, &out, doc.page.width, doc.page.height);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> guard(surface, cairo_surface_destroy);
    lay_out(surface, doc);
    // Writes the rest of the file; until then `out` is incomplete.
    cairo_surface_finish(surface);
    check_status(cairo_surface_status(surface), "zapis");
    return out;
}

// Writes to a temporary file beside the target and renames it at the end, so a failed or stopped
// rendering leaves an existing file at the target as it was.
void render(const Document& doc, const std::filesystem::path& output_path) {
    namespace stdfs = std::filesystem;
    const stdfs::path parent = output_path.parent_path();
    std::error_code ec;
    if (!parent.empty()) {
        stdfs::create_directories(parent, ec);
        if (ec) platform::throw_system_error("Nie można utworzyć folderu", parent, ec);
    }
    // The random number tells processes apart and the counter tells calls within one process
    // apart, so parallel renderings to the same target use different temporary files.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::string temp_name(1, '.');
    temp_name += output_path.filename().string();
    temp_name += ".tmp-";
    temp_name += std::to_string(rd());
    temp_name += '-';
    temp_name += std::to_string(counter.fetch_add(1));
    const stdfs::path temp = output_path.parent_path() / temp_name;
    try {
        FileSink sink;
        // O_EXCL refuses a name that already exists instead of overwriting that file.
        sink.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (sink.fd < 0) {
            // Saved at once, because later calls may change errno.
            const int err = errno;
            platform::throw_system_error("Nie można zapisać pliku PDF", output_path, err);
        }
        // Kept for later, so that the system's reason for a failed write is reported ahead of
        // cairo's general status.
        cairo_status_t finished = CAIRO_STATUS_SUCCESS;
        try {
            cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write_to_file, &sink, doc.page.width, doc.page.height);
            // Destroys the surface on leaving the try block, also on an exception, and so before
            // the descriptor is closed; cairo may still write while being destroyed.
            std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> guard(surface, cairo_surface_destroy);
            lay_out(surface, doc);
            cairo_surface_finish(surface);
            finished = cairo_surface_status(surface);
        } catch (...) {
            ::close(sink.fd);
            // A refused write surfaces as cairo's drawing error: the system's reason says more.
            if (sink.error != 0) platform::throw_system_error("Nie można zapisać pliku PDF", output_path, sink.error);
            throw;
        }
        // Some file systems report a failed write only on close. An earlier write error is kept,
        // as it came first.
        if (::close(sink.fd) != 0 && sink.error == 0) sink.error = errno;
        if (sink.error != 0) platform::throw_system_error("Nie można zapisać pliku PDF", output_path, sink.error);
        check_status(finished, "zapis");
        // The last point at which the caller can stop before the target is replaced.
        if (doc.checkpoint) doc.checkpoint();
        // Both paths are in the same folder, so the rename replaces an existing file in one step.
        stdfs::rename(temp, output_path, ec);
        if (ec) platform::throw_system_error("Nie można zapisać pliku PDF", output_path, ec);
    } catch (...) {
        // A failed removal is ignored, so the caller sees the original error.
        std::error_code ignored;
        stdfs::remove(temp, ignored);
        throw;
    }
}

}  // namespace velk::pdf
