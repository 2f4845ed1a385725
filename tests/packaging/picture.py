"""Draws the dashboard's main panels from Prometheus's answers to the panels' own queries,
so the picture shows what an operator would see in Grafana. Needs python3-matplotlib."""

import datetime
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

MAIN_PANELS = ["Requests per second", "Bytes sent per second", "Mean request duration",
               "Workers", "Scoreboard", "Connections", "Apache CPU",
               "Exporter scrape duration", "Exporter memory"]
SECONDS = int(os.environ.get("TARNWICK_PICTURE_SECONDS", "180"))


def legend(template, labels):
    text = template
    for key, value in labels.items():
        text = text.replace("{{" + key + "}}", value)
    return text.strip() or labels.get("__name__", "")


def draw(board, prom, instance, path, substitute):
    started = time.time()
    time.sleep(SECONDS)
    end = time.time()
    panels = {panel["title"]: panel for panel in board["panels"]}
    figure, axes = plt.subplots(3, 3, figsize=(15, 10), constrained_layout=True)
    for ax, title in zip(axes.flat, MAIN_PANELS):
        panel = panels[title]
        stacked = (panel["fieldConfig"]["defaults"].get("custom", {})
                   .get("stacking", {}).get("mode") == "normal")
        series = []
        for target in panel["targets"]:
            for result in prom.query_range(substitute(target["expr"], instance),
                                           started, end, 2):
                times = [datetime.datetime.fromtimestamp(float(t)) for t, _ in result["values"]]
                values = [float(v) for _, v in result["values"]]
                series.append((legend(target["legendFormat"], result["metric"]), times, values))
        series.sort(key=lambda s: s[0])
        if stacked and series:
            times = series[0][1]
            # Eleven scoreboard states: more than the default ten colours.
            ax.stackplot(times, *[s[2] for s in series if len(s[2]) == len(times)],
                         labels=[s[0] for s in series if len(s[2]) == len(times)],
                         colors=plt.cm.tab20.colors)
        else:
            for name, times, values in series:
                ax.plot(times, values, label=name, linewidth=1.2)
        unit = panel["fieldConfig"]["defaults"].get("unit", "")
        ax.set_title(f"{title}" + (f" ({unit})" if unit else ""), fontsize=10)
        ax.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))
        ax.tick_params(labelsize=7)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=6, loc="upper left", ncol=2)
    figure.suptitle(f"Apache (tarnwick): {SECONDS} s of a private Apache under a changing "
                    f"load, from Debian's Prometheus", fontsize=12)
    figure.savefig(path, dpi=80)
    plt.close(figure)
