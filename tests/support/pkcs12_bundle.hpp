#pragma once
// PKCS#12 files of any make-up for certificate-loading tests: a key, a certificate and further
// certificates, each optional (the test certificates themselves come from test_pki).
#include <string>
#include <vector>

namespace velk::test {

std::string make_pkcs12_bundle(const std::string& password, const std::string* key_pem, const std::string* cert_pem,
                               const std::vector<std::string>& extra_cert_pems);

// Key and certificate paired in one file without asking whether they belong together (a key of
// another certificate makes a file no export tool would write), key and certificates unencrypted,
// the file sealed with the password.
std::string make_unchecked_pkcs12(const std::string& password, const std::string& key_pem, const std::string& cert_pem);

// Key and certificate in the older form Windows used to export: RC2-40 for the certificates,
// 3DES for the key (needs OpenSSL's legacy provider to read).
std::string make_legacy_pkcs12(const std::string& password, const std::string& key_pem, const std::string& cert_pem);

}  // namespace velk::test
