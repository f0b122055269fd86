#include "tools/probe/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace probe {
namespace {

std::string Num(double v, int decimals = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// A plot's frame: the data range and the pixel box it is drawn into; either axis may be
// logarithmic (its range then positive).
struct Frame {
    double x0, x1, y0, y1;            // data
    double left, top, width, height;  // pixels
    bool logX = false;
    bool logY = false;
    static double Scale(double v, double lo, double hi, bool log) {
        return log ? (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo))
                   : (v - lo) / (hi - lo);
    }
    double X(double x) const { return left + Scale(x, x0, x1, logX) * width; }
    double Y(double y) const { return top + height - Scale(y, y0, y1, logY) * height; }
};

// Tick values: steps of 1, 2 or 5 times a power of ten giving about `count` ticks, or on a
// logarithmic axis 1, 2 and 5 of every decade.
std::vector<double> Ticks(double lo, double hi, bool log, int count) {
    std::vector<double> ticks;
    if (log) {
        for (double decade = std::pow(10.0, std::floor(std::log10(lo))); decade <= hi;
             decade *= 10) {
            for (double m : {1.0, 2.0, 5.0}) {
                if (m * decade >= lo * (1 - 1e-9) && m * decade <= hi * (1 + 1e-9))
                    ticks.push_back(m * decade);
            }
        }
        return ticks;
    }
    const double raw = (hi - lo) / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10 * power;
    for (double m : {5.0, 2.0, 1.0}) {
        if (m * power >= raw)
            step = m * power;
    }
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
        ticks.push_back(v);
    return ticks;
}

std::string TickLabel(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Axes with ticks, numbers and the two titles (units in them).
std::string Axes(const Frame& f, const std::string& xTitle, const std::string& yTitle,
                 bool yTicks = true) {
    std::string svg;
    const double bottom = f.top + f.height;
    svg += "<g class=\"axes\" stroke=\"#333\" fill=\"none\"><path d=\"M" + Num(f.left, 1) + " " +
           Num(f.top, 1) + "V" + Num(bottom, 1) + "H" + Num(f.left + f.width, 1) + "\"/></g>\n";
    svg += "<g class=\"ticks\" font-size=\"11\" fill=\"#333\">";
    for (double x : Ticks(f.x0, f.x1, f.logX, 10)) {
        svg += "<line x1=\"" + Num(f.X(x), 1) + "\" x2=\"" + Num(f.X(x), 1) + "\" y1=\"" +
               Num(bottom, 1) + "\" y2=\"" + Num(bottom + 4, 1) + "\" stroke=\"#333\"/>";
        svg += "<text x=\"" + Num(f.X(x), 1) + "\" y=\"" + Num(bottom + 16, 1) +
               "\" text-anchor=\"middle\">" + TickLabel(x) + "</text>";
    }
    for (double y : yTicks ? Ticks(f.y0, f.y1, f.logY, 6) : std::vector<double>()) {
        svg += "<line x1=\"" + Num(f.left - 4, 1) + "\" x2=\"" + Num(f.left + f.width, 1) +
               "\" y1=\"" + Num(f.Y(y), 1) + "\" y2=\"" + Num(f.Y(y), 1) +
               "\" stroke=\"#ddd\"/><text x=\"" + Num(f.left - 7, 1) + "\" y=\"" +
               Num(f.Y(y) + 4, 1) + "\" text-anchor=\"end\">" + TickLabel(y) + "</text>";
    }
    svg += "</g>\n<text x=\"" + Num(f.left + f.width / 2, 1) + "\" y=\"" + Num(bottom + 34, 1) +
           "\" text-anchor=\"middle\" font-size=\"12\">" + EscapeHtml(xTitle) + "</text>\n";
    svg += "<text transform=\"translate(" + Num(f.left - 44, 1) + " " +
           Num(f.top + f.height / 2, 1) + ") rotate(-90)\" text-anchor=\"middle\" " +
           "font-size=\"12\">" + EscapeHtml(yTitle) + "</text>\n";
    return svg;
}

const char* EventColour(TimedEvent::Kind kind) {
    switch (kind) {
        case TimedEvent::Kind::Script:
            return "#7b3294";
        case TimedEvent::Kind::ResetRequest:
        case TimedEvent::Kind::RateChange:
            return "#b2182b";
        case TimedEvent::Kind::ResyncRequest:
            return "#e08214";
        case TimedEvent::Kind::HostStall:
            return "#252525";
        default:
            return "#555";
    }
}

// The markers on the period plot: late callbacks as red dots on the line, silent catch-ups as
// orange triangles at the top, script entries and host messages as labelled vertical lines.
std::string EventMarks(const StreamResult& r, const Frame& f) {
    std::string svg;
    int labels = 0;
    for (const TimedEvent& e : r.timeline) {
        const double x = f.X(std::min(std::max(e.seconds, f.x0), f.x1));
        if (e.kind == TimedEvent::Kind::LateCallback) {
            const double ms = e.value;
            svg += "<circle class=\"late\" cx=\"" + Num(x, 1) + "\" cy=\"" +
                   Num(f.Y(std::min(ms, f.y1)), 1) + "\" r=\"3.5\" fill=\"#d7301f\"/>";
        } else if (e.kind == TimedEvent::Kind::CaughtUp) {
            svg += "<path class=\"catch-up\" d=\"M" + Num(x, 1) + " " + Num(f.top + 9, 1) +
                   "l-5 -8h10z\" fill=\"#fd8d3c\"><title>" +
                   EscapeHtml(Num(e.seconds) + " s: " + e.detail) + "</title></path>";
        } else {
            const std::string label =
                std::string(EventKindName(e.kind)) + (e.detail.empty() ? "" : ": " + e.detail);
            const double y = f.top + 12 + 13 * (labels++ % 4);
            svg += std::string("<g class=\"") +
                   (e.kind == TimedEvent::Kind::Script      ? "script"
                    : e.kind == TimedEvent::Kind::HostStall ? "stall"
                                                            : "message") +
                   "\" data-seconds=\"" + Num(e.seconds) + "\" stroke=\"" + EventColour(e.kind) +
                   "\"><line x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" +
                   Num(f.top, 1) + "\" y2=\"" + Num(f.top + f.height, 1) +
                   "\" stroke-dasharray=\"4 3\"/><text x=\"" + Num(x + 3, 1) + "\" y=\"" +
                   Num(y, 1) + "\" font-size=\"10\" stroke=\"none\" fill=\"" + EventColour(e.kind) +
                   "\">" + EscapeHtml(label) + "</text></g>";
        }
    }
    return svg + "\n";
}

// The interval before each callback, drawn as a step over the time it covers (a callback 300 ms
// late is a plateau 300 ms long), on a logarithmic axis so that jitter of a fraction of a
// millisecond and a stall of seconds both read; the buffer's period dashed.
std::string PeriodPlot(const StreamResult& r) {
    // Interval i lies between callback i and callback i + 1.
    const size_t n = r.callbackSeconds.empty()
                         ? 0
                         : std::min(r.intervalsMs.size(), r.callbackSeconds.size() - 1);
    double end = 0;
    for (double t : r.callbackSeconds)
        end = std::max(end, t);
    for (const TimedEvent& e : r.timeline)
        end = std::max(end, e.seconds);
    double low = r.periodMs / 2;
    double high = r.periodMs * 2;
    for (size_t i = 0; i < n; ++i) {
        low = std::min(low, std::max(r.intervalsMs[i], 0.01));
        high = std::max(high, r.intervalsMs[i]);
    }
    Frame f{0, std::max(end, 1e-3), low / 1.3, high * 1.3, 70, 20, 820, 260};
    f.logY = true;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"920\" height=\"330\" "
        "viewBox=\"0 0 920 330\" id=\"period-plot\" role=\"img\">\n";
    svg += Axes(f, "time since start (s)", "interval before the callback (ms, log scale)");
    svg += "<line class=\"nominal\" x1=\"" + Num(f.left, 1) + "\" x2=\"" +
           Num(f.left + f.width, 1) + "\" y1=\"" + Num(f.Y(r.periodMs), 1) + "\" y2=\"" +
           Num(f.Y(r.periodMs), 1) + "\" stroke=\"#4d9221\" stroke-dasharray=\"6 4\"/>\n";
    std::string d;
    for (size_t i = 0; i < n; ++i) {
        const double y = f.Y(std::max(r.intervalsMs[i], 0.01));
        d += (i == 0 ? "M" + Num(f.X(r.callbackSeconds[0]), 2) + " " : "V") + Num(y, 2) + "H" +
             Num(f.X(r.callbackSeconds[i + 1]), 2);
    }
    svg += "<path class=\"series\" data-points=\"" + std::to_string(n) + "\" d=\"" + d +
           "\" fill=\"none\" stroke=\"#2166ac\" stroke-width=\"1.2\"/>\n";
    svg += EventMarks(r, f);
    return svg + "</svg>\n";
}

// How often each interval occurred: bins of equal width on a logarithmic axis (ten to a
// decade), so that the usual intervals and rare long ones share the page; every bin that holds
// a callback stays visible, however few.
std::string Histogram(const StreamResult& r) {
    const size_t n = r.intervalsMs.size();
    double low = r.periodMs / 2;
    double high = r.periodMs * 2;
    for (double v : r.intervalsMs) {
        low = std::min(low, std::max(v, 0.01));
        high = std::max(high, v);
    }
    const double perDecade = 10;
    const double first = std::floor(std::log10(low) * perDecade) / perDecade;
    const size_t bins =
        static_cast<size_t>(std::ceil((std::log10(high) - first) * perDecade + 1e-9)) + 1;
    std::vector<size_t> counts(bins, 0);
    for (double v : r.intervalsMs) {
        const double at = (std::log10(std::max(v, 0.01)) - first) * perDecade;
        ++counts[std::min(bins - 1, static_cast<size_t>(std::max(at, 0.0)))];
    }
    size_t highest = 1;
    for (size_t c : counts)
        highest = std::max(highest, c);
    auto edge = [&](size_t b) {
        return std::pow(10.0, first + static_cast<double>(b) / perDecade);
    };
    Frame f{edge(0), edge(bins), 0, static_cast<double>(highest) * 1.08, 70, 20, 820, 220};
    f.logX = true;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"920\" height=\"290\" "
        "viewBox=\"0 0 920 290\" id=\"histogram\" role=\"img\">\n";
    svg += Axes(f, "interval between callbacks (ms, log scale)", "callbacks");
    svg += "<g class=\"histogram\" data-points=\"" + std::to_string(n) + "\" fill=\"#4393c3\">";
    for (size_t b = 0; b < bins; ++b) {
        if (counts[b] == 0)
            continue;
        const double x = f.X(edge(b));
        const double y = std::min(f.Y(static_cast<double>(counts[b])), f.top + f.height - 2);
        svg += "<rect data-count=\"" + std::to_string(counts[b]) + "\" x=\"" + Num(x, 2) +
               "\" y=\"" + Num(y, 2) + "\" width=\"" +
               Num(std::max(f.X(edge(b + 1)) - x - 1, 1.0), 2) + "\" height=\"" +
               Num(f.top + f.height - y, 2) + "\"><title>" + Num(edge(b)) + " to " +
               Num(edge(b + 1)) + " ms: " + std::to_string(counts[b]) + "</title></rect>";
    }
    return svg + "</g>\n</svg>\n";
}

// The round trip the loopback found beside the latencies the driver reports, as bars.
std::string LatencyBars(const StreamResult& r) {
    struct Bar {
        const char* label;
        double samples;
        const char* colour;
    };
    const double reported = r.reportedInputLatency + r.reportedOutputLatency;
    const Bar bars[] = {
        {"round trip found", static_cast<double>(std::max<int64_t>(r.roundTripSamples, 0)),
         "#2166ac"},
        {"reported input", static_cast<double>(r.reportedInputLatency), "#92c5de"},
        {"reported output", static_cast<double>(r.reportedOutputLatency), "#92c5de"},
        {"reported input + output", reported, "#f4a582"},
    };
    double top = 1;
    for (const Bar& b : bars)
        top = std::max(top, b.samples);
    const Frame f{0, top * 1.1, 0, 4, 190, 10, 660, 160};
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"920\" height=\"220\" "
        "viewBox=\"0 0 920 220\" id=\"latency\" role=\"img\">\n";
    svg += Axes(f, "samples", "", false);
    int row = 0;
    for (const Bar& b : bars) {
        const double y = f.top + 8 + 40.0 * row++;
        svg += "<rect class=\"latency\" data-samples=\"" + Num(b.samples, 0) + "\" x=\"" +
               Num(f.left, 1) + "\" y=\"" + Num(y, 1) + "\" width=\"" +
               Num(f.X(b.samples) - f.left, 1) + "\" height=\"24\" fill=\"" + b.colour +
               "\"/><text x=\"" + Num(f.left - 8, 1) + "\" y=\"" + Num(y + 16, 1) +
               "\" text-anchor=\"end\" font-size=\"12\">" + b.label + "</text><text x=\"" +
               Num(f.X(b.samples) + 6, 1) + "\" y=\"" + Num(y + 16, 1) + "\" font-size=\"12\">" +
               Num(b.samples, 0) + " (" + Num(b.samples * 1000 / r.rate, 2) + " ms)</text>";
    }
    if (r.roundTripSamples < 0) {
        svg += "<text x=\"" + Num(f.left + 8, 1) + "\" y=\"" + Num(f.top + 26, 1) +
               "\" font-size=\"12\">no impulse came back</text>";
    }
    return svg + "</svg>\n";
}

std::string Row(const std::string& name, const std::string& value) {
    return "<tr><th>" + EscapeHtml(name) + "</th><td>" + EscapeHtml(value) + "</td></tr>\n";
}

std::string Settings(const StreamResult& r, const ReportContext& c) {
    const StreamOptions& o = c.options;
    std::string t = "<table class=\"settings\">\n";
    t += Row("driver", c.driverName);
    t += Row("stream", std::to_string(r.inputs) + " in, " + std::to_string(r.outputs) + " out at " +
                           Num(r.rate, 0) + " Hz");
    t += Row("buffer", std::to_string(r.bufferSize) + " samples (" + Num(r.periodMs) + " ms)");
    t += Row("length", Num(o.seconds, 1) + " s on the " +
                           (o.step ? "stepped simulated clock" : "real clock"));
    // When the callback blocked, on the plot's axis; what was asked for is a stream position,
    // which a stall of the device holds back from the time since start.
    const double askedAt = o.stallAtSeconds >= 0 ? o.stallAtSeconds : o.seconds / 2;
    const std::string asked =
        "the first callback at or after stream position " + Num(askedAt, 2) + " s";
    if (o.stallMs > 0 && r.stalled)
        t += Row("host stall",
                 Num(o.stallMs, 0) + " ms at " + Num(r.stallSeconds, 2) + " s (" + asked + ")");
    else if (o.stallMs > 0)
        t += Row("host stall", Num(o.stallMs, 0) + " ms, not reached (" + asked + ")");
    t += Row("callbacks", std::to_string(r.callbacks) + " (silent catch-ups: " +
                              std::to_string(r.caughtUpPeriods) + " periods)");
    t += Row("late periods (device)",
             r.simLatePeriods < 0
                 ? "n/a"
                 : std::to_string(r.simLatePeriods) + " of " + std::to_string(r.simPeriods));
    t += Row("callback interval", "mean " + Num(r.intervalMeanMs) + " ms, std " +
                                      Num(r.intervalStdMs) + " ms, p99 " + Num(r.intervalP99Ms) +
                                      " ms, max " + Num(r.intervalMaxMs) + " ms");
    if (!o.wavFile.empty())
        t += Row("recording", o.wavFile);
    return t + "</table>\n";
}

std::string Timeline(const StreamResult& r) {
    std::string t = "<table class=\"timeline\"><tr><th>time (s)</th><th>event</th></tr>\n";
    for (const TimedEvent& e : r.timeline) {
        t += "<tr><td>" + Num(e.seconds) + "</td><td>" + EscapeHtml(EventKindName(e.kind)) +
             (e.detail.empty() ? "" : ": " + EscapeHtml(e.detail)) + "</td></tr>\n";
    }
    if (r.timeline.empty())
        t += "<tr><td></td><td>nothing happened to the stream</td></tr>\n";
    return t + "</table>\n";
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

std::string ReportHtml(const StreamResult& r, const ReportContext& c) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>asio-probe: " +
        EscapeHtml(c.driverName) +
        "</title>\n<style>body{font-family:sans-serif;margin:16px;color:#222}"
        "h2{font-size:15px;margin:18px 0 4px}table{border-collapse:collapse;font-size:13px}"
        "th,td{text-align:left;padding:2px 10px 2px 0;vertical-align:top}"
        ".timeline td:first-child{text-align:right}</style></head><body>\n";
    page += "<h1 style=\"font-size:18px\">Stream through " + EscapeHtml(c.driverName) + "</h1>\n";
    page += Settings(r, c);
    page +=
        "<h2>Callback period over the run</h2>\n<p style=\"font-size:12px\">Blue: the "
        "interval before each callback; green dashes: the buffer's period; red dots: late "
        "callbacks (over 1.5 periods); orange triangles: periods the driver caught up "
        "without a callback; dashed lines: script entries (purple), host messages and the "
        "host's own stall (black).</p>\n";
    page += PeriodPlot(r);
    page += "<h2>Callback intervals</h2>\n" + Histogram(r);
    page += "<h2>Round trip found against the reported latencies</h2>\n" + LatencyBars(r);
    page += "<h2>Events</h2>\n" + Timeline(r);
    return page + "</body></html>\n";
}

bool WriteReport(const std::string& file, const StreamResult& r, const ReportContext& c,
                 std::string* error) {
    const std::string page = ReportHtml(r, c);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + file;
        return false;
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    if (std::fclose(f) != 0 || !written) {
        *error = "cannot write " + file;
        return false;
    }
    return true;
}

}  // namespace probe
