// Collects what the benchmarks measured and turns it into the table of
// ratios, each between two runs of the same process.
#ifndef KELVORA_BENCH_SUMMARY_H
#define KELVORA_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>

namespace bench
{

// A run's counters: items_per_second and the figures' own.
struct Measured {
    std::map<std::string, double> counters;
};

// The console report as usual, and for each benchmark (and thread count)
// the median over its repetitions, or its only run.
class CollectingReporter : public benchmark::ConsoleReporter
{
  public:
    CollectingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override;

    const Measured *find(const std::string &name, int threads = 1) const;

  private:
    std::map<std::string, Measured> medians_;
    std::map<std::string, Measured> single_runs_;
};

// Markdown: the results table and the scaling detail.
void print_summary(const CollectingReporter &results, std::ostream &out);

} // namespace bench

#endif // KELVORA_BENCH_SUMMARY_H
