/*
 * Turns an invoice XML tree into display data: metadata() builds a record, correction_lines()
 * words such a record as text, and settlement_lines() reads label and amount pairs straight from
 * the tree. from_file() puts a process-wide cache in front of metadata(), keyed by path,
 * modification time and size, so a changed file is parsed again. The cache mutex is held for
 * look-up and for storing but not while parsing, so two threads may parse the same file at once.
 */
#include "app/register/document_display.hpp"

#include "common/xml.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"

#include <list>
#include <map>
#include <mutex>
#include <tuple>

namespace velk::document_display {
namespace {

constexpr size_t kCacheSize = 4096;
const std::string kDash = "\u2014";  // em dash

// An absent element and an empty one both give an empty string, so callers cannot tell them apart.
std::string text(const xmlNode* node, std::string_view name) {
    const xmlNode* match = xml::find_first(node, name);
    return match ? xml::own_text(match) : std::string();
}

std::string child_text(const xmlNode* node, std::string_view name) {
    const xmlNode* match = xml::first_child(node, name);
    return match ? xml::own_text(match) : std::string();
}

// XML white space only: a form feed or vertical tab in a value stays.
std::string trim(std::string_view s) { return text::trim_ascii(s, " \t\n\r"); }

using Key = std::tuple<std::string, long long, long long>;

// The list keeps the order of use and the map finds a list position by key. List iterators survive
// a splice and the insertion or removal of other nodes, which is why the map may hold them. Both
// containers must change together, under the mutex.
struct Cache {
    std::mutex mutex;
    std::list<std::pair<Key, Record>> entries;  // most recently used first
    std::map<Key, std::list<std::pair<Key, Record>>::iterator> index;
};

Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

Record default_metadata() {
    return Record{{"kind", ""}, {"correction", false}, {"label", "Nieustalony"}, {"reason", ""},
                  {"originals", Record::array()}};
}

Record metadata(const xmlNode* root) {
    std::string kind = text(root, "RodzajFaktury");
    // A kind outside the lists here, an empty one included, is labelled "Nieustalony" but still
    // kept as written in "kind".
    bool correction = kind == "KOR" || kind == "KOR_ZAL" || kind == "KOR_ROZ";
    std::string label = correction ? "Korekta"
                        : (kind == "ZAL" || kind == "UPR" || kind == "ROZ" || kind == "VAT") ? "Faktura"
                                                                                               : "Nieustalony";
    Record originals = Record::array();
    // A field missing from an entry becomes an empty string instead of dropping the entry, so
    // correction_lines() can still list it with a dash.
    for (const xmlNode* e : xml::find_all(root, "DaneFaKorygowanej")) {
        originals.push_back(Record{{"number", text(e, "NrFaKorygowanej")},
                                   {"date", text(e, "DataWystFaKorygowanej")},
                                   {"ksef", text(e, "NrKSeFFaKorygowanej")}});
    }
    return Record{{"kind", kind}, {"correction", correction}, {"label", label},
                  {"reason", text(root, "PrzyczynaKorekty")}, {"originals", originals}};
}

Record from_file(const std::filesystem::path& path) {
    std::string normal = path.lexically_normal().string();
    // A NUL inside the path would end it early in a C file call and could name a different file.
    if (normal.empty() || normal.find('\0') != std::string::npos) return default_metadata();
    const platform::FileStamp stamp = platform::file_stamp(normal);
    if (!stamp.exists || stamp.directory) return default_metadata();
    // The stamp is read before parsing. If the file changes in between, the record is stored under
    // the older stamp, and the next call, seeing a new one, parses again.
    Key key{normal, stamp.mtime_ns, stamp.size};
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.index.find(key);
        if (it != c.index.end()) {
            // Splicing moves the node to the front without copying it, so the iterator held in the
            // index stays valid.
            c.entries.splice(c.entries.begin(), c.entries, it->second);
            return it->second->second;
        }
    }
    Record record;
    try {
        xml::Document doc = xml::parse_file(normal);
        record = metadata(doc.root());
    } catch (const std::exception&) {
        return default_metadata();
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    // Looked up again because the lock was released during parsing. Inserting blindly could leave
    // two list nodes under one key, and evicting the older one would then erase the index entry of
    // the newer.
    auto it = c.index.find(key);
    if (it != c.index.end()) return it->second->second;  // another thread stored it first
    c.entries.emplace_front(key, record);
    c.index[key] = c.entries.begin();
    // A call adds at most one entry, so dropping one restores the limit. The index goes first,
    // since its key is read from the node that pop_back() destroys.
    if (c.entries.size() > kCacheSize) {
        c.index.erase(c.entries.back().first);
        c.entries.pop_back();
    }
    return record;
}

std::vector<std::string> correction_lines(const Record& info) {
    std::vector<std::string> lines;
    if (!info.value("correction", false)) return lines;
    auto joined = [](std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
        std::string out;
        out.reserve(a.size() + b.size() + c.size() + d.size());
        out.append(a).append(b).append(c).append(d);
        return out;
    };
    const std::string reason = text_of(info, "reason");
    lines.push_back(joined("Przyczyna korekty: ", reason.empty() ? std::string_view("nie podano w XML") : reason));
    const Record originals = info.contains("originals") ? info["originals"] : Record::array();
    for (const Record& o : originals) {
        const std::string number = text_of(o, "number"), date = text_of(o, "date"), ksef = text_of(o, "ksef");
        // Number and date keep their place with a dash when empty: "FV/1" without a date reads
        // "Faktura korygowana: FV/1 | data: —". The KSeF line is left out instead.
        lines.push_back(joined("Faktura korygowana: ", number.empty() ? std::string_view(kDash) : number, " | data: ",
                               date.empty() ? std::string_view(kDash) : date));
        if (!ksef.empty()) lines.push_back(joined("Numer KSeF faktury korygowanej: ", ksef));
    }
    if (originals.empty()) lines.emplace_back("Brak danych faktury korygowanej w XML");
    return lines;
}

std::vector<std::pair<std::string, std::string>> settlement_lines(const xmlNode* root) {
    std::vector<std::pair<std::string, std::string>> lines;
    const xmlNode* fa = xml::first_child(root, "Fa");
    if (fa == nullptr) return lines;
    std::string currency = child_text(fa, "KodWaluty");
    const xmlNode* settlement = xml::first_child(fa, "Rozliczenie");
    if (settlement == nullptr) return lines;
    // The currency comes from Fa, not from the settlement block. Trimming removes the joining
    // blank when one side is empty: "100.00" without a currency stays "100.00".
    auto amount = [&](const std::string& value) { return trim(value + " " + currency); };
    // Charges and deductions come out in document order, and an entry is listed even without a
    // reason or an amount.
    for (const xmlNode* entry : xml::child_elements(settlement)) {
        std::string_view name = xml::local_name(entry);
        if (name != "Obciazenia" && name != "Odliczenia") continue;
        std::string reason = child_text(entry, "Powod");
        std::string label = std::string(name == "Obciazenia" ? "Obciążenie" : "Odliczenie") + ": " +
                            (reason.empty() ? std::string("brak opisu") : reason);
        lines.emplace_back(label, amount(child_text(entry, "Kwota")));
    }
    const std::pair<const char*, const char*> totals[] = {{"SumaObciazen", "Suma obciążeń"},
                                                          {"SumaOdliczen", "Suma odliczeń"},
                                                          {"DoZaplaty", "Do zapłaty"},
                                                          {"DoRozliczenia", "Do rozliczenia"}};
    // Totals follow the entries in the order of this table, whatever their order in the file, and
    // an absent or empty one is left out.
    for (auto [element, label] : totals) {
        std::string value = child_text(settlement, element);
        if (!value.empty()) lines.emplace_back(label, amount(value));
    }
    return lines;
}

void clear_cache() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.entries.clear();
    c.index.clear();
}

}  // namespace velk::document_display
