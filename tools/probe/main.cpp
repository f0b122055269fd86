// The ASIO host probe: lists the installed ASIO drivers, describes one, or streams through
// it and measures what a host would hear.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/probe/driver_list.h"
#include "tools/probe/driver_loader.h"
#include "tools/probe/host_system.h"
#include "tools/probe/report.h"
#include "tools/probe/session.h"

namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: asio-probe [--json] list\n"
    "       asio-probe [--json] info NAME\n"
    "       asio-probe [--json] stream NAME [--rate HZ] [--buffer SAMPLES] [--seconds S]"
    " [--wav FILE]\n"
    "                  [--stall MS [--stall-at S]] [--step] [--report FILE.html]\n";

// Returns 2 so that a script can tell a mistyped command line from a run that failed, which
// returns 1. The text goes to standard error, while --help prints the same usage to standard
// output and returns 0.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "asio-probe: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// Accepts the text only when strtod consumes all of it, so "48k" fails at the 'k'. The bounds are
// inclusive, and *out is written on success only.
bool ParseNumber(const std::string& text, double low, double high, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negated "inside" so that NaN, for which both comparisons are
    // false, is refused. Overflowing input becomes infinity and fails the same test.
    if (text.empty() || end == nullptr || *end != '\0' || !(v >= low && v <= high))
        return false;
    *out = v;
    return true;
}

// Callers build both forms and only one is printed, so standard output holds either pure JSON or
// pure text.
void Print(bool asJson, const json& j, const std::string& text) {
    if (asJson) {
        // dump throws when a string is not valid UTF-8; the handler in main turns that into a
        // message and exit code 1.
        std::printf("%s\n", j.dump(2).c_str());
    } else {
        std::printf("%s", text.c_str());
    }
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Writes at most 511 characters and the terminator; anything longer is cut.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The registered module, and beside it the file that name really loads where the two differ
// (on POSIX a registered "...\Mervadrv.dll" loads ".../Mervadrv.so").
std::string ModuleColumn(const std::string& registered, const std::string& loaded,
                         const std::string& loadError) {
    // Tested first because List does not try to load an unregistered class, so loadError is empty
    // as well and the next case would print empty parentheses.
    if (registered.empty())
        return "(class not registered)";
    if (loaded.empty())
        return registered + " (" + loadError + ")";
    // An exact comparison of text: a path that differs only in case, or a bare file name that was
    // resolved to a full path, is shown with both forms.
    if (loaded == registered)
        return registered;
    return registered + " (loaded: " + loaded + ")";
}

// Returns 0 even when no driver is installed or a module cannot be loaded; those are findings to
// report, not failures of the command.
int List(bool asJson) {
    const std::vector<probe::InstalledDriver> drivers = probe::ListInstalledDrivers();
    // Starts as an explicit array so that an empty list prints as [] and not as null.
    json j = json::array();
    // The widths pad but do not cut. A CLSID has 38 characters and fits its column of 40; a longer
    // name or description pushes the rest of its row to the right.
    std::string text = Line("%-20s %-40s %-20s %s\n", "NAME", "CLSID", "DESCRIPTION", "MODULE");
    for (const probe::InstalledDriver& d : drivers) {
        // Declared inside the loop so that one driver's load error cannot show up beside the next
        // driver.
        std::string loadError;
        // This really loads each registered module for a moment, so listing runs the modules' own
        // load-time initialisation.
        const std::string loaded = d.modulePath.empty()
                                       ? std::string()
                                       : probe::LoadedModulePath(d.modulePath, &loadError);
        // The JSON library turns a braced list of pairs that start with a string into an object,
        // so each driver becomes one object in the array. "module" is the registered name and
        // "loadedModule" the file behind it.
        j.push_back({{"name", d.name},
                     {"clsid", d.clsid},
                     {"description", d.description},
                     {"module", d.modulePath},
                     {"loadedModule", loaded},
                     {"loadError", loadError}});
        text += Line("%-20s %-40s %-20s %s\n", d.name.c_str(), d.clsid.c_str(),
                     d.description.c_str(), ModuleColumn(d.modulePath, loaded, loadError).c_str());
    }
    if (drivers.empty())
        text += "(no ASIO driver installed)\n";
    Print(asJson, j, text);
    return 0;
}

// The shared first step of info and stream. It reports its own failure on standard error, so
// callers just return 1 and standard output stays empty, with --json too.
bool LoadByName(const std::string& name, probe::LoadedDriver* driver) {
    probe::InstalledDriver installed;
    if (!probe::FindInstalledDriver(name, &installed)) {
        std::fprintf(stderr, "asio-probe: no ASIO driver named \"%s\" is installed\n",
                     name.c_str());
        return false;
    }
    std::string error;
    if (!driver->Load(installed, &error)) {
        std::fprintf(stderr, "asio-probe: %s\n", error.c_str());
        return false;
    }
    return true;
}

int Info(const std::string& name, bool asJson) {
    // Owns the module for the whole function; its destructor releases the driver on every way out.
    probe::LoadedDriver driver;
    if (!LoadByName(name, &driver))
        return 1;
    // get() cannot be null here, because Load returns true only with an object in place.
    const probe::DriverInfo info = probe::Describe(driver.get());
    json channels = json::array();
    std::string text;
    text += Line("driver          %s (version %d)\n", info.name.c_str(), info.version);
    // A driver whose init failed is still described and the command still returns 0. A script has
    // to look at "init" in the JSON, not at the exit code.
    text += Line("init            %s\n", info.initialised ? "ASIOTrue" : "ASIOFalse");
    if (!info.errorMessage.empty())
        text += Line("error message   %s\n", info.errorMessage.c_str());
    text += Line("channels        %d in, %d out (%s)\n", info.inputs, info.outputs,
                 probe::ErrorName(info.channelsResult));
    for (const probe::ChannelDescription& c : info.channels) {
        channels.push_back({{"input", c.isInput},
                            {"channel", c.number},
                            {"name", c.name},
                            {"type", probe::SampleTypeName(c.type)}});
        text += Line("  %-3s %2d  %-16s %s\n", c.isInput ? "in" : "out", c.number, c.name.c_str(),
                     probe::SampleTypeName(c.type));
    }
    // Rounded to whole hertz for reading; the JSON carries the unrounded value.
    text += Line("sample rate     %.0f Hz\n", info.currentRate);
    // Each rate is followed by a space, as in "44100 48000 ", and an empty string therefore means
    // that no rate was accepted.
    std::string rates;
    for (int32_t r : info.acceptedRates)
        rates += std::to_string(r) + " ";
    text += Line("rates accepted  %s\n", rates.empty() ? "(none)" : rates.c_str());
    // The quotes keep clock names that contain spaces apart from each other.
    std::string clocks;
    for (const std::string& c : info.clockSources)
        clocks += "\"" + c + "\" ";
    text += Line("clock sources   %s\n", clocks.empty() ? "(none)" : clocks.c_str());
    text += Line("buffer sizes    min %d, max %d, preferred %d, granularity %d (%s)\n",
                 info.minSize, info.maxSize, info.preferredSize, info.granularity,
                 probe::ErrorName(info.bufferSizeResult));
    text += Line("latencies       input %d, output %d samples (%s)\n", info.inputLatency,
                 info.outputLatency, probe::ErrorName(info.latenciesResult));
    // Codes are given as the names ErrorName returns, the same words as in the text report.
    const json j = {
        {"name", info.name},
        {"version", info.version},
        {"init", info.initialised},
        {"errorMessage", info.errorMessage},
        {"inputs", info.inputs},
        {"outputs", info.outputs},
        {"channelsResult", probe::ErrorName(info.channelsResult)},
        {"channels", channels},
        {"sampleRate", info.currentRate},
        {"ratesAccepted", info.acceptedRates},
        {"clockSources", info.clockSources},
        {"bufferSize",
         {{"min", info.minSize},
          {"max", info.maxSize},
          {"preferred", info.preferredSize},
          {"granularity", info.granularity},
          {"result", probe::ErrorName(info.bufferSizeResult)}}},
        {"latencies",
         {{"input", info.inputLatency},
          {"output", info.outputLatency},
          {"result", probe::ErrorName(info.latenciesResult)}}},
    };
    Print(asJson, j, text);
    return 0;
}

// Each event the host saw (and each script entry of a simulated device) with its time, so that
// a developer can line them up with what the device did.
void AddTimeline(const probe::StreamResult& r, std::string* text, json* j) {
    json list = json::array();
    for (const probe::TimedEvent& e : r.timeline) {
        const std::string what = probe::EventKindName(e.kind);
        *text += Line("event %9.3f s  ", e.seconds) + what + (e.detail.empty() ? "" : ": ") +
                 e.detail + "\n";
        list.push_back({{"seconds", e.seconds}, {"event", what}, {"detail", e.detail}});
    }
    (*j)["timeline"] = list;
}

// Writes the report page the options ask for; false after saying why it could not.
bool Report(const std::string& name, const probe::StreamOptions& options,
            const probe::StreamResult& r, std::string* text) {
    std::string error;
    if (!probe::WriteReport(options.reportFile, r, probe::ReportContext{name, options}, &error)) {
        std::fprintf(stderr, "asio-probe: %s\n", error.c_str());
        return false;
    }
    *text += "report          " + options.reportFile + "\n";
    return true;
}

int StreamCommand(const std::string& name, const probe::StreamOptions& options, bool asJson) {
    probe::LoadedDriver driver;
    if (!LoadByName(name, &driver))
        return 1;
    const probe::StreamResult r = probe::Stream(driver.get(), options, driver.sim());
    if (!r.ok) {
        std::fprintf(stderr, "asio-probe: %s\n", r.error.c_str());
        return 1;
    }
    auto orNa = [](int64_t v) { return v < 0 ? std::string("n/a") : std::to_string(v); };
    std::string text;
    text += Line("stream          %d in, %d out at %.0f Hz, %d samples (%.2f ms)\n", r.inputs,
                 r.outputs, r.rate, r.bufferSize, r.periodMs);
    text += Line("callbacks       %llu (caught up silently by the driver: %llu)\n",
                 static_cast<unsigned long long>(r.callbacks),
                 static_cast<unsigned long long>(r.caughtUpPeriods));
    text +=
        Line("position        %llu samples\n", static_cast<unsigned long long>(r.finalPosition));
    text += Line("late periods    %s (device side, of %s periods)\n",
                 orNa(r.simLatePeriods).c_str(), orNa(r.simPeriods).c_str());
    text += Line("callback period mean %.3f ms, std %.3f ms, p99 %.3f ms, max %.3f ms\n",
                 r.intervalMeanMs, r.intervalStdMs, r.intervalP99Ms, r.intervalMaxMs);
    text += Line("latency         reported: input %d + output %d = %d samples\n",
                 r.reportedInputLatency, r.reportedOutputLatency,
                 r.reportedInputLatency + r.reportedOutputLatency);
    text += Line("round trip      measured: %s samples%s\n", orNa(r.roundTripSamples).c_str(),
                 r.roundTripSamples < 0 ? " (no impulse came back)" : "");
    if (r.stalled) {
        text += Line("stall           %.0f ms at %.2f s: %llu periods lost, %s\n", options.stallMs,
                     r.stallSeconds, static_cast<unsigned long long>(r.stallPeriodsLost),
                     r.recovered ? "recovered" : "NOT recovered");
        text += Line("round trip      after the stall: %s samples%s\n",
                     orNa(r.roundTripAfterStallSamples).c_str(),
                     r.roundTripAfterStallSamples < 0 ? " (no impulse came back)" : "");
    } else if (options.stallMs > 0) {
        text += Line("stall           not completed within the stream\n");
    }
    for (const std::string& e : r.events)
        text += Line("host message    %s\n", e.c_str());
    if (!options.wavFile.empty())
        text += Line("recording       %s\n", options.wavFile.c_str());
    if (!options.reportFile.empty() && !Report(name, options, r, &text))
        return 1;
    json j = {
        {"inputs", r.inputs},
        {"outputs", r.outputs},
        {"sampleRate", r.rate},
        {"bufferSize", r.bufferSize},
        {"callbacks", r.callbacks},
        {"caughtUpPeriods", r.caughtUpPeriods},
        {"position", r.finalPosition},
        {"latePeriods", r.simLatePeriods},
        {"devicePeriods", r.simPeriods},
        {"callbackIntervalMs",
         {{"nominal", r.periodMs},
          {"mean", r.intervalMeanMs},
          {"std", r.intervalStdMs},
          {"p99", r.intervalP99Ms},
          {"max", r.intervalMaxMs}}},
        {"reportedLatency",
         {{"input", r.reportedInputLatency}, {"output", r.reportedOutputLatency}}},
        {"roundTripSamples", r.roundTripSamples},
        {"hostMessages", r.events},
    };
    if (options.stallMs > 0) {
        j["stall"] = {
            {"ms", options.stallMs},
            {"happened", r.stalled},
            {"atSeconds", r.stallSeconds},
            {"atPosition", r.stallPosition},
            {"resumedAtPosition", r.resumePosition},
            {"periodsLost", r.stallPeriodsLost},
            {"roundTripAfterSamples", r.roundTripAfterStallSamples},
            {"recovered", r.recovered},
        };
    }
    AddTimeline(r, &text, &j);
    Print(asJson, j, text);
    return 0;
}

}  // namespace

int Main(int argc, char** argv) {
    std::vector<std::string> args;
    bool asJson = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            asJson = true;
        } else if (a == "-h" || a == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return Usage("no command given");
    const std::string command = args[0];
    if (command == "list") {
        if (args.size() != 1)
            return Usage("list takes no argument");
        return List(asJson);
    }
    if (command == "info") {
        if (args.size() != 2)
            return Usage("info needs one driver name");
        return Info(args[1], asJson);
    }
    if (command == "stream") {
        if (args.size() < 2 || args[1].rfind("--", 0) == 0) {
            return Usage("stream needs a driver name");
        }
        probe::StreamOptions options;
        // A line redrawn in place only where someone watches it; a pipe or a log gets one line.
        options.progress = asJson                             ? probe::Progress::None
                           : probe::StandardErrorIsTerminal() ? probe::Progress::Live
                                                              : probe::Progress::Final;
        for (size_t i = 2; i < args.size(); ++i) {
            const std::string& option = args[i];
            if (option == "--step") {
                options.step = true;
                continue;
            }
            if (i + 1 >= args.size())
                return Usage(option + " needs a value");
            const std::string& value = args[++i];
            double number = 0;
            if (option == "--rate") {
                if (!ParseNumber(value, 1000, 1e7, &number))
                    return Usage("bad --rate " + value);
                options.rate = number;
            } else if (option == "--buffer") {
                if (!ParseNumber(value, 1, 16384, &number) || number != static_cast<int>(number)) {
                    return Usage("bad --buffer " + value);
                }
                options.bufferSize = static_cast<int32_t>(number);
            } else if (option == "--seconds") {
                if (!ParseNumber(value, 0.1, 3600, &number))
                    return Usage("bad --seconds " + value);
                options.seconds = number;
            } else if (option == "--stall") {
                if (!ParseNumber(value, 1, 60000, &number))
                    return Usage("bad --stall " + value);
                options.stallMs = number;
            } else if (option == "--stall-at") {
                if (!ParseNumber(value, 0, 3600, &number))
                    return Usage("bad --stall-at " + value);
                options.stallAtSeconds = number;
            } else if (option == "--wav") {
                options.wavFile = value;
            } else if (option == "--report") {
                options.reportFile = value;
            } else {
                return Usage("unknown option " + option);
            }
        }
        return StreamCommand(args[1], options, asJson);
    }
    return Usage("unknown command " + command);
}

int main(int argc, char** argv) {
    // Nothing may escape to the runtime as an abort: a failure of our own (out of memory, a
    // malformed answer) ends the probe as a failed run, with a line that says why.
    try {
        // Usage errors and failed runs come back as return values; only exceptions reach the
        // handlers below.
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asio-probe: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "asio-probe: unexpected failure\n");
    }
    // Both handlers end here, with the same code as a driver that could not be loaded.
    return 1;
}
