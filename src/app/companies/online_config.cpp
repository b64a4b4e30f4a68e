/*
 * Turns an invoice number into the settings of the branch it belongs to. Everything rests on
 * branches(), which builds a fresh entry for each enabled branch of the active company; the other
 * methods walk that list, so each call looks the company and its branches up again. With no active
 * company the list is empty, and resolve() then throws for every number.
 */
#include "app/companies/online_config.hpp"

#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "common/unicode.hpp"

namespace velk {

std::string invoice_prefix(std::string_view invoice_number) {
    std::string s = unicode::to_upper(unicode::trim(invoice_number));
    size_t i = 0;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return "";
    // The run must reach the end or a separator: "fv12" gives "FV12" and "fv-3/25" gives "FV", but
    // "FV 3" gives "", as an inner space is no separator.
    if (i == s.size() || s[i] == '/' || s[i] == '_' || s[i] == '-') return s.substr(0, i);
    return "";
}

std::vector<Record> OnlineBranchConfig::branches() const {
    auto company = get_active_company(false);
    std::vector<Record> out;
    if (!company) return out;
    std::string company_dir = unicode::trim(text_of(*company, "talveron_dir"));
    for (const auto& b : list_company_branches((*company)["id"].get<long long>(), true)) {
        Record e = Record::object();
        std::string code = normal_branch_code(text_of(b, "code"));
        std::string name = text_of(b, "name");
        e["code"] = code;
        e["name"] = name.empty() ? code : name;
        // The branch code is the only prefix, so resolve() needs an invoice prefix exactly equal
        // to it.
        e["invoice_prefixes"] = Record::array({code});
        std::string folder = unicode::trim(text_of(b, "talveron_dir"));
        if (folder.empty()) folder = company_dir;
        e["talveron_dir"] = folder;
        const RegisterPaths paths = branch_register_paths(*company, b);
        e["qs_dbf_path"] = paths.dbf_path;
        e["qs_cdx_path"] = paths.cdx_path;
        out.push_back(std::move(e));
    }
    return out;
}

Record OnlineBranchConfig::resolve(std::string_view invoice_number) const {
    std::string prefix = invoice_prefix(invoice_number);
    if (prefix.empty()) throw OnlineConfigError("Nie rozpoznano prefiksu oddziału z numeru faktury");
    // The first match wins; returning it copies the entry out of the temporary list.
    for (auto& e : branches())
        for (const auto& p : e["invoice_prefixes"])
            if (p.get<std::string>() == prefix) return e;
    throw OnlineConfigError("Brak konfiguracji online dla prefiksu oddziału " + prefix);
}

std::vector<std::string> OnlineBranchConfig::folder_codes() const {
    std::vector<std::string> out;
    for (const auto& e : branches()) out.push_back(unicode::to_lower(e["code"].get<std::string>()));
    return out;
}

std::vector<std::string> OnlineBranchConfig::filter_values() const {
    std::vector<std::string> out{"Wszystkie"};
    for (const auto& e : branches()) out.push_back(e["code"].get<std::string>() + " — " + e["name"].get<std::string>());
    out.emplace_back("Nierozpoznany");
    return out;
}

}  // namespace velk
