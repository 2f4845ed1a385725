// The gather: runs the registered collectors, checks their samples and groups them into sorted
// metric families.
#pragma once

#include <google/protobuf/arena.h>

#include <compare>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/metrics.pb.h"
#include "exposition/sample.h"
#include "util/error.h"

namespace tarnwick::exposition {

// The families of one gather, read-only. They live on an arena of their own: a gather makes
// a few hundred small messages and strings, which cost a handful of block allocations this way
// instead of one each, and are freed at once. Movable, not copyable; any number of threads may
// read one at the same time.
class Families {
 public:
  using value_type = io::prometheus::client::MetricFamily;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = io::prometheus::client::MetricFamily;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.at_ - b.at_; }
    friend bool operator==(const_iterator a, const_iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.at_ <=> b.at_; }

   private:
    friend class Families;
    explicit const_iterator(const value_type* const* at) : at_(at) {}
    const value_type* const* at_ = nullptr;
  };
  using iterator = const_iterator;

  Families() = default;
  // families: allocated on arena, in the order they are to be read.
  Families(std::unique_ptr<google::protobuf::Arena> arena, std::vector<const value_type*> families)
      : arena_(std::move(arena)), families_(std::move(families)) {}

  size_t size() const { return families_.size(); }
  bool empty() const { return families_.empty(); }
  const value_type& operator[](size_t i) const { return *families_[i]; }
  const value_type& front() const { return *families_.front(); }
  const value_type& back() const { return *families_.back(); }
  const_iterator begin() const { return const_iterator(families_.data()); }
  const_iterator end() const { return const_iterator(families_.data() + families_.size()); }

  // Puts the family called name first, the others keeping their order: an answer may lead with
  // the family that says whether the rest could be read at all.
  void MoveToFront(std::string_view name);

 private:
  std::unique_ptr<google::protobuf::Arena> arena_;
  std::vector<const value_type*> families_;  // borrowed from arena_
};

struct GatherResult {
  // Sorted by name (byte order); the metrics of a family sorted by label values.
  Families families;
  // None, one check failure, or "N error(s) occurred:" with one "\n* <error>" per failure.
  // Families that passed are returned even when there is an error.
  util::Error error;
};

// What the service's Prometheus registry is: the collectors it gathers, and the gather.
//
// Thread-safe: Register and Gather may be called from any thread, gathers may overlap (each has
// its own state; mu_ is held only to register and to snapshot the collectors). The gatherer
// borrows its collectors; they must outlive it. Nothing is ever unregistered.
class Gatherer {
 public:
  Gatherer() = default;
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // A collector that describes nothing is accepted at once (checked only at gather time).
  // One that describes metrics is refused when a descriptor is invalid, when it duplicates a
  // registered descriptor, when it disagrees on help or label names with a registered
  // descriptor of the same name, or when the same set of descriptors is already registered.
  util::Error Register(Collector& collector);

  // Runs every collector of a snapshot and checks each sample as it is sent, in the checks'
  // fixed order; whether a sample repeats the name and labels of an earlier one is found once
  // all are in, and its error keeps the place the sample's arrival gives it. The first
  // collector runs on the calling thread, each further one on a thread of this gather's own, so
  // a slow collector never holds up the next. Blocks until every collector has returned; the
  // result never shows the order in which samples of different families were sent.
  // cancel, when given, is handed to the collectors (SampleSink::Cancellation); a gather whose
  // token trips still returns, with whatever was sent before the collectors gave up.
  GatherResult Gather(util::CancelToken* cancel = nullptr);

 private:
  std::mutex mu_;  // guards everything below
  std::vector<Collector*> unchecked_;
  std::vector<Collector*> checked_;
  std::set<std::string> collector_ids_;  // sorted descriptor names of each checked collector
  // Names of registered descriptors. Replaced, never changed in place, so a gather holds a
  // snapshot without copying the names.
  std::shared_ptr<const std::set<std::string>> desc_ids_ =
      std::make_shared<const std::set<std::string>>();
  std::map<std::string, std::string> dims_by_name_;  // name -> help and sorted label names
};

}  // namespace tarnwick::exposition
