// The members of mod_proxy_balancer as Apache lists them on its status page with ProxyStatus On:
//   ProxyBalancer[0]Name: balancer://app
//   ProxyBalancer[0]Worker[1]Name: http://127.0.0.1:8081
//   ProxyBalancer[0]Worker[1]Status: Init Ok
//   ProxyBalancer[0]Worker[1]Elected: 10
//   ProxyBalancer[0]Worker[1]Busy: 0
//   ProxyBalancer[0]Worker[1]Sent: 1K
//   ProxyBalancer[0]Worker[1]Rcvd: 0K
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::collector {

inline constexpr std::string_view kBalancerPrefix = "ProxyBalancer[";

// A key split into its indexes and its field: "ProxyBalancer[0]Worker[1]Sent" gives 0, 1 and
// "Sent"; "ProxyBalancer[0]Name" gives 0, no worker and "Name". Indexes are plain decimal
// digits; a missing index or a broken bracket gives nothing.
struct BalancerKey {
  uint32_t balancer = 0;
  std::optional<uint32_t> worker;
  std::string_view field;
};
std::optional<BalancerKey> ParseBalancerKey(std::string_view key);

// A size as Apache writes it, in bytes: "600" (bytes), "3105327K", "1.8K", "3.9M", suffixes
// K, M, G, T, P and E in steps of 1024. What Apache drops is not recovered: "1K" is anything
// from 1024 to 2047 bytes (it shifts the byte count right by 10), "3.9M" is rounded to a tenth
// of a MiB. Nothing else is read: an unknown suffix, a sign or a second point gives nothing.
std::optional<double> ParseApacheSize(std::string_view text);

// Whether a balancer line whose value is not a plain number is one Apache writes: a readable
// key, and for Sent and Rcvd a readable size (or "-", which Apache writes for no size).
bool IsBalancerTextLine(const BalancerKey& key, std::string_view value);

// The balancers and workers of one page, filled line by line. Bounded: past kMaxEntries
// workers and balancers further ones are dropped. Not thread-safe: one per page.
class BalancerTable {
 public:
  static constexpr size_t kMaxEntries = 4096;

  struct Worker {
    uint32_t index = 0;
    std::optional<std::string> name;
    std::optional<bool> ok;  // the Status line says "Ok"
    std::optional<double> elected;
    std::optional<double> busy;
    std::optional<double> sent_bytes;
    std::optional<double> received_bytes;
  };
  struct Balancer {
    uint32_t index = 0;
    std::optional<std::string> name;
    std::vector<Worker> workers;
  };

  // A line whose value is not a number; the caller has checked it with IsBalancerTextLine.
  void TextLine(const BalancerKey& key, std::string_view value);
  // A line whose value is a number: the counts (Elected, Busy). Sizes always go to TextLine,
  // also when they read as a number ("600"), so that only what ParseApacheSize reads counts.
  void NumberLine(const BalancerKey& key, double value);

  const std::vector<Balancer>& balancers() const { return balancers_; }

 private:
  Balancer* balancer(uint32_t index);
  Worker* worker(const BalancerKey& key);

  std::vector<Balancer> balancers_;
  size_t entries_ = 0;
};

}  // namespace tarnwick::collector
