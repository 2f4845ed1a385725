"""Turns the raw files of one scripts/bench run into the table it prints."""
import glob, json, os, re, statistics, sys

folder, ticks_per_s, threads, connections, duration, commit = sys.argv[1:]
ticks_per_s = int(ticks_per_s)
values = {}
with open(os.path.join(folder, "results")) as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("=")
        values[key] = value

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}

def milliseconds(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text).groups()
    return float(number) * UNITS[unit]

def wrk(label):
    """The pooled runs of one label: req/s and CPU over all of them, latencies averaged."""
    runs = sorted(glob.glob(os.path.join(folder, f"wrk-{label}.*.txt")))
    pooled = {"requests": 0, "seconds": 0.0, "ticks": 0, "non2xx": 0, "errors": [], "p50": [], "p99": [],
              "rps": []}
    for path in runs:
        text = open(path).read()
        count, took = re.search(r"(\d+) requests in ([\d.]+\w+),", text).groups()
        pooled["requests"] += int(count)
        pooled["seconds"] += milliseconds(took) / 1e3
        pooled["rps"].append(int(count) / (milliseconds(took) / 1e3))
        pooled.setdefault("by_round", {})[path.rsplit(".", 2)[-2]] = pooled["rps"][-1]
        pooled["p50"].append(milliseconds(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1)))
        pooled["p99"].append(milliseconds(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1)))
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        pooled["non2xx"] += int(non2xx.group(1)) if non2xx else 0
        errors = re.search(r"Socket errors: (.*)", text)
        if errors:
            pooled["errors"].append(errors.group(1))
        round_label = os.path.basename(path)[len("wrk-"):-len(".txt")]
        pooled["ticks"] += int(values[f"{round_label}.cpu_ticks"])
    return {
        "requests": pooled["requests"],
        "rps": pooled["requests"] / pooled["seconds"],
        "rps_range": (min(pooled["rps"]), max(pooled["rps"])),
        "by_round": pooled["by_round"],
        "p50": statistics.mean(pooled["p50"]),
        "p99": statistics.mean(pooled["p99"]),
        "non2xx": pooled["non2xx"],
        "errors": "; ".join(pooled["errors"]),
        "cpu_us": pooled["ticks"] * 1e6 / ticks_per_s / pooled["requests"],
    }

def verdict(met):
    return "met" if met else "NOT met"

def ms(value):
    return f"{value:.3f} ms" if value < 10 else f"{value:.1f} ms"

rows = []  # (measurement, tarnwick, reference, ratio, target, result)
def row(*cells):
    rows.append(tuple(str(c) for c in cells))
def section(title):
    rows.append((title,))

section(f"HTTP: wrk -t{threads} -c{connections} -d{duration} --latency; {values['rounds']} runs a side, "
        "alternating (req/s and CPU pooled, lowest–highest run in brackets, latencies averaged)")
def cells(run):
    low, high = run["rps_range"]
    spread = f" ({low / 1e3:,.0f}k–{high / 1e3:,.0f}k)" if high - low >= 1000 else ""
    text = (f"{run['rps']:,.0f} req/s{spread}, p50 {ms(run['p50'])}, p99 {ms(run['p99'])}, "
            f"{run['cpu_us']:.1f} µs CPU/request")
    if run["non2xx"]:
        text += f"; {run['non2xx']} non-2xx"
    if run["errors"]:
        text += "; socket errors: " + run["errors"]
    return text

def print_table():
    width = [max(len(r[i]) for r in rows if len(r) > 1) for i in range(6)]
    header = ("measurement", "tarnwick", "reference", "ratio", "target", "result")
    width = [max(w, len(h)) for w, h in zip(width, header)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, width)) + " |"
    print(f"tarnwick benchmarks — commit {commit}, {os.cpu_count()} cores, "
          f"load average {values['load_before']} before, {values['load_after']} after")
    if "landing_bytes" in values:
        print(f"landing page {values['landing_bytes']} bytes, health answer {values['healthz_bytes']} bytes")
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in width) + "|")
    for r in rows:
        print(line(r) if len(r) > 1 else line((f"**{r[0]}**", "", "", "", "", "")))

def round_ratio(service, nginx):
    # Runs of one round are back to back, so their ratio is the least disturbed by other load.
    return statistics.median(service["by_round"][r] / nginx["by_round"][r] for r in service["by_round"])

section("HTTPS \"/healthz\", the same certificate and key (ECDSA P-256) for both")
for label, shown, target in (("healthz_tls", "keep-alive", 1.0),
                             ("handshake", "a new TLS connection per request (Connection: close)", 0.8)):
    service, nginx = wrk(f"{label}.service"), wrk(f"{label}.nginx")
    ratio = round_ratio(service, nginx)
    row(shown, cells(service), "nginx: " + cells(nginx),
        f"{ratio:.2f}× nginx req/s (median of {len(service['by_round'])} rounds)",
        f"≥ {target:.1f}× nginx req/s", verdict(ratio >= target))
if not glob.glob(os.path.join(folder, "wrk-healthz.service.*.txt")):  # BENCH_ONLY=tls
    print_table()
    sys.exit(0)

section("Plain HTTP")
for label, path in (("healthz", "/healthz"), ("landing", "/")):
    service, nginx = wrk(f"{label}.service"), wrk(f"{label}.nginx")
    ratio = round_ratio(service, nginx)
    row(f'"{path}"', cells(service), "nginx: " + cells(nginx),
        f"{ratio:.2f}× nginx req/s (median of {len(service['by_round'])} rounds)",
        "≥ 0.8× nginx req/s", verdict(ratio >= 0.8))
metrics = wrk("metrics.service")
row('"/metrics", fast collector', cells(metrics), "", "", "", "")

if os.path.exists(os.path.join(folder, "wrk-probe.service.1.txt")):
    probe, plain = wrk("probe.service"), wrk("probe_metrics.service")
    ratio = probe["cpu_us"] / plain["cpu_us"]
    row('"/probe" vs the metrics path, extended, module check off', cells(probe),
        "metrics path: " + cells(plain), f"{ratio:.2f}× CPU/request",
        "≤ the metrics path, within noise (≤ 1.1×)", verdict(ratio <= 1.1))

section("Scrapes")
row("fast collector: service CPU per scrape (utime+stime, children excluded)",
    f"{metrics['cpu_us']:.1f} µs", "", "", "≤ 200 µs", verdict(metrics["cpu_us"] <= 200))
plain, auth = wrk("metrics_plain.service"), wrk("metrics_auth.service")
row("fast collector: CPU per scrape with cached basic auth",
    f"{auth['cpu_us']:.1f} µs" + (f"; {auth['non2xx']} non-2xx" if auth["non2xx"] else ""),
    f"without a web configuration: {plain['cpu_us']:.1f} µs",
    f"{auth['cpu_us'] - plain['cpu_us']:+.1f} µs", "≤ +5 µs",
    verdict(auth["cpu_us"] - plain["cpu_us"] <= 5 and not auth["non2xx"]))
apachectl = [float(x) / 1e3 for x in open(os.path.join(folder, "apachectl.us")).read().split()]
status_get = [float(x) * 1e3 for x in open(os.path.join(folder, "status_get.s")).read().split()]
scrape = [float(x) * 1e3 for x in open(os.path.join(folder, "scrape.s")).read().split()]
irreducible = statistics.median(apachectl) + statistics.median(status_get)
scrape_median = statistics.median(scrape)
row(f"real Apache: scrape latency (median of {len(scrape)})", ms(scrape_median),
    f"apachectl -M {ms(statistics.median(apachectl))} + GET {ms(statistics.median(status_get))} = {ms(irreducible)}",
    f"{scrape_median / irreducible:.2f}× irreducible", "≤ 1.1× irreducible",
    verdict(scrape_median <= 1.1 * irreducible))

section("Resident memory of the service (VmRSS)")
kib = lambda key: int(values[key])
mib = lambda k: f"{k / 1024:.2f} MiB"
row("idle, after start", mib(kib("idle_rss_kib")),
    f"file pages (program and libraries): {mib(kib('idle_file_kib'))}; "
    f"anonymous: {mib(kib('idle_anon_kib'))}; proportional (Pss): {mib(kib('idle_pss_kib'))}",
    "", "≤ 6 MiB", verdict(kib("idle_rss_kib") <= 6 * 1024))
row("peak (VmHWM), over every run on this instance", mib(kib("peak_rss_kib")), "", "", "", "")
growth = kib("after_million_rss_kib") - kib("before_million_rss_kib")
row(f"after {int(values['million_requests']):,} more requests on \"/healthz\"",
    mib(kib("after_million_rss_kib")), f"before: {mib(kib('before_million_rss_kib'))}",
    f"{growth:+d} KiB", "no growth (≤ 0 KiB)", verdict(growth <= 0))

section("Refused scrape (--use_ratelimit --rate_limit_size=1 --rate_limit_interval=1h)")
refused, healthz = wrk("refused.service"), wrk("limited_healthz.service")
row('"/metrics" answered 429', f"{refused['rps']:,.0f} req/s, {refused['cpu_us']:.1f} µs CPU/request"
    + (f"; {refused['requests'] - refused['non2xx']} not refused" if refused["requests"] != refused["non2xx"] else ""),
    f"\"/healthz\": {healthz['rps']:,.0f} req/s, {healthz['cpu_us']:.1f} µs CPU/request",
    f"{refused['cpu_us'] / healthz['cpu_us']:.2f}× CPU", "CPU/request ≤ \"/healthz\"",
    verdict(refused["cpu_us"] <= healthz["cpu_us"]))

if "refused_instructions" in values:
    per_request = lambda key: int(values[key]) / int(values["counted_requests"])
    refused_ir, healthz_ir = per_request("refused_instructions"), per_request("healthz_instructions")
    row('"/metrics" answered 429, user-space instructions (callgrind)', f"{refused_ir:,.0f} per request",
        f"\"/healthz\": {healthz_ir:,.0f} per request", f"{refused_ir / healthz_ir:.2f}× instructions",
        "≤ \"/healthz\"", verdict(refused_ir <= healthz_ir))

if "go_idle_rss_kib" in values:
    section("Side by side with the Go yardstick (../shared/go-peer: client_golang, -work, same stand-ins)")
    def side(label, mine, go):
        return label, mine, go
    for label, path in (("healthz", "/healthz"), ("landing", "/")):
        mine, go = wrk(f"{label}.mine"), wrk(f"{label}.go")
        ratio = statistics.median(mine["by_round"][r] / go["by_round"][r] for r in mine["by_round"])
        row(f'"{path}"', cells(mine), "Go: " + cells(go), f"{ratio:.2f}× Go req/s", "", "")
    def scrape_cpu(label):
        text = open(os.path.join(folder, f"wrk-{label}.1.txt")).read()
        count = int(re.search(r"(\d+) requests in", text).group(1))
        own = int(values[f"{label}.1.cpu_ticks"]) * 1e6 / ticks_per_s / max(count, 1)
        children = int(values[f"{label}.1.child_ticks"]) * 1e6 / ticks_per_s / max(count, 1)
        rps = wrk(label)["rps"]
        return own, own + children, rps
    own_at = {}
    for conc in (1, 4, 50):
        for encoding in ("identity", "gzip"):
            mine = scrape_cpu(f"scrape.mine.{encoding}.c{conc}")
            go = scrape_cpu(f"scrape.go.{encoding}.c{conc}")
            own_at[(conc, encoding)] = mine[0]
            target = result = ""
            if conc in (1, 4):
                target, result = "≤ 150 µs own", verdict(mine[0] <= 150)
            row(f"metrics path, {encoding}, {conc} at once: CPU per scrape own / with children",
                f"{mine[0]:.0f} / {mine[1]:.0f} µs ({mine[2]:,.0f} scrapes/s)",
                f"Go: {go[0]:.0f} / {go[1]:.0f} µs ({go[2]:,.0f} scrapes/s)",
                f"{mine[0] / go[0]:.2f}× / {mine[1] / go[1]:.2f}× Go", target, result)
    for encoding in ("identity", "gzip"):
        low = max(own_at[(1, encoding)], own_at[(4, encoding)])
        row(f"metrics path, {encoding}, 50 at once against 1 and 4", f"{own_at[(50, encoding)]:.0f} µs",
            f"worse of 1 and 4: {low:.0f} µs", f"{own_at[(50, encoding)] / low:.2f}×",
            "≤ 1.5× and ≤ 225 µs", verdict(own_at[(50, encoding)] <= min(1.5 * low, 225)))
    mine_rss, go_rss = kib("scraped_rss_kib"), kib("go_idle_rss_kib")
    row("idle VmRSS after one scrape (file pages + anonymous; Pss)",
        f"{mib(mine_rss)} ({mib(kib('scraped_file_kib'))} + {mib(kib('scraped_anon_kib'))}; Pss {mib(kib('scraped_pss_kib'))})",
        f"Go: {mib(go_rss)} ({mib(kib('go_idle_file_kib'))} + {mib(kib('go_idle_anon_kib'))}; Pss {mib(kib('go_idle_pss_kib'))})",
        f"{mine_rss / go_rss:.2f}× Go", "≤ 0.6× Go", verdict(mine_rss <= 0.6 * go_rss))
    loaded, go_loaded = kib("scrape.mine.gzip.c50.loaded_rss_kib"), kib("scrape.go.gzip.c50.loaded_rss_kib")
    row("VmRSS under load (50 gzip scrapes at once; Pss)",
        f"{mib(loaded)} (Pss {mib(kib('scrape.mine.gzip.c50.loaded_pss_kib'))})",
        f"Go: {mib(go_loaded)} (Pss {mib(kib('scrape.go.gzip.c50.loaded_pss_kib'))})",
        f"{loaded / go_loaded:.2f}× Go", "≤ Go", verdict(loaded <= go_loaded))
    startup, go_startup = float(values["startup_ms"]), float(values["go_startup_ms"])
    row("start to the listening line (median of 5)", f"{startup:.1f} ms", f"Go: {go_startup:.1f} ms",
        f"{startup / go_startup:.2f}× Go", "≤ 10 ms", verdict(startup <= 10))

micro_path = os.path.join(folder, "micro.json")
if os.path.exists(micro_path):
    section("Micro benchmarks (Google Benchmark, median of 5): wall time / CPU time of the calling thread")
    micro = {}
    for b in json.load(open(micro_path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            shown = b["run_name"].removeprefix("BM_").removesuffix("/real_time")
            micro[shown] = (b["real_time"] * scale, b["cpu_time"] * scale)
    def us(value):
        return f"{value:.3f} µs" if value < 1 else f"{value:.2f} µs"
    for shown, (real, cpu) in micro.items():
        reference = target = result = ""
        if shown == "GatherAndEncodeText":
            parts = [("encode alone", "Encode/text"), ("gather alone", "Gather"),
                     ("one thread start+join", "ThreadStartJoin")]
            reference = "; ".join(f"{label} {us(micro[key][0])}" for label, key in parts if key in micro)
            target, result = "≤ 5 µs", verdict(real <= 5)
        elif shown == "ScrapeText/extended_event_extended":
            parts = [("collector's share", "CollectOnly/extended_event_extended"),
                     ("default mode", "ScrapeText/default_event_extended")]
            reference = "; ".join(f"{label} {us(micro[key][0])}" for label, key in parts if key in micro)
            target, result = "≤ 15 µs", verdict(real <= 15)
        elif shown == "ScrapeText/default_event_extended" and "StatusParserFeedKeep/event_extended" in micro:
            reference = f"parse alone {us(micro['StatusParserFeedKeep/event_extended'][0])}"
        row(shown, f"{us(real)} / {us(cpu)}", reference, "", target, result)

print_table()
