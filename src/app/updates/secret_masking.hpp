#pragma once
// Masking of secrets in text that leaves the machine (the support report's free texts).
//
// The whole rule, in the order it is applied:
//
// 1. By value. Every secret the program holds (`HeldSecretValues`) is replaced by "[UKRYTO]"
//    wherever it stands: as written, in any letter case, percent-encoded, in the escapes a JSON
//    writer uses ("\u0142", "\"", "\/"), and in part: every run of 16 or more characters of a held
//    value at least that long. Values shorter than 4 characters are not looked for. All of them
//    are found in one walk of the text, whatever their number.
// 2. By shape. A KSeF token "<reference>|<type>-<identifier>|<hex>" (the reference
//    "YYYYMMDD-XX-..."), held or not, in any letter case and encoded as in 1, is hidden whole. A
//    reference standing alone (a session's, an invoice's) stays.
// 3. By structure. Wherever a JSON object or array stands (a whole text, inside a line, after a
//    prefix, on one line or many): the value of every member whose name names a secret
//    (`names_a_secret`), at any depth, becomes "[UKRYTO]"; so does every other member's value in
//    an object whose naming member ("name", "key", "header", "field", "param", "parameter",
//    "variable", "label") holds a text that names a secret, in whatever order they stand, and the
//    item after a text item that names one ([name, value]). Every other name and text is masked
//    as a text of its own; everything else stays as written. A JSON value cut off by the end of
//    the text hides, besides, every value of the objects left open.
//    XML: the content of an element named by a key word (with or without a namespace prefix) to
//    its close, over lines (no close: to the end of its line, or of a text cut at the limit); the
//    value of an attribute named by a key word; an element whose "name" or "key" attribute holds
//    a key word has its content and its other attributes' values hidden.
// 4. The line rule (outside JSON values). A key word in a line, other words between it and a
//    separator: `:`, `=`, `=>`, `->`, a tab, ` - ` (a hyphen, en dash or em dash between
//    blanks), and `(`, which hides to its close on the line (the separators after it still
//    count). From the separator to the end of the line becomes "[UKRYTO]"; a line that ends at
//    its separator hides the next line that holds something; a YAML block ("|", ">") the more
//    indented lines below; a value that opens a bracket, brace or quote that does not close on
//    its line, to the line of its close. After "authorization" the rest of the line, separator or
//    not (a known scheme word such as Bearer may stay before a credential on the same line).
//    `Cookie` and `Set-Cookie` are key words, so their whole value goes. A long command-line
//    option named by a key word ("--password X", "--api-key X") hides the next word;
//    one-letter options are not read.
// 5. Wherever they stand: PEM private-key blocks, "Bearer <credential>" (on the same line),
//    JWTs, Fernet tokens; a web address of any scheme keeps scheme, host and path, its query is
//    hidden, its fragment dropped, its user information hidden (a host that cannot be taken
//    apart: "[UKRYTO_ADRES]"); punctuation and an unmatched bracket after an address stay.
//
// Key words (`names_a_secret`), found inside longer names and compared after folding (letter
// case, compatibility forms such as full-width letters and no-break spaces, Polish and other
// diacritics, JSON escapes read): authorization, token, secret, sekret, password, passwd, pwd,
// passphrase, credential, poświadcz, klucz, totp, cookie, api key (api_key, api-key, apikey),
// private key (private_key, private-key, privatekey), every inflection of "hasło" (hasł..., haseł...,
// haśl...), and "pass" as a part of a name between non-letters (SMTP_PASS, ftp.pass, --pass).
//
// What it does not promise: a secret the program does not hold, written in prose with no
// separator ("hasło do poczty to X") or before its key word ("X to moje hasło"), is not found; nor
// a name in camel case that holds "pass" only inside a longer word (smtpPass, bypass); nor a held
// value written with a mix of escapes the JSON writer does not use, or escaped twice. JSON
// nested deeper than 10 000 levels is read by its structure from its deeper part on, the levels
// above it by the line rule.
//
// Time: every walk is linear in the text's length, and at most the limit plus a margin is read:
// what comes back equals masking the whole text and then cutting it to the limit, or hides more,
// never less. The masking never throws; a text it cannot finish goes as "[UKRYTO]".
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velk {

// Whether a name names a secret: it holds one of the key words above. The one definition for
// every rule that asks: the masking's and the window's stripping of the action log.
bool names_a_secret(std::string_view name);

// The values of the secrets the program holds, found in one walk of a text.
class HeldSecretValues {
public:
    HeldSecretValues();
    ~HeldSecretValues();
    HeldSecretValues(HeldSecretValues&&) noexcept;
    HeldSecretValues& operator=(HeldSecretValues&&) noexcept;

    // One secret (blanks around it dropped; fewer than 4 characters: not looked for).
    void add(std::string_view value);
    // A KSeF token "<reference>|<type>-<identifier>|<secret>": the whole token and each of its
    // parts but the identifier (the NIP is no secret).
    void add_ksef_token(std::string_view token);
    bool empty() const;
    // The longest held value in bytes.
    std::size_t longest() const;

    struct Matcher;
    // Built on first use after the last add.
    const Matcher& matcher() const;

private:
    struct Values;
    std::unique_ptr<Values> values_;
};

// The text with secrets masked as the rule above says, cut to `limit` characters (code points).
std::string mask_secrets(std::string_view text, std::size_t limit, const HeldSecretValues* held = nullptr);

// Every held value in the text replaced by "[UKRYTO]" (step 1 alone, no cut).
std::string hide_held_values(std::string_view text, const HeldSecretValues& held);

}  // namespace velk
