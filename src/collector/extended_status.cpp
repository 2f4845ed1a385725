/*
 * Turns the parsed values of one Apache status page into exposition samples. A fixed set of
 * descriptors is built once and shared by every scrape. Values are looked up by the normalised key
 * of a status line, and a family is sent only for the lines the page carried. Families fed by
 * several lines map each key to a label value through small tables, and IsExtendedKey checks those
 * same tables. SendSample is the one path to the sink, and labels taken from the page go through
 * ValidUtf8 first.
 */
#include "collector/extended_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>

#include "util/output.h"
#include "util/unicode.h"

namespace tarnwick::collector {
namespace {

using exposition::MetricType;
using DescPtr = std::shared_ptr<const exposition::Desc>;

// Every descriptor the extended families use, built together on the first call to descs(). The
// label list of each one fixes the order in which the label values are passed to SendSample.
struct Descs {
  DescPtr up = exposition::NewDesc(
      "apache_up",
      "Whether Apache's status page was fetched and read: 1, or 0 when the status module "
      "check, the fetch or the read failed",
      {});
  DescPtr info =
      exposition::NewDesc("apache_info",
                          "Apache's version and multi-processing module, from ServerVersion and "
                          "ServerMPM; always 1",
                          {"version", "mpm"});
  DescPtr generation = exposition::NewDesc(
      "apache_generation",
      "Generation of Apache's configuration and of its multi-processing module, from "
      "ParentServerConfigGeneration and ParentServerMPMGeneration",
      {"type"});
  DescPtr accesses = exposition::NewDesc("apache_accesses_total",
                                         "Requests served by Apache, from Total Accesses", {});
  DescPtr sent_bytes =
      exposition::NewDesc("apache_sent_bytes_total",
                          "Bytes sent by Apache, from Total kBytes (kibibytes, times 1024)", {});
  DescPtr duration = exposition::NewDesc(
      "apache_duration_seconds_total",
      "Time Apache spent serving requests in seconds, from Total Duration (milliseconds)", {});
  DescPtr cpu = exposition::NewDesc(
      "apache_cpu_seconds_total",
      "CPU time of Apache in seconds, from CPUUser, CPUSystem, CPUChildrenUser and "
      "CPUChildrenSystem",
      {"mode"});
  DescPtr workers = exposition::NewDesc(
      "apache_workers", "Apache workers by state, from BusyWorkers and IdleWorkers", {"state"});
  DescPtr scoreboard = exposition::NewDesc(
      "apache_scoreboard", "Apache's scoreboard slots by state, counted on the Scoreboard line",
      {"state"});
  DescPtr connections = exposition::NewDesc(
      "apache_connections",
      "Connections by state, from ConnsTotal and the ConnsAsync lines (event MPM)", {"state"});
  DescPtr processes = exposition::NewDesc(
      "apache_processes", "Apache child processes, from Processes and Stopping (event MPM)",
      {"state"});
  DescPtr worker_up = exposition::NewDesc(
      "apache_proxy_balancer_worker_up",
      "Whether a proxy balancer member is usable: 1 when its Status line says Ok, else 0",
      {"balancer", "worker"});
  DescPtr elected =
      exposition::NewDesc("apache_proxy_balancer_worker_elected_total",
                          "Requests a proxy balancer sent to the member, from its Elected line",
                          {"balancer", "worker"});
  DescPtr busy =
      exposition::NewDesc("apache_proxy_balancer_worker_busy",
                          "Requests the proxy balancer member is serving now, from its Busy line",
                          {"balancer", "worker"});
  DescPtr sent = exposition::NewDesc(
      "apache_proxy_balancer_worker_sent_bytes_total",
      "Bytes sent to the proxy balancer member, from its Sent line (Apache's rounding: whole "
      "KiB, or a tenth of the unit it shows)",
      {"balancer", "worker"});
  DescPtr received = exposition::NewDesc(
      "apache_proxy_balancer_worker_received_bytes_total",
      "Bytes received from the proxy balancer member, from its Rcvd line (Apache's rounding: "
      "whole KiB, or a tenth of the unit it shows)",
      {"balancer", "worker"});
};

const Descs& descs() {
  // Never deleted, so the references handed out stay valid even during static destruction. A
  // function-local static is initialised once, even when several threads make the first call.
  static const Descs* const made = new Descs;  // lives as long as the process
  return *made;
}

// A family fed by several lines: normalised key → label value.
struct Source {
  std::string_view key;
  std::string_view label;
};

// Keys as the parser normalises them. A key the page lacks just produces no sample for its label.
constexpr std::array<Source, 2> kGenerations = {{
    {"parentserverconfiggeneration", "config"},
    {"parentservermpmgeneration", "mpm"},
}};
constexpr std::array<Source, 4> kCpu = {{
    {"cpuuser", "user"},
    {"cpusystem", "system"},
    {"cpuchildrenuser", "children_user"},
    {"cpuchildrensystem", "children_system"},
}};
constexpr std::array<Source, 5> kConnections = {{
    {"connstotal", "total"},
    {"connsasyncwriting", "writing"},
    {"connsasynckeepalive", "keepalive"},
    {"connsasyncclosing", "closing"},
    {"connsasyncwaitio", "wait_io"},
}};
constexpr std::array<Source, 2> kProcesses = {{
    {"processes", "all"},
    {"stopping", "stopping"},
}};
// Keys of the three unlabelled counters. They are listed so that IsExtendedKey accepts them, while
// SendExtendedFamilies looks each one up by name.
constexpr std::array<std::string_view, 3> kSingleKeys = {"total_accesses", "total_kbytes",
                                                         "total_duration"};

// Returns a pointer into values rather than a copy, so a caller tests presence and reads the value
// in one step; nullptr means the page had no such line.
const double* find(const StatusValues& values, std::string_view key) {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// Sends one sample per source present, in table order, with the source's label as the only label
// value. For example, kCpu on a page with only CPUUser and CPUSystem sends two samples: mode
// "user" and mode "system".
template <size_t N>
void sendLabelled(exposition::SampleSink& sink, const DescPtr& desc, MetricType type,
                  const StatusValues& values, const std::array<Source, N>& sources) {
  for (const Source& source : sources) {
    if (const double* value = find(values, source.key)) {
      SendSample(sink, desc, type, *value, {std::string(source.label)});
    }
  }
}

// The set records each balancer and worker label pair after UTF-8 repair. A later entry with the
// same pair is skipped, including one that only becomes equal once repaired. Unnamed balancers and
// workers send nothing.
void sendBalancers(exposition::SampleSink& sink, const BalancerTable& table) {
  const Descs& d = descs();
  std::set<std::pair<std::string, std::string>> sent;
  for (const BalancerTable::Balancer& balancer : table.balancers()) {
    if (!balancer.name) continue;
    const std::string balancer_name = ValidUtf8(*balancer.name);
    for (const BalancerTable::Worker& worker : balancer.workers) {
      if (!worker.name) continue;
      std::string worker_name = ValidUtf8(*worker.name);
      if (!sent.emplace(balancer_name, worker_name).second) continue;
      // Sends only the fields the page carried, so a member with no Busy line gets no busy sample
      // rather than a 0.
      const auto send = [&](const DescPtr& desc, MetricType type, const std::optional<double>& v) {
        if (v) SendSample(sink, desc, type, *v, {balancer_name, worker_name});
      };
      // ok has three states: missing sends nothing, true sends 1 and false sends 0.
      if (worker.ok) send(d.worker_up, MetricType::kGauge, *worker.ok ? 1.0 : 0.0);
      send(d.elected, MetricType::kCounter, worker.elected);
      send(d.busy, MetricType::kGauge, worker.busy);
      send(d.sent, MetricType::kCounter, worker.sent_bytes);
      send(d.received, MetricType::kCounter, worker.received_bytes);
    }
  }
}

}  // namespace

// Exact comparison against every Source key of the four labelled tables and against kSingleKeys,
// so the key must already be normalised.
bool IsExtendedKey(std::string_view key) {
  const auto in = [key](const auto& sources) {
    for (const Source& source : sources) {
      if (source.key == key) return true;
    }
    return false;
  };
  return in(kGenerations) || in(kCpu) || in(kConnections) || in(kProcesses) ||
         std::find(kSingleKeys.begin(), kSingleKeys.end(), key) != kSingleKeys.end();
}

// Copies each decoded code point's original bytes unchanged. When NextCodePoint returns a negative
// value, one U+FFFD stands for whatever that call stepped over. The loop relies on i advancing on
// every call.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  // Input that is already valid needs exactly text.size() bytes.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const int32_t c = util::NextCodePoint(text, i);
    if (c < 0) {
      util::AppendUtf8(out, util::kReplacementCharacter);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Any failure from NewConstMetric is written to stderr with a panic prefix and then aborts. A
// wrong label list in this file therefore shows up on the first scrape that sends that family, not
// as a silently missing sample.
void SendSample(exposition::SampleSink& sink, const DescPtr& desc, MetricType type, double value,
                std::vector<std::string> labels) {
  util::Result<exposition::Sample> sample =
      exposition::NewConstMetric(desc, type, value, std::move(labels));
  if (!sample.ok()) {
    util::WriteStderr(fmt::format("panic: {}\n", sample.error().message()));
    std::abort();
  }
  sink.Send(std::move(*sample));
}

void SendApacheUp(exposition::SampleSink& sink, bool up) {
  SendSample(sink, descs().up, MetricType::kGauge, up ? 1 : 0, {});
}

void SendExtendedFamilies(exposition::SampleSink& sink, const StatusValues& values,
                          const ScoreboardCounter& scoreboard, const StatusPage& page) {
  const Descs& d = descs();
  // One of the two lines is enough. A missing one becomes an empty label value, so ServerVersion
  // alone gives a filled version and an empty mpm.
  if (page.version || page.mpm) {
    SendSample(sink, d.info, MetricType::kGauge, 1,
               {ValidUtf8(page.version.value_or("")), ValidUtf8(page.mpm.value_or(""))});
  }
  sendLabelled(sink, d.generation, MetricType::kGauge, values, kGenerations);
  if (const double* v = find(values, "total_accesses")) {
    SendSample(sink, d.accesses, MetricType::kCounter, *v, {});
  }
  if (const double* v = find(values, "total_kbytes")) {
    // Total kBytes is in KiB: 3 becomes 3072 bytes.
    SendSample(sink, d.sent_bytes, MetricType::kCounter, *v * 1024, {});
  }
  if (const double* v = find(values, "total_duration")) {
    // Total Duration is in milliseconds: 2500 becomes 2.5 seconds.
    SendSample(sink, d.duration, MetricType::kCounter, *v / 1000, {});
  }
  sendLabelled(sink, d.cpu, MetricType::kCounter, values, kCpu);
  // Apache's spelling stands in for the row's own key only when that is missing, as for the
  // nine gauges.
  for (const auto& [row_key, apache_key, state] :
       {std::tuple{"busy_workers", "busyworkers", "busy"},
        std::tuple{"idle_workers", "idleworkers", "idle"}}) {
    // When both spellings are present, only the row key's value is sent, once per state.
    const double* v = find(values, row_key);
    if (!v) v = find(values, apache_key);
    if (v) SendSample(sink, d.workers, MetricType::kGauge, *v, {state});
  }
  // With a Scoreboard line, every state in kScoreboardStates gets a sample, zero counts included.
  // counts() is indexed in step with kScoreboardStates.
  if (scoreboard.present()) {
    for (size_t i = 0; i < kScoreboardStates.size(); ++i) {
      SendSample(sink, d.scoreboard, MetricType::kGauge,
                 static_cast<double>(scoreboard.counts()[i]),
                 {std::string(kScoreboardStates[i].name)});
    }
  }
  sendLabelled(sink, d.connections, MetricType::kGauge, values, kConnections);
  sendLabelled(sink, d.processes, MetricType::kGauge, values, kProcesses);
  // Balancer samples depend only on page, never on values.
  sendBalancers(sink, page.balancers);
}

}  // namespace tarnwick::collector
