/*
 * Matches the points of a frame against a ring of remembered points and keeps that ring current.
 * Both entry points check their arguments, decide whether the call is an update and hand over to
 * one template, Match, which serves either ring layout. Match first runs Age over the ring, then
 * takes the points in order, so earlier points get first pick of entries and free slots. The ring
 * is changed in place without a lock, so calls on the same ring must not overlap.
 */
#include "analysis/vqdmatch.h"

#include <algorithm>
#include <array>

namespace {

// Set bits of every 9-bit census code. Built by the compiler rather than on a first call,
// so that detectors starting together on several threads never race to fill it.
constexpr std::array<uint8_t, 512> MakeBitCounts()
{
    std::array<uint8_t, 512> t{};
    // Entry i >> 1 is filled before entry i is reached: for i = 6 the count is 0 + t[3] = 2.
    for (uint32_t i = 0; i < t.size(); ++i)
        t[i] = uint8_t((i & 1) + (i > 0 ? t[i >> 1] : 0));
    return t;
}

constexpr std::array<uint8_t, 512> kCensusBits = MakeBitCounts();
constexpr uint32_t kCensusMask = 511;
constexpr uint32_t kCensusTolerance = 2;

// Keeping active within 0 to capacity means that the free-slot count taken in Match is never
// negative.
template <typename Ring> bool ValidRing(const Ring* ring)
{
    return ring && ring->entries && ring->capacity > 0 && ring->active >= 0 && ring->active <= ring->capacity;
}

// Ages every entry in use; on an update each loses a life, dies at 0 and a surviving
// candidate moves one step nearer confirmation.
template <typename Ring> void Age(Ring* ring, bool update)
{
    for (int32_t s = 0; s < ring->capacity; ++s) {
        auto& e = ring->entries[s];
        if (e.state == VQD_REF_FREE)
            continue;
        // Cleared on frozen calls too, since the mark only holds for one call.
        e.matched = 0;
        if (!update)
            continue;
        // Ageing comes before matching, so an entry with life 1 dies here even if a point of this
        // call lies right on it.
        if (--e.life <= 0) {
            if (e.state == VQD_REF_CONFIRMED)
                --ring->confirmed;
            e.state = VQD_REF_FREE;
            --ring->active;
        } else if (e.countdown > 0 && --e.countdown == 0) {
            e.state = VQD_REF_CONFIRMED;
            ++ring->confirmed;
        }
    }
}

template <typename Ring, typename Point>
void Match(Ring* ring, const Point* points, int count, int* matchedConfirmed, bool update, bool census)
{
    Age(ring, update);
    int allowed = update ? std::min(ring->capacity - ring->active, ring->newPerFrame) : 0;
    const int64_t r2 = ring->radius2;
    for (int i = 0; i < count; ++i) {
        const Point& p = points[i];
        int64_t d2 = 0;
        int32_t hit = -1;
        for (int32_t s = 0; s < ring->capacity && hit < 0; ++s) {
            const auto& e = ring->entries[s];
            if (e.state == VQD_REF_FREE || e.matched)
                continue;
            // Widened before subtracting, because the difference of two 32-bit coordinates may
            // need more than 32 bits.
            const int64_t dy = int64_t(p.y) - e.point.y, dx = int64_t(p.x) - e.point.x;
            d2 = dy * dy + dx * dx;
            if (d2 > r2)
                continue;
            if (census && kCensusBits[uint32_t(p.value ^ e.point.value) & kCensusMask] > kCensusTolerance)
                continue;
            hit = s;
        }
        if (hit >= 0) {
            auto& e = ring->entries[hit];
            e.matched = 1;
            if (update) {
                // The bands are on squared distance: with r2 = 100, a d2 up to 25 earns the full
                // increment, up to 50 half, and up to 100 a quarter.
                const int32_t gain = d2 <= (r2 >> 2)   ? ring->lifeIncrement
                                     : d2 <= (r2 >> 1) ? ring->lifeIncrement >> 1
                                                       : ring->lifeIncrement >> 2;
                e.life = std::min(e.life + gain, ring->maxLife);
            }
            if (e.state == VQD_REF_CONFIRMED)
                ++*matchedConfirmed;
            continue;
        }
        if (allowed <= 0)
            continue;
        // A free slot exists: fewer entries are active than the ring holds.
        int32_t slot = (std::clamp(ring->lastSlot, -1, ring->capacity - 1) + 1) % ring->capacity;
        // The search goes round from the slot after the latest one: with capacity 8 and lastSlot 7
        // it starts at slot 0.
        while (ring->entries[slot].state != VQD_REF_FREE)
            slot = (slot + 1) % ring->capacity;
        auto& e = ring->entries[slot];
        e.state = VQD_REF_CANDIDATE;
        // Left unmatched, so a later point of the same call can still match this new entry.
        e.matched = 0;
        e.point = p;
        e.life = ring->lifeIncrement;
        e.countdown = ring->confirmFrames;
        ring->lastSlot = slot;
        ++ring->active;
        --allowed;
    }
}

} // namespace

uint32_t bitcount(uint32_t value)
{
    return uint32_t(__builtin_popcount(value));
}

VqdError VqdMatchPts2(VqdRefPtArray2* ring, const VqdPoint2D2* points, int count, int* matchedConfirmed, int learning,
                      int freeze, int useCensus)
{
    if (!ValidRing(ring) || !matchedConfirmed || (count > 0 && !points))
        return VQD_ERR_INVALID_ARG;
    // With updateSkip 2, counter values 0 and 1 are skipped and 2 is due, which makes one call in
    // three. The counter also moves on in learning and frozen calls.
    const bool due = ring->skipCounter >= 0 && uint32_t(ring->skipCounter) >= ring->updateSkip;
    ring->skipCounter = due ? 0 : ring->skipCounter + 1;
    const bool update = !freeze && (learning || due);
    Match(ring, points, count, matchedConfirmed, update, useCensus != 0);
    return VQD_OK;
}

VqdErrorInter VqdMatchPts(VqdRefPtArray* ring, const VqdPoint2D* points, int count, int* matchedConfirmed, int freeze)
{
    if (!ValidRing(ring) || !matchedConfirmed || (count > 0 && !points))
        return VQD_INTER_FAIL;
    Match(ring, points, count, matchedConfirmed, !freeze, false);
    return VQD_INTER_OK;
}
