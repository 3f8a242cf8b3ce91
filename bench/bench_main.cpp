// Benchmarks of the provider module: its cost over a floor that does only
// the unavoidable work, latency while the driver is busy with a VF change or
// a rediscovery, scaling over threads, and the cost of loading and of
// rediscovering. bench/README.md explains the figures.
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "figures.h"
#include "summary.h"
#include "world.h"

namespace
{

// Repetitions of different benchmarks run interleaved in random order, so a
// noisy neighbour hits both sides of a ratio alike. A later flag overrides.
std::vector<char *> with_default_flags(int argc, char **argv)
{
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave.data());
    args.push_back(nullptr);
    return args;
}

int run_benchmarks(bench::CollectingReporter &reporter)
{
    bench::QuietConsole console;
    reporter.SetOutputStream(&console.report());
    reporter.SetErrorStream(&console.errors());
    bench::World world;
    if (!world.problem().empty()) {
        console.errors() << "bench: " << world.problem() << "\n";
        return 1;
    }
    bench::set_world(&world);
    bench::register_figures();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::set_world(nullptr);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args = with_default_flags(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    bench::CollectingReporter reporter;
    if (run_benchmarks(reporter) != 0)
        return 1;
    bench::print_summary(reporter, std::cout);
    return 0;
}
