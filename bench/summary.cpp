/*
 * Keeps the counters of finished benchmark runs and works out from them, at the end, how the
 * module compares with its baselines. ReportRuns files runs under name and thread count while the
 * benchmarks go on; print_summary has to follow them, since it looks up what was filed and turns
 * it into rows of ready text. The add functions append to one row list, in the order the table
 * shows, and leave out a figure whose runs are absent. The scaling numbers are extracted once and
 * serve both the table and the detail below it.
 */
#include "summary.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "figures.h"
#include "world.h"

namespace bench
{
namespace
{

// Upper limits on a ratio, except kScalingTarget: that is the smallest acceptable share of a
// perfect N-fold speedup.
constexpr double kOverheadTarget = 1.10;
constexpr double kStallTarget = 2.0;
constexpr double kScalingTarget = 0.7;
constexpr double kLoadTarget = 1.5;

// Storing and looking up must both build the key here; a run named X on 4 threads is kept as X@4.
std::string key_of(const std::string &name, int64_t threads)
{
    return name + "@" + std::to_string(threads);
}

Measured measured(const benchmark::BenchmarkReporter::Run &run)
{
    Measured m;
    for (const auto &counter : run.counters)
        m.counters[counter.first] = counter.second.value;
    return m;
}

// Cuts the text at 159 bytes rather than overrunning the buffer. The arguments go through C
// varargs, so a std::string has to be passed as c_str().
template <typename... Args> std::string format(const char *pattern, Args... args)
{
    char text[160];
    snprintf(text, sizeof text, pattern, args...);
    return text;
}

double counter(const Measured &m, const char *name)
{
    auto found = m.counters.find(name);
    // An absent counter reads as 0 instead of failing; add_latency_row relies on this to skip an
    // idle run that has no p99.
    return found == m.counters.end() ? 0 : found->second;
}

struct Row {
    std::string figure;
    std::string module;
    std::string baseline;
    double ratio;
    std::string target;
    std::string met;
};

std::string verdict(bool met)
{
    return met ? "yes" : "**no**";
}

// A paired run: the medians per call of both sides, and of the pairs' ratios.
Row paired_row(const std::string &figure, const Measured &m, const std::string &baseline_name)
{
    return {figure,
            format("%.2f µs", counter(m, kModuleUs)),
            format("%.2f µs (%s)", counter(m, kBaselineUs), baseline_name.c_str()),
            counter(m, kRatio),
            "none",
            "report only"};
}

Row paired_row(const std::string &figure, const Measured &m, const std::string &baseline_name,
               double target)
{
    Row row = paired_row(figure, m, baseline_name);
    row.target = format("≤ %.2f", target);
    // The verdict uses the unrounded ratio: 1.104 against 1.10 is a miss, although two decimals
    // would show them as equal.
    row.met = verdict(row.ratio <= target);
    return row;
}

void add_overhead_rows(const CollectingReporter &results, std::vector<Row> &rows)
{
    for (const Operation *operation : kOperations) {
        const Measured *m = results.find(overhead_name(*operation));
        if (m != nullptr)
            rows.push_back(paired_row(std::string("1. ") + operation->title + " over the floor", *m,
                                      "floor", kOverheadTarget));
    }
}

std::string percentiles(const Measured &m)
{
    return format("p50 %.2f / p99 %.2f µs", counter(m, kP50), counter(m, kP99));
}

// p99 while the driver holds a request against p99 idle; none when either
// run is missing.
void add_latency_row(const std::string &figure, const Measured *busy, const Measured *idle,
                     std::vector<Row> &rows)
{
    if (busy == nullptr || idle == nullptr || counter(*idle, kP99) <= 0)
        return;
    // With a busy p99 of 30 µs and an idle one of 20 µs the ratio is 1.5, within the 2.0 allowed.
    double ratio = counter(*busy, kP99) / counter(*idle, kP99);
    rows.push_back({figure, percentiles(*busy), percentiles(*idle) + " (idle)", ratio,
                    format("≤ %.2f", kStallTarget), verdict(ratio <= kStallTarget)});
}

void add_stall_rows(const CollectingReporter &results, std::vector<Row> &rows)
{
    for (const Operation *operation : kStallOperations) {
        // true selects the run with a change held, false below its idle counterpart; the held time
        // in the title comes from the busy run's own counter.
        const Measured *busy = results.find(stall_name(*operation, true));
        if (busy != nullptr)
            add_latency_row(std::string("2. ") + operation->title + " p99, change held " +
                                format("%.0f ms", counter(*busy, kChangeMs)),
                            busy, results.find(stall_name(*operation, false)), rows);
    }
}

struct Speedups {
    int threads;
    double module_rate;
    double floor_rate;
    double module_speedup;
    double floor_speedup;
};

std::vector<Speedups> speedups(const CollectingReporter &results)
{
    std::vector<Speedups> all;
    const Measured *m = results.find(kScalingName);
    if (m == nullptr)
        return all;
    // One benchmark holds the whole figure: its counters are named by side and thread count.
    for (int threads : thread_counts()) {
        auto of = [&](std::string (*name)(Side, int), Side side) {
            return counter(*m, name(side, threads).c_str());
        };
        all.push_back({threads, of(rate_counter, Side::Module), of(rate_counter, Side::Floor),
                       of(speedup_counter, Side::Module), of(speedup_counter, Side::Floor)});
    }
    return all;
}

void add_scaling_rows(const std::vector<Speedups> &all, std::vector<Row> &rows)
{
    for (const Speedups &s : all) {
        // One thread is what the speedups are measured against, so it gets no verdict, but it
        // still appears in the detail table.
        if (s.threads == 1)
            continue;
        // Example: 3.0× on 4 threads is 0.75 and meets 0.70; 2.6× is 0.65 and does not.
        double efficiency = s.module_speedup / s.threads;
        double floor_efficiency = s.floor_speedup / s.threads;
        std::string met = verdict(efficiency >= kScalingTarget);
        // When the floor misses the target as well, the limit is put down to the broker: a floor
        // at 2.4× on 4 threads adds 0.60 × N. The verdict itself stays no.
        if (efficiency < kScalingTarget && floor_efficiency < kScalingTarget)
            met += format(" (broker-bound: floor %.2f × N)", floor_efficiency);
        rows.push_back({format("3. EnumerateInstances, %d threads", s.threads),
                        format("%.2f× one thread", s.module_speedup),
                        format("%.2f× (floor)", s.floor_speedup), efficiency,
                        format("≥ %.2f × N", kScalingTarget), met});
    }
}

void add_load_row(const CollectingReporter &results, std::vector<Row> &rows)
{
    const Measured *m = results.find(kLoadName);
    if (m != nullptr)
        rows.push_back(
            paired_row("4. Factory call, 8 GPUs", *m, "8 bare round trips", kLoadTarget));
}

void add_rediscovery_rows(const CollectingReporter &results, std::vector<Row> &rows)
{
    const Measured *cost = results.find(kRediscoveryName);
    if (cost != nullptr)
        rows.push_back(paired_row("5. EnumerateInstances that rediscovers 8 GPUs", *cost,
                                  "8 bare round trips + floor EnumerateInstances"));
    // The idle side is borrowed from the stall figure's EnumerateInstances run, so this row also
    // needs that benchmark to have run.
    const Measured *busy = results.find(kHeldRediscoveryName);
    if (busy != nullptr)
        add_latency_row("6. EnumerateInstances p99, rediscovery held " +
                            format("%.0f ms", counter(*busy, kHeldMs)),
                        busy, results.find(stall_name(kEnumerateInstances, false)), rows);
}

// Ratios to three places, so that one just over its target never prints as the target.
void print_rows(const std::vector<Row> &rows, std::ostream &out)
{
    out << "| Figure | Module | Baseline | Ratio | Target | Met? |\n";
    out << "|---|---|---|---|---|---|\n";
    for (const Row &row : rows)
        out << "| " << row.figure << " | " << row.module << " | " << row.baseline << " | "
            << format("%.3f", row.ratio) << " | " << row.target << " | " << row.met << " |\n";
}

// The module's own share: how much of an enumeration's time the floor does
// not also spend.
void print_scaling_detail(const std::vector<Speedups> &all, std::ostream &out)
{
    out << "\n| Threads | Module enumerations/s | Floor enumerations/s | Module speedup | "
           "Floor speedup | Module's own share of the time |\n";
    out << "|---|---|---|---|---|---|\n";
    // Time per call is the inverse of the rate, so the share is 1 - module rate / floor rate: 800
    // against 1000 per second gives 20.0 %. It is negative if the module came out faster.
    for (const Speedups &s : all)
        out << "| " << s.threads << " | " << format("%.0f", s.module_rate) << " | "
            << format("%.0f", s.floor_rate) << " | " << format("%.2f×", s.module_speedup) << " | "
            << format("%.2f×", s.floor_speedup) << " | "
            << format("%.1f %%", 100.0 * (1.0 - s.module_rate / s.floor_rate)) << " |\n";
}

} // namespace

void CollectingReporter::ReportRuns(const std::vector<Run> &runs)
{
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (run.error_occurred)
            continue;
        // function_name leaves out arguments, so variants of one function that differ only in
        // those share a key and the last one reported stays.
        std::string key = key_of(run.run_name.function_name, run.threads);
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
            medians_[key] = measured(run);
        else if (run.run_type == Run::RT_Iteration)
            single_runs_[key] = measured(run);
    }
}

// A median wins over a single run: with repetitions, single_runs_ holds merely the last one.
// Returns null when nothing was filed; the pointer goes into the collector's own map and must not
// outlive it.
const Measured *CollectingReporter::find(const std::string &name, int threads) const
{
    std::string key = key_of(name, threads);
    auto median = medians_.find(key);
    if (median != medians_.end())
        return &median->second;
    auto single = single_runs_.find(key);
    return single == single_runs_.end() ? nullptr : &single->second;
}

void print_summary(const CollectingReporter &results, std::ostream &out)
{
    std::vector<Row> rows;
    add_overhead_rows(results, rows);
    add_stall_rows(results, rows);
    std::vector<Speedups> scaling = speedups(results);
    add_scaling_rows(scaling, rows);
    add_load_row(results, rows);
    add_rediscovery_rows(results, rows);
    out << "\nMachine: " << core_count() << " cores (std::thread::hardware_concurrency)\n";
    out << "syslog(3): " << syslog_destination() << "\n\n";
    print_rows(rows, out);
    if (!scaling.empty())
        print_scaling_detail(scaling, out);
}

} // namespace bench
