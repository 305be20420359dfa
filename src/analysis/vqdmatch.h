#pragma once
// Reference rings: points of earlier frames that new points are matched against. An entry is
// born a candidate, confirmed after surviving confirmFrames updates, and dies when its life,
// lowered by every update and raised by close matches, runs out.

#include "analysis/vqdtypes.h"

enum VqdRefPtState : int32_t {
    VQD_REF_FREE = 0,
    VQD_REF_CANDIDATE = 1,
    VQD_REF_CONFIRMED = 2,
};

struct VqdRefPt {
    int32_t state;
    int32_t matched; // 1 when a point matched it in the current call
    int32_t life;
    int32_t countdown; // updates left before a candidate is confirmed
    VqdPoint2D2 point; // value holds the census code when codes are in use
};

struct VqdRefPtVer1 {
    int32_t state;
    int32_t matched;
    int32_t life;
    int32_t countdown;
    VqdPoint2D point;
};

struct VqdRefPtArray2 {
    int32_t capacity;
    int32_t active;    // entries not free
    int32_t confirmed; // entries confirmed
    int32_t lastSlot;  // slot of the latest new entry, -1 before the first
    int32_t radius2;   // squared match radius
    int32_t newPerFrame;
    int32_t lifeIncrement;
    int32_t maxLife;
    int32_t confirmFrames;
    int32_t skipCounter;
    uint32_t updateSkip; // calls skipped between updates unless learning
    VqdRefPt* entries;
};

struct VqdRefPtArray {
    int32_t capacity;
    int32_t active;
    int32_t confirmed;
    int32_t lastSlot;
    int32_t radius2;
    int32_t newPerFrame;
    int32_t lifeIncrement;
    int32_t maxLife;
    int32_t confirmFrames;
    VqdRefPtVer1* entries;
};

// Number of set bits.
VQD_API uint32_t bitcount(uint32_t value);

// Matches each point with the first unmatched entry within the radius (and, with useCensus, whose
// code differs in at most 2 bits), adding to matchedConfirmed for each confirmed entry matched;
// unmatched points become new entries. The ring ages and learns only on an update: never with
// freeze, always with learning, otherwise once every updateSkip + 1 calls.
VQD_API VqdError VqdMatchPts2(VqdRefPtArray2* ring, const VqdPoint2D2* points, int count, int* matchedConfirmed,
                              int learning, int freeze, int useCensus);
// Every call without freeze updates; no census test.
VQD_API VqdErrorInter VqdMatchPts(VqdRefPtArray* ring, const VqdPoint2D* points, int count, int* matchedConfirmed,
                                  int freeze);
