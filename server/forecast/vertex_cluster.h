// Clustering of next-return map points by their time step on a logarithmic
// scale: bucket j holds the points with q^j <= dt - a + 1 < q^(j+1), and
// every non-empty bucket gives one vertex, a candidate period with the
// times at which it was seen.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "server/forecast/attractor.h"

namespace forecast {

struct VertexCluster {
    VertexCluster() = default;
    explicit VertexCluster(const ReturnMapPoint& p) : x(p.x), y(p.y), dt(p.dt), count(1) {
        members.push_back(p.t);
    }
    // The centre becomes the count-weighted mean of both centres; the
    // other's members move to the end of this list.
    void merge(VertexCluster& other);

    double x = 0;
    double y = 0;
    double dt = -1;
    uint32_t count = 0;
    std::list<double> members;
};

struct Vertex {
    double period = 0;
    std::vector<double> times;
};

// a >= b, q <= 1 and more than 200000 buckets raise ENumeric before out is
// touched.
void cluster_vertices(std::vector<Vertex>& out, const std::vector<ReturnMapPoint>& map, double a,
                      double b, double q);

}  // namespace forecast
