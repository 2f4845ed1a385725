// The extended metrics of one status page: up, info, generations, counters, workers,
// scoreboard, connections, processes and proxy balancer members.
#pragma once

#include <string>
#include <string_view>

#include "collector/scoreboard.h"
#include "collector/status_page.h"
#include "collector/status_parser.h"
#include "exposition/sample.h"

namespace tarnwick::collector {

// Whether a normalised status key feeds an extended family, so the parser keeps it.
bool IsExtendedKey(std::string_view key);

// Sends apache_up with the given value.
void SendApacheUp(exposition::SampleSink& sink, bool up);

// Sends every family whose source line is on the page (apache_up excluded). A family with
// labels from the page (version, module, balancer and worker names) gets them as valid UTF-8:
// each byte that is not becomes U+FFFD. A balancer or worker without a Name line sends
// nothing, and a repeated balancer and worker name pair only its first entry, so no two
// samples ever share their labels.
void SendExtendedFamilies(exposition::SampleSink& sink, const StatusValues& values,
                          const ScoreboardCounter& scoreboard, const StatusPage& page);

// Sends one sample; descriptors are fixed at build time and label values valid UTF-8, so a
// sample that cannot be made is a programming error that stops the process.
void SendSample(exposition::SampleSink& sink, const std::shared_ptr<const exposition::Desc>& desc,
                exposition::MetricType type, double value, std::vector<std::string> labels);

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace tarnwick::collector
