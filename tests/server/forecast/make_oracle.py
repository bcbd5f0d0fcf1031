#!/usr/bin/env python3
"""Writes the oracle fixtures of the forecaster's numeric tests as C++.

AR fits: AR(1), AR(2) and AR(5) series with known coefficients and seeded
Gaussian noise, fitted by statsmodels' AutoReg(x[:-1], lags=k, trend="c"),
whose design is the forecaster's (the last value takes no part). Least
squares: random over-determined systems solved by numpy's lstsq. Every
number is written as a hexadecimal float literal, so that C++ reads the
exact bits.

Usage: make_oracle.py <output file>
"""

import sys

import numpy as np
from statsmodels.tsa.ar_model import AutoReg


def hexlist(values):
    return ", ".join(float(v).hex() for v in values)


def ar_series(rng, intercept, weights, n):
    k = len(weights)
    x = list(rng.normal(0.0, 1.0, k))
    while len(x) < n + 200:
        lags = x[-1:-k - 1:-1]
        x.append(intercept + sum(w * v for w, v in zip(weights, lags)) + rng.normal(0.0, 0.5))
    return np.array(x[200:])  # the burn-in forgets the start


def main():
    out = []
    out.append("// Written by make_oracle.py at build time; do not edit.")
    rng = np.random.RandomState(20261227)
    cases = [
        ("AR1", 1.5, [0.6], 400),
        ("AR2", -0.5, [0.5, -0.3], 500),
        ("AR5", 2.0, [0.3, 0.2, -0.1, 0.15, 0.05], 800),
    ]
    out.append("struct ArOracle { const char* name; unsigned order; std::vector<double> signal;"
               " std::vector<double> coefficients; };")
    out.append("inline const std::vector<ArOracle>& arOracles() {")
    out.append("    static const std::vector<ArOracle> cases = {")
    for name, intercept, weights, n in cases:
        x = ar_series(rng, intercept, weights, n)
        fit = AutoReg(x[:-1], lags=len(weights), trend="c", old_names=False).fit()
        out.append('        {"%s", %d, {%s}, {%s}},' %
                   (name, len(weights), hexlist(x), hexlist(fit.params)))
    out.append("    };")
    out.append("    return cases;")
    out.append("}")

    out.append("struct LstsqOracle { std::size_t rows, cols; std::vector<double> a;"
               " std::vector<double> b; std::vector<double> x; };")
    out.append("inline const std::vector<LstsqOracle>& lstsqOracles() {")
    out.append("    static const std::vector<LstsqOracle> cases = {")
    for rows, cols in [(5, 3), (40, 7), (200, 20), (300, 40)]:
        a = rng.normal(0.0, 1.0, (rows, cols))
        b = rng.normal(0.0, 1.0, rows)
        x = np.linalg.lstsq(a, b, rcond=None)[0]
        out.append("        {%d, %d, {%s}, {%s}, {%s}}," %
                   (rows, cols, hexlist(a.flatten()), hexlist(b), hexlist(x)))
    out.append("    };")
    out.append("    return cases;")
    out.append("}")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
