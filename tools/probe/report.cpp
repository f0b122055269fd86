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

// A plot's frame: the data range and the pixel box it is drawn into.
struct Frame {
    double x0, x1, y0, y1;            // data
    double left, top, width, height;  // pixels
    double X(double x) const { return left + (x - x0) / (x1 - x0) * width; }
    double Y(double y) const { return top + height - (y - y0) / (y1 - y0) * height; }
};

// A step of 1, 2 or 5 times a power of ten that gives about `count` ticks over `span`.
double TickStep(double span, int count) {
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw)
            return m * power;
    }
    return 10 * power;
}

// Axes with ticks, numbers and the two titles (units in them).
std::string Axes(const Frame& f, const std::string& xTitle, const std::string& yTitle,
                 bool yTicks = true) {
    std::string svg;
    const double bottom = f.top + f.height;
    svg += "<g class=\"axes\" stroke=\"#333\" fill=\"none\"><path d=\"M" + Num(f.left, 1) + " " +
           Num(f.top, 1) + "V" + Num(bottom, 1) + "H" + Num(f.left + f.width, 1) + "\"/></g>\n";
    svg += "<g class=\"ticks\" font-size=\"11\" fill=\"#333\">";
    const double xs = TickStep(f.x1 - f.x0, 10);
    for (double x = std::ceil(f.x0 / xs) * xs; x <= f.x1 + xs * 1e-9; x += xs) {
        svg += "<line x1=\"" + Num(f.X(x), 1) + "\" x2=\"" + Num(f.X(x), 1) + "\" y1=\"" +
               Num(bottom, 1) + "\" y2=\"" + Num(bottom + 4, 1) + "\" stroke=\"#333\"/>";
        svg += "<text x=\"" + Num(f.X(x), 1) + "\" y=\"" + Num(bottom + 16, 1) +
               "\" text-anchor=\"middle\">" + Num(x, xs < 1 ? (xs < 0.1 ? 2 : 1) : 0) + "</text>";
    }
    const double ys = TickStep(f.y1 - f.y0, 6);
    for (double y = std::ceil(f.y0 / ys) * ys; yTicks && y <= f.y1 + ys * 1e-9; y += ys) {
        svg += "<line x1=\"" + Num(f.left - 4, 1) + "\" x2=\"" + Num(f.left + f.width, 1) +
               "\" y1=\"" + Num(f.Y(y), 1) + "\" y2=\"" + Num(f.Y(y), 1) +
               "\" stroke=\"#ddd\"/><text x=\"" + Num(f.left - 7, 1) + "\" y=\"" +
               Num(f.Y(y) + 4, 1) + "\" text-anchor=\"end\">" +
               Num(y, ys < 1 ? (ys < 0.1 ? 2 : 1) : 0) + "</text>";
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
                   (e.kind == TimedEvent::Kind::Script ? "script" : "message") + "\" stroke=\"" +
                   EventColour(e.kind) + "\"><line x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) +
                   "\" y1=\"" + Num(f.top, 1) + "\" y2=\"" + Num(f.top + f.height, 1) +
                   "\" stroke-dasharray=\"4 3\"/><text x=\"" + Num(x + 3, 1) + "\" y=\"" +
                   Num(y, 1) + "\" font-size=\"10\" stroke=\"none\" fill=\"" + EventColour(e.kind) +
                   "\">" + EscapeHtml(label) + "</text></g>";
        }
    }
    return svg + "\n";
}

// The interval between callbacks at each callback's time, the nominal period dashed.
std::string PeriodPlot(const StreamResult& r) {
    // The interval i lies before callback i + 1.
    const size_t n = r.callbackSeconds.empty()
                         ? 0
                         : std::min(r.intervalsMs.size(), r.callbackSeconds.size() - 1);
    double end = 0;
    for (double t : r.callbackSeconds)
        end = std::max(end, t);
    for (const TimedEvent& e : r.timeline)
        end = std::max(end, e.seconds);
    double top = r.periodMs * 2;
    for (size_t i = 0; i < n; ++i)
        top = std::max(top, r.intervalsMs[i]);
    const Frame f{0, std::max(end, 1e-3), 0, top * 1.08, 70, 20, 820, 260};
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"920\" height=\"330\" "
        "viewBox=\"0 0 920 330\" id=\"period-plot\" role=\"img\">\n";
    svg += Axes(f, "time since start (s)", "interval between callbacks (ms)");
    svg += "<line class=\"nominal\" x1=\"" + Num(f.left, 1) + "\" x2=\"" +
           Num(f.left + f.width, 1) + "\" y1=\"" + Num(f.Y(r.periodMs), 1) + "\" y2=\"" +
           Num(f.Y(r.periodMs), 1) + "\" stroke=\"#4d9221\" stroke-dasharray=\"6 4\"/>\n";
    std::string d;
    for (size_t i = 0; i < n; ++i) {
        d += (i == 0 ? "M" : "L") + Num(f.X(r.callbackSeconds[i + 1]), 2) + " " +
             Num(f.Y(r.intervalsMs[i]), 2);
    }
    svg += "<path class=\"series\" data-points=\"" + std::to_string(n) + "\" d=\"" + d +
           "\" fill=\"none\" stroke=\"#2166ac\" stroke-width=\"1.2\"/>\n";
    svg += EventMarks(r, f);
    return svg + "</svg>\n";
}

// How often each interval occurred, in bins of a tenth of the period (ms on the axis).
std::string Histogram(const StreamResult& r) {
    const size_t n = r.intervalsMs.size();
    double top = r.periodMs * 2;
    for (double v : r.intervalsMs)
        top = std::max(top, v);
    const double width = std::max(r.periodMs / 10, 1e-3);
    const size_t bins = static_cast<size_t>(std::ceil(top / width)) + 1;
    std::vector<size_t> counts(bins, 0);
    for (double v : r.intervalsMs)
        ++counts[std::min(bins - 1, static_cast<size_t>(std::max(v, 0.0) / width))];
    size_t highest = 1;
    for (size_t c : counts)
        highest = std::max(highest, c);
    const Frame f{
        0,  static_cast<double>(bins) * width, 0, static_cast<double>(highest) * 1.08, 70, 20, 820,
        220};
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"920\" height=\"290\" "
        "viewBox=\"0 0 920 290\" id=\"histogram\" role=\"img\">\n";
    svg += Axes(f, "interval between callbacks (ms)", "callbacks");
    svg += "<g class=\"histogram\" data-points=\"" + std::to_string(n) + "\" fill=\"#4393c3\">";
    for (size_t b = 0; b < bins; ++b) {
        if (counts[b] == 0)
            continue;
        const double x = f.X(static_cast<double>(b) * width);
        const double y = f.Y(static_cast<double>(counts[b]));
        svg += "<rect data-count=\"" + std::to_string(counts[b]) + "\" x=\"" + Num(x, 2) +
               "\" y=\"" + Num(y, 2) + "\" width=\"" +
               Num(std::max(f.X(width) - f.X(0) - 1, 1.0), 2) + "\" height=\"" +
               Num(f.top + f.height - y, 2) + "\"><title>" + Num(static_cast<double>(b) * width) +
               " ms: " + std::to_string(counts[b]) + "</title></rect>";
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
    if (o.stallMs > 0)
        t += Row("host stall", Num(o.stallMs, 0) + " ms, at " + Num(o.stallAtSeconds, 2) + " s");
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
        "without a callback; dashed lines: script entries (purple) and host messages.</p>\n";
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
