#include "collector/fetch_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick::collector {
namespace {

int versionCode(const std::string& name) {
  if (name == "TLS10") return TLS1_VERSION;
  if (name == "TLS11") return TLS1_1_VERSION;
  if (name == "TLS12") return TLS1_2_VERSION;
  if (name == "TLS13") return TLS1_3_VERSION;
  return 0;
}

util::Error fileError(const char* what, const std::string& path) {
  ERR_clear_error();
  return util::Error(fmt::format("{}: {}", what, path));
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// Which version of a file a store was read from: a replaced or rewritten bundle is read anew.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FileVersion> versionOf(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileVersion{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// Trust stores already read. Reading the system's bundle (about 140 certificates) costs
// milliseconds of CPU, as much as the rest of a scrape many times over; a store only verifies,
// so fetches share it. Thread-safe: mu_ guards entries_; the stores are reference-counted and
// OpenSSL locks them itself.
class TrustStores {
 public:
  static TrustStores& Instance() {
    static TrustStores* const stores = new TrustStores;  // fetches may still run at exit
    return *stores;
  }

  // The store of ca_file, or of the system's default places when it is empty; a new
  // reference.
  util::Result<Store> Get(const std::string& ca_file) {
    const std::string key = ca_file.empty() ? systemBundle() : ca_file;
    const std::optional<FileVersion> version = versionOf(key);
    if (version) {
      std::lock_guard lock(mu_);
      for (const Entry& entry : entries_) {
        if (entry.system == ca_file.empty() && entry.path == key && entry.version == *version) {
          X509_STORE_up_ref(entry.store.get());
          return Store(entry.store.get());
        }
      }
    }
    Store store(X509_STORE_new());
    if (!store) return util::Error("out of memory for a trust store");
    if (ca_file.empty()) {
      // A system without a bundle still verifies against nothing rather than failing here.
      if (X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
    } else if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
      return fileError("error setting certificate file", ca_file);
    }
    if (version) {
      std::lock_guard lock(mu_);
      if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
      X509_STORE_up_ref(store.get());
      entries_.push_back(Entry{ca_file.empty(), key, *version, Store(store.get())});
    }
    return store;
  }

 private:
  static constexpr size_t kMaxEntries = 8;
  struct Entry {
    bool system;
    std::string path;
    FileVersion version;
    Store store;
  };

  static std::string systemBundle() {
    const char* from_environment = std::getenv(X509_get_default_cert_file_env());
    return from_environment != nullptr ? from_environment : X509_get_default_cert_file();
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace

util::Result<ClientTlsContext> MakeClientTlsContext(const TlsOptions& options) {
  ClientTlsContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return util::Error("out of memory for a TLS context");
  if (const int version = versionCode(options.min_version); version != 0) {
    SSL_CTX_set_min_proto_version(ctx.get(), version);
  }
  if (options.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    util::Result<Store> store = TrustStores::Instance().Get(options.ca_file);
    if (!store.ok()) return store.error();
    SSL_CTX_set1_cert_store(ctx.get(), store->get());
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_file.c_str()) != 1) {
      return fileError("could not load PEM client certificate", options.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fileError("unable to set private key file", options.key_file);
    }
  }
  return ctx;
}

util::Error AimClientTls(SSL* ssl, const std::string& name, bool ip_literal, bool verify) {
  // SNI carries host names only (RFC 6066 section 3).
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (!ip_literal && SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(name.c_str())) != 1) {
    ERR_clear_error();
    return util::Error("failed to set the server name for TLS");
  }
  if (!verify) return util::Error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) {
    ERR_clear_error();
    return util::Error("failed to set the name the certificate must carry");
  }
  return util::Error();
}

std::string TlsFailureText(SSL* ssl, const std::string& name, unsigned long error,
                           const std::string& fallback) {
  const long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                       name);
  }
  if (verified != X509_V_OK) {
    return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified));
  }
  if (error != 0) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
  }
  return fallback;
}

}  // namespace tarnwick::collector
