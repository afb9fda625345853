// The median over a benchmark's rounds of one figure that `of` takes from each round; 0 when
// there are no rounds.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

template <typename Rounds, typename Of>
double Median(const Rounds& rounds, Of of) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(of(round));
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
