// Cost of one log statement through the dispatcher: into a sink that drops
// the line, into the pending buffer before any sink exists, into the
// helper's real log file, and of a DEBUG statement, which the level test
// drops. The pending buffer has no bound, so its runs also pay for a buffer
// that grows to hundreds of MB and vary with it; in the programs it holds a
// few lines.
//
// The real file lies in a temporary folder under ZORVIK_BENCH_LOG_DIR, or
// /dev/shm (a tmpfs) where there is one, or TMPDIR. Beside it, when spdlog
// is there, spdlog's file sink for several threads, flushed after every
// line, writes the same lines (all but the source line number) in the same
// run, and the ratios are printed at the end. The output follows
// --benchmark_format and --benchmark_out as in any benchmark program.
#include "HelperLogger.h"
#include "Logger/LoggerBase.h"
#include "Logging/Log.h"
#include "Storage/Storage.h"

#include <benchmark/benchmark.h>

#ifdef ZORVIK_BENCH_SPDLOG
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Lines per run into a file: enough for a steady figure, few enough that
// the files stay small in a tmpfs.
constexpr benchmark::IterationCount kFileLines = 400000;

class DiscardingSink : public Tellan::LoggerBase<std::mutex> {
protected:
    void attachLocked(std::stringstream&) override {}
    void closeLocked() override {}
    void writeLocked(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
    void rotateLocked() override {}
};

const char kPath[] = "C:/Users/x/Logs/ZorvikMusic-v9.5.2.2478-230925-101500.log";

void structuredStatement()
{
    TLOG_EVENT(INFO, "OpsFileUploader", "uploadFinished", {"path", kPath}, {"httpStatus", 200u}, {"result", 0});
}

void plainStatement() { TLOG(INFO, "helper") << "Begin helper shutdown"; }

// A profile of its own for the helper's Logs folder, removed at exit.
class BenchFolder {
public:
    BenchFolder()
    {
        const char* base = std::getenv("ZORVIK_BENCH_LOG_DIR");
        if (!base)
            base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/zorvik-logging-bench-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
        setenv("HOME", path.c_str(), 1);
        setenv("XDG_DATA_HOME", (path + "/.local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
        // Standard output may carry JSON or CSV for a tool.
        std::fprintf(stderr, "log files in %s\n", path.c_str());
    }
    ~BenchFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

BenchFolder& folder()
{
    static BenchFolder f;
    return f;
}

void installRealSink()
{
    static bool installed = [] {
        folder();
        Tellan::Storage::InitStorageLocations();
        Tellan::Logging::instance().setLogger(new Tellan::HelperLogger());
        return true;
    }();
    benchmark::DoNotOptimize(installed);
}

// The pending buffer is only used before the first sink is installed, so
// these run first, in the order registered.
void BM_Structured_PendingBuffer(benchmark::State& state)
{
    for (auto _ : state)
        structuredStatement();
}

void BM_Plain_PendingBuffer(benchmark::State& state)
{
    for (auto _ : state)
        plainStatement();
}

void BM_Structured_DiscardingSink(benchmark::State& state)
{
    static bool installed = (Tellan::Logging::instance().setLogger(new DiscardingSink()), true);
    benchmark::DoNotOptimize(installed);
    for (auto _ : state)
        structuredStatement();
}

void BM_Plain_DiscardingSink(benchmark::State& state)
{
    static bool installed = (Tellan::Logging::instance().setLogger(new DiscardingSink()), true);
    benchmark::DoNotOptimize(installed);
    for (auto _ : state)
        plainStatement();
}

void BM_Structured_HelperLogFile(benchmark::State& state)
{
    installRealSink();
    for (auto _ : state)
        structuredStatement();
}

void BM_Plain_HelperLogFile(benchmark::State& state)
{
    installRealSink();
    for (auto _ : state)
        plainStatement();
}

#ifdef ZORVIK_BENCH_SPDLOG
// A spdlog logger named as the statement's component, writing to a file of
// its own with the time stamp and the fixed words of the layout in its
// pattern (spdlog's two-digit year is %C), CR LF after each line, and
// flushed after each, as the helper's file is. Its sink locks for each line,
// as the helper's does.
std::shared_ptr<spdlog::logger> spdlogFile(const char* name, const std::string& pattern)
{
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder().path + "/spdlog-" + name + ".log", true);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc, "\r\n"));
    logger->flush_on(spdlog::level::info);
    return logger;
}

// The path field as the structured line shows it.
const char kShownPath[] = "C-/Users/x/Logs/ZorvikMusic-v9.5.2.2478-230925-101500.log";

void BM_Structured_SpdlogFlushedFile(benchmark::State& state)
{
    static const auto logger = spdlogFile("OpsFileUploader", "%C%m%d:%H%M%S TellanHelper : %L %n : %v");
    for (auto _ : state)
        logger->info("uploadFinished : function = {} , httpStatus = {} , path = {} , result = {} : line {}, ",
                     "`anonymous-namespace'>structuredStatement", 200u, kShownPath, 0, __LINE__);
}

void BM_Plain_SpdlogFlushedFile(benchmark::State& state)
{
    static const auto logger = spdlogFile("helper", "%C%m%d:%H%M%S       Helper INFO in %n %v");
    for (auto _ : state)
        logger->info("line {}, function {} : Begin helper shutdown", __LINE__, "`anonymous-namespace'::plainStatement");
}
#endif

void BM_Debug_Dropped(benchmark::State& state)
{
    for (auto _ : state)
        TLOG(DEBUG, "helper") << "never formatted";
}

// Shows the runs through the reporter the flags chose (the library's, which
// it keeps) and, at the end, each file run's time against the comparison
// sink's: the median of the repetitions (--benchmark_repetitions), or the
// one run. The ratios follow a console table on standard output and go to
// standard error otherwise, so that JSON or CSV output stays whole for the
// tools that read it.
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    explicit RatioReporter(benchmark::BenchmarkReporter& shown)
        : shown_(shown), ratios_(dynamic_cast<benchmark::ConsoleReporter*>(&shown) ? stdout : stderr)
    {
    }

    bool ReportContext(const Context& context) override { return shown_.ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        shown_.ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                single_[name] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        shown_.Finalize();
        for (const char* kind : {"Structured", "Plain"}) {
            const double real = timeOf(std::string("BM_") + kind + "_HelperLogFile");
            const double other = timeOf(std::string("BM_") + kind + "_SpdlogFlushedFile");
            if (real > 0 && other > 0)
                std::fprintf(ratios_, "%s: helper log file %.0f ns, spdlog flushed file %.0f ns, ratio %.2f\n", kind,
                             real, other, real / other);
        }
        std::fflush(ratios_);
    }

private:
    double timeOf(const std::string& name) const
    {
        const auto median = median_.find(name);
        if (median != median_.end())
            return median->second;
        const auto single = single_.find(name);
        return single != single_.end() ? single->second : 0;
    }

    benchmark::BenchmarkReporter& shown_;
    std::FILE* const ratios_;
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
};

} // namespace

BENCHMARK(BM_Structured_PendingBuffer);
BENCHMARK(BM_Plain_PendingBuffer);
BENCHMARK(BM_Structured_DiscardingSink);
BENCHMARK(BM_Plain_DiscardingSink);
BENCHMARK(BM_Structured_HelperLogFile)->Iterations(kFileLines);
BENCHMARK(BM_Plain_HelperLogFile)->Iterations(kFileLines);
#ifdef ZORVIK_BENCH_SPDLOG
BENCHMARK(BM_Structured_SpdlogFlushedFile)->Iterations(kFileLines);
BENCHMARK(BM_Plain_SpdlogFlushedFile)->Iterations(kFileLines);
#endif
BENCHMARK(BM_Debug_Dropped);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(*benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Tellan::Logging::instance().closeLogger();
    return 0;
}
