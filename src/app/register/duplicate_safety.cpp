/*
 * Works from logged invoice_status answers with status 200. reconcile() copies the invoicing time
 * from such an answer into invoices that have a KSeF number but no time, and logs each recovery.
 * prior_accepted() looks for another row of the same document that holds a KSeF number, taking its
 * environment from the row or, failing that, from the UPO address in its answers.
 * environment_of_url() makes that last step by comparing hosts with those of ksef_api_url(). Log
 * payloads that are not JSON objects are skipped, not raised.
 */
#include "app/register/duplicate_safety.hpp"

#include "app/settings/config.hpp"
#include "app/register/invoice_deadlines.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>

namespace velk {
namespace {

// Host of an absolute address: lower case, without user part or port; nullopt when the text does
// not read as an address, "" when it has no host.
std::optional<std::string> host_of(const std::string& url) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        // Not an absolute address: no host (a relative or empty address).
        if (url.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
        return std::string();
    }
    for (size_t i = 0; i < scheme_end; ++i) {
        char c = url[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    std::string authority = url.substr(scheme_end + 3);
    // The path, query and fragment are cut off first, because they may themselves contain "@" or
    // ":" and would mislead the searches below.
    size_t end = authority.find_first_of("/?#");
    if (end != std::string::npos) authority.resize(end);
    // The last "@" counts, so a user part that itself contains one is dropped whole.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    // A bracketed IPv6 literal is full of colons, so it is taken up to "]" before any search for a
    // port; the brackets are not part of the result.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        size_t colon = authority.find(':');
        host = colon == std::string::npos ? authority : authority.substr(0, colon);
        if (colon != std::string::npos) {
            std::string port = authority.substr(colon + 1);
            // An empty port passes, as all_of is true for an empty range: "Host:" and "Host:443"
            // both give "host".
            if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        }
    }
    return text::to_lower_ascii(host);
}

bool reads_with_offset(const std::string& invoicing_date) {
    std::string normalised;
    for (char ch : invoicing_date) {
        // The UTC mark is spelled out as an offset before parsing, so "10:00:00Z" is read as
        // "10:00:00+00:00" and counts as having one.
        if (ch == 'Z') normalised += "+00:00";
        else normalised += ch;
    }
    auto when = read_iso_datetime(normalised);
    return when && when->offset.has_value();
}

}  // namespace

std::string environment_of_url(const std::string& url) {
    auto host = host_of(url);
    if (!host || host->empty()) return {};
    for (const char* env : {"prod", "test", "demo"}) {
        auto api_host = host_of(ksef_api_url(env));
        // Only hosts are compared, so scheme, port and path play no part. The first environment in
        // the list with an equal host wins.
        if (api_host && *api_host == *host) return env;
    }
    return {};
}

long long reconcile(Connection& conn) {
    auto pending = conn.query(
        "SELECT id, company_id, ksef_number, ksef_session_reference FROM invoices "
        "WHERE ksef_number IS NOT NULL AND ksef_number <> '' "
        "AND (ksef_submitted_at IS NULL OR ksef_submitted_at = '')");
    long long filled = 0;
    for (const Record& inv : pending) {
        // Answers are matched by company, KSeF number and session, not by invoice id, so one
        // logged under another row with the same three values also counts. In SQL "=" matches no
        // NULL, so an invoice without a session reference finds no answers and stays unfilled.
        auto answers = conn.query(
            "SELECT l.payload FROM ksef_logs l JOIN invoices i ON i.id = l.invoice_id "
            "WHERE l.action = 'invoice_status' AND l.status = '200' "
            "AND i.company_id = ? AND i.ksef_number = ? AND i.ksef_session_reference = ? "
            "ORDER BY l.id ASC",
            {inv["company_id"], inv["ksef_number"], inv["ksef_session_reference"]});
        const std::string number = inv["ksef_number"].get<std::string>();
        for (const Record& row : answers) {
            if (!row["payload"].is_string()) continue;
            Record payload = try_parse_json(row["payload"].get<std::string>());
            if (payload.is_discarded() || !payload.is_object()) continue;
            auto k = payload.find("ksefNumber");
            // The join shows only what the invoice row holds, so the number inside the answer must
            // agree too before its time is used.
            if (k == payload.end() || !k->is_string() || k->get<std::string>() != number) continue;
            auto d = payload.find("invoicingDate");
            if (d == payload.end() || !d->is_string() || d->get<std::string>().empty()) continue;
            const std::string invoicing_date = d->get<std::string>();
            // A time without an offset cannot be placed on a Warsaw day by assessment(), so the
            // search goes on to the next answer.
            if (!reads_with_offset(invoicing_date)) continue;
            // The time is stored exactly as received, a "Z" included; assessment() does its own
            // conversion when it reads the column.
            conn.execute("UPDATE invoices SET ksef_submitted_at = ? WHERE id = ?", {invoicing_date, inv["id"]});
            Record recovery = Record::object();
            recovery["invoicingDate"] = invoicing_date;
            recovery["source"] = "confirmed_invoice_status_200";
            conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
                         {inv["id"], "duplicate_time_recovered", "ok", to_compact_ascii(recovery)});
            ++filled;
            // Stopping here makes the earliest usable answer win and gives one log row per
            // invoice. A filled invoice no longer meets the first query, so a repeated run leaves
            // it alone.
            break;
        }
    }
    return filled;
}

std::optional<Record> prior_accepted(Connection& conn, const Record& invoice, const std::string& environment) {
    auto text = [&](const char* key) { return text_of(invoice, key); };
    if (text("invoice_number").empty() || text("seller_nip").empty()) return std::nullopt;
    // IS and IS NOT treat NULL as a comparable value. An invoice without an id is thus compared
    // with every stored row, where "<>" against NULL would match none, and one without a company
    // matches rows without a company.
    auto candidates = conn.query(
        "SELECT * FROM invoices WHERE id IS NOT ? AND company_id IS ? AND seller_nip = ? AND invoice_number = ? "
        "AND ksef_number IS NOT NULL AND ksef_number <> '' ORDER BY id ASC",
        {invoice.value("id", Record()), invoice.value("company_id", Record()), text("seller_nip"),
         text("invoice_number")});
    for (const Record& candidate : candidates) {
        std::string env = text_of(candidate, "send_environment");
        // Logs are consulted only when the row names no environment; a stored one is final, even
        // if it differs from the one asked for.
        if (env.empty()) {
            auto answers = conn.query(
                "SELECT payload FROM ksef_logs WHERE invoice_id = ? AND action = 'invoice_status' AND status = '200'",
                {candidate["id"]});
            for (const Record& row : answers) {
                if (!row["payload"].is_string()) continue;
                Record payload = try_parse_json(row["payload"].get<std::string>());
                if (payload.is_discarded() || !payload.is_object()) continue;
                std::string url;
                auto u = payload.find("upoDownloadUrl");
                if (u != payload.end()) {
                    if (!u->is_string()) continue;
                    url = u->get<std::string>();
                }
                env = environment_of_url(url);
                // An answer without a UPO address, or with an unknown host, leaves env empty and
                // the next answer is tried.
                if (!env.empty()) break;
            }
        }
        // A candidate whose environment stays unknown is passed over, so it is not reported as a
        // duplicate. Rows come in id order, so the first match has the lowest id.
        if (!env.empty() && env == environment) return candidate;
    }
    return std::nullopt;
}

}  // namespace velk
