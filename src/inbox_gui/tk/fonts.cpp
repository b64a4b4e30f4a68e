/*
 * Chooses one installed family for each of two kinds of text when constructed, then hands out
 * named Tk fonts built on them. The fonts live in the interpreter and are looked up there by name,
 * so no list of them is kept here.
 */
#include "inbox_gui/tk/fonts.hpp"

#include "common/unicode.hpp"

#include <set>

namespace velk::tk {

std::string pick_family(const std::vector<std::string>& available, const std::vector<std::string>& preferred) {
    std::set<std::string> lowered;
    for (const auto& family : available) lowered.insert(unicode::to_lower(family));
    for (const auto& family : preferred) {
        // Returns the spelling from preferred, not the installed one; the order of preferred
        // decides, not that of available.
        if (lowered.count(unicode::to_lower(family))) return family;
    }
    return {};
}

Fonts::Fonts(Interp& interp) : interp_(&interp) {
    std::string list = interp_->call({"font", "families"});
    std::vector<std::string> available;
    int count = std::stoi(interp_->call({"llength", list}));
    available.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) available.push_back(interp_->call({"lindex", list, i}));
    ui_family_ = pick_family(available, kUiFamilies);
    mono_family_ = pick_family(available, kMonoFamilies);
}

std::string Fonts::named(const std::string& prefix, const std::string& family, int size, bool bold) {
    // Size and weight are part of the name, so ui(9, true) gives velk_ui_9_bold and cannot collide
    // with the normal weight.
    std::string name = "velk_" + prefix + "_" + std::to_string(size) + (bold ? "_bold" : "");
    std::string existing = interp_->call({"font", "names"});
    if (interp_->call({"lsearch", "-exact", existing, name}) != "-1") return name;
    Args words{"font", "create", name, "-size", size, "-weight", bold ? "bold" : "normal"};
    // Without a family the option is left out and Tk picks its default.
    if (!family.empty()) {
        words.push_back("-family");
        words.push_back(family);
    }
    interp_->call(words);
    return name;
}

std::string Fonts::ui(int size, bool bold) { return named("ui", ui_family_, size, bold); }

std::string Fonts::mono(int size, bool bold) { return named("mono", mono_family_, size, bold); }

}  // namespace velk::tk
