// The set-up check of scrape options.
#include "collector/scrape_options.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "collector/status_fetcher.h"
#include "util/small_file.h"

namespace tarnwick::collector {
namespace {

// Deleters that let unique_ptr free OpenSSL objects with their own free functions, so each early
// return in validateTls releases the stream, certificate and key it holds.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The only spellings tls.min_version accepts, compared exactly: "tls12" or "TLS1.2" is refused.
constexpr std::array<std::string_view, 4> kTlsVersions = {"TLS10", "TLS11", "TLS12", "TLS13"};

// Never asks for a passphrase: an encrypted key cannot be used unattended.
int noPassphrase(char*, int, int, void*) { return 0; }

// The file's bytes in a memory stream; the file's own error ("open <path>: ...") otherwise.
util::Result<Bio> openPem(const std::string& path) {
  // Far beyond any real bundle of certificates.
  util::Result<std::string> text = util::ReadSmallFile(path, size_t{16} << 20);
  // The 16 MiB cap also keeps the size within int for BIO_write below; a read failure passes the
  // file's own error on unchanged.
  if (!text.ok()) return text.error();
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) < 0) {
    return util::Error("out of memory");
  }
  return bio;
}

// Only the first PEM certificate in the file is parsed, so a bundle passes when its first entry is
// a certificate.
util::Result<Certificate> firstCertificate(const std::string& path) {
  util::Result<Bio> bio = openPem(path);
  if (!bio.ok()) return bio.error();
  Certificate certificate(PEM_read_bio_X509(bio->get(), nullptr, noPassphrase, nullptr));
  // A failed parse leaves an error on OpenSSL's per-thread queue; clearing it keeps a later,
  // unrelated OpenSSL call from reporting it.
  ERR_clear_error();
  if (!certificate) return util::Error(fmt::format("{}: no PEM certificate found", path));
  return certificate;
}

// HTTP token characters: letters, digits and the fifteen listed symbols; space, colon and any byte
// above 0x7F (negative as char) are refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A host name or IP literal as it may stand in an address: no port, path, user-info or space.
bool isUsableServerName(std::string_view name) {
  // Only letters, digits, '.', '-' and '_' pass, so "host:443", "user@host" and "host/path" are
  // refused.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Every validation error reads "<where>.<key>: <problem>", e.g. where "scrape" and key
// "tls.key_file" give "scrape.tls.key_file: ...".
util::Error keyError(std::string_view where, std::string_view key, std::string_view problem) {
  return util::Error(fmt::format("{}.{}: {}", where, key, problem));
}

// Checks run in a fixed order and the first failure is returned: CA file, cert/key pairing,
// certificate, key, their match, server name, TLS version.
util::Error validateTls(const TlsOptions& tls, std::string_view where) {
  if (!tls.ca_file.empty()) {
    util::Result<Certificate> ca = firstCertificate(tls.ca_file);
    if (!ca.ok()) return keyError(where, "tls.ca_file", ca.error().message());
  }
  // Exactly one of the two set is an error naming the missing key: key_file alone reports
  // tls.cert_file.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return tls.cert_file.empty()
               ? keyError(where, "tls.cert_file", "missing: tls.key_file is set without it")
               : keyError(where, "tls.key_file", "missing: tls.cert_file is set without it");
  }
  if (!tls.cert_file.empty()) {
    util::Result<Certificate> certificate = firstCertificate(tls.cert_file);
    if (!certificate.ok()) return keyError(where, "tls.cert_file", certificate.error().message());
    util::Result<Bio> bio = openPem(tls.key_file);
    if (!bio.ok()) return keyError(where, "tls.key_file", bio.error().message());
    // noPassphrase returns a zero length, so an encrypted key fails to load here and is reported
    // as not found instead of prompting.
    PrivateKey key(PEM_read_bio_PrivateKey(bio->get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!key) {
      return keyError(where, "tls.key_file",
                      fmt::format("{}: no unencrypted PEM private key found", tls.key_file));
    }
    // X509_check_private_key returns 1 only when the key matches the certificate's public key; any
    // other result counts as a mismatch.
    const int matches = X509_check_private_key(certificate->get(), key.get());
    ERR_clear_error();
    if (matches != 1) {
      return keyError(
          where, "tls.key_file",
          fmt::format("{} does not match the certificate in {}", tls.key_file, tls.cert_file));
    }
  }
  if (!tls.server_name.empty() && !isUsableServerName(tls.server_name)) {
    return keyError(where, "tls.server_name",
                    fmt::format("\"{}\" is not a host name", tls.server_name));
  }
  if (!tls.min_version.empty()) {
    bool known = false;
    for (std::string_view version : kTlsVersions) known = known || version == tls.min_version;
    if (!known) {
      return keyError(where, "tls.min_version",
                      fmt::format("unknown TLS version \"{}\" (known: TLS10, TLS11, TLS12, TLS13)",
                                  tls.min_version));
    }
  }
  return {};
}

// A block with both password and password_file and no username reports the conflict first; the
// file is read only to prove it readable and its content is dropped.
util::Error validateBasicAuth(const BasicAuth& auth, std::string_view where) {
  const bool has_secret = !auth.password.empty() || !auth.password_file.empty();
  if (!auth.password.empty() && !auth.password_file.empty()) {
    return keyError(where, "basic_auth", "password and password_file are both set; keep one");
  }
  if (has_secret && auth.username.empty()) {
    return keyError(where, "basic_auth.username", "missing: a password is set without it");
  }
  if (!auth.password_file.empty()) {
    util::Result<std::string> password = ReadPasswordFile(auth.password_file);
    if (!password.ok())
      return keyError(where, "basic_auth.password_file", password.error().message());
  }
  return {};
}

// Names must be non-empty tokens and values free of CR, LF and NUL, because requestHead copies
// both as they stand into the request head.
util::Error validateHeaders(const std::vector<Header>& headers, std::string_view where) {
  for (const Header& header : headers) {
    if (header.name.empty()) return keyError(where, "headers", "a header name is empty");
    for (char c : header.name) {
      if (!isTokenChar(c)) {
        return keyError(where, "headers",
                        fmt::format("header name \"{}\" has a character HTTP does not allow in "
                                    "names",
                                    header.name));
      }
    }
    for (char c : header.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        // The key names the offending header, e.g. "scrape.headers.X-Token", and the message
        // leaves its value out.
        return keyError(where, fmt::format("headers.{}", header.name),
                        "the value has a line break or NUL");
      }
    }
  }
  return {};
}

}  // namespace

// Runs the TLS, basic-auth and header checks, then the timeout check, returning the first error; a
// timeout of 0 ms or less is refused.
util::Error ValidateScrapeOptions(const ScrapeOptions& options, std::string_view where) {
  if (util::Error error = validateTls(options.tls, where)) return error;
  if (util::Error error = validateBasicAuth(options.basic_auth, where)) return error;
  if (util::Error error = validateHeaders(options.headers, where)) return error;
  if (options.timeout.count() <= 0) {
    return keyError(where, "timeout", "must be more than 0");
  }
  return {};
}

}  // namespace tarnwick::collector
