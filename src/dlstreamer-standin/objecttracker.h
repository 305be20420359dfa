#pragma once
// Ids that stay with an object from frame to frame: each object takes the id of
// the live track of its label that its box overlaps most; an object that
// overlaps none starts a new track. A track that finds no object for more than
// kMaxMissed frames ends, so the tracker holds only what the last frames showed.

#include <cstdint>
#include <vector>

struct GvaTrackedBox {
    double x, y, w, h;
    uint32_t label; // objects of different labels never share an id
};

class GvaObjectTracker {
public:
    static constexpr int kMaxMissed = 5;

    // The id of every object of one frame, in the order given; ids start at 1.
    std::vector<int> Update(const std::vector<GvaTrackedBox>& objects);

private:
    struct Track {
        int id;
        GvaTrackedBox box;
        int missed;
    };
    std::vector<Track> tracks_;
    int nextId_ = 1;
};
