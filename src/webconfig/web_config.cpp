/*
 * Strictly decodes a YAML web configuration into WebConfig and, when loading from a file, checks
 * the TLS certificate, key and client CA it names. DecodeWebConfig reads the first YAML document
 * and walks its top-level mapping through decodeTls, decodeHttp and decodeUsers, which are built
 * on forEachPair and the small typed readers. Any problem throws DecodeFailure; it is caught once
 * and turned into a one-line error, and checkConsistency then tests how the TLS fields fit
 * together. LoadWebConfig resolves relative file names against the configuration's directory and
 * runs checkCertificates, which keeps the bytes it verified. OpenSslCipherList and
 * OpenSslCurveList translate the stored names through the same tables that checked them.
 */
#include "webconfig/web_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "util/ascii.h"
#include "util/fd.h"
#include "util/small_file.h"
#include "util/sys_error.h"
#include "webconfig/bcrypt_hash.h"
#include "yaml/document.h"
#include "yaml/scalar.h"

namespace tarnwick::webconfig {
namespace {

using yaml::Node;

// The first failure of a decoding, thrown inside this file only and turned into the one-line
// error at its edge: the decoder stops at the first problem, as a strict reader should.
struct DecodeFailure {
  // Already holds the line and the key path; DecodeWebConfig only adds the source prefix.
  std::string text;
};

[[noreturn]] void fail(const Node& node, std::string_view where, std::string_view what) {
  throw DecodeFailure{fmt::format("line {}: {}: {}", node.line, where, what)};
}

// Fills the "want X, got Y" messages; the final return serves only values outside the four listed
// kinds.
std::string_view kindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kScalar:
      return "a scalar";
    case Node::Kind::kSequence:
      return "a list";
    case Node::Kind::kMapping:
      return "a mapping";
  }
  return "a node";
}

// A printable, bounded copy of a value for a message; callers never pass secrets.
std::string shown(std::string_view value) {
  // Bytes below 0x20 and DEL become '?', so a message stays on one line; a 70-byte value keeps its
  // first 64 bytes followed by "...".
  std::string out;
  for (char c : value.substr(0, 64)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  if (value.size() > 64) out += "...";
  return out;
}

// A scalar's text is returned as written, whatever its tag, so 42 and true are read as "42" and
// "true"; null, a list or a mapping fail.
std::string text(const Node& node, std::string_view where) {
  if (node.kind != Node::Kind::kScalar) {
    fail(node, where, fmt::format("want a string, got {}", kindName(node)));
  }
  return node.value;
}

// Only a scalar that yaml::Resolve classes as a boolean is accepted; a resolution error and every
// other kind reach the same failure.
bool boolean(const Node& node, std::string_view where) {
  if (node.kind == Node::Kind::kScalar) {
    util::Result<yaml::Resolved> resolved = yaml::Resolve(node.tag, node.value);
    if (resolved.ok() && resolved->kind == yaml::Resolved::Kind::kBool) return resolved->bool_value;
  }
  fail(node, where, "want a boolean (true or false)");
}

// A null value gives an empty list, and each item must be a scalar; an item's error carries the
// item's own line but the list's path.
std::vector<std::string> textList(const Node& node, std::string_view where) {
  std::vector<std::string> items;
  if (node.kind == Node::Kind::kNull) return items;
  if (node.kind != Node::Kind::kSequence) {
    fail(node, where, fmt::format("want a list, got {}", kindName(node)));
  }
  for (const Node* item : node.children) items.push_back(text(*item, where));
  return items;
}

// Calls apply(key, value) for every pair of a mapping (null counts as empty). Repeated keys
// and the merge key are refused: a strict reader must not guess which value was meant.
template <typename Apply>
void forEachPair(const Node& node, std::string_view where, Apply&& apply) {
  // So a section written as a bare key, such as "tls_server_config:", leaves every field at its
  // default.
  if (node.kind == Node::Kind::kNull) return;
  if (node.kind != Node::Kind::kMapping) {
    fail(node, where, fmt::format("want a mapping, got {}", kindName(node)));
  }
  std::set<std::string, std::less<>> seen;
  // Children alternate key, value, key, value; stopping at i + 1 keeps an odd trailing child from
  // being read as a key.
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = *node.children[i];
    const Node& value = *node.children[i + 1];
    if (key.kind != Node::Kind::kScalar) fail(key, where, "keys must be strings");
    // Keys are compared byte for byte, so "Key" and "key" count as different keys here.
    if (!seen.insert(key.value).second) {
      fail(key, where, fmt::format("key \"{}\" given twice", shown(key.value)));
    }
    apply(key, value);
  }
}

// Matching is exact and case-sensitive. The list of accepted names is built during the scan, and
// it is complete and used only when nothing matched: "TLS14" fails with "want one of TLS10, TLS11,
// TLS12, TLS13".
template <typename Enum, size_t N>
Enum oneOf(const Node& node, std::string_view where,
           const std::array<std::pair<std::string_view, Enum>, N>& names) {
  const std::string value = text(node, where);
  std::string wanted;
  for (const auto& [name, result] : names) {
    if (value == name) return result;
    wanted += wanted.empty() ? "" : ", ";
    wanted += name;
  }
  fail(node, where, fmt::format("unknown value \"{}\" (want one of {})", shown(value), wanted));
}

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuthNames{{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

// checkConsistency compares max_version with min_version by this enum order.
constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersionNames{{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// Go's names for the suites its TLS stack can be limited to, with OpenSSL's. The TLS 1.3
// suites are accepted and, as in Go, not configurable: they map to nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kCipherNames{{
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
}};

// The right-hand names are the group names handed to SSL_CTX_set1_groups_list.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurveNames{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// Each value must equal a table name exactly. The error points at the offending list item, which
// lines up with values[i] because textList made one value per child, in order.
template <size_t N>
void checkNames(const Node& list, std::string_view where, const std::vector<std::string>& values,
                const std::array<std::pair<std::string_view, std::string_view>, N>& names) {
  for (size_t i = 0; i < values.size(); ++i) {
    bool known = false;
    for (const auto& entry : names) known = known || entry.first == values[i];
    if (!known)
      fail(*list.children[i], where, fmt::format("unknown name \"{}\"", shown(values[i])));
  }
}

// Unknown names, and names whose OpenSSL spelling is empty, are skipped. So
// {"TLS_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"} gives
// "AES128-SHA:AES256-SHA", and a list of only TLS 1.3 suites gives "".
template <size_t N>
std::string openSslList(const std::vector<std::string>& values,
                        const std::array<std::pair<std::string_view, std::string_view>, N>& names) {
  std::string list;
  for (const std::string& value : values) {
    for (const auto& [name, openssl] : names) {
      if (name != value || openssl.empty()) continue;
      if (!list.empty()) list += ':';
      list += openssl;
      // The first table entry with this name decides the spelling.
      break;
    }
  }
  return list;
}

// The security headers Prometheus's exporters let a web configuration set, with the values
// some of them are limited to (empty: any).
struct AllowedHeader {
  std::string_view name;
  // Compared ignoring ASCII case; an empty list means any value without control characters.
  std::vector<std::string_view> values;
};
const std::vector<AllowedHeader>& allowedHeaders() {
  // Allocated once and never freed, so no destructor runs for it at exit.
  static const auto* headers = new std::vector<AllowedHeader>{
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return *headers;
}

// Names match ignoring case and are stored under the spelling from allowedHeaders, while the value
// keeps its own: "x-frame-options: DENY" is kept as X-Frame-Options -> "DENY".
void decodeHeaders(const Node& node, std::map<std::string, std::string>& headers) {
  forEachPair(node, "http_server_config.headers", [&](const Node& key, const Node& value) {
    const AllowedHeader* allowed = nullptr;
    for (const AllowedHeader& candidate : allowedHeaders()) {
      if (util::EqualFoldAscii(candidate.name, key.value)) allowed = &candidate;
    }
    if (allowed == nullptr) {
      fail(key, "http_server_config.headers",
           fmt::format("header \"{}\" cannot be set", shown(key.value)));
    }
    // Uses the header's standard spelling, not the key as written, so messages name it the same
    // way whatever case the file used.
    const std::string where = fmt::format("http_server_config.headers.{}", allowed->name);
    std::string header_value = text(value, where);
    // Tab is the one control character let through, since HTTP field values may contain it.
    for (char c : header_value) {
      // A line break would let the file write headers of its own choosing.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        fail(value, where, "control characters are not allowed");
      }
    }
    if (!allowed->values.empty()) {
      bool ok = false;
      for (std::string_view v : allowed->values) ok = ok || util::EqualFoldAscii(v, header_value);
      if (!ok) fail(value, where, fmt::format("invalid value \"{}\"", shown(header_value)));
    }
    // Map keys are therefore always the spellings from allowedHeaders.
    headers[std::string(allowed->name)] = std::move(header_value);
  });
}

void decodeTls(const Node& node, TlsServerConfig& tls) {
  constexpr std::string_view kSection = "tls_server_config";
  forEachPair(node, kSection, [&](const Node& key, const Node& value) {
    // Built from the raw key even before it is known; the unknown-key branch reports kSection with
    // a shown() copy instead.
    const std::string where = fmt::format("{}.{}", kSection, key.value);
    const std::string& name = key.value;
    if (name == "cert_file") {
      tls.cert_file = text(value, where);
    } else if (name == "key_file") {
      tls.key_file = text(value, where);
    } else if (name == "client_ca_file") {
      tls.client_ca_file = text(value, where);
    } else if (name == "client_auth_type") {
      tls.client_auth_type = oneOf(value, where, kClientAuthNames);
    } else if (name == "min_version") {
      tls.min_version = oneOf(value, where, kVersionNames);
    } else if (name == "max_version") {
      tls.max_version = oneOf(value, where, kVersionNames);
    } else if (name == "cipher_suites") {
      tls.cipher_suites = textList(value, where);
      // Names are checked only after the whole list is read, so a non-scalar item fails before an
      // unknown name does.
      checkNames(value, where, tls.cipher_suites, kCipherNames);
    } else if (name == "curve_preferences") {
      tls.curve_preferences = textList(value, where);
      checkNames(value, where, tls.curve_preferences, kCurveNames);
    } else if (name == "client_allowed_sans") {
      // Kept as written; their form is not checked here.
      tls.client_allowed_sans = textList(value, where);
    } else if (name == "prefer_server_cipher_suites") {
      // Documented by Prometheus and long a no-op there: OpenSSL servers prefer their own
      // order here anyway.
      boolean(value, where);
    } else {
      fail(key, kSection, fmt::format("unknown key \"{}\"", shown(name)));
    }
  });
}

// The value of http2 is only type-checked and stored; headers are handled by decodeHeaders.
void decodeHttp(const Node& node, HttpServerConfig& http) {
  constexpr std::string_view kSection = "http_server_config";
  forEachPair(node, kSection, [&](const Node& key, const Node& value) {
    if (key.value == "headers") {
      decodeHeaders(value, http.headers);
    } else if (key.value == "http2") {
      http.http2 = boolean(value, "http_server_config.http2");
    } else {
      fail(key, kSection, fmt::format("unknown key \"{}\"", shown(key.value)));
    }
  });
}

// The name's form is checked first, then the value's; each accepted user maps to the hash text
// exactly as written.
void decodeUsers(const Node& node, std::map<std::string, std::string>& users) {
  constexpr std::string_view kSection = "basic_auth_users";
  forEachPair(node, kSection, [&](const Node& key, const Node& value) {
    // Only the user's name is shown: the hash is as good as a password to an attacker.
    const std::string where = fmt::format("{}.{}", kSection, shown(key.value));
    // The path names only the section, since an empty name would add nothing to it.
    if (key.value.empty()) fail(key, kSection, "a user name must not be empty");
    // Basic authentication splits the name from the password at the first ':', so a name
    // containing one could never match.
    if (key.value.find(':') != std::string::npos) {
      fail(key, where, "a user name must not contain ':'");
    }
    if (value.kind != Node::Kind::kScalar) {
      fail(value, where, fmt::format("want a bcrypt hash, got {}", kindName(value)));
    }
    // BcryptCost must accept the value; the value's text never appears in a message.
    if (!BcryptCost(value.value)) {
      fail(value, where, "not a bcrypt hash ($2a$, $2b$ or $2y$, cost 4 to 31)");
    }
    users[key.value] = value.value;
  });
}

// Client certificates only make sense with a CA to check them against, and the other way
// round; the same pairs Go's exporter toolkit refuses.
util::Error checkConsistency(const WebConfig& config) {
  const TlsServerConfig& tls = config.tls_server_config;
  const bool verifies = tls.client_auth_type == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.client_auth_type == ClientAuth::kRequireAndVerifyClientCert;
  // The flag counts only settings that TLS alone can serve. min_version, max_version,
  // cipher_suites and curve_preferences do not count, so they may be set without a certificate,
  // and they then go unchecked.
  const bool any = !tls.cert_file.empty() || !tls.key_file.empty() || !tls.client_ca_file.empty() ||
                   tls.client_auth_type != ClientAuth::kNoClientCert ||
                   !tls.client_allowed_sans.empty();
  if (!any) return {};
  // The checks run in a fixed order and only the first failure is reported: client_ca_file given
  // without cert_file reports the missing cert_file.
  if (tls.cert_file.empty()) return util::Error("tls_server_config.cert_file: missing");
  if (tls.key_file.empty()) return util::Error("tls_server_config.key_file: missing");
  if (!tls.client_ca_file.empty() && tls.client_auth_type == ClientAuth::kNoClientCert) {
    return util::Error(
        "tls_server_config.client_ca_file: given, but client_auth_type is NoClientCert");
  }
  if (verifies && tls.client_ca_file.empty()) {
    return util::Error(
        "tls_server_config.client_ca_file: missing, but client_auth_type verifies client "
        "certificates");
  }
  if (!tls.client_allowed_sans.empty() && !verifies) {
    return util::Error(
        "tls_server_config.client_allowed_sans: given, but client_auth_type does not verify "
        "client certificates");
  }
  // Compares by enum order, so max TLS12 with min TLS13 fails; an unset max_version always passes.
  if (tls.max_version && *tls.max_version < tls.min_version) {
    return util::Error("tls_server_config.max_version: lower than min_version");
  }
  return {};
}

// A web configuration, certificate or bundle is a few kilobytes.
util::Result<std::string> readFile(const std::string& path) {
  // 16 << 20 is 16,777,216 bytes, the most ReadSmallFile is asked to read here.
  return util::ReadSmallFile(path, size_t{16} << 20);
}

// ("/etc/app", "cert.pem") gives "/etc/app/cert.pem" and ("/", "cert.pem") gives "/cert.pem"; an
// absolute or empty file name, or an empty directory, returns the file unchanged.
std::string resolve(const std::string& directory, const std::string& file) {
  if (file.empty() || file.front() == '/' || directory.empty()) return file;
  return directory.back() == '/' ? directory + file : directory + "/" + file;
}

// These deleters let unique_ptr free OpenSSL objects on every return path.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;

UniqueBio memoryBio(const std::string& bytes) {
  // A memory BIO reads straight from bytes without copying, so bytes must outlive it. Callers use
  // the result as a temporary within one full expression, where both are still alive. The int cast
  // holds because readFile caps sizes at 16 MiB.
  return UniqueBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A key protected by a pass phrase cannot be used unattended: refuse it instead of prompting.
int noPassphrase(char*, int, int, void*) { return 0; }

// Nothing is read when cert_file is empty. Otherwise the certificate and an unencrypted key must
// both parse as PEM and belong together, and a named client CA file must hold at least one
// certificate. Each error names the key and the file concerned.
util::Error checkCertificates(TlsServerConfig& tls) {
  if (!tls.Enabled()) return {};
  util::Result<std::string> cert = readFile(tls.cert_file);
  if (!cert.ok()) return util::Error::Wrap("tls_server_config.cert_file: ", cert.error());
  util::Result<std::string> key = readFile(tls.key_file);
  if (!key.ok()) return util::Error::Wrap("tls_server_config.key_file: ", key.error());

  // OpenSSL's error queue would otherwise keep what a failed read left for the next caller.
  ERR_clear_error();
  // The temporary BIO is freed at the end of this statement, after the read has finished with it.
  std::unique_ptr<X509, X509Deleter> x509(
      PEM_read_bio_X509(memoryBio(*cert).get(), nullptr, noPassphrase, nullptr));
  if (!x509) {
    ERR_clear_error();
    return util::Error(fmt::format(
        "tls_server_config.cert_file: {}: no PEM certificate could be read", tls.cert_file));
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
      PEM_read_bio_PrivateKey(memoryBio(*key).get(), nullptr, noPassphrase, nullptr));
  if (!pkey) {
    ERR_clear_error();
    return util::Error(
        fmt::format("tls_server_config.key_file: {}: no unencrypted PEM private key could be read",
                    tls.key_file));
  }
  // Only a return of 1 means the key belongs to the certificate; any other value, errors included,
  // is treated as a mismatch.
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return util::Error(fmt::format("tls_server_config.key_file: {}: does not match certificate {}",
                                   tls.key_file, tls.cert_file));
  }
  // The bytes are stored only after the pair has passed, so cert_pem and key_pem set here always
  // hold a matching pair.
  tls.cert_pem = std::move(*cert);
  tls.key_pem = std::move(*key);

  if (!tls.client_ca_file.empty()) {
    util::Result<std::string> ca = readFile(tls.client_ca_file);
    if (!ca.ok()) return util::Error::Wrap("tls_server_config.client_ca_file: ", ca.error());
    // Reads every PEM object in the bundle. Entries such as CRLs or keys carry no x509 and are not
    // counted, so a file holding only those fails below.
    STACK_OF(X509_INFO)* infos =
        PEM_X509_INFO_read_bio(memoryBio(*ca).get(), nullptr, noPassphrase, nullptr);
    int certificates = 0;
    if (infos != nullptr) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++certificates;
      }
      // Frees each entry and then the stack itself.
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    // Cleared on both outcomes, so nothing this read queued reaches the next OpenSSL caller.
    ERR_clear_error();
    if (certificates == 0) {
      return util::Error(
          fmt::format("tls_server_config.client_ca_file: {}: no PEM certificate could be read",
                      tls.client_ca_file));
    }
    tls.client_ca_pem = std::move(*ca);
  }
  return {};
}

}  // namespace

util::Result<WebConfig> DecodeWebConfig(std::string_view text_in, std::string_view source) {
  // Every error leaving this function passes through here and reads "web config file <source>:
  // <message>".
  auto prefixed = [&source](std::string_view what) {
    // The parser's own texts may quote a control character of the input: one line always.
    std::string line = fmt::format("web config file {}: {}", source, what);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return util::Error(std::move(line));
  };
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(text_in);
  if (!document.ok()) return prefixed(document.error().message());
  WebConfig config;
  // When ReadFirstDocument finds no document, the result is all defaults: plain HTTP, no headers,
  // no users.
  if (!document->has_value()) return config;
  try {
    // A top-level scalar or list fails inside forEachPair with "top level: want a mapping, got
    // ...".
    forEachPair((*document)->root(), "top level", [&](const Node& key, const Node& value) {
      if (key.value == "tls_server_config") {
        decodeTls(value, config.tls_server_config);
      } else if (key.value == "http_server_config") {
        decodeHttp(value, config.http_server_config);
      } else if (key.value == "basic_auth_users") {
        decodeUsers(value, config.basic_auth_users);
      } else {
        fail(key, "top level", fmt::format("unknown key \"{}\"", shown(key.value)));
      }
    });
  } catch (const DecodeFailure& failure) {
    return prefixed(failure.text);
  }
  // Runs only after every key is decoded, because its rules span several keys whatever their order
  // in the file.
  if (util::Error error = checkConsistency(config)) return prefixed(error.message());
  return config;
}

// Decoding comes before any path is resolved or certificate opened, so a malformed file fails
// without touching the other files.
util::Result<std::shared_ptr<const WebConfig>> LoadWebConfig(const std::string& path) {
  util::Result<std::string> content = readFile(path);
  if (!content.ok()) return util::Error::Wrap("web config file: ", content.error());
  util::Result<WebConfig> decoded = DecodeWebConfig(*content, path);
  if (!decoded.ok()) return decoded.error();
  auto config = std::make_shared<WebConfig>(std::move(*decoded));
  // "/etc/app/web.yml" gives "/etc/app", and "/web.yml" gives "/" because a slash at 0 keeps the
  // root. "web.yml" gives "", which leaves relative names relative to the working directory.
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  TlsServerConfig& tls = config->tls_server_config;
  tls.cert_file = resolve(directory, tls.cert_file);
  tls.key_file = resolve(directory, tls.key_file);
  tls.client_ca_file = resolve(directory, tls.client_ca_file);
  // Certificate errors already name their key and file; the configuration path goes in front, as
  // it does for decoding errors.
  if (util::Error error = checkCertificates(tls)) {
    return util::Error(fmt::format("web config file {}: {}", path, error.message()));
  }
  // Handed out as const, so threads that share it cannot change it.
  return std::shared_ptr<const WebConfig>(std::move(config));
}

// Depends on cipher_suites having passed checkNames, since openSslList leaves out any name missing
// from the table.
std::string OpenSslCipherList(const TlsServerConfig& tls) {
  return openSslList(tls.cipher_suites, kCipherNames);
}

std::string OpenSslCurveList(const TlsServerConfig& tls) {
  return openSslList(tls.curve_preferences, kCurveNames);
}

}  // namespace tarnwick::webconfig
