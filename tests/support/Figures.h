#pragma once

#include <string>
#include <vector>

namespace prismet::xtest {

// The small arithmetic and wording of the benchmarks' tables.
namespace Figures {

// One line on stderr, so progress never mixes with the table on stdout.
void Progress(const std::string& text);
// `value` with `decimals` digits after the point.
std::string Fixed(double value, int decimals);
double Median(std::vector<double> values);
// "median [lowest, highest]" of `values` with `decimals` digits, "n/a" for none: repeated
// measurements with their spread.
std::string Range(const std::vector<double>& values, int decimals);
// The p-th percentile (0-100) by nearest rank.
double Percentile(std::vector<double> values, double p);
// `amount` as a percentage of `whole`; 0 for an empty whole.
double Percent(double amount, double whole);
// The machine's 1-minute load average: figures taken on a busy machine are noisier.
std::string LoadAverage();

} // namespace Figures
} // namespace prismet::xtest
