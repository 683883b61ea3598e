/*
 * Builds a centroid-linkage tree by repeatedly merging the two nearest clusters.
 * computeCentroidLinkage() checks the arguments and turns exceptions into status codes;
 * CentroidLinkage::run() does the merging. Each active node but the lowest keeps a nearest
 * lower-numbered neighbour and the squared distance to it, and NodeHeap orders the nodes by that
 * distance, reading the same array. A merge retires both nodes and adds a higher-numbered one at
 * their weighted mean. Merges are gathered first and written out at the end, so a failed run
 * leaves the output untouched.
 */
#include "ossavin/diarizer/offline/centroid_linkage.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace ossavin {

namespace {

// Leaves the nested search loops from squaredDistance(). It does not derive from std::exception,
// so computeCentroidLinkage() catches it by its own type.
struct NanDistance {};

// Min-heap of node numbers keyed by a value array indexed by node.
class NodeHeap {
public:
    NodeHeap(std::vector<double>& values, std::int64_t nodes) : values_(values), position_(nodes, -1) {}

    // Appends the nodes, then orders the heap from the last parent back to the root. A single node
    // gives 1 / 2 - 1 = -1 and needs no sifting.
    void assign(std::int64_t first, std::int64_t last) {
        for (std::int64_t node = first; node <= last; ++node) {
            position_[node] = static_cast<std::int64_t>(heap_.size());
            heap_.push_back(node);
        }
        for (std::int64_t pos = static_cast<std::int64_t>(heap_.size()) / 2 - 1; pos >= 0; --pos) siftDown(pos);
    }

    std::int64_t top() const { return heap_[0]; }
    std::int64_t positionOf(std::int64_t node) const { return position_[node]; }

    void siftDown(std::int64_t pos) {
        const auto size = static_cast<std::int64_t>(heap_.size());
        for (;;) {
            const std::int64_t left = 2 * pos + 1;
            if (left >= size) return;
            const std::int64_t right = left + 1;
            std::int64_t child;
            if (!(value(left) < value(pos))) {
                if (right < size && value(right) < value(pos))
                    child = right;
                else
                    return;
            } else {
                child = (right < size && value(right) < value(left)) ? right : left;
            }
            swap(pos, child);
            pos = child;
        }
    }

    void siftUp(std::int64_t pos) {
        while (pos > 0) {
            const std::int64_t parent = (pos - 1) / 2;
            if (!(value(pos) < value(parent))) return;
            swap(pos, parent);
            pos = parent;
        }
    }

    void remove(std::int64_t node) {
        const std::int64_t pos = position_[node];
        const double removed = values_[node];
        const std::int64_t last = heap_.back();
        heap_.pop_back();
        position_[node] = -1;
        if (pos == static_cast<std::int64_t>(heap_.size())) return;
        heap_[pos] = last;
        position_[last] = pos;
        // The node from the last slot may come from another branch, so it can be smaller than its
        // new parent as well as larger than its new children.
        if (values_[last] <= removed)
            siftUp(pos);
        else
            siftDown(pos);
    }

    // `node` hands its slot to `replacement`, whose value becomes `value`.
    void replace(std::int64_t node, std::int64_t replacement, double value) {
        const std::int64_t pos = position_[node];
        const double old = values_[node];
        position_[node] = -1;
        heap_[pos] = replacement;
        position_[replacement] = pos;
        values_[replacement] = value;
        if (value <= old)
            siftUp(pos);
        else
            siftDown(pos);
    }

private:
    double value(std::int64_t pos) const { return values_[heap_[pos]]; }
    void swap(std::int64_t a, std::int64_t b) {
        std::swap(heap_[a], heap_[b]);
        position_[heap_[a]] = a;
        position_[heap_[b]] = b;
    }

    // Refers to distance_, so nearestBelow() changes a key without the heap noticing; once the
    // heap is built, siftDown() must follow.
    std::vector<double>& values_;
    std::vector<std::int64_t> heap_;
    std::vector<std::int64_t> position_;
};

class CentroidLinkage {
public:
    CentroidLinkage(const double* rows, std::int64_t n, std::int64_t d)
        : rows_(rows),
          n_(n),
          d_(d),
          centroids_(static_cast<std::size_t>((n - 1) * d), 0.0),
          size_(2 * n - 1, 1),
          next_(2 * n),
          previous_(2 * n),
          neighbour_(2 * n - 1, 0),
          distance_(2 * n - 1, std::numeric_limits<double>::infinity()),
          heap_(distance_, 2 * n - 1) {
        // The list runs one past the highest node, 2n - 2, so that deactivate() can write
        // previous_[next_[node]] for that node too. Links only point upward, so no active node has
        // next_ 0 and 0 can mark a retired one.
        for (std::int64_t i = 0; i < 2 * n; ++i) {
            next_[i] = i + 1;
            previous_[i] = i - 1;
        }
    }

    void run(double* output) {
        const std::int64_t n = n_;
        for (std::int64_t i = 1; i < n; ++i) nearestBelow(i);
        heap_.assign(1, n - 1);
        std::vector<std::pair<std::int64_t, std::int64_t>> merges;
        std::vector<double> heights;
        merges.reserve(static_cast<std::size_t>(n - 1));
        heights.reserve(static_cast<std::size_t>(n - 1));
        for (std::int64_t j = n; j <= 2 * n - 2; ++j) {
            std::int64_t a = heap_.top();
            // New nodes get higher numbers, so the candidates below `a` only shrink and a stale
            // distance can only be too small. Recomputing the top is therefore enough, and its
            // node can only move down the heap.
            while (!isActive(neighbour_[a])) {
                nearestBelow(a);
                heap_.siftDown(heap_.positionOf(a));
                a = heap_.top();
            }
            const std::int64_t b = neighbour_[a];
            deactivate(a);
            deactivate(b);
            merges.emplace_back(a, b);
            heights.push_back(distance_[a]);
            // The last merge leaves no other node to measure against, and the heap calls below
            // would look for one that the heap does not hold.
            if (j == 2 * n - 2) break;
            storeCentroid(j, a, b);
            const auto [nearest, squared] = nearestTo(j);
            neighbour_[j] = nearest;
            // The lowest active node has nothing below it and stays out of the heap. If `b` was
            // the lowest, start_ has moved to the next one, which must now leave; otherwise start_
            // is below `b` and `b` itself goes.
            heap_.remove(std::max(b, start_));
            heap_.replace(a, j, squared);
        }
        for (std::size_t i = 0; i < merges.size(); ++i) {
            const auto [a, b] = merges[i];
            double* row = output + 4 * i;
            row[0] = static_cast<double>(std::min(a, b));
            row[1] = static_cast<double>(std::max(a, b));
            row[2] = std::sqrt(heights[i]);
            row[3] = static_cast<double>(size_[a] + size_[b]);
        }
    }

private:
    const double* vectorOf(std::int64_t node) const {
        return node < n_ ? rows_ + node * d_ : centroids_.data() + (node - n_) * d_;
    }

    // Four partial sums, so the loop runs in vector registers whatever the
    // target; NaN anywhere reaches the total.
    double squaredDistance(std::int64_t a, std::int64_t b) const {
        const double* u = vectorOf(a);
        const double* v = vectorOf(b);
        double partial[4] = {0, 0, 0, 0};
        std::int64_t k = 0;
        for (; k + 4 <= d_; k += 4)
            for (int lane = 0; lane < 4; ++lane) {
                const double diff = u[k + lane] - v[k + lane];
                partial[lane] += diff * diff;
            }
        for (; k < d_; ++k) {
            const double diff = u[k] - v[k];
            partial[0] += diff * diff;
        }
        const double sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
        // NaN fails every comparison, so nearestTo() would pass over it and return a neighbour as
        // if nothing were wrong.
        if (std::isnan(sum)) throw NanDistance{};
        return sum;
    }

    bool isActive(std::int64_t node) const { return next_[node] != 0; }

    void deactivate(std::int64_t node) {
        // The lowest node has no active predecessor, so its previous_ is not followed: it is -1 or
        // names a retired node.
        if (node == start_) {
            start_ = next_[node];
        } else {
            next_[previous_[node]] = next_[node];
            previous_[next_[node]] = previous_[node];
        }
        next_[node] = 0;
    }

    // The first strictly nearest active node numbered below `node`.
    std::pair<std::int64_t, double> nearestTo(std::int64_t node) const {
        std::int64_t best = start_;
        double bestDistance = std::numeric_limits<double>::infinity();
        // The list also holds numbers not yet given to a cluster, so `node` has to bound the walk.
        // If every distance is infinite, `best` stays at start_.
        for (std::int64_t k = start_; k < node; k = next_[k]) {
            const double d = squaredDistance(node, k);
            if (d < bestDistance) {
                bestDistance = d;
                best = k;
            }
        }
        return {best, bestDistance};
    }

    void nearestBelow(std::int64_t node) {
        const auto [nearest, squared] = nearestTo(node);
        neighbour_[node] = nearest;
        distance_[node] = squared;
    }

    void storeCentroid(std::int64_t node, std::int64_t a, std::int64_t b) {
        const double sa = static_cast<double>(size_[a]);
        const double sb = static_cast<double>(size_[b]);
        const double total = sa + sb;
        const double* va = vectorOf(a);
        const double* vb = vectorOf(b);
        double* out = centroids_.data() + (node - n_) * d_;
        // Weighted by row count, so the result is the mean of all rows beneath the node: sizes 2
        // and 1 at 0 and 3 give (0 * 2 + 3 * 1) / 3 = 1.
        for (std::int64_t k = 0; k < d_; ++k) out[k] = (va[k] * sa + vb[k] * sb) / total;
        size_[node] = size_[a] + size_[b];
    }

    const double* rows_;
    std::int64_t n_;
    std::int64_t d_;
    std::vector<double> centroids_;
    std::vector<std::int64_t> size_;
    std::vector<std::int64_t> next_;
    std::vector<std::int64_t> previous_;
    std::int64_t start_ = 0;
    std::vector<std::int64_t> neighbour_;
    std::vector<double> distance_;
    NodeHeap heap_;
};

}  // namespace

CentroidLinkageStatus computeCentroidLinkage(const double* input, std::uint64_t n, std::uint64_t d, double* output,
                                             std::uint64_t capacity) noexcept {
    constexpr std::uint64_t limit = std::uint64_t{1} << 31;
    if (input == nullptr || output == nullptr) return CentroidLinkageStatus::invalidArgument;
    // Settled before the n - 1 below, which would wrap around for an unsigned 0.
    if (n == 0) return CentroidLinkageStatus::success;
    if (d == 0) return CentroidLinkageStatus::invalidArgument;
    // With both below 2^31, node numbers up to 2n and offsets up to n * d fit in std::int64_t.
    if (n >= limit || d >= limit) return CentroidLinkageStatus::tooLarge;
    if (capacity / 4 < n - 1) return CentroidLinkageStatus::outputTooSmall;
    if (n == 1) return CentroidLinkageStatus::success;
    try {
        CentroidLinkage(input, static_cast<std::int64_t>(n), static_cast<std::int64_t>(d)).run(output);
        return CentroidLinkageStatus::success;
    } catch (const std::bad_alloc&) {
        return CentroidLinkageStatus::allocationFailed;
    } catch (const NanDistance&) {
        return CentroidLinkageStatus::notANumber;
    } catch (const std::exception&) {
        return CentroidLinkageStatus::notANumber;
    } catch (...) {
        return CentroidLinkageStatus::unknown;
    }
}

}  // namespace ossavin
