/*
 * Matches the boxes of a frame to live tracks greedily by intersection over union, then ages,
 * drops and creates tracks. The state in tracks_ and nextId_ carries over between calls, so frames
 * must be given in order. Tracks are erased or added only once matching is over, because the
 * candidate pairs hold indices into tracks_.
 */
#include "dlstreamer-standin/objecttracker.h"

#include <algorithm>
#include <climits>
#include <tuple>

namespace {

// Intersection over union: two 10 by 10 boxes shifted by 5 in x give 50 / (200 - 50), about 0.33.
double Overlap(const GvaTrackedBox& a, const GvaTrackedBox& b)
{
    const double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    if (w <= 0 || h <= 0)
        return 0;
    const double inter = w * h;
    return inter / (a.w * a.h + b.w * b.h - inter);
}

} // namespace

std::vector<int> GvaObjectTracker::Update(const std::vector<GvaTrackedBox>& objects)
{
    // Every overlapping (object, track) pair, best overlap first: a greedy match.
    std::vector<std::tuple<double, size_t, size_t>> pairs;
    for (size_t o = 0; o < objects.size(); ++o)
        for (size_t t = 0; t < tracks_.size(); ++t)
            if (objects[o].label == tracks_[t].box.label) {
                const double iou = Overlap(objects[o], tracks_[t].box);
                if (iou > 0)
                    pairs.emplace_back(iou, o, t);
            }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });

    // 0 marks an object without an id, which works because ids start at 1.
    std::vector<int> ids(objects.size(), 0);
    std::vector<bool> taken(tracks_.size(), false);
    for (const auto& [iou, o, t] : pairs) {
        if (ids[o] || taken[t])
            continue;
        ids[o] = tracks_[t].id;
        taken[t] = true;
        tracks_[t].box = objects[o];
        tracks_[t].missed = 0;
    }
    for (size_t t = 0; t < tracks_.size(); ++t)
        if (!taken[t])
            ++tracks_[t].missed;
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.missed > kMaxMissed; }),
                  tracks_.end());
    for (size_t o = 0; o < objects.size(); ++o) {
        if (ids[o])
            continue;
        ids[o] = nextId_;
        // Wrapping to 1 avoids signed overflow and skips the 0 marker.
        nextId_ = nextId_ == INT_MAX ? 1 : nextId_ + 1;
        tracks_.push_back({ids[o], objects[o], 0});
    }
    return ids;
}
