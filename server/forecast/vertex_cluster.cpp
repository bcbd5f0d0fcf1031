/*
 * Wraps each accepted map point in a one-member cluster and merges it into the bucket that its
 * logarithm selects. The buckets then become vertices in ascending order of time step, with the
 * mean step as the period. Centre, count and members grow together, so one pass over the points is
 * enough.
 */
#include "server/forecast/vertex_cluster.h"

#include <cmath>

#include "common/numbers.h"
#include "common/syserror.h"

namespace forecast {

void VertexCluster::merge(VertexCluster& other) {
    const double n1 = count, n2 = other.count;
    const double total = n1 + n2;
    // Both weights use the counts from before the merge. A fresh bucket has count 0, so its
    // placeholder dt of -1 gets weight 0 and vanishes with the first point.
    x = (n2 / total) * other.x + (n1 / total) * x;
    y = (n2 / total) * other.y + (n1 / total) * y;
    dt = (n2 / total) * other.dt + (n1 / total) * dt;
    count += other.count;
    members.splice(members.end(), other.members);
}

void cluster_vertices(std::vector<Vertex>& out, const std::vector<ReturnMapPoint>& map, double a,
                      double b, double q) {
    if (!(a < b)) throw error::ENumeric("delta period is zero or negative");
    if (!(q > 1)) throw error::ENumeric("bucket logarithm must be greater than 1");
    const double L = std::log(q);
    const double buckets = std::ceil(std::log(b - a + 1) / L);
    // Tested as a real number: a ratio a hair above 1 makes the count too
    // large for any integer.
    if (!(buckets <= 200000))
        throw error::ENumeric("Wanted to allocate " + double2str(buckets, -1, 0) +
                              " buckets for vertex clustering");
    const std::size_t B = static_cast<std::size_t>(buckets);
    // The extra bucket takes the upper end: with a = 1, b = 8 and q = 2 there are 3 buckets by the
    // formula, yet dt = 8 gives j = 3.
    std::vector<VertexCluster> clusters(B + 1);
    for (const ReturnMapPoint& p : map) {
        double j = std::floor(std::log(p.dt - a + 1) / L);
        // Points outside [a, b] cannot come from dt_bounds; they belong to
        // no bucket.
        if (!(j >= 0 && j <= static_cast<double>(B))) continue;
        VertexCluster c(p);
        clusters[static_cast<std::size_t>(j)].merge(c);
    }
    out.clear();
    out.reserve((B + 1) / 10 + 1);
    for (const VertexCluster& c : clusters) {
        if (c.count == 0) continue;
        out.push_back(Vertex{c.dt, std::vector<double>(c.members.begin(), c.members.end())});
    }
}

}  // namespace forecast
