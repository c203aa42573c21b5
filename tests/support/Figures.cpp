/*
 * Reduces samples to single figures and words them for tables. The functions share no state, and
 * those that take samples answer an empty set with 0 or "n/a" before they index anything.
 */
#include "Figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace prismet::xtest::Figures {

void Progress(const std::string& text) {
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    // Sorts the function's own copy, so the caller's order stays.
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // For {4, 1, 3, 2} the sorted middle pair is 2 and 3, giving 2.5.
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string Range(const std::vector<double>& values, int decimals) {
    if (values.empty())
        return "n/a";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return Fixed(Median(values), decimals) + " [" + Fixed(*low, decimals) + ", " +
           Fixed(*high, decimals) + "]";
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks run from 0 to size - 1: with 20 values and p = 95, 0.95 * 19 = 18.05 rounds to index
    // 18.
    const auto rank =
        static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(values.size() - 1)));
    return values[std::min(rank, values.size() - 1)];
}

double Percent(double amount, double whole) {
    return whole > 0 ? 100.0 * amount / whole : 0;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? std::string("n/a") : first;
}

} // namespace prismet::xtest::Figures
