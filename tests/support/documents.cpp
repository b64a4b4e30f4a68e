/*
 * Builds FA(3) invoice XML by streaming elements in a fixed order, and reads PDF files back by
 * running command-line tools through platform::run_process. The two invoice makers start from the
 * defaults of Fa3Invoice and change what their case needs; fa3_xml or write_fa3 then turns the
 * result into a document. Text, page count, fonts and page rendering go through run_tool, which
 * makes a non-zero exit an exception. qpdf_problems and the zbarimg step call run_process
 * themselves, because a non-zero exit is an ordinary answer there. No state is kept between calls.
 */
#include "support/documents.hpp"

#include "common/pdf.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace velk::test {

// Amounts are written as they stand, with no sums made or checked: a test that changes a line has
// to change `buckets` and `gross` to match.
std::string fa3_xml(const Fa3Invoice& f) {
    // With the prefix "fa", el("NIP", "1") gives <fa:NIP>1</fa:NIP>; with none it gives
    // <NIP>1</NIP>.
    const std::string p = f.prefix.empty() ? "" : f.prefix + ":";
    auto el = [&](const std::string& name, const std::string& value) {
        return "<" + p + name + ">" + pdf::escape(value) + "</" + p + name + ">";
    };
    auto open = [&](const std::string& name) { return "<" + p + name + ">"; };
    auto close = [&](const std::string& name) { return "</" + p + name + ">"; };
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << "<" << p << "Faktura";
    // The declaration has to follow the prefix: xmlns:fa="..." for "fa", a default xmlns="..." for
    // none. A prefix with an empty `ns` stays undeclared, which a namespace-aware parser refuses.
    if (!f.ns.empty()) x << " xmlns" << (f.prefix.empty() ? "" : ":" + f.prefix) << "=\"" << f.ns << "\"";
    x << ">\n";
    x << open("Naglowek") << "<" << p << "KodFormularza kodSystemowy=\"FA (3)\" wersjaSchemy=\"1-0E\">FA"
      << close("KodFormularza") << el("WariantFormularza", "3") << el("DataWytworzeniaFa", "2026-02-02T09:15:00Z")
      << close("Naglowek") << "\n";
    x << open("Podmiot1") << open("DaneIdentyfikacyjne") << el("NIP", f.seller_nip) << el("Nazwa", f.seller_name)
      << close("DaneIdentyfikacyjne") << open("Adres") << el("KodKraju", "PL")
      << el("AdresL1", "ul. Prosta 1") << el("AdresL2", "00-001 Warszawa") << close("Adres") << close("Podmiot1")
      << "\n";
    x << open("Podmiot2") << open("DaneIdentyfikacyjne") << el("NIP", f.buyer_nip) << el("Nazwa", f.buyer_name)
      << close("DaneIdentyfikacyjne") << open("Adres") << el("KodKraju", "PL") << el("AdresL1", "ul. Krzywa 2")
      << el("AdresL2", "30-001 Kraków") << close("Adres");
    if (!f.buyer_email.empty()) x << open("DaneKontaktowe") << el("Email", f.buyer_email) << close("DaneKontaktowe");
    x << el("JST", "2") << el("GV", "2") << close("Podmiot2") << "\n";
    x << open("Fa") << el("KodWaluty", f.currency) << el("P_1", f.issue_date) << el("P_2", f.number)
      << el("P_6", f.sale_date);
    // Buckets come out in the order of the vector, so the caller decides the element order here.
    for (const auto& [name, amount] : f.buckets) x << el(name, amount);
    x << el("P_15", f.gross) << "\n";
    if (!f.exchange_rate_z.empty()) x << el("KursWalutyZ", f.exchange_rate_z);
    x << open("Adnotacje") << el("P_16", "2") << el("P_17", "2") << el("P_18", "2")
      << el("P_18A", f.split_payment ? "1" : "2") << close("Adnotacje") << "\n";
    if (f.correction) {
        x << el("RodzajFaktury", "KOR") << el("PrzyczynaKorekty", "Błędna cena") << el("TypKorekty", "2");
        for (const auto& c : f.corrected)
            x << open("DaneFaKorygowanej") << el("DataWystFaKorygowanej", c.date) << el("NrFaKorygowanej", c.number)
              << (c.ksef_number.empty() ? el("NrKSeF", "2")
                                        : el("NrKSeF", "1") + el("NrKSeFFaKorygowanej", c.ksef_number))
              << close("DaneFaKorygowanej");
        // The old parties carry numbers and names unlike the default seller and buyer, so a reader
        // that takes its data from Podmiot1K instead of Podmiot1 shows 1111111111 and is noticed.
        x << open("Podmiot1K") << open("DaneIdentyfikacyjne") << el("NIP", "1111111111")
          << el("Nazwa", "Stara nazwa sprzedawcy") << close("DaneIdentyfikacyjne") << close("Podmiot1K")
          << open("Podmiot2K") << open("DaneIdentyfikacyjne") << el("NIP", "2222222222")
          << el("Nazwa", "Stara nazwa nabywcy") << close("DaneIdentyfikacyjne") << close("Podmiot2K") << "\n";
    } else {
        x << el("RodzajFaktury", "VAT") << "\n";
    }
    // Rows are numbered from 1 in vector order; the before and after rows of a correction count
    // separately, as 1 and 2.
    int n = 0;
    for (const auto& l : f.lines) {
        x << open("FaWiersz") << el("NrWierszaFa", std::to_string(++n)) << el("P_7", l.name) << el("P_8A", l.unit)
          << el("P_8B", l.qty) << el("P_9A", l.price) << el("P_11", l.net) << el("P_11Vat", l.vat)
          << el("P_12", l.rate);
        if (!l.exchange_rate.empty()) x << el("KursWaluty", l.exchange_rate);
        if (l.before_correction) x << el("StanPrzed", "1");
        x << close("FaWiersz") << "\n";
    }
    x << open("Platnosc") << open("TerminPlatnosci") << el("Termin", f.payment_due) << close("TerminPlatnosci")
      << el("FormaPlatnosci", "6") << open("RachunekBankowy") << el("NrRB", f.bank_account)
      << close("RachunekBankowy") << close("Platnosc") << "\n";
    x << close("Fa") << "\n" << close("Faktura") << "\n";
    return x.str();
}

std::filesystem::path write_fa3(const std::filesystem::path& path, const Fa3Invoice& invoice) {
    write_text(path, fa3_xml(invoice));
    return path;
}

// The totals are after minus before: net 80.00 - 100.00 = -20.00, VAT 18.40 - 23.00 = -4.60,
// together -24.60. The 100.00 and 23.00 come from the defaults of Fa3Line, so changing those
// breaks the sums here.
Fa3Invoice correction_invoice() {
    Fa3Invoice kor;
    kor.correction = true;
    kor.number = "FK/3/2026";
    Fa3Line before;
    before.name = "Towar A";
    before.before_correction = true;
    // Copied once the name is set, so both rows describe the same goods; the copied mark then has
    // to be cleared.
    Fa3Line after = before;
    after.before_correction = false;
    // The quantity stays 1, so unit price and net are the same amount.
    after.price = after.net = "80.00";
    after.vat = "18.40";
    kor.lines = {before, after};
    kor.buckets = {{"P_13_1", "-20.00"}, {"P_14_1", "-4.60"}};
    kor.gross = "-24.60";
    return kor;
}

// The gross adds the two euro amounts, 1000.00 + 230.00 = 1230.00; P_14_1W is in another currency
// and stays out of the sum. The rate goes on the line, and `exchange_rate_z` stays empty, so no
// KursWalutyZ is written.
Fa3Invoice euro_split_payment_invoice() {
    Fa3Invoice eur;
    eur.currency = "EUR";
    eur.buckets = {{"P_13_1", "1000.00"}, {"P_14_1", "230.00"}, {"P_14_1W", "977.76"}};
    eur.gross = "1230.00";
    eur.lines[0].exchange_rate = "4.2511";
    eur.split_payment = true;
    return eur;
}

// `argv` needs at least the program, since its first entry names the tool in the error. What a
// successful run writes to standard error is dropped.
std::string run_tool(const std::vector<std::string>& argv) {
    const auto out = platform::run_process(argv, {}, std::chrono::seconds(60));
    if (out.exit_code != 0)
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(out.exit_code) + "): " + out.stderr_bytes);
    return out.stdout_bytes;
}

std::string pdf_text(const std::filesystem::path& pdf, int page) {
    std::vector<std::string> argv = {"/usr/bin/pdftotext", "-layout", "-enc", "UTF-8"};
    // Page 3 becomes "-f 3 -l 3", the same page as first and last; 0 or less sets no range and
    // reads the whole file.
    if (page > 0) {
        argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    }
    argv.push_back(pdf.string());
    // "-" sends the text to standard output; without it pdftotext writes a .txt file beside the
    // PDF and nothing would be returned.
    argv.push_back("-");
    return run_tool(argv);
}

std::string qpdf_problems(const std::filesystem::path& pdf) {
    const auto out = platform::run_process({"/usr/bin/qpdf", "--check", pdf.string()}, {}, std::chrono::seconds(60));
    // qpdf also reports through warnings, so exit code, error output and the word WARNING all have
    // to agree before the file counts as free of problems.
    if (out.exit_code == 0 && out.stderr_bytes.empty() && out.stdout_bytes.find("WARNING") == std::string::npos)
        return {};
    return "qpdf --check (" + std::to_string(out.exit_code) + "): " + out.stdout_bytes + out.stderr_bytes;
}

int pdf_pages(const std::filesystem::path& pdf) {
    std::istringstream info(run_tool({"/usr/bin/pdfinfo", pdf.string()}));
    std::string line;
    // The label must start the line, so a title that contains "Pages:" is not taken for it.
    // std::stoi skips the padding blanks after the label; -1 means that no such line came.
    while (std::getline(info, line))
        if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
    return -1;
}

std::string pdf_fonts(const std::filesystem::path& pdf) { return run_tool({"/usr/bin/pdffonts", pdf.string()}); }

std::vector<std::string> pdf_qr_codes(const std::filesystem::path& pdf) {
    TempDir dir;
    run_tool({"/usr/bin/pdftoppm", "-r", "300", "-png", pdf.string(), (dir.path() / "page").string()});
    std::vector<std::filesystem::path> pages;
    // Directory order is unspecified. pdftoppm pads page numbers to equal width (page-01,
    // page-10), so sorting by name gives page order.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());
    std::vector<std::string> codes;
    for (const auto& page : pages) {
        // All symbologies are switched off before QR is switched on, so the order of the two -S
        // options matters. The exit code is not looked at, because zbarimg also returns non-zero
        // for a page without a code.
        const auto out = platform::run_process({"/usr/bin/zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable",
                                                page.string()},
                                               {}, std::chrono::seconds(60));
        std::istringstream lines(out.stdout_bytes);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) codes.push_back(line);
    }
    return codes;
}

std::string openssl_digest(const std::filesystem::path& file) {
    // The path travels as $1 ("sh" fills $0), so blanks or quotes in it are not parsed by the
    // shell. A SHA-256 digest is 32 bytes, 44 base64 characters with one "=", hence 43 after tr.
    const auto out = platform::run_process(
        {"/bin/sh", "-c", "openssl dgst -sha256 -binary \"$1\" | basenc --base64url | tr -d '=\\n'", "sh", file.string()},
        {}, std::chrono::seconds(30));
    if (out.exit_code != 0) throw std::runtime_error("openssl digest failed: " + out.stderr_bytes);
    return out.stdout_bytes;
}

}  // namespace velk::test
