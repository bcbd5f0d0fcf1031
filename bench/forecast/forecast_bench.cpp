// The forecaster's least-squares solver beside LAPACK's dgels (Debian's
// reference liblapack) on the same 750 x 101 design in the same run: the
// largest fit the model generation makes (a window of 750 samples, an order
// of 100). Target: the Householder solver within 3 times dgels.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "server/forecast/autoregression.h"
#include "server/forecast/vector_ops.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
                       const int* lda, double* b, const int* ldb, double* work, const int* lwork,
                       int* info);

namespace {

constexpr int kRows = 750;
constexpr int kCols = 101;

// One design and right-hand side from a fixed seed, row by row.
struct Problem {
    std::vector<double> a, b;
    Problem() : a(static_cast<std::size_t>(kRows) * kCols), b(kRows) {
        std::mt19937_64 gen(750101);
        std::normal_distribution<double> d(0, 1);
        for (double& v : a) v = d(gen);
        for (double& v : b) v = d(gen);
    }
};

const Problem& problem() {
    static const Problem p;
    return p;
}

void BM_SolveLeastSquaresHqr(benchmark::State& state) {
    const Problem& p = problem();
    forecast::matrix A(kRows, kCols);
    forecast::vector b, x;
    for (auto _ : state) {
        A.data = p.a;
        b = p.b;
        forecast::solve_least_squares_hqr(A, b, x);
        benchmark::DoNotOptimize(x.data());
    }
}

void BM_LapackDgels(benchmark::State& state) {
    const Problem& p = problem();
    // dgels reads the matrix column by column.
    std::vector<double> columns(p.a.size());
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            columns[static_cast<std::size_t>(c) * kRows + r] =
                p.a[static_cast<std::size_t>(r) * kCols + c];
    std::vector<double> a, b;
    const int m = kRows, n = kCols, nrhs = 1;
    int lwork = -1, info = 0;
    double size = 0;
    a = columns;
    b = p.b;
    dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, &size, &lwork, &info);
    lwork = static_cast<int>(size);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    for (auto _ : state) {
        a = columns;
        b = p.b;
        dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, work.data(), &lwork, &info);
        benchmark::DoNotOptimize(b.data());
    }
    if (info != 0) state.SkipWithError("dgels failed");
}

// The fit that rests on it, for scale: an AR(100) over 750 samples.
void BM_FitAr100(benchmark::State& state) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> d(0, 1);
    forecast::vector x(kRows + kCols + 1);
    for (double& v : x) v = d(gen);
    forecast::vector w;
    for (auto _ : state) benchmark::DoNotOptimize(forecast::fit_ar(w, x, kCols - 1));
}

}  // namespace

BENCHMARK(BM_SolveLeastSquaresHqr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LapackDgels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitAr100)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
