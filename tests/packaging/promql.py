"""Just enough of PromQL to list the metric names an expression reads.

Used to hold rules and dashboard queries to what the service really exposes: a renamed or
dropped family must fail a test, not leave a panel empty or an alert silent forever."""

import re

# Words that are never metric names: functions, aggregations, operators and modifiers.
_KEYWORDS = {
    "abs", "absent", "absent_over_time", "avg", "avg_over_time", "bool", "bottomk", "by",
    "ceil", "changes", "clamp", "clamp_max", "clamp_min", "count", "count_over_time",
    "count_values", "day_of_month", "day_of_week", "delta", "deriv", "exp", "floor",
    "group", "group_left", "group_right", "histogram_quantile", "holt_winters", "hour",
    "idelta", "ignoring", "increase", "inf", "irate", "label_join", "label_replace",
    "last_over_time", "ln", "log10", "log2", "max", "max_over_time", "min", "min_over_time",
    "minute", "month", "nan", "offset", "on", "predict_linear", "quantile",
    "quantile_over_time", "rate", "resets", "round", "scalar", "sgn", "sort", "sort_desc",
    "sqrt", "stddev", "stddev_over_time", "stdvar", "stdvar_over_time", "sum",
    "sum_over_time", "time", "timestamp", "topk", "vector", "without", "year", "and", "or",
    "unless", "atan2",
}


def metric_names(expr):
    """The metric names an expression selects (recording-rule names included)."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', '""', expr)   # strings
    names = set(re.findall(r'__name__\s*=\s*"([^"]*)"', expr))
    text = re.sub(r"\{[^}]*\}", " ", text)                                  # matchers
    text = re.sub(r"\[[^\]]*\]", " ", text)                                 # ranges
    text = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ",
                  text)                                                     # label lists
    text = re.sub(r"\boffset\s+\S+", " ", text)
    for word in re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        if word.lower() not in _KEYWORDS and not re.fullmatch(r"\d+[smhdwy]", word):
            names.add(word)
    return names


def exposed_names(text):
    """Sample names in a text-format 0.0.4 answer."""
    names = set()
    for line in text.splitlines():
        if line and not line.startswith("#"):
            names.add(re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0))
    return names
